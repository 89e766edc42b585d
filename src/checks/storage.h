#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// Settings that protect or describe stored data: checksums, TOAST
// compression, temp-file logging.
class StorageSettingsCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "storage_settings"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

// Sorts and hashes of the connected database spilling to temp files.
class StorageCheck final : public databaseScoped {
public:
  std::string_view Name() const override { return "storage"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct TempFileRow {
  std::int64_t tempFiles = 0;
  std::int64_t tempBytes = 0;
};

// The connected database's cumulative temp-file counters.
util::Result<TempFileRow> runTempFiles(pg::Conn &conn);

std::vector<Advice> evalStorageSettings(const pg::Settings &settings,
                                        const pg::ServerVersion &version);
std::vector<Advice> evalTempFiles(std::int64_t tempFiles, std::int64_t tempBytes);
// The temp-file step from its read: its failure, its finding or the all-fine one.
std::vector<Advice> evalTempFileRead(const util::Result<TempFileRow> &row);

} // namespace dbsage::checks

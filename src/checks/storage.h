#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// The section of the file's two checks.
inline constexpr Section kStorageSection{"Storage"};

// Settings that protect or describe stored data: checksums, TOAST
// compression, temp-file logging.
class StorageSettingsCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"storage_settings", Scope::Cluster, kStorageSection};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// Sorts and hashes of the connected database spilling to temp files.
class StorageCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"storage", Scope::Database, kStorageSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct TempFileRow {
  std::int64_t tempFiles = 0;
  std::int64_t tempBytes = 0;
};

std::vector<Advice> evalStorageSettings(const pg::Settings &settings,
                                        const pg::ServerVersion &version);
std::vector<Advice> evalTempFiles(std::int64_t tempFiles, std::int64_t tempBytes);
// The temp-file step from its read: its failure, its finding or the all-fine one.
std::vector<Advice> evalTempFileRead(const util::Result<TempFileRow> &row);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// The autovacuum configuration, judged once per run.
class AutovacuumSettingsCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "autovacuum_settings"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

// Dead tuples and transaction-ID age of the connected database.
class AutovacuumCheck final : public databaseScoped {
public:
  std::string_view Name() const override { return "autovacuum"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct DeadTupleRow {
  std::string schemaName;
  std::string relName;
  std::int64_t deadTuples = 0;
  std::int64_t liveTuples = 0;
};

struct AgeRow {
  std::string datname;
  std::int64_t age = 0;
};

std::vector<Advice> evalWorkersCPU(std::string_view section, std::int64_t workers, double cpus);
std::vector<Advice> evalDeadTuples(std::span<const DeadTupleRow> rows, double threshold,
                                   double scaleFactor);
std::optional<Advice> evalWraparound(std::int64_t age, std::int64_t freezeMaxAge);

} // namespace dbsage::checks

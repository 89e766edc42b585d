#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"

namespace dbsage::checks {

// The section of the file's two checks.
inline constexpr Section kAutovacuumSection{"Autovacuum"};

// The autovacuum configuration, judged once per run.
class AutovacuumSettingsCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"autovacuum_settings", Scope::Cluster, kAutovacuumSection};
  std::vector<Advice> Run(const Probe &probe) const override;
};

// Dead tuples and transaction-ID age of the connected database.
class AutovacuumCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"autovacuum", Scope::Database, kAutovacuumSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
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

using DeadTupleRead = std::expected<std::vector<DeadTupleRow>, QueryFailure>;

// What the per-database check reads; each read may have failed.
struct AutovacuumRows {
  DeadTupleRead deadTuples;
  util::Result<AgeRow> age;
};

// The settings check's findings in order, the all-fine finding included;
// `cpus` is the host's effective CPU count, when known.
std::vector<Advice> evalAutovacuumSettings(const pg::Settings &settings,
                                           const pg::ServerVersion &version,
                                           std::optional<double> cpus);
// The per-database check's findings, the all-fine finding included. A
// vacuum trigger or freeze age that reads as 0 takes the server's default.
std::vector<Advice> evalAutovacuum(const AutovacuumRows &rows, const pg::Settings &settings);

// autovacuum_freeze_max_age, or the server's default where it reads as 0.
std::int64_t freezeMaxAgeOf(const pg::Settings &settings);

std::vector<Advice> evalWorkersCPU(std::string_view section, std::int64_t workers, double cpus);
std::vector<Advice> evalDeadTuples(std::span<const DeadTupleRow> rows, double threshold,
                                   double scaleFactor);
std::optional<Advice> evalWraparound(std::int64_t age, std::int64_t freezeMaxAge);

} // namespace dbsage::checks

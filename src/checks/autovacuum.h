#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/holders.h"
#include "checks/reads.h"

namespace dbsage::checks {

// The section of the file's two checks.
inline constexpr Section kAutovacuumSection{"Autovacuum"};

// The autovacuum configuration, judged once per run.
class AutovacuumSettingsCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"autovacuum_settings", Scope::Cluster, kAutovacuumSection};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// Dead tuples, tables with autovacuum turned off and transaction-ID age of
// the connected database.
class AutovacuumCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"autovacuum", Scope::Database, kAutovacuumSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct DeadTupleRow {
  std::string schemaName;
  std::string relName;
  std::int64_t deadTuples = 0;
  std::int64_t liveTuples = 0;
};

struct AgeRow {
  std::string datname;
  std::int64_t age = 0;          // age(datfrozenxid), in transactions
  std::int64_t multixactAge = 0; // mxid_age(datminmxid)
};

// A table whose autovacuum_enabled or toast.autovacuum_enabled storage
// parameter is set, each option's text as the server stores it.
struct AutovacuumOffRow {
  std::string schemaName;
  std::string relName;
  std::int64_t sizeBytes = 0; // heap, TOAST and indexes
  std::int64_t deadTuples = 0;
  std::optional<std::string> tableOption; // autovacuum_enabled, where set
  std::optional<std::string> toastOption; // toast.autovacuum_enabled, where set
  std::int64_t found = 0; // of every such table, listed or not: the same on each row
};

using DeadTupleRead = std::expected<std::vector<DeadTupleRow>, QueryFailure>;
using AutovacuumOffRead = std::expected<std::vector<AutovacuumOffRow>, QueryFailure>;

// What the per-database check reads; each read may have failed.
struct AutovacuumRows {
  DeadTupleRead deadTuples;
  util::Result<AgeRow> age;
  AutovacuumOffRead autovacuumOff = std::vector<AutovacuumOffRow>{};
  // What holds back this database's cleanup horizon, oldest first.
  std::vector<HolderRow> holders;
};

// The texts the server reads as false for a boolean storage parameter, in
// any case: the words, their unambiguous prefixes and 0.
inline constexpr std::string_view kFalseSpellings[] = {"f", "fa", "fal", "fals", "false",
                                                       "n", "no", "of",  "off",  "0"};
bool readsAsFalse(std::string_view option);

// The settings check's findings in order, the all-fine finding included;
// `cpus` is the host's effective CPU count, when known.
std::vector<Advice> evalAutovacuumSettings(const pg::Settings &settings,
                                           const pg::ServerVersion &version,
                                           std::optional<double> cpus);
// The per-database check's findings, the all-fine finding included. A
// vacuum trigger or freeze age that reads as 0 takes the server's default.
std::vector<Advice> evalAutovacuum(const AutovacuumRows &rows, const pg::Settings &settings,
                                   const pg::ServerVersion &version);

// autovacuum_freeze_max_age, or the server's default where it reads as 0.
std::int64_t freezeMaxAgeOf(const pg::Settings &settings);

std::vector<Advice> evalWorkersCPU(const Section &section, std::int64_t workers, double cpus);
// The tables past the vacuum trigger; the advice names the oldest of the
// `holders` of the horizon (oldest first), as no VACUUM helps before it ends.
std::vector<Advice> evalDeadTuples(std::span<const DeadTupleRow> rows, double threshold,
                                   double scaleFactor, std::span<const HolderRow> holders = {});
// One finding that lists the tables whose autovacuum or TOAST autovacuum is
// off, largest first; nothing without any.
std::vector<Advice> evalAutovacuumOff(std::span<const AutovacuumOffRow> rows);

// The two counters that wrap around: transaction IDs and multixact IDs.
enum class Counter { TransactionIds, MultixactIds };

// The age at which the server stops assigning IDs of either counter: 2^31
// less the margin of the running major.
std::int64_t stopAge(const pg::ServerVersion &version);

// One counter's finding: the higher of its age against its freeze setting
// and its distance to the stop; the freeze-relative one where both say as
// much.
std::optional<Advice> evalCounterAge(Counter counter, std::int64_t age, std::int64_t freezeMaxAge,
                                     std::int64_t stop);
// The transaction-ID age against autovacuum_freeze_max_age alone; the
// critical finding counts the IDs left before `stop`.
std::optional<Advice> evalWraparound(std::int64_t age, std::int64_t freezeMaxAge,
                                     std::int64_t stop);

} // namespace dbsage::checks

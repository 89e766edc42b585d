#include "checks/autovacuum.h"

#include "checks/evalutil.h"
#include "checks/query.h"
#include "util/caplist.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Autovacuum";
constexpr std::string_view kAutovacuumDoc = "/docs/current/runtime-config-autovacuum.html";
constexpr std::string_view kWraparoundDoc =
    "/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND";
constexpr std::int64_t kDefaultMaxWorkers = 3;
// The server's own defaults stand in for a trigger parameter that reads as 0.
constexpr double kDefaultThreshold = 50;
constexpr double kDefaultScaleFactor = 0.2;
constexpr std::int64_t kDefaultFreezeMaxAge = 200000000;
constexpr std::int64_t kDeadTupleTables = 10;
constexpr std::size_t kListedTables = 5;

std::optional<Advice> tooFewWorkers(std::optional<std::int64_t> workers) {
  if (!workers || *workers >= kDefaultMaxWorkers) return std::nullopt;
  return advice(Level::Info, kSection, "autovacuum_max_workers is below the default",
                util::strfmt("autovacuum_max_workers=%d is below the default of 3. On databases "
                             "with many tables, too few workers can leave tables unvacuumed for "
                             "extended periods.",
                             *workers),
                "Raise autovacuum_max_workers to at least 3, or higher on systems with many busy "
                "tables.",
                kAutovacuumDoc);
}

std::optional<Advice> workerSlots(const Probe &probe) {
  if (!probe.version.AtLeast(18, 0) || !probe.settings->Get("autovacuum_worker_slots")) {
    return std::nullopt;
  }
  return advice(Level::Info, kSection, "autovacuum_worker_slots available (PG18+)",
                "PostgreSQL 18+ adds autovacuum_worker_slots, which limits how many autovacuum "
                "workers can be active simultaneously. Review its value alongside "
                "autovacuum_max_workers.",
                {}, "/docs/18/runtime-config-autovacuum.html");
}

std::optional<Advice> failsafeBelowFreezeAge(const Probe &probe) {
  // vacuum_failsafe_age exists from version 14 on.
  if (!probe.version.AtLeast(14, 0)) return std::nullopt;
  const auto failsafe = probe.settings->Int("vacuum_failsafe_age");
  const std::int64_t freeze = probe.settings->Int("autovacuum_freeze_max_age").value_or(0);
  if (!failsafe || freeze <= 0 || *failsafe >= freeze) return std::nullopt;
  return advice(Level::Info, kSection, "vacuum_failsafe_age is below autovacuum_freeze_max_age",
                util::strfmt("vacuum_failsafe_age=%d is below autovacuum_freeze_max_age=%d. "
                             "Failsafe vacuum will trigger before normal anti-wraparound vacuum, "
                             "which is unusual.",
                             *failsafe, freeze),
                {}, "/docs/14/runtime-config-client.html#GUC-VACUUM-FAILSAFE-AGE");
}

std::vector<Advice> workersAgainstCPUs(const Probe &probe, std::optional<std::int64_t> workers) {
  if (!workers) return {};
  const auto cpus = probe.os->EffectiveCPUs();
  if (!cpus) return {};
  return evalWorkersCPU(kSection, *workers, cpus->cpus);
}

constexpr std::string_view kDeadTupleSql =
    "SELECT schemaname, relname, n_dead_tup, n_live_tup\n\t\t FROM pg_stat_user_tables\n\t\t "
    "WHERE n_dead_tup > 0\n\t\t ORDER BY n_dead_tup DESC\n\t\t LIMIT $1";
constexpr std::string_view kWraparoundSql =
    "SELECT datname, age(datfrozenxid) FROM pg_database WHERE datname = current_database()";

std::vector<Advice> deadTuples(const Probe &probe) {
  // A setting that reads as 0 (missing, unparsable or really 0) falls back to the default.
  const double threshold = probe.settings->Float("autovacuum_vacuum_threshold").value_or(0);
  const double scaleFactor = probe.settings->Float("autovacuum_vacuum_scale_factor").value_or(0);
  auto rows = fetchRows<DeadTupleRow>(
      *probe.conn, kDeadTupleSql,
      [](pg::Rows &cursor, DeadTupleRow &row) {
        return cursor.Scan(row.schemaName, row.relName, row.deadTuples, row.liveTuples);
      },
      kDeadTupleTables);
  if (!rows) {
    return {failureAdvice(
        kSection,
        {"Dead-tuple stats unavailable",
         "Could not query pg_stat_user_tables for dead-tuple statistics: %v",
         "Dead-tuple stats scan failed", "Could not scan pg_stat_user_tables row: %v",
         "Dead-tuple stats iteration failed", "Error iterating pg_stat_user_tables rows: %v"},
        rows.error())};
  }
  return evalDeadTuples(*rows, threshold == 0 ? kDefaultThreshold : threshold,
                        scaleFactor == 0 ? kDefaultScaleFactor : scaleFactor);
}

std::optional<Advice> wraparound(const Probe &probe) {
  std::int64_t freezeMaxAge = probe.settings->Int("autovacuum_freeze_max_age").value_or(0);
  if (freezeMaxAge == 0) freezeMaxAge = kDefaultFreezeMaxAge;
  AgeRow row;
  auto status = probe.conn->QueryRow(kWraparoundSql).Scan(row.datname, row.age);
  if (!status) {
    return advice(
        Level::Unknown, kSection, "Wraparound age unavailable",
        util::strfmt("Could not query pg_database for transaction-ID age: %v", status.error()));
  }
  return evalWraparound(row.age, freezeMaxAge);
}

} // namespace

std::vector<Advice> evalWorkersCPU(std::string_view section, std::int64_t workers, double cpus) {
  if (cpus >= static_cast<double>(workers)) return {};
  return {advice(Level::Info, section, "autovacuum_max_workers exceeds available CPUs",
                 util::strfmt("autovacuum_max_workers=%d exceeds available CPUs (%.1f); if all "
                              "workers run concurrently they will contend for CPU time, slowing "
                              "both autovacuum and foreground queries.",
                              workers, cpus),
                 "Consider setting autovacuum_max_workers to at most the number of available "
                 "CPUs, or reduce autovacuum_cost_delay to spread I/O and CPU load.",
                 kAutovacuumDoc)};
}

std::vector<Advice> evalDeadTuples(std::span<const DeadTupleRow> rows, double threshold,
                                   double scaleFactor) {
  std::vector<std::string> overdue;
  for (const DeadTupleRow &row : rows) {
    if (static_cast<double>(row.deadTuples) >
        threshold + scaleFactor * static_cast<double>(row.liveTuples)) {
      overdue.push_back(
          util::strfmt("%s.%s (%d dead)", row.schemaName, row.relName, row.deadTuples));
    }
  }
  if (overdue.empty()) return {};
  const util::CappedList shown = util::capList(overdue, kListedTables);
  return {advice(Level::Warn, kSection, "Tables with excessive dead tuples (vacuum overdue)",
                 util::strfmt("%d table(s) exceed the autovacuum dead-tuple threshold "
                              "(threshold=%g + %.2f × live_tup): %s%s. Autovacuum should reclaim "
                              "these; if it has not, check for long-running transactions or "
                              "autovacuum backlog.",
                              overdue.size(), threshold, scaleFactor, joinTexts(shown.kept, ", "),
                              shown.tail),
                 "Examine pg_stat_activity for transactions that may be blocking autovacuum, or "
                 "run VACUUM manually on the listed tables.",
                 "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-TABLES-VIEW")};
}

std::optional<Advice> evalWraparound(std::int64_t age, std::int64_t freezeMaxAge) {
  if (freezeMaxAge <= 0) return std::nullopt;
  const double fraction = static_cast<double>(age) / static_cast<double>(freezeMaxAge);
  // Past 80 % the server is close to forcing anti-wraparound measures.
  if (fraction > 0.8) {
    return advice(Level::Bad, kSection, "Transaction-ID wraparound risk is critical",
                  util::strfmt("Database age is %d transactions (%.1f%% of "
                               "autovacuum_freeze_max_age=%d). PostgreSQL will force an emergency "
                               "autovacuum shutdown to prevent wraparound. Run VACUUM FREEZE on "
                               "the database immediately.",
                               age, fraction * 100, freezeMaxAge),
                  "Run VACUUM FREEZE on all affected databases. At 100% PostgreSQL will refuse "
                  "new transactions.",
                  kWraparoundDoc);
  }
  if (fraction > 0.5) {
    return advice(Level::Warn, kSection, "Transaction-ID wraparound age is elevated",
                  util::strfmt("Database age is %d transactions (%.1f%% of "
                               "autovacuum_freeze_max_age=%d). Plan a VACUUM FREEZE before "
                               "reaching 80%%.",
                               age, fraction * 100, freezeMaxAge),
                  "Monitor pg_database.age(datfrozenxid) regularly and ensure autovacuum can run "
                  "anti-wraparound vacuums.",
                  kWraparoundDoc);
  }
  return std::nullopt;
}

std::vector<Advice> AutovacuumSettingsCheck::Run(const Probe &probe) const {
  std::vector<Advice> out;
  if (probe.settings->Get("autovacuum") == "off") {
    out.push_back(advice(Level::Bad, kSection, "autovacuum is disabled — bloat and wraparound risk",
                         "autovacuum=off. Without automatic vacuuming, dead tuples accumulate "
                         "causing table bloat, query slowdowns, and eventually transaction-ID "
                         "wraparound — a forced shutdown.",
                         "Re-enable autovacuum=on. It is only safe to disable for short periods "
                         "during bulk-load operations.",
                         kAutovacuumDoc));
  }
  const auto workers = probe.settings->Int("autovacuum_max_workers");
  for (auto finding : {tooFewWorkers(workers), workerSlots(probe), failsafeBelowFreezeAge(probe)}) {
    if (finding) out.push_back(std::move(*finding));
  }
  for (Advice &finding : workersAgainstCPUs(probe, workers))
    out.push_back(std::move(finding));
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Autovacuum settings look healthy",
                 "autovacuum is enabled and the worker configuration is within sensible limits.",
                 {}, kAutovacuumDoc)};
}

std::vector<pg::Statement> AutovacuumCheck::Statements(const Probe &) const {
  return {{std::string(kDeadTupleSql), {pg::Param(kDeadTupleTables)}}, statement(kWraparoundSql)};
}

std::vector<Advice> AutovacuumCheck::Run(const Probe &probe) const {
  std::vector<Advice> out = deadTuples(probe);
  if (auto finding = wraparound(probe)) out.push_back(std::move(*finding));
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Autovacuum is keeping up",
                 "No tables have excessive dead tuples and the transaction-ID age is well within "
                 "safe limits for this database.",
                 {}, kAutovacuumDoc)};
}

} // namespace dbsage::checks

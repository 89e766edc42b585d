#include "checks/config.h"

#include <iterator>

#include "checks/evalutil.h"
#include "checks/query.h"
#include "util/caplist.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Configuration";
constexpr std::string_view kSettingsDoc = "/docs/current/view-pg-settings.html";
constexpr std::string_view kResourceDoc = "/docs/current/runtime-config-resource.html";
constexpr std::string_view kLoggingDoc = "/docs/current/runtime-config-logging.html";
constexpr std::string_view kClientDoc = "/docs/current/runtime-config-client.html";
constexpr std::string_view kArchiverDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ARCHIVER-VIEW";
constexpr std::string_view kExtensionDoc = "/docs/current/sql-alterextension.html";
constexpr std::size_t kListedItems = 10;

Advice info(std::string title, std::string message, std::string detail, std::string_view docPath) {
  return advice(Level::Info, kSection, std::move(title), std::move(message), std::move(detail),
                docPath);
}

std::int64_t intSetting(const Probe &probe, std::string_view name) {
  return probe.settings->Int(name).value_or(0);
}

} // namespace

std::string configCapList(std::span<const std::string> items) {
  const util::CappedList capped = util::capList(items, kListedItems);
  return joinTexts(capped.kept, ", ") + capped.tail;
}

namespace {

constexpr std::string_view kPendingRestartSql =
    "SELECT name FROM pg_settings WHERE pending_restart ORDER BY name";
constexpr std::string_view kArchiverSql =
    "SELECT failed_count, last_failed_time, last_archived_time FROM pg_stat_archiver";
constexpr std::string_view kOutdatedExtensionsSql =
    "SELECT name, installed_version, default_version\n\t\t FROM pg_available_extensions\n\t\t "
    "WHERE installed_version IS NOT NULL AND installed_version <> default_version\n\t\t "
    "ORDER BY name";

bool archiving(const pg::Settings &settings) {
  const auto mode = settings.Get("archive_mode");
  return mode == "on" || mode == "always";
}

} // namespace

std::vector<Advice> runPendingRestart(const Probe &probe) {
  auto names =
      fetchRows<std::string>(*probe.conn, kPendingRestartSql,
                             [](pg::Rows &rows, std::string &name) { return rows.Scan(name); });
  if (!names) {
    return {failureAdvice(
        kSection,
        {"Pending-restart query failed", "Could not query pg_settings for pending_restart: %v",
         "Pending-restart scan failed", "Could not scan pg_settings row: %v",
         "Pending-restart iteration failed", "Error iterating pg_settings rows: %v"},
        names.error(), kSettingsDoc)};
  }
  return evalPendingRestart(*names);
}

std::vector<Advice> evalPendingRestart(std::span<const std::string> names) {
  if (names.empty()) return {};
  return {advice(Level::Warn, kSection,
                 util::strfmt("Settings changed but pending restart (%d)", names.size()),
                 util::strfmt("%d setting(s) have a new value configured that has not taken "
                              "effect because it requires a server restart "
                              "(pg_settings.pending_restart is true): %s. The running server is "
                              "using the old values.",
                              names.size(), configCapList(names)),
                 "Restart the PostgreSQL server during a maintenance window to apply these "
                 "settings. Verify with: SELECT name, setting, pending_restart FROM pg_settings "
                 "WHERE pending_restart.",
                 kSettingsDoc)};
}

std::vector<Advice> runParallelism(const Probe &probe) {
  // Whether a quota limits the count does not matter here; -1 silences the CPU tests.
  const auto cpus = probe.os->EffectiveCPUs();
  return evalParallelism(
      intSetting(probe, "max_worker_processes"), intSetting(probe, "max_parallel_workers"),
      intSetting(probe, "max_parallel_workers_per_gather"), cpus ? cpus->cpus : -1);
}

std::vector<Advice> evalParallelism(std::int64_t maxWorkerProcesses,
                                    std::int64_t maxParallelWorkers,
                                    std::int64_t maxParallelWorkersPerGather, double cpus) {
  std::vector<Advice> out;
  if (maxParallelWorkersPerGather == 0 && cpus > 1) {
    out.push_back(info(
        "Parallel query is disabled",
        util::strfmt("max_parallel_workers_per_gather=0 disables parallel query, but %.1f "
                     "effective CPUs are available. Large sequential scans, joins, and "
                     "aggregates cannot use multiple CPUs.",
                     cpus),
        "Set max_parallel_workers_per_gather to a small value (e.g. 2) to allow the planner to "
        "parallelise expensive scans, bounded by max_parallel_workers and max_worker_processes.",
        "/docs/current/runtime-config-query.html#RUNTIME-CONFIG-QUERY-OTHER"));
  }
  if (cpus > 0 && static_cast<double>(maxParallelWorkers) > cpus) {
    out.push_back(info(
        "max_parallel_workers exceeds available CPUs",
        util::strfmt("max_parallel_workers=%d exceeds the %.1f effective CPUs available. If many "
                     "parallel queries run concurrently they will contend for CPU time, "
                     "increasing latency rather than reducing it.",
                     maxParallelWorkers, cpus),
        "Consider setting max_parallel_workers at or below the effective CPU count. On a "
        "cgroup-constrained host the CPU quota may be well below the physical core count.",
        kResourceDoc));
  }
  if (maxWorkerProcesses > 0 && maxParallelWorkers > maxWorkerProcesses) {
    out.push_back(info(
        "max_parallel_workers exceeds max_worker_processes",
        util::strfmt("max_parallel_workers=%d exceeds max_worker_processes=%d. Parallel workers "
                     "are allocated from the max_worker_processes pool, so the effective "
                     "parallel-worker ceiling is %d, not %d.",
                     maxParallelWorkers, maxWorkerProcesses, maxWorkerProcesses,
                     maxParallelWorkers),
        "Raise max_worker_processes (requires a restart) if you intend max_parallel_workers to "
        "be effective, or lower max_parallel_workers to match the pool. Remember the pool is "
        "also shared with extensions and logical replication workers.",
        kResourceDoc));
  }
  return out;
}

std::vector<Advice> runLoggingHygiene(const Probe &probe) {
  return evalLoggingHygiene(
      intSetting(probe, "log_min_duration_statement"), probe.settings->Bool("log_lock_waits"),
      intSetting(probe, "log_autovacuum_min_duration"), probe.settings->Bool("log_checkpoints"),
      probe.settings->Get("log_checkpoints").has_value(), probe.version.AtLeast(15, 0));
}

std::vector<Advice> evalLoggingHygiene(std::int64_t logMinDurationStatement, bool logLockWaitsOn,
                                       std::int64_t logAutovacuumMinDuration, bool logCheckpointsOn,
                                       bool logCheckpointsPresent, bool atLeast15) {
  std::vector<Advice> out;
  if (logMinDurationStatement == -1) {
    out.push_back(info("Slow-query logging is disabled",
                       "log_min_duration_statement=-1 disables slow-query logging, so no "
                       "statements are logged based on duration. This removes a key signal for "
                       "diagnosing latency without continuous external monitoring.",
                       "Set log_min_duration_statement to a millisecond threshold (e.g. 1000 for "
                       "queries slower than 1 s) to log slow statements. Pair with "
                       "pg_stat_statements for aggregate analysis.",
                       kLoggingDoc));
  }
  if (!logLockWaitsOn) {
    out.push_back(info("log_lock_waits is disabled",
                       "log_lock_waits=off means a session waiting longer than deadlock_timeout "
                       "for a lock is not logged. Lock-contention incidents leave no trace in the "
                       "server log.",
                       "Set log_lock_waits=on to log long lock waits, which helps diagnose "
                       "blocking caused by long transactions or idle-in-transaction sessions.",
                       kLoggingDoc));
  }
  if (logAutovacuumMinDuration == -1) {
    out.push_back(info("Autovacuum logging is disabled",
                       "log_autovacuum_min_duration=-1 disables autovacuum logging. You cannot "
                       "see how often autovacuum runs, how long it takes, or whether it is "
                       "keeping up with the dead-tuple load.",
                       "Set log_autovacuum_min_duration to a millisecond threshold (e.g. 0 to log "
                       "all, or 250 to log slow runs) to make autovacuum activity visible in the "
                       "server log.",
                       kLoggingDoc));
  }
  if (logCheckpointsPresent && !logCheckpointsOn) {
    std::string message = "log_checkpoints=off means checkpoint activity (timing, buffers "
                          "written, WAL) is not logged, hiding I/O spikes caused by checkpoints.";
    if (!atLeast15) message += " This is the default before PostgreSQL 15.";
    out.push_back(info("log_checkpoints is disabled", std::move(message),
                       "Set log_checkpoints=on to log each checkpoint. This helps correlate "
                       "latency spikes with checkpoint flushing and to tune checkpoint_timeout / "
                       "max_wal_size. PostgreSQL 15+ enables it by default.",
                       kLoggingDoc));
  }
  return out;
}

std::vector<Advice> runTimeouts(const Probe &probe) {
  // transaction_timeout exists from version 17 on.
  const bool readTransactionTimeout = probe.version.AtLeast(17, 0);
  return evalTimeouts(intSetting(probe, "statement_timeout"),
                      intSetting(probe, "idle_in_transaction_session_timeout"),
                      intSetting(probe, "lock_timeout"),
                      readTransactionTimeout ? intSetting(probe, "transaction_timeout") : 0,
                      readTransactionTimeout);
}

std::vector<Advice> evalTimeouts(std::int64_t statementTimeout,
                                 std::int64_t idleInTransactionSessionTimeout,
                                 std::int64_t lockTimeout, std::int64_t transactionTimeout,
                                 bool transactionTimeoutRead) {
  std::vector<Advice> out;
  if (statementTimeout == 0) {
    out.push_back(info("statement_timeout is unset (no ceiling)",
                       "statement_timeout=0 means there is no upper bound on how long a single "
                       "statement may run. A runaway or accidental query (e.g. a missing WHERE "
                       "clause) can hold resources indefinitely.",
                       "Consider setting a generous global ceiling (e.g. via ALTER ROLE / "
                       "per-database) and overriding it per session for legitimately long jobs. "
                       "Avoid setting it cluster-wide too low, which can break maintenance work.",
                       kClientDoc));
  }
  if (idleInTransactionSessionTimeout == 0) {
    out.push_back(info("idle_in_transaction_session_timeout is unset",
                       "idle_in_transaction_session_timeout=0 means sessions left idle inside a "
                       "transaction are never auto-terminated. Such sessions hold locks and block "
                       "autovacuum (see the Workload section).",
                       "Consider setting idle_in_transaction_session_timeout (e.g. '5min') to "
                       "automatically terminate stale idle-in-transaction sessions and protect "
                       "vacuum and lock availability.",
                       kClientDoc));
  }
  if (lockTimeout == 0) {
    out.push_back(info("lock_timeout is unset (no ceiling)",
                       "lock_timeout=0 means a statement that cannot immediately acquire a lock "
                       "will wait indefinitely. This can cause cascading blocking, especially for "
                       "DDL that needs an exclusive lock.",
                       "Consider setting lock_timeout (e.g. for migration / DDL sessions) so "
                       "blocked statements fail fast rather than queuing behind a long-held lock.",
                       kClientDoc));
  }
  if (transactionTimeoutRead && transactionTimeout == 0) {
    out.push_back(info("transaction_timeout is unset (PG17+, no ceiling)",
                       "transaction_timeout=0 means there is no upper bound on the total duration "
                       "of a transaction (introduced in PostgreSQL 17). A long-lived transaction "
                       "can hold snapshots and locks, blocking vacuum.",
                       "Consider setting transaction_timeout to bound transaction duration "
                       "cluster-wide or per role. It complements statement_timeout (per "
                       "statement) and idle_in_transaction_session_timeout (idle gaps).",
                       kClientDoc));
  }
  return out;
}

std::vector<Advice> runArchiver(const Probe &probe) {
  if (!archiving(*probe.settings)) return {};
  ArchiverRow row;
  auto status = probe.conn->QueryRow(kArchiverSql)
                    .Scan(row.failedCount, row.lastFailedTime, row.lastArchivedTime);
  if (!status) {
    return {advice(Level::Unknown, kSection, "Archiver-status query failed",
                   util::strfmt("Could not query pg_stat_archiver: %v", status.error()), {},
                   kArchiverDoc)};
  }
  return evalArchiver(row.failedCount, row.lastFailedTime, row.lastArchivedTime);
}

std::vector<Advice> evalArchiver(std::int64_t failedCount,
                                 std::optional<pg::Timestamp> lastFailedTime,
                                 std::optional<pg::Timestamp> lastArchivedTime) {
  const bool recentFailure =
      lastFailedTime && (!lastArchivedTime || *lastFailedTime > *lastArchivedTime);
  if (failedCount <= 0 && !recentFailure) return {};
  return {advice(Level::Warn, kSection, "WAL archiving is failing",
                 util::strfmt("archive_mode is on but pg_stat_archiver reports archiving "
                              "problems (failed_count=%d). Failing WAL archiving means continuous "
                              "backups / point-in-time recovery are broken and unarchived WAL "
                              "can accumulate in pg_wal until the volume fills.",
                              failedCount),
                 "Inspect the archive_command and the server log for the failure cause "
                 "(permissions, full destination, network). Verify with: SELECT archived_count, "
                 "last_archived_time, failed_count, last_failed_time, last_failed_wal FROM "
                 "pg_stat_archiver. After fixing the cause, archiving resumes automatically.",
                 kArchiverDoc)};
}

std::vector<Advice> runOutdatedExtensions(const Probe &probe) {
  auto entries = fetchRows<std::string>(
      *probe.conn, kOutdatedExtensionsSql, [](pg::Rows &rows, std::string &entry) -> util::Status {
        std::string name, installed, available;
        if (auto status = rows.Scan(name, installed, available); !status) return status;
        entry = util::strfmt("%s (%s→%s)", name, installed, available);
        return {};
      });
  if (!entries) {
    return {failureAdvice(
        kSection,
        {"Outdated-extensions query failed", "Could not query pg_available_extensions: %v",
         "Outdated-extensions scan failed", "Could not scan pg_available_extensions row: %v",
         "Outdated-extensions iteration failed",
         "Error iterating pg_available_extensions rows: %v"},
        entries.error(), kExtensionDoc)};
  }
  return evalOutdatedExtensions(*entries);
}

std::vector<Advice> evalOutdatedExtensions(std::span<const std::string> entries) {
  if (entries.empty()) return {};
  return {info(util::strfmt("Extensions are not at their default version (%d)", entries.size()),
               util::strfmt("%d installed extension(s) have an installed_version that differs "
                            "from the default_version provided by the installed extension "
                            "files: %s. The new version is available but has not been applied.",
                            entries.size(), configCapList(entries)),
               "Update each with: ALTER EXTENSION <name> UPDATE; (optionally TO '<version>'). "
               "This typically happens after a server/package upgrade installed newer extension "
               "SQL files. Review the extension's changelog before updating production.",
               kExtensionDoc)};
}

std::vector<pg::Statement> ConfigCheck::Statements(const Probe &probe) const {
  std::vector<pg::Statement> out{statement(kPendingRestartSql)};
  if (archiving(*probe.settings)) out.push_back(statement(kArchiverSql));
  out.push_back(statement(kOutdatedExtensionsSql));
  return out;
}

std::vector<Advice> ConfigCheck::Run(const Probe &probe) const {
  std::vector<Advice> out;
  for (auto step : {runPendingRestart, runParallelism, runLoggingHygiene, runTimeouts, runArchiver,
                    runOutdatedExtensions}) {
    std::ranges::move(step(probe), std::back_inserter(out));
  }
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Configuration depth looks healthy",
                 "No configuration concerns detected: no settings pending restart, parallelism "
                 "is sane for the CPU budget, diagnostic logging is enabled, timeouts have "
                 "ceilings (or archiving is off), WAL archiving is healthy, and all extensions "
                 "are at their default version.",
                 {}, kSettingsDoc)};
}

} // namespace dbsage::checks

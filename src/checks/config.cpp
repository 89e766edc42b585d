/*
 * Reviews configuration depth in six ordered steps. These cover settings waiting for a restart and
 * hidden superuser-only settings, parallel worker limits against the host's CPUs, logging and
 * timeout settings judged by rule tables, the WAL archiver while archiving is on, and extensions
 * behind their default version. Three steps ask for statements while planning. The other three
 * read only the probe's settings and host facts through probeStep. ConfigCheck::Plan chains them
 * with planInOrder and wraps the result so the healthy finding is offered only when no step
 * reported anything.
 */
#include "checks/config.h"

#include "checks/evalutil.h"
#include "checks/reads.h"
#include "checks/visibility.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = ConfigCheck::kInfo.findings();
constexpr std::string_view kSettingsDoc = "/docs/current/view-pg-settings.html";
constexpr std::string_view kResourceDoc = "/docs/current/runtime-config-resource.html";
constexpr std::string_view kLoggingDoc = "/docs/current/runtime-config-logging.html";
constexpr std::string_view kClientDoc = "/docs/current/runtime-config-client.html";
constexpr std::string_view kArchiverDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ARCHIVER-VIEW";
constexpr std::string_view kExtensionDoc = "/docs/current/sql-alterextension.html";

// An absent integer setting becomes 0, and that value is not neutral. For the timeout rules, 0
// reads as unset and fires them. For log_min_duration_statement and log_autovacuum_min_duration, 0
// differs from -1, so their rules stay quiet. For max_worker_processes, 0 skips the worker-pool
// test.
std::int64_t intSetting(const Probe &probe, std::string_view name) {
  return probe.settings->Int(name).value_or(0);
}

} // namespace

namespace {

// Only settings flagged pending_restart are returned, sorted by name. The finding therefore lists
// them alphabetically, and an empty reply means no setting waits for a restart.
constexpr auto kPendingRestart =
    columnRead<std::string>("SELECT name FROM pg_settings WHERE pending_restart ORDER BY name");
// Scans one row of the archiver's counters in the statement's column order. The two times can be
// null, and evalArchiver takes them as optionals.
constexpr Read<ArchiverRow> kArchiver{
    "SELECT failed_count, last_failed_time, last_archived_time FROM pg_stat_archiver",
    [](pg::Rows &rows, ArchiverRow &row) {
      return rows.Scan(row.failedCount, row.lastFailedTime, row.lastArchivedTime);
    }};
// Each row as its entry "name (installed→default)".
constexpr Read<std::string> kOutdatedExtensions{
    "SELECT name, installed_version, default_version\n\t\t FROM pg_available_extensions\n\t\t "
    "WHERE installed_version IS NOT NULL AND installed_version <> default_version\n\t\t "
    "ORDER BY name",
    [](pg::Rows &rows, std::string &entry) -> util::Status {
      // A scan error is returned unchanged and no entry is built. A good row such as ("ext",
      // "1.0", "1.1") becomes "ext (1.0→1.1)".
      std::string name, installed, available;
      if (auto status = rows.Scan(name, installed, available); !status) return status;
      entry = util::strfmt("%s (%s→%s)", name, installed, available);
      return {};
    }};

// evalPendingRestart passes this to unseen together with the login role's visibility. Its id
// matches the settings-not-visible kind in kKinds.
constexpr Hidden kHiddenSettings{
    .id = "settings-not-visible",
    .grant = Grant::ReadAllSettings,
    .what = "Superuser-only settings",
    .how = "pg_settings leaves out the settings marked superuser-only, such as "
           "shared_preload_libraries",
    .effect = "A pending restart of one of them cannot be seen; the configuration cannot be "
              "called healthy.",
};

// The count appears in both the title and the message. Two names give the title "Settings changed
// but pending restart (2)" and a message that lists both.
Advice pendingRestart(std::span<const std::string> names) {
  return kSection.warn(
      {.id = "pending-restart",
       .title = util::strfmt("Settings changed but pending restart (%d)", names.size()),
       .message = util::strfmt("%d setting(s) have a new value configured that has not taken "
                               "effect because it requires a server restart "
                               "(pg_settings.pending_restart is true): %s. The running server is "
                               "using the old values.",
                               names.size(), listItems(names)),
       .detail = "Restart the PostgreSQL server during a maintenance window to apply these "
                 "settings. Verify with: SELECT name, setting, pending_restart FROM pg_settings "
                 "WHERE pending_restart.",
       .doc = kSettingsDoc});
}

// Only "on" and "always" count as archiving. "off", or a setting the server does not report,
// compares unequal to both, and the archiver is then not read.
bool archiving(const pg::Settings &settings) {
  const auto mode = settings.Get("archive_mode");
  return mode == "on" || mode == "always";
}

// The two log-checkpoints rules share this title and detail and split on version 15. At most one
// of them fires, and only the message differs between them.
constexpr std::string_view kCheckpointsOffTitle = "log_checkpoints is disabled";
constexpr std::string_view kCheckpointsOff =
    "log_checkpoints=off means checkpoint activity (timing, buffers written, WAL) is not logged, "
    "hiding I/O spikes caused by checkpoints.";
// Off was the default of log_checkpoints before 15, and the message says so there.
constexpr std::string_view kCheckpointsOffBefore15 =
    "log_checkpoints=off means checkpoint activity (timing, buffers written, WAL) is not logged, "
    "hiding I/O spikes caused by checkpoints. This is the default before PostgreSQL 15.";
constexpr std::string_view kCheckpointsDetail =
    "Set log_checkpoints=on to log each checkpoint. This helps correlate latency spikes with "
    "checkpoint flushing and to tune checkpoint_timeout / max_wal_size. PostgreSQL 15+ enables it "
    "by default.";

// checkpoints is optional, and comparing an empty optional with false yields false. A server that
// does not report log_checkpoints therefore fires neither rule.
bool checkpointsOff(const LoggingSettings &s) {
  return s.checkpoints == false;
}

// In the order the findings are reported. A log_checkpoints the server does
// not report is not judged.
constexpr Rule<LoggingSettings> kLoggingRules[] = {
    {.fires = [](const LoggingSettings &s) { return s.minDurationStatement == -1; },
     .level = Level::Info,
     .texts = {.id = "slow-query-logging-off",
               .title = "Slow-query logging is disabled",
               .message = "log_min_duration_statement=-1 disables slow-query logging, so no "
                          "statements are logged based on duration. This removes a key signal "
                          "for diagnosing latency without continuous external monitoring.",
               .detail = "Set log_min_duration_statement to a millisecond threshold (e.g. 1000 "
                         "for queries slower than 1 s) to log slow statements. Pair with "
                         "pg_stat_statements for aggregate analysis.",
               .doc = kLoggingDoc}},
    {.fires = [](const LoggingSettings &s) { return !s.lockWaits; },
     .level = Level::Info,
     .texts = {.id = "log-lock-waits-off",
               .title = "log_lock_waits is disabled",
               .message = "log_lock_waits=off means a session waiting longer than "
                          "deadlock_timeout for a lock is not logged. Lock-contention incidents "
                          "leave no trace in the server log.",
               .detail = "Set log_lock_waits=on to log long lock waits, which helps diagnose "
                         "blocking caused by long transactions or idle-in-transaction sessions.",
               .doc = kLoggingDoc}},
    {.fires = [](const LoggingSettings &s) { return s.autovacuumMinDuration == -1; },
     .level = Level::Info,
     .texts = {.id = "autovacuum-logging-off",
               .title = "Autovacuum logging is disabled",
               .message = "log_autovacuum_min_duration=-1 disables autovacuum logging. You cannot "
                          "see how often autovacuum runs, how long it takes, or whether it is "
                          "keeping up with the dead-tuple load.",
               .detail = "Set log_autovacuum_min_duration to a millisecond threshold (e.g. 0 to "
                         "log all, or 250 to log slow runs) to make autovacuum activity visible "
                         "in the server log.",
               .doc = kLoggingDoc}},
    {.fires =
         [](const LoggingSettings &s) { return checkpointsOff(s) && s.version.AtLeast(15, 0); },
     .level = Level::Info,
     .texts = {.id = "log-checkpoints-off",
               .title = kCheckpointsOffTitle,
               .message = kCheckpointsOff,
               .detail = kCheckpointsDetail,
               .doc = kLoggingDoc}},
    {.fires =
         [](const LoggingSettings &s) { return checkpointsOff(s) && !s.version.AtLeast(15, 0); },
     .level = Level::Info,
     .texts = {.id = "log-checkpoints-off",
               .title = kCheckpointsOffTitle,
               .message = kCheckpointsOffBefore15,
               .detail = kCheckpointsDetail,
               .doc = kLoggingDoc}},
};

// In the order the findings are reported.
constexpr Rule<TimeoutSettings> kTimeoutRules[] = {
    {.fires = [](const TimeoutSettings &s) { return s.statement == 0; },
     .level = Level::Info,
     .texts = {.id = "statement-timeout-unset",
               .title = "statement_timeout is unset (no ceiling)",
               .message = "statement_timeout=0 means there is no upper bound on how long a single "
                          "statement may run. A runaway or accidental query (e.g. a missing WHERE "
                          "clause) can hold resources indefinitely.",
               .detail = "Consider setting a generous global ceiling (e.g. via ALTER ROLE / "
                         "per-database) and overriding it per session for legitimately long "
                         "jobs. Avoid setting it cluster-wide too low, which can break "
                         "maintenance work.",
               .doc = kClientDoc}},
    {.fires = [](const TimeoutSettings &s) { return s.idleInTransactionSession == 0; },
     .level = Level::Info,
     .texts = {.id = "idle-in-transaction-timeout-unset",
               .title = "idle_in_transaction_session_timeout is unset",
               .message = "idle_in_transaction_session_timeout=0 means sessions left idle inside "
                          "a transaction are never auto-terminated. Such sessions hold locks and "
                          "block autovacuum (see the Workload section).",
               .detail = "Consider setting idle_in_transaction_session_timeout (e.g. '5min') to "
                         "automatically terminate stale idle-in-transaction sessions and protect "
                         "vacuum and lock availability.",
               .doc = kClientDoc}},
    {.fires = [](const TimeoutSettings &s) { return s.lock == 0; },
     .level = Level::Info,
     .texts = {.id = "lock-timeout-unset",
               .title = "lock_timeout is unset (no ceiling)",
               .message = "lock_timeout=0 means a statement that cannot immediately acquire a "
                          "lock will wait indefinitely. This can cause cascading blocking, "
                          "especially for DDL that needs an exclusive lock.",
               .detail = "Consider setting lock_timeout (e.g. for migration / DDL sessions) so "
                         "blocked statements fail fast rather than queuing behind a long-held "
                         "lock.",
               .doc = kClientDoc}},
    {.fires = [](const TimeoutSettings &s) { return s.transaction == 0; },
     .level = Level::Info,
     .texts = {.id = "transaction-timeout-unset",
               .title = "transaction_timeout is unset (PG17+, no ceiling)",
               .message = "transaction_timeout=0 means there is no upper bound on the total "
                          "duration of a transaction (introduced in PostgreSQL 17). A long-lived "
                          "transaction can hold snapshots and locks, blocking vacuum.",
               .detail = "Consider setting transaction_timeout to bound transaction duration "
                         "cluster-wide or per role. It complements statement_timeout (per "
                         "statement) and idle_in_transaction_session_timeout (idle gaps).",
               .doc = kClientDoc}},
};

// The kinds of finding, in the order the steps make them; a failed read
// takes the place of its step's finding.
constexpr Kind kKinds[] = {
    {.id = "pending-restart-query-failed",
     .levels = {Level::Unknown},
     .title = "Pending-restart query failed",
     .meaning = "pg_settings could not be read, so settings waiting for a restart are not looked "
                "for."},
    {.id = "pending-restart-scan-failed",
     .levels = {Level::Unknown},
     .title = "Pending-restart scan failed",
     .meaning = "A row of the pending-restart read could not be understood, so settings waiting "
                "for a restart are not looked for."},
    {.id = "pending-restart",
     .levels = {Level::Warn},
     .title = "Settings changed but pending restart (%d)",
     .meaning = "Settings have a new value configured that takes effect only at the next server "
                "restart: the running server still uses the old ones."},
    {.id = "settings-not-visible",
     .levels = {Level::Unknown},
     .title = "Superuser-only settings not visible without pg_read_all_settings",
     .meaning = "The connecting role cannot see the superuser-only settings, so a pending "
                "restart of one of them is missed and the configuration cannot be called "
                "healthy."},
    {.id = "parallel-query-disabled",
     .levels = {Level::Info},
     .title = "Parallel query is disabled",
     .meaning = "max_parallel_workers_per_gather is 0 on a host with more than one CPU: large "
                "scans, joins and aggregates use one CPU only."},
    {.id = "parallel-workers-exceed-cpus",
     .levels = {Level::Info},
     .title = "max_parallel_workers exceeds available CPUs",
     .meaning = "More parallel workers may run than the host has CPUs for: concurrent parallel "
                "queries then contend for CPU time and run slower, not faster."},
    {.id = "parallel-workers-exceed-worker-pool",
     .levels = {Level::Info},
     .title = "max_parallel_workers exceeds max_worker_processes",
     .meaning = "Parallel workers come from the max_worker_processes pool, so the larger "
                "max_parallel_workers can never be reached."},
    {.id = "slow-query-logging-off",
     .levels = {Level::Info},
     .title = "Slow-query logging is disabled",
     .meaning = "log_min_duration_statement is -1: no statement is logged for its duration, so "
                "the server log holds no trace of slow queries."},
    {.id = "log-lock-waits-off",
     .levels = {Level::Info},
     .title = "log_lock_waits is disabled",
     .meaning = "Sessions that wait longer than deadlock_timeout for a lock are not logged, so "
                "lock contention leaves no trace in the server log."},
    {.id = "autovacuum-logging-off",
     .levels = {Level::Info},
     .title = "Autovacuum logging is disabled",
     .meaning = "log_autovacuum_min_duration is -1: autovacuum runs are never logged, so whether "
                "it keeps up cannot be seen in the server log."},
    {.id = "log-checkpoints-off",
     .levels = {Level::Info},
     .title = "log_checkpoints is disabled",
     .meaning = "Checkpoints are not logged, which hides the I/O spikes they cause and the "
                "figures for tuning checkpoint_timeout and max_wal_size."},
    {.id = "statement-timeout-unset",
     .levels = {Level::Info},
     .title = "statement_timeout is unset (no ceiling)",
     .meaning = "statement_timeout is 0: a runaway statement may run and hold its resources "
                "without limit."},
    {.id = "idle-in-transaction-timeout-unset",
     .levels = {Level::Info},
     .title = "idle_in_transaction_session_timeout is unset",
     .meaning = "idle_in_transaction_session_timeout is 0: a session left idle inside a "
                "transaction is never ended and holds its locks and vacuum back."},
    {.id = "lock-timeout-unset",
     .levels = {Level::Info},
     .title = "lock_timeout is unset (no ceiling)",
     .meaning = "lock_timeout is 0: a statement waits for a lock without limit, and statements "
                "queued behind it, such as DDL awaiting an exclusive lock, block others in turn."},
    {.id = "transaction-timeout-unset",
     .levels = {Level::Info},
     .title = "transaction_timeout is unset (PG17+, no ceiling)",
     .meaning = "transaction_timeout (PostgreSQL 17 on) is 0: a transaction may last without "
                "limit, holding its snapshot and locks and blocking vacuum."},
    {.id = "archiver-unreadable",
     .levels = {Level::Unknown},
     .title = "Archiver-status query failed",
     .meaning = "pg_stat_archiver could not be read while archiving is on, so whether WAL "
                "archiving works is not known."},
    {.id = "archiving-failing",
     .levels = {Level::Warn},
     .title = "WAL archiving is failing",
     .meaning = "The archiver reports failures, or its last failure came after its last success: "
                "backups and point-in-time recovery are incomplete and unarchived WAL piles up "
                "in pg_wal."},
    {.id = "outdated-extensions-query-failed",
     .levels = {Level::Unknown},
     .title = "Outdated-extensions query failed",
     .meaning = "pg_available_extensions could not be read, so extensions behind their default "
                "version are not looked for."},
    {.id = "outdated-extensions-scan-failed",
     .levels = {Level::Unknown},
     .title = "Outdated-extensions scan failed",
     .meaning = "A row of the extensions read could not be understood, so extensions behind "
                "their default version are not looked for."},
    {.id = "outdated-extensions",
     .levels = {Level::Info},
     .title = "Extensions are not at their default version (%d)",
     .meaning = "Installed extensions differ from the default version their installed files "
                "provide, typically after a package upgrade: ALTER EXTENSION … UPDATE has not "
                "been run."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Configuration depth looks healthy",
     .meaning = "No setting waits for a restart, parallelism fits the CPUs, diagnostic logging "
                "is on, the timeouts have ceilings, archiving works and every extension is at "
                "its default version."},
};

} // namespace

// The pending-restart names are asked for on every run. The visibility is read through the probe
// only when the findings are made.
Findings planPendingRestart(const Probe &probe, Reads &reads) {
  return [&probe, reply = reads.Ask(kPendingRestart)]() mutable {
    return evalPendingRestartRead(reply.rows(), probe.visibility);
  };
}

// A failed read gives one unknown-level finding and nothing else, so the hidden-settings finding
// is not added then. The texts and ids for a failed query and for a failed row scan are both
// passed together with the error.
std::vector<Advice> evalPendingRestartRead(const TextsRead &names,
                                           const pg::Visibility &visibility) {
  if (!names) {
    return {failureAdvice(kSection,
                          {"Pending-restart query failed",
                           "Could not query pg_settings for pending_restart: %v",
                           "Pending-restart scan failed", "Could not scan pg_settings row: %v",
                           "pending-restart-query-failed", "pending-restart-scan-failed"},
                          names.error(), kSettingsDoc)};
  }
  return evalPendingRestart(*names, visibility);
}

// Both findings may appear together. No names and nothing hidden give an empty list, which leaves
// room for the healthy finding.
std::vector<Advice> evalPendingRestart(std::span<const std::string> names,
                                       const pg::Visibility &visibility) {
  std::vector<Advice> out;
  if (!names.empty()) out.push_back(pendingRestart(names));
  // unseen is given Level::Unknown, the level kKinds lists for settings-not-visible. An empty
  // result adds nothing.
  if (auto hidden = unseen(kSection, Level::Unknown, kHiddenSettings, visibility)) {
    out.push_back(std::move(*hidden));
  }
  return out;
}

// The CPU count stays a double, so a fractional quota such as 1.5 CPUs is compared as it is rather
// than rounded.
std::vector<Advice> runParallelism(const Probe &probe) {
  // Whether a quota limits the count does not matter here; -1 silences the CPU tests.
  const auto cpus = probe.os->EffectiveCPUs();
  // evalParallelism takes plain numbers. For example, (8, 16, 2, 4.0) fires both the CPU and the
  // worker-pool findings, while the per-gather value of 2 keeps the parallel-query finding quiet.
  return evalParallelism(
      intSetting(probe, "max_worker_processes"), intSetting(probe, "max_parallel_workers"),
      intSetting(probe, "max_parallel_workers_per_gather"), cpus ? cpus->cpus : -1);
}

std::vector<Advice> evalParallelism(std::int64_t maxWorkerProcesses,
                                    std::int64_t maxParallelWorkers,
                                    std::int64_t maxParallelWorkersPerGather, double cpus) {
  std::vector<Advice> out;
  // This test needs more than one CPU. With per_gather=0, a count of 1.0 makes no finding while
  // 1.5 does.
  if (maxParallelWorkersPerGather == 0 && cpus > 1) {
    out.push_back(kSection.info(
        {.id = "parallel-query-disabled",
         .title = "Parallel query is disabled",
         .message = util::strfmt("max_parallel_workers_per_gather=0 disables parallel query, but "
                                 "%.1f effective CPUs are available. Large sequential scans, "
                                 "joins, and aggregates cannot use multiple CPUs.",
                                 cpus),
         .detail = "Set max_parallel_workers_per_gather to a small value (e.g. 2) to allow the "
                   "planner to parallelise expensive scans, bounded by max_parallel_workers and "
                   "max_worker_processes.",
         .doc = "/docs/current/runtime-config-query.html#RUNTIME-CONFIG-QUERY-OTHER"}));
  }
  // The comparison is done in double against the CPU count. max_parallel_workers=8 on 4.0 CPUs
  // fires, 4 on 4.0 does not, and an unknown count of -1 never does.
  if (cpus > 0 && static_cast<double>(maxParallelWorkers) > cpus) {
    out.push_back(kSection.info(
        {.id = "parallel-workers-exceed-cpus",
         .title = "max_parallel_workers exceeds available CPUs",
         .message = util::strfmt("max_parallel_workers=%d exceeds the %.1f effective CPUs "
                                 "available. If many parallel queries run concurrently they will "
                                 "contend for CPU time, increasing latency rather than reducing "
                                 "it.",
                                 maxParallelWorkers, cpus),
         .detail = "Consider setting max_parallel_workers at or below the effective CPU count. On "
                   "a cgroup-constrained host the CPU quota may be well below the physical core "
                   "count.",
         .doc = kResourceDoc}));
  }
  // A pool of zero skips the test, and a missing setting also gives zero. With 16 parallel workers
  // and a pool of 8, the message names 8 as the real ceiling.
  if (maxWorkerProcesses > 0 && maxParallelWorkers > maxWorkerProcesses) {
    out.push_back(kSection.info(
        {.id = "parallel-workers-exceed-worker-pool",
         .title = "max_parallel_workers exceeds max_worker_processes",
         .message = util::strfmt("max_parallel_workers=%d exceeds max_worker_processes=%d. "
                                 "Parallel workers are allocated from the max_worker_processes "
                                 "pool, so the effective parallel-worker ceiling is %d, not %d.",
                                 maxParallelWorkers, maxWorkerProcesses, maxWorkerProcesses,
                                 maxParallelWorkers),
         .detail = "Raise max_worker_processes (requires a restart) if you intend "
                   "max_parallel_workers to be effective, or lower max_parallel_workers to match "
                   "the pool. Remember the pool is also shared with extensions and logical "
                   "replication workers.",
         .doc = kResourceDoc}));
  }
  // The three tests are independent, so zero to three findings come back, in test order.
  return out;
}

std::vector<Advice> runLoggingHygiene(const Probe &probe) {
  // The probe's settings are dereferenced here, so the probe must carry them.
  const pg::Settings &settings = *probe.settings;
  // This stays empty unless the server reports log_checkpoints, so the rules see no value rather
  // than a default of false.
  std::optional<bool> checkpoints;
  if (settings.Get("log_checkpoints")) checkpoints = settings.Bool("log_checkpoints");
  return evalLoggingHygiene(
      {.minDurationStatement = intSetting(probe, "log_min_duration_statement"),
       .lockWaits = settings.Bool("log_lock_waits"),
       .autovacuumMinDuration = intSetting(probe, "log_autovacuum_min_duration"),
       .checkpoints = checkpoints,
       .version = probe.version});
}

std::vector<Advice> evalLoggingHygiene(const LoggingSettings &settings) {
  return evalRules(kSection, kLoggingRules, settings);
}

std::vector<Advice> runTimeouts(const Probe &probe) {
  // transaction_timeout exists from version 17 on.
  std::optional<std::int64_t> transaction;
  // Before 17, transaction stays empty, and comparing it with 0 never fires its rule. On 17 and
  // later, a missing value becomes 0 through intSetting and does fire.
  if (probe.version.AtLeast(17, 0)) transaction = intSetting(probe, "transaction_timeout");
  return evalTimeouts(
      {.statement = intSetting(probe, "statement_timeout"),
       .idleInTransactionSession = intSetting(probe, "idle_in_transaction_session_timeout"),
       .lock = intSetting(probe, "lock_timeout"),
       .transaction = transaction});
}

std::vector<Advice> evalTimeouts(const TimeoutSettings &settings) {
  return evalRules(kSection, kTimeoutRules, settings);
}

// The archiver is read only where archiving is on.
Findings planArchiver(const Probe &probe, Reads &reads) {
  // The archiving test is made while planning, from the probe's settings. When archiving is off no
  // reply is held, so the step adds no finding and does not block the healthy finding.
  return [reply = reads.AskIf(archiving(*probe.settings), kArchiver)]() mutable {
    return reply ? evalArchiverRead(reply->row()) : std::vector<Advice>{};
  };
}

std::vector<Advice> evalArchiverRead(const util::Result<ArchiverRow> &archiver) {
  // A failed archiver read becomes a single unknown-level finding that carries the error.
  if (!archiver) {
    return {kSection.failed({.id = "archiver-unreadable",
                             .title = "Archiver-status query failed",
                             .message = "Could not query pg_stat_archiver: %v",
                             .doc = kArchiverDoc},
                            archiver.error())};
  }
  // Only the three fields that evalArchiver judges are passed on.
  return evalArchiver(archiver->failedCount, archiver->lastFailedTime, archiver->lastArchivedTime);
}

std::vector<Advice> evalArchiver(std::int64_t failedCount,
                                 std::optional<pg::Timestamp> lastFailedTime,
                                 std::optional<pg::Timestamp> lastArchivedTime) {
  // A failure counts as recent when no archive is recorded, or when the last failure is later than
  // the last archive. A failure at 10:05 after an archive at 10:00 is recent. A failure at 09:55
  // is not.
  const bool recentFailure =
      lastFailedTime && (!lastArchivedTime || *lastFailedTime > *lastArchivedTime);
  // Any positive failed_count warns, even if archiving has succeeded since. With a count of 0,
  // only a recent failure warns. Otherwise the step adds nothing.
  if (failedCount <= 0 && !recentFailure) return {};
  return {kSection.warn(
      {.id = "archiving-failing",
       .title = "WAL archiving is failing",
       .message = util::strfmt("archive_mode is on but pg_stat_archiver reports archiving "
                               "problems (failed_count=%d). Failing WAL archiving means "
                               "continuous backups / point-in-time recovery are broken and "
                               "unarchived WAL can accumulate in pg_wal until the volume fills.",
                               failedCount),
       .detail = "Inspect the archive_command and the server log for the failure cause "
                 "(permissions, full destination, network). Verify with: SELECT archived_count, "
                 "last_archived_time, failed_count, last_failed_time, last_failed_wal FROM "
                 "pg_stat_archiver. After fixing the cause, archiving resumes automatically.",
       .doc = kArchiverDoc})};
}

// The probe is unused because the extensions statement is asked for on every run, without
// condition.
Findings planOutdatedExtensions(const Probe &, Reads &reads) {
  return [reply = reads.Ask(kOutdatedExtensions)]() mutable {
    return evalOutdatedExtensionsRead(reply.rows());
  };
}

// Failures are handled as in the pending-restart read, using the extension texts and ids.
std::vector<Advice> evalOutdatedExtensionsRead(const TextsRead &entries) {
  if (!entries) {
    return {failureAdvice(
        kSection,
        {"Outdated-extensions query failed", "Could not query pg_available_extensions: %v",
         "Outdated-extensions scan failed", "Could not scan pg_available_extensions row: %v",
         "outdated-extensions-query-failed", "outdated-extensions-scan-failed"},
        entries.error(), kExtensionDoc)};
  }
  return evalOutdatedExtensions(*entries);
}

std::vector<Advice> evalOutdatedExtensions(std::span<const std::string> entries) {
  // No entries means every installed extension matches its default version, and the step adds
  // nothing.
  if (entries.empty()) return {};
  return {kSection.info(
      {.id = "outdated-extensions",
       .title = util::strfmt("Extensions are not at their default version (%d)", entries.size()),
       .message = util::strfmt("%d installed extension(s) have an installed_version that differs "
                               "from the default_version provided by the installed extension "
                               "files: %s. The new version is available but has not been "
                               "applied.",
                               entries.size(), listItems(entries)),
       .detail = "Update each with: ALTER EXTENSION <name> UPDATE; (optionally TO '<version>'). "
                 "This typically happens after a server/package upgrade installed newer "
                 "extension SQL files. Review the extension's changelog before updating "
                 "production.",
       .doc = kExtensionDoc})};
}

std::span<const Kind> ConfigCheck::Kinds() const {
  return kKinds;
}

// The step order fixes the finding order, and it matches kKinds: pending restart, parallelism,
// logging, timeouts, archiver, extensions.
Findings ConfigCheck::Plan(const Probe &probe, Reads &reads) const {
  Findings steps =
      planInOrder(probe, reads,
                  {planPendingRestart, probeStep<runParallelism>, probeStep<runLoggingHygiene>,
                   probeStep<runTimeouts>, planArchiver, planOutdatedExtensions});
  // The wrapper owns the chained steps and runs them once, when the findings are made.
  return [steps = std::move(steps)]() mutable {
    // okIfNone receives every step's findings together. Any finding from any step, including
    // failures and the hidden-settings finding, keeps the healthy finding out.
    return kSection.okIfNone(
        steps(),
        {.id = "healthy",
         .title = "Configuration depth looks healthy",
         .message = "No configuration concerns detected: no settings pending restart, "
                    "parallelism is sane for the CPU budget, diagnostic logging is enabled, "
                    "timeouts have ceilings (or archiving is off), WAL archiving is healthy, and "
                    "all extensions are at their default version.",
         .doc = kSettingsDoc});
  };
}

} // namespace dbsage::checks

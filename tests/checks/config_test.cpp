/*
 * Pins the configuration check's evaluators: pending restarts, hidden settings, parallel-worker
 * limits, logging hygiene, timeouts, WAL archiver failures and outdated extensions. Most tests
 * feed plain values to an eval function and compare titles or whole findings. The final tests call
 * the run steps with a serverless probe to show how settings, the server version and the host's
 * CPU count reach those evaluators. A FakeInspector stands in for the host, and it can report a
 * CPU count or nothing.
 */
#include "checks/config.h"

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;
using Titles = std::vector<std::string>;

// Produces setting_a, setting_b and so on in order. This lets the expected messages predict
// exactly which ten names the capped list shows.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::string("setting_") + static_cast<char>('a' + i));
  return out;
}

TEST(PendingRestart, CountAndCappedNames) {
  const std::string detail =
      "Restart the PostgreSQL server during a maintenance window to apply these settings. Verify "
      "with: SELECT name, setting, pending_restart FROM pg_settings WHERE pending_restart.";
  const std::string doc = docURL("/docs/current/view-pg-settings.html");
  struct Case {
    std::string label;
    int items;
    std::vector<Finding> want;
    pg::Visibility visibility = {};
  };
  // At most ten names are listed. With eleven, the tenth name is followed by "… and 1 more", and
  // the title always carries the full count. Hidden statistics alone, with settings visible, add
  // nothing when no restart is pending.
  const Case cases[] = {
      {"nothing pending", 0, {}},
      {"statistics hidden, settings shown", 0, {}, {.allStats = false, .allSettings = true}},
      {"ten pending",
       10,
       {{Level::Warn,
         "Configuration",
         "Settings changed but pending restart (10)",
         "10 setting(s) have a new value configured that has not taken effect because it "
         "requires a server restart (pg_settings.pending_restart is true): setting_a, setting_b, "
         "setting_c, setting_d, setting_e, setting_f, setting_g, setting_h, setting_i, "
         "setting_j. The running server is using the old values.",
         detail,
         doc,
         {}}}},
      {"eleven pending",
       11,
       {{Level::Warn,
         "Configuration",
         "Settings changed but pending restart (11)",
         "11 setting(s) have a new value configured that has not taken effect because it "
         "requires a server restart (pg_settings.pending_restart is true): setting_a, setting_b, "
         "setting_c, setting_d, setting_e, setting_f, setting_g, setting_h, setting_i, "
         "setting_j … and 1 more. The running server is using the old values.",
         detail,
         doc,
         {}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalPendingRestart(names(c.items), c.visibility)), c.want);
  }
}

// Superuser-only settings are missing from pg_settings, pending or not: the
// pending ones that are seen are still named, and the rest is an unknown.
TEST(PendingRestart, HiddenSettingsAreAnUnknown) {
  // Without visible settings, an Unknown finding naming shared_preload_libraries is always last.
  // It appears even with zero pending settings, and after the pending-restart finding when there
  // is one.
  const pg::Visibility hidden{.allStats = true, .allSettings = false};
  const std::string title = "Superuser-only settings not visible without pg_read_all_settings";
  const std::vector<std::pair<int, Titles>> cases{
      {0, {title}}, {1, {"Settings changed but pending restart (1)", title}}};
  for (const auto &[items, want] : cases) {
    SCOPED_TRACE(items);
    const auto found = evalPendingRestart(names(items), hidden);
    EXPECT_EQ(titlesOf(found), want);
    EXPECT_EQ(found.back().level, Level::Unknown);
    EXPECT_EQ(found.back().section, "Configuration");
    EXPECT_TRUE(found.back().message.contains("such as shared_preload_libraries"))
        << found.back().message;
  }
}

TEST(Parallelism, CPUAndPoolLimits) {
  struct Case {
    std::string label;
    std::int64_t maxWorkerProcesses, maxParallelWorkers, perGather;
    double cpus;
    Titles want;
  };
  // A CPU count of -1 stands for no host facts and disables both CPU comparisons. Per-gather 0 is
  // reported only with more than one CPU. Workers are reported only strictly above the CPU count
  // and strictly above a non-zero pool. A pool of 0 is never compared. When all three fire, they
  // come in the fixed order shown.
  const Case cases[] = {
      {"no host facts, sane pool", 8, 8, 2, -1, {}},
      {"no host facts silences the CPU tests", 8, 8, 0, -1, {}},
      {"per-gather 0 with one CPU", 8, 1, 0, 1, {}},
      {"per-gather 0 with two CPUs", 8, 2, 0, 2, {"Parallel query is disabled"}},
      {"workers above CPUs", 8, 8, 2, 4, {"max_parallel_workers exceeds available CPUs"}},
      {"workers equal to CPUs", 8, 8, 2, 8, {}},
      {"workers equal to the pool", 8, 8, 2, -1, {}},
      {"workers above the pool",
       8,
       9,
       2,
       -1,
       {"max_parallel_workers exceeds max_worker_processes"}},
      {"empty pool is not compared", 0, 9, 2, -1, {}},
      {"all three, in order",
       8,
       9,
       0,
       4,
       {"Parallel query is disabled", "max_parallel_workers exceeds available CPUs",
        "max_parallel_workers exceeds max_worker_processes"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(
        titlesOf(evalParallelism(c.maxWorkerProcesses, c.maxParallelWorkers, c.perGather, c.cpus)),
        c.want);
  }
}

// A fractional CPU count prints as given (2.5), and the pool message quotes the pool size as the
// effective ceiling.
TEST(Parallelism, Texts) {
  const auto found = evalParallelism(8, 9, 0, 2.5);
  const std::string resourceDoc = docURL("/docs/current/runtime-config-resource.html");
  EXPECT_EQ(
      findingsOf(found),
      (std::vector<Finding>{
          {Level::Info, "Configuration", "Parallel query is disabled",
           "max_parallel_workers_per_gather=0 disables parallel query, but 2.5 effective CPUs are "
           "available. Large sequential scans, joins, and aggregates cannot use multiple CPUs.",
           "Set max_parallel_workers_per_gather to a small value (e.g. 2) to allow the planner to "
           "parallelise expensive scans, bounded by max_parallel_workers and "
           "max_worker_processes.",
           docURL("/docs/current/runtime-config-query.html#RUNTIME-CONFIG-QUERY-OTHER"), ""},
          {Level::Info, "Configuration", "max_parallel_workers exceeds available CPUs",
           "max_parallel_workers=9 exceeds the 2.5 effective CPUs available. If many parallel "
           "queries run concurrently they will contend for CPU time, increasing latency rather "
           "than reducing it.",
           "Consider setting max_parallel_workers at or below the effective CPU count. On a "
           "cgroup-constrained host the CPU quota may be well below the physical core count.",
           resourceDoc, ""},
          {Level::Info, "Configuration", "max_parallel_workers exceeds max_worker_processes",
           "max_parallel_workers=9 exceeds max_worker_processes=8. Parallel workers are allocated "
           "from the max_worker_processes pool, so the effective parallel-worker ceiling is 8, "
           "not 9.",
           "Raise max_worker_processes (requires a restart) if you intend max_parallel_workers to "
           "be effective, or lower max_parallel_workers to match the pool. Remember the pool is "
           "also shared with extensions and logical replication workers.",
           resourceDoc, ""},
      }));
}

// A log_min_duration_statement of -1 means off, while 0 (log everything) is not reported. An unset
// checkpoints value, as an empty optional, is skipped rather than read as off.
TEST(LoggingHygiene, EachSettingOffIsReported) {
  const LoggingSettings allOn{.minDurationStatement = 1000,
                              .lockWaits = true,
                              .autovacuumMinDuration = 250,
                              .checkpoints = true,
                              .version = {15, 0}};
  struct Case {
    std::string label;
    void (*change)(LoggingSettings &); // what the case changes of allOn
    Titles want;
  };
  const Case cases[] = {
      {"all logging on", [](LoggingSettings &) {}, {}},
      {"log everything is not disabled",
       [](LoggingSettings &s) { s.minDurationStatement = 0; },
       {}},
      {"slow-query logging off",
       [](LoggingSettings &s) { s.minDurationStatement = -1; },
       {"Slow-query logging is disabled"}},
      {"lock waits off",
       [](LoggingSettings &s) { s.lockWaits = false; },
       {"log_lock_waits is disabled"}},
      {"autovacuum logging off",
       [](LoggingSettings &s) { s.autovacuumMinDuration = -1; },
       {"Autovacuum logging is disabled"}},
      {"checkpoints off",
       [](LoggingSettings &s) { s.checkpoints = false; },
       {"log_checkpoints is disabled"}},
      {"checkpoints not reported", [](LoggingSettings &s) { s.checkpoints.reset(); }, {}},
      {"everything off before 15, in order",
       [](LoggingSettings &s) {
         s = {.minDurationStatement = -1,
              .lockWaits = false,
              .autovacuumMinDuration = -1,
              .checkpoints = false,
              .version = {14, 11}};
       },
       {"Slow-query logging is disabled", "log_lock_waits is disabled",
        "Autovacuum logging is disabled", "log_checkpoints is disabled"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy of allOn, so one case's change cannot carry into the
    // next.
    LoggingSettings settings = allOn;
    c.change(settings);
    EXPECT_EQ(titlesOf(evalLoggingHygiene(settings)), c.want);
  }
}

// Only the message differs by version. Before 15 it adds a note that off is the old default, while
// the detail text stays the same on both versions.
TEST(LoggingHygiene, CheckpointMessageNamesTheOldDefault) {
  const std::string base = "log_checkpoints=off means checkpoint activity (timing, buffers "
                           "written, WAL) is not logged, hiding I/O spikes caused by checkpoints.";
  const auto finding = [](pg::ServerVersion version) {
    return evalLoggingHygiene({.minDurationStatement = 1000,
                               .lockWaits = true,
                               .autovacuumMinDuration = 250,
                               .checkpoints = false,
                               .version = version});
  };
  const Finding want15{
      Level::Info,
      "Configuration",
      "log_checkpoints is disabled",
      base,
      "Set log_checkpoints=on to log each checkpoint. This helps correlate latency "
      "spikes with checkpoint flushing and to tune checkpoint_timeout / "
      "max_wal_size. PostgreSQL 15+ enables it by default.",
      docURL("/docs/current/runtime-config-logging.html"),
      {}};
  Finding want14 = want15;
  want14.message = base + " This is the default before PostgreSQL 15.";
  {
    SCOPED_TRACE("version 15");
    EXPECT_EQ(findingsOf(finding({15, 0})), std::vector{want15});
  }
  {
    SCOPED_TRACE("version 14");
    EXPECT_EQ(findingsOf(finding({14, 11})), std::vector{want14});
  }
}

TEST(Timeouts, EachMissingCeilingIsReported) {
  const TimeoutSettings allSet{
      .statement = 60000, .idleInTransactionSession = 300000, .lock = 5000, .transaction = 600000};
  TimeoutSettings noTransactionTimeout = allSet;
  noTransactionTimeout.transaction = 0;
  TimeoutSettings before17 = noTransactionTimeout;
  before17.transaction.reset();
  struct Case {
    std::string label;
    TimeoutSettings settings;
    Titles want;
  };
  // A timeout of 0 means no ceiling. An empty transaction value, which stands for a server before
  // 17, is not reported. In "all unset", the fields other than transaction keep their defaults,
  // and the expected titles show that these read as unset. The four findings always come in this
  // order.
  const Case cases[] = {
      {"all ceilings set", allSet, {}},
      {"transaction_timeout is not read below 17", before17, {}},
      {"transaction_timeout 0 from 17",
       noTransactionTimeout,
       {"transaction_timeout is unset (PG17+, no ceiling)"}},
      {"all unset, in order",
       {.transaction = 0},
       {"statement_timeout is unset (no ceiling)", "idle_in_transaction_session_timeout is unset",
        "lock_timeout is unset (no ceiling)", "transaction_timeout is unset (PG17+, no ceiling)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalTimeouts(c.settings)), c.want);
  }
}

TEST(Archiver, FailureCountOrRecentFailure) {
  using namespace std::chrono;
  const pg::Timestamp earlier{sys_days(2026y / 1 / 1)};
  const pg::Timestamp later = earlier + seconds(1);
  struct Case {
    std::string label;
    std::int64_t failedCount;
    std::optional<pg::Timestamp> lastFailed, lastArchived;
    bool wantWarn;
  };
  // The archiver warns if failed_count is above zero, or if the last failure is strictly later
  // than the last success or has no success to compare with. A failure at the same instant as the
  // success does not warn. The two timestamps are one second apart.
  const Case cases[] = {
      {"never failed", 0, std::nullopt, later, false},
      {"nothing archived or failed yet", 0, std::nullopt, std::nullopt, false},
      {"failure after the last success", 0, later, earlier, true},
      {"failure at the same instant as the last success", 0, later, later, false},
      {"failure and no success", 0, earlier, std::nullopt, true},
      {"old failures, recent success", 3, earlier, later, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(evalArchiver(c.failedCount, c.lastFailed, c.lastArchived).size(),
              c.wantWarn ? 1u : 0u);
  }
  EXPECT_EQ(
      findingsOf(evalArchiver(3, earlier, later)),
      (std::vector<Finding>{
          {Level::Warn, "Configuration", "WAL archiving is failing",
           "archive_mode is on but pg_stat_archiver reports archiving problems (failed_count=3). "
           "Failing WAL archiving means continuous backups / point-in-time recovery are broken "
           "and unarchived WAL can accumulate in pg_wal until the volume fills.",
           "Inspect the archive_command and the server log for the failure cause (permissions, "
           "full destination, network). Verify with: SELECT archived_count, last_archived_time, "
           "failed_count, last_failed_time, last_failed_wal FROM pg_stat_archiver. After fixing "
           "the cause, archiving resumes automatically.",
           docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ARCHIVER-VIEW"), ""}}));
}

// An empty list gives nothing. Otherwise the entries appear in the message as given, and their
// count appears in the title.
TEST(OutdatedExtensions, ListsEntries) {
  EXPECT_TRUE(evalOutdatedExtensions({}).empty());
  const std::vector<std::string> entries{"hstore (1.7→1.8)", "pg_trgm (1.5→1.6)"};
  EXPECT_EQ(
      findingsOf(evalOutdatedExtensions(entries)),
      (std::vector<Finding>{
          {Level::Info, "Configuration", "Extensions are not at their default version (2)",
           "2 installed extension(s) have an installed_version that differs from the "
           "default_version provided by the installed extension files: hstore (1.7→1.8), pg_trgm "
           "(1.5→1.6). The new version is available but has not been applied.",
           "Update each with: ALTER EXTENSION <name> UPDATE; (optionally TO '<version>'). This "
           "typically happens after a server/package upgrade installed newer extension SQL "
           "files. Review the extension's changelog before updating production.",
           docURL("/docs/current/sql-alterextension.html"), ""}}));
}

TEST(ConfigSettingsSteps, ReadTheirSettingsVersionAndHost) {
  using Step = std::vector<Advice> (*)(const Probe &);
  const pg::Settings pool = settingsOf({{"max_worker_processes", "8"},
                                        {"max_parallel_workers", "8"},
                                        {"max_parallel_workers_per_gather", "2"}});
  const pg::Settings stockLogging = settingsOf({{"log_min_duration_statement", "-1"},
                                                {"log_lock_waits", "off"},
                                                {"log_autovacuum_min_duration", "600000"},
                                                {"log_checkpoints", "on"}});
  const pg::Settings noTimeouts = settingsOf({{"statement_timeout", "0"},
                                              {"idle_in_transaction_session_timeout", "0"},
                                              {"lock_timeout", "0"},
                                              {"transaction_timeout", "0"}});
  const Titles threeTimeouts{"statement_timeout is unset (no ceiling)",
                             "idle_in_transaction_session_timeout is unset",
                             "lock_timeout is unset (no ceiling)"};
  Titles fourTimeouts = threeTimeouts;
  fourTimeouts.push_back("transaction_timeout is unset (PG17+, no ceiling)");
  struct Case {
    std::string label;
    Step step;
    pg::Settings settings;
    pg::ServerVersion version;
    std::optional<double> cpus;
    Titles want;
  };
  // Missing settings read as 0. With 4 CPUs, an empty parallelism configuration is reported only
  // as parallel query disabled: 0 workers do not exceed 4, and a pool of 0 is not compared.
  // Missing logging settings report only log_lock_waits. Version 16.9 skips transaction_timeout,
  // while 17.0 reads it.
  const Case cases[] = {
      {"parallelism: CPUs from the host",
       runParallelism,
       pool,
       {16, 0},
       4,
       {"max_parallel_workers exceeds available CPUs"}},
      {"parallelism: no host facts", runParallelism, pool, {16, 0}, std::nullopt, {}},
      {"parallelism: missing settings read as 0",
       runParallelism,
       {},
       {16, 0},
       4,
       {"Parallel query is disabled"}},
      {"logging: stock values",
       runLoggingHygiene,
       stockLogging,
       {16, 0},
       std::nullopt,
       {"Slow-query logging is disabled", "log_lock_waits is disabled"}},
      {"logging: missing settings",
       runLoggingHygiene,
       {},
       {16, 0},
       std::nullopt,
       {"log_lock_waits is disabled"}},
      {"timeouts: 16 does not read transaction_timeout",
       runTimeouts,
       noTimeouts,
       {16, 9},
       std::nullopt,
       threeTimeouts},
      {"timeouts: 17 reads it", runTimeouts, noTimeouts, {17, 0}, std::nullopt, fourTimeouts},
      {"timeouts: missing settings count as 0",
       runTimeouts,
       {},
       {17, 0},
       std::nullopt,
       fourTimeouts},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The fake host reports the case's CPU count, or no host facts when the count is empty.
    const FakeInspector os = FakeInspector::withCPUs(c.cpus);
    EXPECT_EQ(titlesOf(c.step(serverlessProbe(c.settings, c.version, os))), c.want);
  }
}

TEST(ConfigSettingsSteps, CheckpointNoteFollowsTheServerVersion) {
  const pg::Settings settings = settingsOf({{"log_min_duration_statement", "1000"},
                                            {"log_lock_waits", "on"},
                                            {"log_autovacuum_min_duration", "0"},
                                            {"log_checkpoints", "off"}});
  const FakeInspector os = FakeInspector::withoutHost();
  const std::string note = " This is the default before PostgreSQL 15.";
  // Returning a placeholder when there is not exactly one finding makes ends_with fail the check
  // instead of indexing past an empty result.
  const auto message = [&](pg::ServerVersion version) {
    const auto found = runLoggingHygiene(serverlessProbe(settings, version, os));
    return found.size() == 1 ? found[0].message : std::string("unexpected findings");
  };
  // The server version carried by the probe, not the settings, decides whether the pre-15 note is
  // appended.
  EXPECT_TRUE(message({14, 11}).ends_with(note));
  EXPECT_FALSE(message({15, 0}).ends_with(note));
}

} // namespace
} // namespace dbsage::checks

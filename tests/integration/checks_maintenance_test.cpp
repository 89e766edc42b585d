/*
 * Integration tests that run the maintenance checks against a live sandbox server through the
 * MaintenanceChecks fixture, which extends ServerTest. admin_ is the session that sets things up
 * and puts them back, and conn_ is the session the probe reads through. Each test first builds
 * real server state, either through admin_ or through extra sessions and threads. It then runs a
 * whole check, or a single plan, through runCheck, and compares the resulting findings or titles
 * exactly. Restore statements live in Undo objects, which are declared before the state changes so
 * that they run even when an assertion ends the test early. probeWith swaps in chosen settings
 * while the probe keeps the rest of probe()'s values, so each settings branch can be tested
 * against real statements.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/autovacuum.h"
#include "checks/cache.h"
#include "checks/config.h"
#include "checks/querystats.h"
#include "checks/security.h"
#include "checks/statistics.h"
#include "checks/workload.h"
#include "harness.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

using checks::Advice;
using checks::Level;
using Titles = std::vector<std::string>;

// StockServerGivesNoUnknownFinding walks this list, so any check added here must give at least one
// finding and no Unknown finding on an unmodified sandbox.
std::vector<checks::Entry> maintenanceChecks() {
  return {
      checks::entry<checks::CacheCheck>(),      checks::entry<checks::AutovacuumSettingsCheck>(),
      checks::entry<checks::AutovacuumCheck>(), checks::entry<checks::SecurityCheck>(),
      checks::entry<checks::StatisticsCheck>(), checks::entry<checks::WorkloadCheck>(),
      checks::entry<checks::QueryStatsCheck>(), checks::entry<checks::ConfigCheck>()};
}

// Keeps the titles of Unknown-level findings in their original order. Tests compare the result
// with an empty Titles so that gtest prints the offending titles on failure.
Titles unknownTitles(const std::vector<Advice> &findings) {
  Titles titles;
  for (const Advice &a : findings) {
    if (a.level == Level::Unknown) titles.push_back(a.title);
  }
  return titles;
}

// Matches by prefix because many titles end in a count in parentheses. The returned pointer points
// into `findings` and is valid only while that vector lives.
const Advice *findTitled(const std::vector<Advice> &findings, std::string_view prefix) {
  for (const Advice &a : findings) {
    if (a.title.starts_with(prefix)) return &a;
  }
  return nullptr;
}

// Another session on the sandbox, for the activity the checks must see.
std::optional<AdminConn> otherSession() {
  // EXPECT rather than ASSERT because ASSERT's early return works only in void functions; the
  // caller's ASSERT_TRUE on the empty optional then stops the test.
  auto conn = AdminConn::Open(testDSN());
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

// ASSERT_TRUE here returns from this helper only. The failure is recorded, but the caller goes on
// to its next statement.
void run(AdminConn &conn, const std::string &sql) {
  ASSERT_TRUE(executes(conn, sql));
}

// Statements run through a fixture session when the value goes, on every way
// out of a test. The probe's session sees only committed changes, so a fixture
// it must see is committed and undone afterwards instead of rolled back.
class Undo {
public:
  // The steps run in the order given, so a DROP listed before a CREATE executes first.
  Undo(AdminConn &admin, std::vector<std::string> steps)
      : admin_(admin), steps_(std::move(steps)) {}
  // Copying is disabled because a copy would run the same restore steps a second time when it is
  // destroyed.
  Undo(const Undo &) = delete;
  Undo &operator=(const Undo &) = delete;
  // Each step uses EXPECT so that a failing statement does not skip the steps after it.
  ~Undo() {
    for (const std::string &sql : steps_)
      EXPECT_TRUE(executes(admin_, sql));
  }

private:
  // Held by reference, so the AdminConn must outlive this object.
  AdminConn &admin_;
  std::vector<std::string> steps_;
};

// probe() from the base builds a probe over conn_ with the server's own settings, and settings_
// holds those settings for tests that check start options.
class MaintenanceChecks : public ServerTest {
protected:
  // What puts pg_stat_statements back as it is now.
  std::vector<std::string> statementsRestore() {
    // The DROP comes first in every case, so the restore also works when a test left the extension
    // installed. A CREATE follows only when the extension exists at the time of the call. For
    // example, schema public and version 1.10 give CREATE EXTENSION pg_stat_statements SCHEMA
    // public VERSION '1.10'. Tests call this before changing anything, so the state being recorded
    // is the original one.
    std::vector<std::string> steps{"DROP EXTENSION IF EXISTS pg_stat_statements"};
    // The regnamespace cast to text gives the schema name, quoted where needed, so it can be
    // pasted into the CREATE statement.
    const auto rows = admin_->query("SELECT extnamespace::regnamespace::text, extversion "
                                    "FROM pg_extension WHERE extname = 'pg_stat_statements'");
    EXPECT_TRUE(rows) << rows.error();
    if (rows && !rows->empty()) {
      const AdminConn::Row &row = rows->front();
      steps.push_back("CREATE EXTENSION pg_stat_statements SCHEMA " + row[0].value_or("") +
                      " VERSION '" + row[1].value_or("") + "'");
    }
    return steps;
  }

  // The real connection, reading `settings` instead of the server's.
  checks::Probe probeWith(const pg::Settings &settings) {
    // Only the settings pointer changes; version, visibility and everything else come from
    // probe(). The caller's Settings must outlive the returned probe.
    checks::Probe p = probe();
    p.settings = &settings;
    return p;
  }

  // Every later statement of the open transaction fails, so each step of a
  // check meets a real server error. Only the probe's own session can be put
  // in that state, so the BEGIN goes through it, not through the fixture
  // session; the transaction block it opens outlives the statement.
  std::string abortTransaction() {
    // BEGIN opens a block, the division by zero fails inside it, and from then on the server
    // rejects every statement until the block ends.
    EXPECT_TRUE(conn_->Query("BEGIN"));
    EXPECT_FALSE(conn_->Query("SELECT 1/0"));
    auto failed = conn_->Query("SELECT 1");
    EXPECT_FALSE(failed);
    // The error from SELECT 1 is the text that each later failure carries, and the expected
    // messages end with it. If SELECT 1 unexpectedly succeeds, the function returns an empty
    // string, and the caller asserts against that.
    return failed ? std::string() : failed.error().message();
  }

  // Waits until `sql` (one integer) reaches `least`.
  bool waitFor(const std::string &sql, std::int64_t least) {
    // Polls up to 100 times, 200 ms apart, so it waits about 20 seconds at most. A failed query or
    // a non-integer result counts as not reached yet and is retried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto text = admin_->scalar(sql);
      const auto value = text ? parseInt(*text) : std::nullopt;
      if (value && *value >= least) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

TEST_F(MaintenanceChecks, StockServerGivesNoUnknownFinding) {
  for (const checks::Entry &check : maintenanceChecks()) {
    SCOPED_TRACE(std::string(check.info->name));
    // The check runs with the server's own settings over the real session; SCOPED_TRACE names
    // which check failed.
    const auto findings = runCheck(*check.check, probe());
    EXPECT_FALSE(findings.empty());
    EXPECT_EQ(unknownTitles(findings), Titles{}) << ::testing::PrintToString(titlesOf(findings));
  }
}

TEST_F(MaintenanceChecks, FailedStatementsBecomeUnknownFindings) {
  // This is done first, so every check below runs inside the failed transaction and each of its
  // statements returns the same error.
  const std::string aborted = abortTransaction();
  ASSERT_FALSE(aborted.empty());
  // Builds one expected Unknown finding. The two empty strings are the fields failure findings
  // leave blank, and a doc path becomes a full link through docURL only when one is given.
  const auto unknown = [](std::string section, std::string title, std::string message,
                          std::string_view doc = {}) {
    return Finding{Level::Unknown,
                   std::move(section),
                   std::move(title),
                   std::move(message),
                   "",
                   doc.empty() ? std::string() : docURL(doc),
                   ""};
  };
  const std::string activityDoc =
      "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ACTIVITY-VIEW";
  // Checks that report one finding for each statement they send.
  struct Case {
    std::string label;
    std::shared_ptr<const checks::Check> check;
    std::vector<Finding> want;
  };
  // EXPECT_EQ compares whole vectors, so a finding that is extra, missing or in a different order
  // fails the case, not just a wrong message.
  const Case cases[] = {
      {"cache",
       std::make_shared<checks::CacheCheck>(),
       {unknown("Cache", "Buffer cache stats unavailable",
                "Could not query pg_stat_database for buffer-cache statistics: " + aborted),
        unknown("Cache", "Index cache stats unavailable",
                "Could not query pg_statio_user_indexes for index-cache statistics: " + aborted),
        unknown("Cache", "Table cache stats unavailable",
                "Could not query pg_statio_user_tables for table-cache statistics: " + aborted)}},
      {"autovacuum",
       std::make_shared<checks::AutovacuumCheck>(),
       {unknown("Autovacuum", "Dead-tuple stats unavailable",
                "Could not query pg_stat_user_tables for dead-tuple statistics: " + aborted),
        unknown("Autovacuum", "Per-table autovacuum settings unavailable",
                "Could not query pg_class for per-table autovacuum settings: " + aborted,
                "/docs/current/sql-createtable.html#RELOPTION-AUTOVACUUM-ENABLED"),
        unknown("Autovacuum", "Wraparound age unavailable",
                "Could not query pg_database for transaction-ID age: " + aborted)}},
      {"workload",
       std::make_shared<checks::WorkloadCheck>(),
       {unknown("Workload", "Connection utilization query failed",
                "Could not query pg_stat_activity for client backend count: " + aborted,
                activityDoc),
        unknown("Workload", "Idle-in-transaction query failed",
                "Could not query pg_stat_activity for idle-in-transaction sessions: " + aborted,
                activityDoc),
        unknown("Workload", "Long-running query check failed",
                "Could not query pg_stat_activity for long-running queries: " + aborted,
                activityDoc),
        unknown("Workload", "Blocked sessions query failed",
                "Could not query pg_stat_activity for blocked sessions via "
                "pg_blocking_pids(): " +
                    aborted,
                "/docs/current/functions-info.html#FUNCTIONS-PG-BLOCKING-PIDS"),
        unknown("Workload", "Prepared transactions query failed",
                "Could not query pg_prepared_xacts for dangling prepared transactions: " + aborted,
                "/docs/current/view-pg-prepared-xacts.html")}},
      {"querystats",
       std::make_shared<checks::QueryStatsCheck>(),
       {unknown("Query Performance", "pg_stat_statements detection query failed",
                "Could not query pg_extension to detect pg_stat_statements: " + aborted,
                "/docs/current/pgstatstatements.html")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(runCheck(*c.check, probe())), c.want);
  }
  {
    SCOPED_TRACE("security");
    // scram-sha-256 keeps the settings-based password finding out, so only the statement failures
    // remain to compare.
    const pg::Settings quiet = settingsOf({{"password_encryption", "scram-sha-256"}});
    auto at = probeWith(quiet);
    // Version 15 makes the check send the public-schema statement, giving three failures here
    // against two at version 14.
    at.version = {15, 0};
    EXPECT_EQ(findingsOf(runCheck(checks::SecurityCheck{}, at)),
              (std::vector<Finding>{
                  unknown("Security", "Superuser count unavailable",
                          "Could not query pg_roles for superuser count: " + aborted),
                  unknown("Security", "Public-schema privilege check unavailable",
                          "Could not query has_schema_privilege for public schema CREATE "
                          "privilege: " +
                              aborted),
                  unknown("Security", "Authentication rules unavailable",
                          "Could not query pg_hba_file_rules for authentication rules: " + aborted,
                          "/docs/current/view-pg-hba-file-rules.html")}));
    // Before 15 the public-schema statement is not sent.
    at.version = {14, 0};
    EXPECT_EQ(unknownTitles(runCheck(checks::SecurityCheck{}, at)),
              (Titles{"Superuser count unavailable", "Authentication rules unavailable"}));
  }
  {
    SCOPED_TRACE("workload without max_connections");
    // Without max_connections the connection statement is not sent at all.
    const pg::Settings none;
    // Only this plan runs, not the whole WorkloadCheck, so the skip finding is the only one
    // compared.
    EXPECT_EQ(findingsOf(runCheck(checks::planConnUtilization, probeWith(none))),
              (std::vector<Finding>{unknown(
                  "Workload", "Connection utilization check skipped: max_connections unavailable",
                  "Could not read max_connections from pg_settings; connection "
                  "utilization advice is unavailable.",
                  activityDoc)}));
  }
  {
    SCOPED_TRACE("config");
    const std::string extensionDoc = "/docs/current/sql-alterextension.html";
    // Each config plan runs on its own, so each failure message can be matched exactly, doc link
    // included.
    EXPECT_EQ(
        findingsOf(runCheck(checks::planPendingRestart, probe())),
        (std::vector<Finding>{unknown("Configuration", "Pending-restart query failed",
                                      "Could not query pg_settings for pending_restart: " + aborted,
                                      "/docs/current/view-pg-settings.html")}));
    EXPECT_EQ(findingsOf(runCheck(checks::planOutdatedExtensions, probe())),
              (std::vector<Finding>{unknown("Configuration", "Outdated-extensions query failed",
                                            "Could not query pg_available_extensions: " + aborted,
                                            extensionDoc)}));
    const std::string archiverDoc =
        "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ARCHIVER-VIEW";
    // Both archive_mode values that enable archiving lead to the pg_stat_archiver statement, and
    // so to its failure finding.
    for (const std::string mode : {"on", "always"}) {
      const pg::Settings archiving = settingsOf({{"archive_mode", mode}});
      EXPECT_EQ(findingsOf(runCheck(checks::planArchiver, probeWith(archiving))),
                (std::vector<Finding>{unknown("Configuration", "Archiver-status query failed",
                                              "Could not query pg_stat_archiver: " + aborted,
                                              archiverDoc)}));
    }
    // With archiving off (or any other text) the archiver is not asked.
    for (const std::string mode : {"off", "On"}) {
      // "On" with a capital gives no finding, which shows the comparison with "on" is exact and
      // case-sensitive.
      const pg::Settings archiving = settingsOf({{"archive_mode", mode}});
      EXPECT_TRUE(runCheck(checks::planArchiver, probeWith(archiving)).empty()) << mode;
    }
    // With the sandbox's own settings, only these two steps of the whole ConfigCheck fail, so the
    // archiver step sends nothing there.
    EXPECT_EQ(unknownTitles(runCheck(checks::ConfigCheck{}, probe())),
              (Titles{"Pending-restart query failed", "Outdated-extensions query failed"}));
  }
  // The probe's guard fails in the aborted transaction before a ROLLBACK
  // could run, so the transaction ends with the session.
  conn_->Close();
}

TEST_F(MaintenanceChecks, ConfigOnAQuietServerReportsTheFiveSettingFindings) {
  // Version 16 settings as the server would report them, over a real connection.
  const pg::Settings settings = settingsOf({{"max_worker_processes", "8"},
                                            {"max_parallel_workers", "8"},
                                            {"max_parallel_workers_per_gather", "2"},
                                            {"log_min_duration_statement", "-1"},
                                            {"log_lock_waits", "off"},
                                            {"log_autovacuum_min_duration", "600000"},
                                            {"log_checkpoints", "on"},
                                            {"statement_timeout", "0"},
                                            {"idle_in_transaction_session_timeout", "0"},
                                            {"lock_timeout", "0"},
                                            {"transaction_timeout", "0"},
                                            {"archive_mode", "off"}});
  auto at = probeWith(settings);
  // The version is set on the probe while the pending-restart and extension statements still go to
  // the real sandbox.
  at.version = {16, 4};
  const auto findings = runCheck(checks::ConfigCheck{}, at);
  // A stock sandbox has nothing pending and every extension at its default version.
  EXPECT_EQ(titlesOf(findings),
            (Titles{"Slow-query logging is disabled", "log_lock_waits is disabled",
                    "statement_timeout is unset (no ceiling)",
                    "idle_in_transaction_session_timeout is unset",
                    "lock_timeout is unset (no ceiling)"}));
}

TEST_F(MaintenanceChecks, OutdatedExtensionIsListed) {
  // Read first because the expected message ends with this value, which depends on the server's
  // installed extension files.
  const auto latest = admin_->scalar(
      "SELECT default_version FROM pg_available_extensions WHERE name = 'pg_stat_statements'");
  ASSERT_TRUE(latest) << latest.error();
  // Built before the DROP so that the extension's present schema and version are what gets
  // recorded and put back.
  const Undo undo(*admin_, statementsRestore());
  exec("DROP EXTENSION IF EXISTS pg_stat_statements");
  // An older version makes installed_version differ from default_version, giving one listed
  // extension shown as 1.4→ followed by the default version.
  exec("CREATE EXTENSION pg_stat_statements VERSION '1.4'");
  const auto found = runCheck(checks::planOutdatedExtensions, probe());
  EXPECT_EQ(
      findingsOf(found),
      (std::vector<Finding>{
          {Level::Info, "Configuration", "Extensions are not at their default version (1)",
           "1 installed extension(s) have an installed_version that differs from the "
           "default_version provided by the installed extension files: pg_stat_statements "
           "(1.4→" +
               *latest + "). The new version is available but has not been applied.",
           "Update each with: ALTER EXTENSION <name> UPDATE; (optionally TO '<version>'). This "
           "typically happens after a server/package upgrade installed newer extension SQL "
           "files. Review the extension's changelog before updating production.",
           docURL("/docs/current/sql-alterextension.html"), ""}}));
}

TEST_F(MaintenanceChecks, SecurityFindingsFromTheServer) {
  exec("DROP ROLE IF EXISTS dbsage_maintenance_su"); // left over from an interrupted run
  const auto counted = admin_->scalar("SELECT count(*) FROM pg_roles WHERE rolsuper");
  ASSERT_TRUE(counted) << counted.error();
  // If parsing fails, -1 makes the expected title count 0, so a bad read shows up as a mismatch
  // rather than going unnoticed.
  const std::int64_t superusers = parseInt(*counted).value_or(-1);
  const auto publicCreates =
      admin_->scalar("SELECT has_schema_privilege('public', 'public', 'CREATE')");
  ASSERT_TRUE(publicCreates) << publicCreates.error();
  // Role and privilege changes are undone at the end.
  std::vector<std::string> restore{"DROP ROLE dbsage_maintenance_su"};
  // The revoke is added only if PUBLIC lacked CREATE before; otherwise the GRANT below changes
  // nothing and is left in place.
  if (*publicCreates == "f") restore.push_back("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  const Undo undo(*admin_, std::move(restore));
  // One extra superuser, so the expected count is the earlier count plus one.
  exec("CREATE ROLE dbsage_maintenance_su SUPERUSER");
  exec("GRANT CREATE ON SCHEMA public TO PUBLIC");
  const pg::Settings settings =
      settingsOf({{"password_encryption", "md5"}, {"allow_alter_system", "on"}});
  auto at = probeWith(settings);
  // The versions below are made up, and the rules' columns are those of the
  // server's own: they are left unread, as for a role without the grant.
  at.visibility.hbaRulesView = false;
  struct Case {
    pg::ServerVersion version;
    Titles want;
  };
  const std::string manySuperusers =
      std::to_string(superusers + 1) + " superuser roles exist; minimize superuser accounts";
  const std::string md5 = "md5 password auth is weak; use scram-sha-256";
  const std::string publicCreate = "PUBLIC retains CREATE on schema public";
  const std::string alterSystem =
      "allow_alter_system is on (default); consider disabling to harden (PG17+)";
  const std::string unread = "1 catalog object(s) not readable by the connecting role";
  // Version 14 lacks publicCreate because that statement is sent only from 15 on, and only 17 adds
  // the allow_alter_system finding. unread appears at every version because of the hbaRulesView
  // flag.
  const Case cases[] = {
      {{14, 0}, {manySuperusers, md5, unread}},
      {{15, 0}, {manySuperusers, md5, publicCreate, unread}},
      {{16, 4}, {manySuperusers, md5, publicCreate, unread}},
      {{17, 0}, {manySuperusers, md5, publicCreate, alterSystem, unread}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version.String());
    at.version = c.version;
    EXPECT_EQ(titlesOf(runCheck(checks::SecurityCheck{}, at)), c.want);
  }
}

TEST_F(MaintenanceChecks, ConnectionUtilizationCountsClientBackends) {
  // This test's own sessions alone fill a limit of one.
  const pg::Settings settings = settingsOf({{"max_connections", "1"}});
  // With max_connections at 1, any count of one or more client backends is at least 100%, above
  // the 80% in the title. The plan gives exactly one finding.
  const auto found = runCheck(checks::planConnUtilization, probeWith(settings));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Connection utilization is high (>80%)");
}

TEST_F(MaintenanceChecks, QueryStatsAbsentAndInstalled) {
  // Creating the extension does not need the preload, but its statistics can be read only when the
  // library was loaded at server start, so the test stops early and prints the start option to
  // use.
  ASSERT_TRUE(settings_.Get("shared_preload_libraries").value_or("").contains("pg_stat_statements"))
      << "start the sandbox with --conf \"shared_preload_libraries='pg_stat_statements'\"";
  // The extension is dropped and created for the probe to see, and put back
  // at the end, so the database is left as it was.
  const Undo undo(*admin_, statementsRestore());
  exec("DROP EXTENSION IF EXISTS pg_stat_statements");
  EXPECT_EQ(
      findingsOf(runCheck(checks::QueryStatsCheck{}, probe())),
      (std::vector<Finding>{
          {Level::Info, "Query Performance", "pg_stat_statements is not installed",
           "pg_stat_statements is not installed in this database. Install it to enable per-query "
           "performance analysis (top queries by time, cache-hit rates, temp-file spills). See the "
           "Statistics section for guidance on enabling it in shared_preload_libraries.",
           "", docURL("/docs/current/pgstatstatements.html"), ""}}));

  exec("CREATE EXTENSION pg_stat_statements");
  // Resetting clears the counters, so the statistics start from this test's statements.
  exec("SELECT pg_stat_statements_reset()");
  // A sort far larger than work_mem spills to temporary files.
  exec("SET work_mem = '64kB'");
  // The column alias makes the query text recognizable, so the temp-file finding's message can be
  // searched for it.
  exec("SELECT count(*) AS dbsage_spill FROM (SELECT md5(g::text) FROM generate_series(1, 200000) "
       "g ORDER BY 1) s");
  checks::ServerReads reads(*conn_);
  // Called directly so that a failing statistics query is reported with its own server message
  // before the check's findings are examined.
  const auto rows = checks::fetchQueryStats(reads, conn_->Version(), "public", false);
  ASSERT_TRUE(rows) << rows.error().message();
  const auto findings = runCheck(checks::QueryStatsCheck{}, probe());

  EXPECT_EQ(unknownTitles(findings), Titles{});
  EXPECT_NE(findTitled(findings, "Top "), nullptr) << ::testing::PrintToString(titlesOf(findings));
  const Advice *temp = findTitled(findings, "Queries with high temp-file usage (");
  ASSERT_NE(temp, nullptr) << ::testing::PrintToString(titlesOf(findings));
  // The spilling query must be the one named in the temp-file finding, not just any query.
  EXPECT_NE(temp->message.find("dbsage_spill"), std::string::npos) << temp->message;
}

TEST_F(MaintenanceChecks, IdleInTransactionSessionIsReported) {
  // The session stays open, inside its transaction, until `idle` is destroyed at the end of the
  // test.
  auto idle = otherSession();
  ASSERT_TRUE(idle);
  run(*idle, "BEGIN");
  run(*idle, "SELECT 1");
  // After SELECT 1 the transaction is open but the session is idle, which is the state the plan
  // looks for.
  const auto found = runCheck(checks::planIdleInTransaction, probe());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].title.starts_with("Idle-in-transaction sessions detected ("))
      << found[0].title;
  EXPECT_EQ(found[0].section, "Workload");
}

TEST_F(MaintenanceChecks, BlockedSessionIsReported) {
  // An advisory-lock key no other test uses.
  static const std::string kKey = "60711";
  auto holder = otherSession();
  ASSERT_TRUE(holder);
  // The holder's session keeps the lock until the explicit unlock below.
  run(*holder, "SELECT pg_advisory_lock(" + kKey + ")");
  // A separate thread is needed because pg_advisory_lock blocks until the holder releases. The
  // lambda captures nothing because kKey is a static local.
  std::thread waiter([] {
    auto conn = otherSession();
    if (!conn) return;
    // Bounded, so that a failing test cannot hang.
    run(*conn, "SET statement_timeout = '30s'");
    run(*conn, "SELECT pg_advisory_lock(" + kKey + ")");
  });
  // Waits until pg_locks shows the request as not granted, so the plan does not run before the
  // waiter is actually blocked.
  const bool waiting = waitFor(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " +
          kKey,
      1);
  const auto found = runCheck(checks::planBlockedSessions, probe());
  // Unlocking before the join lets the waiter's lock call return; joining first would wait until
  // its 30-second timeout.
  run(*holder, "SELECT pg_advisory_unlock(" + kKey + ")");
  waiter.join();
  // The assertions come after the unlock and join, so a failure cannot leave the thread still
  // running when the test returns.
  ASSERT_TRUE(waiting);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].title.starts_with("Blocked sessions / lock waits detected ("))
      << found[0].title;
  EXPECT_EQ(found[0].level, Level::Warn);
}

// Another session's query text does not decide what the check sees: a
// query that names the view in a comment still counts. The five-minute
// threshold is fixed, so the check's own statement is read for the age of
// the oldest active query, which the threshold does not filter.
TEST_F(MaintenanceChecks, LongRunningQueryNamingTheViewIsCounted) {
  const std::string query = "SELECT pg_sleep(60) /* pg_stat_activity */";
  auto sleeper = otherSession();
  ASSERT_TRUE(sleeper);
  // Bounded, so that a failing test cannot hang; cancelled once seen.
  run(*sleeper, "SET statement_timeout = '90s'");
  // The result is discarded because the sleep ends in cancellation or timeout. The thread uses
  // sleeper by reference, which the join below keeps valid.
  std::thread running([&] { (void)sleeper->exec(query); });
  // Matches the exact query text and requires more than 2 seconds of runtime, so once it is seen,
  // the oldest active query is at least that old.
  const std::string aged = "SELECT count(*) FROM pg_stat_activity WHERE query = '" + query +
                           "' AND now() - query_start > interval '2 seconds'";
  const bool seen = waitUntil([&] { return admin_->scalar(aged).value_or("") == "1"; });
  const checks::WorkloadCheck check;
  std::optional<double> longest;
  // Only the check's statements that read query_start are run, by hand on the probe's session. The
  // second column is the age of the oldest active query.
  for (const pg::Statement &statement : plannedStatements(check, probe())) {
    if (!statement.sql.contains("query_start")) continue;
    auto rows = conn_->Query(statement.sql);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    std::int64_t count = 0;
    double age = 0;
    ASSERT_TRUE(rows->Scan(count, age));
    // If more than one statement matches, the last one's age is the one kept.
    longest = age;
  }
  // Cancelling before the join ends the sleep, so the thread finishes right away instead of after
  // 60 seconds.
  exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query = '" + query + "'");
  running.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(longest.has_value()) << "no statement of the check reads query_start";
  EXPECT_GE(*longest, 2.0);
}

TEST_F(MaintenanceChecks, PreparedTransactionIsReported) {
  // Prepared transactions are refused unless max_prepared_transactions is above 0, so the test
  // stops with the start option to use.
  ASSERT_GT(settings_.Int("max_prepared_transactions").value_or(0), 0)
      << "start the sandbox with --conf 'max_prepared_transactions=5'";
  {
    auto session = otherSession();
    ASSERT_TRUE(session);
    run(*session, "BEGIN");
    run(*session, "SELECT 1");
    run(*session, "PREPARE TRANSACTION 'dbsage_maintenance_test'");
  }
  const auto found = runCheck(checks::planDanglingPreparedXacts, probe());
  // Rolled back before the assertions, so a failing check cannot leave the prepared transaction
  // holding resources.
  exec("ROLLBACK PREPARED 'dbsage_maintenance_test'");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].title.starts_with("Dangling prepared transactions detected ("))
      << found[0].title;
  EXPECT_EQ(found[0].level, Level::Warn);
}

TEST_F(MaintenanceChecks, TableOverTheDeadTupleTriggerIsListed) {
  exec("DROP SCHEMA IF EXISTS dbsage_maintenance CASCADE");
  exec("CREATE SCHEMA dbsage_maintenance");
  // Autovacuum is off for this table so that the dead tuples are still there when the check runs.
  exec("CREATE TABLE dbsage_maintenance.dead (id int) WITH (autovacuum_enabled = false)");
  exec("INSERT INTO dbsage_maintenance.dead SELECT generate_series(1, 20000)");
  // 20000 rows inserted and 10000 deleted leave 10000 dead tuples, the count expected in the
  // message.
  exec("DELETE FROM dbsage_maintenance.dead WHERE id <= 10000");
  // The statistics reach the views a moment after the statements end.
  const bool counted = waitFor("SELECT n_dead_tup FROM pg_stat_user_tables WHERE relid = "
                               "'dbsage_maintenance.dead'::regclass",
                               10000);
  const auto findings = runCheck(checks::AutovacuumCheck{}, probe());
  // The schema is dropped before the assertions, so a failure does not leave the table behind.
  exec("DROP SCHEMA dbsage_maintenance CASCADE");
  ASSERT_TRUE(counted);
  const Advice *overdue = findTitled(findings, "Tables with excessive dead tuples");
  ASSERT_NE(overdue, nullptr) << ::testing::PrintToString(titlesOf(findings));
  EXPECT_NE(overdue->message.find("dbsage_maintenance.dead (10000 dead)"), std::string::npos)
      << overdue->message;
}

} // namespace
} // namespace dbsage::testing

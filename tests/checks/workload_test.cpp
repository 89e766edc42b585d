/*
 * Tests the workload checks in three layers. First, the eval functions that turn counts, ages and
 * blocker rows into findings. Second, the statements WorkloadCheck plans to send. Third,
 * evalWorkload, which merges found advice with what the role may see. The workload helper fills in
 * the fixed "Workload" section and leaves the last Finding member defaulted, so cases spell out
 * only level, title, texts and link. Threshold cases sit on either side of each boundary and
 * expect std::nullopt when nothing is crossed.
 */
#include "checks/workload.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Linked from the connection-utilization and long-running query findings.
const std::string kActivityDoc =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ACTIVITY-VIEW");
// Linked only from the idle-in-transaction findings.
const std::string kIdleDoc =
    docURL("/docs/current/runtime-config-client.html#GUC-IDLE-IN-TRANSACTION-SESSION-TIMEOUT");

Finding workload(Level level, std::string title, std::string message, std::string detail,
                 std::string doc) {
  // The trailing {} value-initializes the last Finding member, matching findings that are built
  // without one.
  return {level,          "Workload", std::move(title), std::move(message), std::move(detail),
          std::move(doc), {}};
}

// Sessions counted and the age of the oldest or longest, in seconds.
struct SessionsCase {
  std::string label;
  std::int64_t count;
  double seconds;
  // std::nullopt means the eval function must return nothing for that count and age.
  std::optional<Finding> want;
};

TEST(ConnUtilization, Thresholds) {
  const std::string highDetail =
      "Consider deploying a connection pooler (e.g. PgBouncer) to multiplex application "
      "connections. Alternatively, reduce long-lived idle connections or increase "
      "max_connections if RAM allows.";
  const std::string moderateDetail =
      "A connection pooler (e.g. PgBouncer in transaction mode) can serve many more application "
      "connections than backends while using far fewer server-side processes.";
  // Builds the Info finding for utilization above 60% up to and including 80%. The caller passes
  // the used count and the percentage already formatted with one decimal, as the message prints
  // it.
  const auto moderate = [&](std::string_view used, std::string_view pct) {
    return workload(Level::Info, "Connection utilization is moderate (>60%)",
                    "This is a point-in-time snapshot: " + std::string(used) +
                        " of 100 max_connections (" + std::string(pct) +
                        "%) are in use by client backends. A connection pooler is recommended "
                        "before utilization reaches the 80% warning level.",
                    moderateDetail, kActivityDoc);
  };
  struct Case {
    std::string label;
    std::int64_t used, max;
    std::optional<Finding> want;
  };
  // Both boundaries are exclusive. 60 of 100 gives nothing, 61 and 80 give the moderate Info
  // finding, and 81 switches to Warn. A max of 0 yields nothing even with 81 in use.
  const Case cases[] = {
      {"exactly 60 %", 60, 100, std::nullopt},
      {"just past 60 %", 61, 100, moderate("61", "61.0")},
      {"exactly 80 %", 80, 100, moderate("80", "80.0")},
      {"just past 80 %", 81, 100,
       workload(Level::Warn, "Connection utilization is high (>80%)",
                "This is a point-in-time snapshot: 81 of 100 max_connections (81.0%) are in use "
                "by client backends. At this level, new connections may be rejected with "
                "\"sorry, too many clients\" under burst load.",
                highDetail, kActivityDoc)},
      {"no limit to compare with", 81, 0, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Results are compared through findingOf, so a missing result matches std::nullopt.
    EXPECT_EQ(findingOf(evalConnUtilization(c.used, c.max)), c.want);
  }
}

TEST(IdleInTransaction, AgeThreshold) {
  // A count of zero gives nothing. With sessions present, an oldest age of exactly 300 s stays
  // Info and 301 s becomes Warn. The Warn message adds the age in minutes with one decimal: 301 /
  // 60 = 5.016…, shown as 5.0.
  const SessionsCase cases[] = {
      {"none", 0, 0, std::nullopt},
      {"two, oldest exactly 300 s", 2, 300,
       workload(Level::Info, "Idle-in-transaction sessions detected (2)",
                "This is a point-in-time snapshot: 2 session(s) are in state 'idle in "
                "transaction' or 'idle in transaction (aborted)'; the oldest has been "
                "idle-in-transaction for 300 seconds. These sessions hold row-level locks and can "
                "block autovacuum if they remain open.",
                "Consider setting idle_in_transaction_session_timeout to automatically terminate "
                "sessions that remain idle-in-transaction beyond a threshold. Review with: SELECT "
                "pid, xact_start, state FROM pg_stat_activity WHERE state IN ('idle in "
                "transaction','idle in transaction (aborted)').",
                kIdleDoc)},
      {"two, oldest 301 s", 2, 301,
       workload(Level::Warn, "Idle-in-transaction sessions detected (2) — oldest >5 min",
                "This is a point-in-time snapshot: 2 session(s) are in state 'idle in "
                "transaction' or 'idle in transaction (aborted)'; the oldest has been "
                "idle-in-transaction for 301 seconds (5.0 minutes). These sessions hold "
                "row-level locks and prevent autovacuum from reclaiming dead tuples on touched "
                "tables.",
                "Identify the sessions with: SELECT pid, xact_start, state, query FROM "
                "pg_stat_activity WHERE state IN ('idle in transaction','idle in transaction "
                "(aborted)'). Terminate stale sessions with pg_terminate_backend(pid). Consider "
                "setting idle_in_transaction_session_timeout (e.g. '5min') to auto-terminate "
                "such sessions.",
                kIdleDoc)},
  };
  for (const SessionsCase &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalIdleInTransaction(c.count, c.seconds)), c.want);
  }
}

TEST(LongRunningQueries, CountAndLongestAge) {
  // 400 s is shown as 6.7 minutes (400 / 60 = 6.66…); the count printed is the first argument as
  // given.
  const Finding one = workload(
      Level::Info, "Long-running active queries detected (1)",
      "This is a point-in-time snapshot: 1 active client-backend query(ies) have been running for "
      "more than 300 seconds; the longest has been running for 400 seconds (6.7 minutes). "
      "Long-running queries may indicate missing indexes, lock contention, or very large data "
      "scans.",
      "Review active queries with: SELECT pid, query_start, now()-query_start AS age, state, "
      "query FROM pg_stat_activity WHERE state='active'. Consider pg_cancel_backend(pid) for "
      "queries that should not still be running. Use EXPLAIN (ANALYZE, BUFFERS) to investigate "
      "query plans.",
      kActivityDoc);
  // The age threshold is strict: a count of 1 whose longest query is exactly 300 s yields nothing,
  // as does a zero count.
  const SessionsCase cases[] = {
      {"one at 400 s", 1, 400, one},
      {"all under 300 s", 0, 299, std::nullopt},
      {"longest exactly 300 s", 1, 300, std::nullopt},
  };
  for (const SessionsCase &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalLongRunningQueries(c.count, c.seconds)), c.want);
  }
}

// How each blocker reads: what the role may not see is left out, a prepared
// transaction has no pid, a waiter that blocks others says so, and the
// waiters past those read are counted, not named.
TEST(BlockedSessions, ChainTexts) {
  // Each case feeds one BlockerRow and checks only the text after "Waited for:"; the full message
  // is pinned in BlockedAndPrepared.
  struct Case {
    const char *label;
    BlockerRow row;
    std::string text;
  };
  // A pid of 0 reads as a prepared transaction. Seven waiters with five named prints the five and
  // "… and 2 more" (7 − 5). A quote in the user and a newline in the query are escaped as \" and
  // \n inside their quoted fields. A waiter pid that is not a number prints as 0. Fields that are
  // std::nullopt drop out of the parentheses, which vanish when all are absent.
  const Case cases[] = {
      {"another role's session, unseen",
       {1, 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 1, {"8"}},
       "session 7 blocks 1 session(s): 8"},
      {"a prepared transaction",
       {1, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 1, {"9"}},
       "a prepared transaction blocks 1 session(s): 9"},
      {"a waiter that blocks in turn",
       {2, 8, "u", "active", 1.0, "SELECT 1", true, 1, {"9"}},
       "session 8 (user \"u\", state \"active\", transaction open 1 s, last query \"SELECT "
       "1\", itself waiting) blocks 1 session(s): 9"},
      {"more waiters than named",
       {7,
        5,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        false,
        7,
        {"1", "2", "3", "4", "6"}},
       "session 5 blocks 7 session(s): 1, 2, 3, 4, 6 … and 2 more"},
      {"a query and name with control characters stay inert",
       {1, 5, "a\"b", std::nullopt, std::nullopt, "x\n;DROP", false, 1, {"6"}},
       "session 5 (user \"a\\\"b\", last query \"x\\n;DROP\") blocks 1 session(s): 6"},
      {"a waiter pid that is not a number",
       {1, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 1, {"\x1b[2J"}},
       "session 5 blocks 1 session(s): 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The row is wrapped in a vector because evalBlockedSessions takes the whole read. A non-empty
    // read must produce a finding, and ASSERT_TRUE stops the case before the dereference if it
    // does not.
    const auto found = evalBlockedSessions(std::vector<BlockerRow>{c.row});
    ASSERT_TRUE(found);
    // The tail ends with a period, so the check also pins that the blocker list closes the
    // message.
    const std::string tail = "Waited for: " + c.text + ".";
    EXPECT_TRUE(found->message.ends_with(tail)) << found->message;
  }
  // Blockers keep the read's order, joined by semicolons.
  const BlockerRow head{2,     1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        false, 2, {"2", "3"}};
  const BlockerRow next{2,    2, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        true, 1, {"3"}};
  // Two rows in one read give two clauses joined by "; ". The second clause carries "(itself
  // waiting)" because of its flag.
  const auto found = evalBlockedSessions(std::vector<BlockerRow>{head, next});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->message.ends_with(
      "Waited for: session 1 blocks 2 session(s): 2, 3; session 2 (itself waiting) blocks 1 "
      "session(s): 3."))
      << found->message;
}

TEST(BlockedAndPrepared, AnyCountIsReported) {
  const std::string blockingDoc =
      docURL("/docs/current/functions-info.html#FUNCTIONS-PG-BLOCKING-PIDS");
  // An empty read yields no finding at all, rather than a zero-count one.
  EXPECT_EQ(findingOf(evalBlockedSessions({})), std::nullopt);
  // 42.4 s of open transaction is printed as whole seconds, 42. The title shows 3, matching the
  // three waiters named.
  const BlockerRow holder{
      3, 101, "app", "idle in transaction", 42.4, "LOCK TABLE t", false, 3, {"202", "303", "404"}};
  EXPECT_EQ(
      findingOf(evalBlockedSessions(std::vector<BlockerRow>{holder})),
      workload(Level::Warn, "Blocked sessions / lock waits detected (3)",
               "This is a point-in-time snapshot: 3 session(s) are waiting for a lock "
               "(wait_event_type='Lock' or pg_blocking_pids(pid) is non-empty). Lock waits stall "
               "queries and, if they persist, can cascade into connection exhaustion. Waited "
               "for: session 101 (user \"app\", state \"idle in transaction\", transaction open "
               "42 s, last query \"LOCK TABLE t\") blocks 3 session(s): 202, 303, 404.",
               "Identify blocking sessions with: SELECT pid, pg_blocking_pids(pid) AS blocked_by, "
               "wait_event_type, wait_event, query FROM pg_stat_activity WHERE "
               "cardinality(pg_blocking_pids(pid)) > 0. Terminate the blocker with "
               "pg_terminate_backend(blocking_pid) after identifying it. Long-term, review "
               "locking patterns and consider shorter transactions.",
               blockingDoc));
  // No prepared transactions means nothing is reported, while any count from 1 up is a Warn; there
  // is no Info tier here.
  EXPECT_EQ(findingOf(evalDanglingPreparedXacts(0, 0)), std::nullopt);
  // The age in minutes keeps one decimal even when tiny: 1 s becomes 0.0 minutes.
  EXPECT_EQ(
      findingOf(evalDanglingPreparedXacts(1, 1)),
      workload(Level::Warn, "Dangling prepared transactions detected (1)",
               "This is a point-in-time snapshot: pg_prepared_xacts shows 1 "
               "prepared-but-not-committed/rolled-back transaction(s); the oldest has been "
               "prepared for 1 seconds (0.0 minutes). Prepared transactions hold row-level locks, "
               "retain transaction IDs (advancing wraparound risk), and prevent autovacuum from "
               "reclaiming dead tuples on rows they have touched.",
               "List dangling prepared transactions with: SELECT gid, prepared, owner, database "
               "FROM pg_prepared_xacts. Commit or roll back each with COMMIT PREPARED '<gid>' or "
               "ROLLBACK PREPARED '<gid>'. Ensure the two-phase commit coordinator is functioning "
               "correctly.",
               docURL("/docs/current/view-pg-prepared-xacts.html")));
}

// The statements are sent ahead and matched by their text; the long-running
// count's is built from the threshold and must read as the server expects.
TEST(WorkloadStatements, SentAheadAsWritten) {
  // Compared byte for byte, leading newline and line breaks included, because statements are
  // matched by their exact text. The 300 seconds matches the threshold seen in LongRunningQueries.
  const std::string longRunning =
      "\nSELECT count(*) FILTER (WHERE now() - query_start > interval '300 seconds'), "
      "COALESCE(EXTRACT(EPOCH FROM max(now() - query_start)), 0)\nFROM pg_stat_activity\nWHERE "
      "state = 'active'\nAND backend_type = 'client backend'\nAND pid <> "
      "pg_catalog.pg_backend_pid()";
  const std::string clientBackends =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'";
  const osinspect::NoopInspector os;
  struct Case {
    std::string label;
    pg::Settings settings;
    std::size_t count;
  };
  // The client-backend count is planned only when max_connections is known, and then it comes
  // first, so the total drops from 5 to 4 without it.
  const Case cases[] = {
      {"max_connections known", settingsOf({{"max_connections", "100"}}), 5},
      {"no max_connections: no client count", settingsOf({}), 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto statements =
        plannedStatements(WorkloadCheck{}, serverlessProbe(c.settings, {16, 0}, os));
    ASSERT_EQ(statements.size(), c.count);
    // When max_connections is known the first statement must be the client count; when it is not,
    // the first statement must be something else.
    EXPECT_EQ(statements.front().sql == clientBackends, c.count == 5);
    // The long-running statement is found by its FILTER clause rather than by position, so its
    // place in the plan may change.
    const auto counted = std::ranges::find_if(
        statements, [](const pg::Statement &s) { return s.sql.contains("FILTER"); });
    ASSERT_NE(counted, statements.end());
    EXPECT_EQ(counted->sql, longRunning);
    // Every statement carries its values inline, so none may have bound parameters.
    for (const pg::Statement &statement : statements)
      EXPECT_TRUE(statement.params.empty()) << statement.sql;
  }
}

// Without pg_read_all_stats other roles' sessions show no state: the
// workload is never called healthy, and what was found stays.
TEST(EvalWorkload, HiddenSessionsReplaceTheAllFineFinding) {
  const std::string healthy = "Workload looks healthy";
  const std::string hidden = "Other roles' sessions not visible without pg_read_all_stats";
  const std::string idle = "Idle-in-transaction sessions detected (1)";
  struct Case {
    std::string label;
    bool foundIdle;
    pg::Visibility visibility;
    std::vector<std::string> want;
  };
  // Only allStats matters. When it is false, the Unknown "hidden" finding is appended after any
  // real findings and takes the healthy one's place. allSettings being false on its own changes
  // nothing, and a default Visibility counts as all visible.
  const Case cases[] = {
      {"all visible, nothing found", false, {}, {healthy}},
      {"all visible, a finding", true, {}, {idle}},
      {"sessions hidden, nothing found", false, {.allStats = false, .allSettings = true}, {hidden}},
      {"sessions hidden, a finding",
       true,
       {.allStats = false, .allSettings = false},
       {idle, hidden}},
      {"only settings hidden", false, {.allStats = true, .allSettings = false}, {healthy}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Advice> found;
    // Any real finding would do; one idle-in-transaction session aged 10 s supplies a known title.
    if (c.foundIdle) found.push_back(*evalIdleInTransaction(1, 10));
    const auto out = evalWorkload(std::move(found), c.visibility);
    EXPECT_EQ(titlesOf(out), c.want);
    // The hidden finding's level, section and message are checked only in the cases where it is
    // expected last.
    if (out.back().title == hidden) {
      EXPECT_EQ(out.back().level, Level::Unknown);
      EXPECT_EQ(out.back().section, "Workload");
      EXPECT_TRUE(out.back().message.contains("state, backend type or start times"))
          << out.back().message;
    }
  }
}

} // namespace
} // namespace dbsage::checks

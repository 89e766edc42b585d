/*
 * Takes a point-in-time snapshot of the server's activity in five steps: connection utilization,
 * sessions idle in a transaction, long-running queries, lock waits and dangling prepared
 * transactions. Each plan function asks `Reads` for its query when planning starts and returns a
 * `Findings` closure that later judges the reply. The judging is done by an eval function that
 * takes plain numbers or rows, and a failed read becomes an unknown finding in place of that
 * step's finding. `Plan` chains the five steps in order, and `evalWorkload` then adds the
 * hidden-sessions finding when the role lacks pg_read_all_stats and supplies the healthy texts.
 */
#include "checks/workload.h"

#include <algorithm>
#include <string>

#include "checks/evalutil.h"
#include "checks/reads.h"
#include "checks/visibility.h"
#include "util/append.h"
#include "util/numparse.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

// Derived from the check's info, so every finding made here, failures included, lands in the
// workload section.
constexpr Section kSection = WorkloadCheck::kInfo.findings();
constexpr std::string_view kActivityDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ACTIVITY-VIEW";
constexpr std::string_view kIdleDoc =
    "/docs/current/runtime-config-client.html#GUC-IDLE-IN-TRANSACTION-SESSION-TIMEOUT";
constexpr std::string_view kBlockingDoc =
    "/docs/current/functions-info.html#FUNCTIONS-PG-BLOCKING-PIDS";
constexpr std::string_view kPreparedDoc = "/docs/current/view-pg-prepared-xacts.html";
// Idle transactions and active queries older than five minutes stand out.
constexpr double kLongSeconds = 300;
// Past these shares of max_connections a burst can exhaust the slots.
constexpr double kHighUtilization = 0.8;
// Both shares are compared strictly. With max_connections 100, 81 client backends are high, 80 and
// 61 are moderate, and 60 or fewer make no finding.
constexpr double kModerateUtilization = 0.6;

// Scans the two columns of a CountAgeRow read in SELECT order: count first, then age in seconds.
// The idle-in-transaction, prepared-transaction and long-running reads all use it.
util::Status scanCountAndAge(pg::Rows &rows, CountAgeRow &row) {
  return rows.Scan(row.count, row.ageSeconds);
}

// count(*) always yields one row. max() over no rows is NULL, so COALESCE turns the age into 0
// when no session is idle in a transaction, and evalIdleInTransaction then stops on the zero
// count. Both the plain and the aborted idle states are counted.
constexpr Read<CountAgeRow> kIdleInTransaction{
    "\nSELECT count(*), COALESCE(EXTRACT(EPOCH FROM max(now() - "
    "xact_start)), 0)\nFROM pg_stat_activity\nWHERE state IN ('idle "
    "in transaction', 'idle in transaction (aborted)')",
    scanCountAndAge};
// Sessions shown per blocker, and blockers per finding.
constexpr int kShownWaiters = 5;
// The row limit of blockersRead, and so the most blockers one finding names.
constexpr int kShownBlockers = 5;
// Enough of a statement to recognise it.
constexpr int kQueryChars = 80;

// pg_blocking_pids runs once per session, the waiting ones are kept, and
// each session they wait for becomes one row: the heads of the chains (the
// ones waited for most) first.
const Read<BlockerRow> &blockersRead() {
  // Built once, on the first call. It inserts kShownWaiters into the waiter_pids slice [1:5],
  // kQueryChars into left(query, 80) and kShownBlockers into the LIMIT. Every row repeats the
  // total count of blocked sessions, so the caller can read it from any row. When no session
  // waits, `chain` is empty and no rows come back. The `c.pid <> 0` in the join keeps pid 0, which
  // pg_blocking_pids reports for a prepared transaction, from matching a session, so its session
  // columns come back NULL.
  static const std::string sql = util::strfmt(
      "SELECT * FROM (WITH blocked AS MATERIALIZED (SELECT pid, blockers FROM (SELECT pid, "
      "pg_blocking_pids(pid) AS blockers FROM pg_stat_activity) a WHERE cardinality(blockers) > "
      "0), chain AS (SELECT b.pid, count(*) AS waiters, (array_agg(w.pid::text ORDER BY "
      "w.pid))[1:%d] AS waiter_pids FROM blocked w CROSS JOIN LATERAL unnest(w.blockers) AS "
      "b(pid) GROUP BY b.pid) SELECT (SELECT count(*) FROM blocked), c.pid, a.usename::text, "
      "a.state, EXTRACT(EPOCH FROM now() - a.xact_start)::float8, left(a.query, %d), c.pid IN "
      "(SELECT pid FROM blocked), c.waiters, c.waiter_pids FROM chain c LEFT JOIN "
      "pg_stat_activity a ON a.pid = c.pid AND c.pid <> 0 ORDER BY c.waiters DESC, c.pid LIMIT "
      "%d) blockers",
      kShownWaiters, kQueryChars, kShownBlockers);
  // The scan order must follow the SELECT list column for column. Any change to one needs the same
  // change to the other.
  static const Read<BlockerRow> read{sql, [](pg::Rows &rows, BlockerRow &r) {
                                       return rows.Scan(r.blocked, r.pid, r.user, r.state,
                                                        r.ageSeconds, r.query, r.waitingItself,
                                                        r.waiters, r.waiterPids);
                                     }};
  // Returns a reference to a function-local static, so Reads may keep it for the whole run.
  return read;
}
// Counts prepared transactions and gives the age of the oldest one, with COALESCE giving 0 when
// there are none. This view is not filtered by the role's grants, so the count holds without
// pg_read_all_stats.
constexpr Read<CountAgeRow> kPrepared{"\nSELECT count(*), COALESCE(EXTRACT(EPOCH FROM max(now() - "
                                      "prepared)), 0)\nFROM pg_prepared_xacts",
                                      scanCountAndAge};

// The statement counts against the same threshold the findings name. Only
// this session is left out, by its pid: another session's query text is not
// ours to trust, and naming the view in it must not hide a runaway query.
const Read<CountAgeRow> &longRunningRead() {
  // %.0f writes 300 as "interval '300 seconds'". The FILTER counts only queries past that
  // threshold, but max() covers every active client query, so a nonzero age can come with a zero
  // count. evalLongRunningQueries therefore checks both values.
  static const std::string sql = util::strfmt(
      "\nSELECT count(*) FILTER (WHERE now() - query_start > interval '%.0f seconds'), "
      "COALESCE(EXTRACT(EPOCH FROM max(now() - query_start)), 0)\nFROM "
      "pg_stat_activity\nWHERE state = 'active'\nAND backend_type = 'client backend'\nAND "
      "pid <> pg_catalog.pg_backend_pid()",
      kLongSeconds);
  // Built once, like the SQL it wraps, and returned by reference.
  static const Read<CountAgeRow> read{sql, scanCountAndAge};
  return read;
}

// The blocked-session count and the prepared transactions stay visible:
// pg_blocking_pids reads every pid, and pg_prepared_xacts is not filtered.
constexpr Hidden kHiddenSessions{
    .id = "sessions-not-visible",
    .grant = Grant::ReadAllStats,
    .what = "Other roles' sessions",
    .how = "pg_stat_activity shows other roles' sessions without their state, backend type or "
           "start times",
    .effect = "Connection utilization, idle-in-transaction sessions and long-running queries "
              "are judged on this role's own sessions only; the workload cannot be called "
              "healthy.",
};

// The finding `eval` makes of the row, if any, or the unknown finding of a
// failed read.
template <class RowT, class EvalFn>
std::vector<Advice> judgeRead(const util::Result<RowT> &row, const FailedTexts &failure,
                              EvalFn eval) {
  // A failed read makes exactly one finding: the failure texts carrying the step's own
  // "-unreadable" id, together with the read's error.
  if (!row) return {kSection.failed(failure, row.error())};
  // eval decides alone whether the row is worth a finding. An empty result means the step has
  // nothing to report.
  std::optional<Advice> finding = eval(*row);
  if (!finding) return {};
  return {std::move(*finding)};
}

// The step that reads one row and judges it.
template <class RowT, class EvalFn>
Findings planJudged(Reads &reads, const Read<RowT> &read, const FailedTexts &failure, EvalFn eval) {
  // The read is asked for now, while planning, and only its reply is captured. The failure texts
  // and eval are copied into the closure because it runs after the caller's temporaries are gone.
  // The closure is mutable so that reading the reply may change it.
  return [failure, eval, reply = reads.Ask(read)]() mutable {
    return judgeRead(reply.row(), failure, eval);
  };
}

// What the utilization step says when max_connections cannot be read.
std::vector<Advice> connectionsUnknown() {
  // Unknown level, with the id listed first in kKinds.
  return {kSection.unknown(
      {.id = "max-connections-unavailable",
       .title = "Connection utilization check skipped: max_connections unavailable",
       .message = "Could not read max_connections from pg_settings; connection utilization "
                  "advice is unavailable.",
       .doc = kActivityDoc})};
}

// The kinds of finding, in the order the steps make them; a failed read
// takes the place of its step's finding.
constexpr Kind kKinds[] = {
    {.id = "max-connections-unavailable",
     .levels = {Level::Unknown},
     .title = "Connection utilization check skipped: max_connections unavailable",
     .meaning = "pg_settings reported no usable max_connections, so the share of connection "
                "slots in use is not judged."},
    {.id = "connection-count-unreadable",
     .levels = {Level::Unknown},
     .title = "Connection utilization query failed",
     .meaning = "pg_stat_activity could not be read, so the share of connection slots in use is "
                "not judged."},
    {.id = "connection-utilization-high",
     .levels = {Level::Warn},
     .title = "Connection utilization is high (>80%%)",
     .meaning = "Client backends hold more than 80 % of max_connections at the moment of the "
                "snapshot: a burst of new connections may be refused."},
    {.id = "connection-utilization-moderate",
     .levels = {Level::Info},
     .title = "Connection utilization is moderate (>60%%)",
     .meaning = "Client backends hold more than 60 % of max_connections at the moment of the "
                "snapshot: a connection pooler is worth having before the slots run short."},
    {.id = "idle-in-transaction-unreadable",
     .levels = {Level::Unknown},
     .title = "Idle-in-transaction query failed",
     .meaning = "pg_stat_activity could not be read, so sessions idle in a transaction are not "
                "looked for."},
    {.id = "idle-in-transaction-long",
     .levels = {Level::Warn},
     .title = "Idle-in-transaction sessions detected (%d) — oldest >5 min",
     .meaning = "Sessions sit idle inside an open transaction, one of them for more than five "
                "minutes: they hold their locks and keep vacuum from removing dead rows."},
    {.id = "idle-in-transaction",
     .levels = {Level::Info},
     .title = "Idle-in-transaction sessions detected (%d)",
     .meaning = "Sessions sit idle inside an open transaction, none for more than five minutes "
                "yet: they hold their locks and hold back vacuum while they stay open."},
    {.id = "long-running-queries-unreadable",
     .levels = {Level::Unknown},
     .title = "Long-running query check failed",
     .meaning = "pg_stat_activity could not be read, so long-running queries are not looked "
                "for."},
    {.id = "long-running-queries",
     .levels = {Level::Info},
     .title = "Long-running active queries detected (%d)",
     .meaning = "Client queries have been running for more than five minutes, which may point "
                "to missing indexes, lock contention or very large scans."},
    {.id = "blocked-sessions-unreadable",
     .levels = {Level::Unknown},
     .title = "Blocked sessions query failed",
     .meaning = "pg_stat_activity could not be read with pg_blocking_pids, so lock waits are not "
                "looked for."},
    {.id = "blocked-sessions",
     .levels = {Level::Warn},
     .title = "Blocked sessions / lock waits detected (%d)",
     .meaning = "Sessions are waiting for a lock another session holds: their queries stall, and "
                "waits that last can exhaust the connection slots."},
    {.id = "prepared-xacts-unreadable",
     .levels = {Level::Unknown},
     .title = "Prepared transactions query failed",
     .meaning = "pg_prepared_xacts could not be read, so dangling prepared transactions are not "
                "looked for."},
    {.id = "dangling-prepared-xacts",
     .levels = {Level::Warn},
     .title = "Dangling prepared transactions detected (%d)",
     .meaning = "Two-phase transactions were prepared but neither committed nor rolled back: "
                "they hold locks, hold back vacuum and bring transaction-ID wraparound closer."},
    {.id = "sessions-not-visible",
     .levels = {Level::Unknown},
     .title = "Other roles' sessions not visible without pg_read_all_stats",
     .meaning = "The connecting role cannot see the state of other roles' sessions, so the "
                "workload is judged on its own sessions only and cannot be called healthy."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Workload looks healthy",
     .meaning = "At the moment of the snapshot connection use is below 60 % and no session is "
                "idle in a transaction, running long, waiting for a lock or left prepared."},
};

} // namespace

// The client backends are counted only when there is a maximum to judge them by.
Findings planConnUtilization(const Probe &probe, Reads &reads) {
  // Without a positive max_connections there is no share to work out. A missing value, 0 or a
  // negative value yields the unknown finding, and kClientBackends is never asked for.
  const auto maxConnections = probe.settings->Int("max_connections");
  if (!maxConnections || *maxConnections <= 0) {
    return [] { return connectionsUnknown(); };
  }
  // The maximum is captured by value, and the client-backend count read by kClientBackends is
  // judged against it.
  return planJudged(
      reads, kClientBackends,
      {.id = "connection-count-unreadable",
       .title = "Connection utilization query failed",
       .message = "Could not query pg_stat_activity for client backend count: %v",
       .doc = kActivityDoc},
      [max = *maxConnections](std::int64_t count) { return evalConnUtilization(count, max); });
}

std::optional<Advice> evalConnUtilization(std::int64_t clientBackends,
                                          std::int64_t maxConnections) {
  // The plan already guards this case, but the function can also be called directly, and dividing
  // by zero or a negative number would give a meaningless share.
  if (maxConnections <= 0) return std::nullopt;
  // For example, 85 backends against a maximum of 100 give 0.85. That passes 0.8, so the message
  // reads "85 of 100 max_connections (85.0%)".
  const double fraction = static_cast<double>(clientBackends) / static_cast<double>(maxConnections);
  if (fraction > kHighUtilization) {
    return kSection.warn(
        {.id = "connection-utilization-high",
         .title = "Connection utilization is high (>80%)",
         .message = util::strfmt("This is a point-in-time snapshot: %d of %d max_connections "
                                 "(%.1f%%) are in use by client backends. At this level, new "
                                 "connections may be rejected with \"sorry, too many clients\" "
                                 "under burst load.",
                                 clientBackends, maxConnections, fraction * 100),
         .detail = "Consider deploying a connection pooler (e.g. PgBouncer) to multiplex "
                   "application connections. Alternatively, reduce long-lived idle connections "
                   "or increase max_connections if RAM allows.",
         .doc = kActivityDoc});
  }
  // 70 of 100 give 0.70, which passes 0.6 but not 0.8, so the finding is moderate. "%%" in the
  // format prints a literal percent sign.
  if (fraction > kModerateUtilization) {
    return kSection.info(
        {.id = "connection-utilization-moderate",
         .title = "Connection utilization is moderate (>60%)",
         .message = util::strfmt("This is a point-in-time snapshot: %d of %d max_connections "
                                 "(%.1f%%) are in use by client backends. A connection pooler is "
                                 "recommended before utilization reaches the 80%% warning level.",
                                 clientBackends, maxConnections, fraction * 100),
         .detail = "A connection pooler (e.g. PgBouncer in transaction mode) can serve many more "
                   "application connections than backends while using far fewer server-side "
                   "processes.",
         .doc = kActivityDoc});
  }
  // A share of 60 % or less, including no backends at all, gives no finding.
  return std::nullopt;
}

// The probe is not needed, because the threshold is fixed in code.
Findings planIdleInTransaction(const Probe &, Reads &reads) {
  return planJudged(
      reads, kIdleInTransaction,
      {.id = "idle-in-transaction-unreadable",
       .title = "Idle-in-transaction query failed",
       .message = "Could not query pg_stat_activity for idle-in-transaction sessions: %v",
       .doc = kActivityDoc},
      [](const CountAgeRow &row) { return evalIdleInTransaction(row.count, row.ageSeconds); });
}

std::optional<Advice> evalIdleInTransaction(std::int64_t count, double oldestAgeSeconds) {
  // With no idle-in-transaction sessions the age is ignored, including the 0 that COALESCE
  // supplies.
  if (count <= 0) return std::nullopt;
  // The age must be strictly above 300 s. For example, 2 sessions with the oldest at 420 s warn,
  // reporting "420 seconds (7.0 minutes)", while an oldest age of exactly 300 s falls through to
  // the info finding below.
  if (oldestAgeSeconds > kLongSeconds) {
    return kSection.warn(
        {.id = "idle-in-transaction-long",
         .title = util::strfmt("Idle-in-transaction sessions detected (%d) — oldest >5 min", count),
         .message = util::strfmt(
             "This is a point-in-time snapshot: %d session(s) are in state 'idle in "
             "transaction' or 'idle in transaction (aborted)'; the oldest has been "
             "idle-in-transaction for %.0f seconds (%.1f minutes). These sessions hold "
             "row-level locks and prevent autovacuum from reclaiming dead tuples on "
             "touched tables.",
             count, oldestAgeSeconds, oldestAgeSeconds / 60),
         .detail = "Identify the sessions with: SELECT pid, xact_start, state, query FROM "
                   "pg_stat_activity WHERE state IN ('idle in transaction','idle in transaction "
                   "(aborted)'). Terminate stale sessions with pg_terminate_backend(pid). "
                   "Consider setting idle_in_transaction_session_timeout (e.g. '5min') to "
                   "auto-terminate such sessions.",
         .doc = kIdleDoc});
  }
  // Some session is idle in a transaction, but none for more than five minutes.
  return kSection.info(
      {.id = "idle-in-transaction",
       .title = util::strfmt("Idle-in-transaction sessions detected (%d)", count),
       .message = util::strfmt("This is a point-in-time snapshot: %d session(s) are in state "
                               "'idle in transaction' or 'idle in transaction (aborted)'; the "
                               "oldest has been idle-in-transaction for %.0f seconds. These "
                               "sessions hold row-level locks and can block autovacuum if they "
                               "remain open.",
                               count, oldestAgeSeconds),
       .detail = "Consider setting idle_in_transaction_session_timeout to automatically "
                 "terminate sessions that remain idle-in-transaction beyond a threshold. Review "
                 "with: SELECT pid, xact_start, state FROM pg_stat_activity WHERE state IN "
                 "('idle in transaction','idle in transaction (aborted)').",
       .doc = kIdleDoc});
}

// Gets its read from longRunningRead, so the SQL is built on first use.
Findings planLongRunningQueries(const Probe &, Reads &reads) {
  return planJudged(
      reads, longRunningRead(),
      {.id = "long-running-queries-unreadable",
       .title = "Long-running query check failed",
       .message = "Could not query pg_stat_activity for long-running queries: %v",
       .doc = kActivityDoc},
      [](const CountAgeRow &row) { return evalLongRunningQueries(row.count, row.ageSeconds); });
}

std::optional<Advice> evalLongRunningQueries(std::int64_t count, double longestAgeSeconds) {
  // Both values are needed because the read's age covers queries under the threshold too. For
  // example, count 3 with the longest at 900 s reports "more than 300 seconds" and "(15.0
  // minutes)".
  if (count <= 0 || longestAgeSeconds <= kLongSeconds) return std::nullopt;
  return kSection.info(
      {.id = "long-running-queries",
       .title = util::strfmt("Long-running active queries detected (%d)", count),
       .message = util::strfmt("This is a point-in-time snapshot: %d active client-backend "
                               "query(ies) have been running for more than %.0f seconds; the "
                               "longest has been running for %.0f seconds (%.1f minutes). "
                               "Long-running queries may indicate missing indexes, lock "
                               "contention, or very large data scans.",
                               count, kLongSeconds, longestAgeSeconds, longestAgeSeconds / 60),
       .detail = "Review active queries with: SELECT pid, query_start, now()-query_start AS age, "
                 "state, query FROM pg_stat_activity WHERE state='active'. Consider "
                 "pg_cancel_backend(pid) for queries that should not still be running. Use "
                 "EXPLAIN (ANALYZE, BUFFERS) to investigate query plans.",
       .doc = kActivityDoc});
}

// This read returns many rows rather than one, so the step does not go through planJudged. It asks
// for blockersRead at planning time, just like the other steps.
Findings planBlockedSessions(const Probe &, Reads &reads) {
  return [reply = reads.Ask(blockersRead())]() mutable {
    // rows() on the reply gives either all the blocker rows or an error wrapper.
    auto read = reply.rows();
    // Turns the reply into a util::Result, moving the inner error out of its wrapper, so that
    // judgeRead can produce the same failed-read finding as the other steps.
    const util::Result<std::vector<BlockerRow>> rows =
        read ? util::Result<std::vector<BlockerRow>>(std::move(*read))
             : std::unexpected(std::move(read.error().error));
    // No rows at all is a valid reply, and evalBlockedSessions turns it into no finding.
    return judgeRead(rows,
                     {.id = "blocked-sessions-unreadable",
                      .title = "Blocked sessions query failed",
                      .message = "Could not query pg_stat_activity for blocked sessions via "
                                 "pg_blocking_pids(): %v",
                      .doc = kBlockingDoc},
                     [](std::span<const BlockerRow> found) { return evalBlockedSessions(found); });
  };
}

namespace {

// Who one blocker is, as far as the role may see, and whom it holds up.
std::string blockerText(const BlockerRow &r) {
  // Holds only what the row carries. Fields the role may not see, and all session fields of a
  // prepared transaction, are absent and so left out.
  std::vector<std::string> about;
  if (r.user) about.push_back(util::strfmt("user %q", *r.user));
  if (r.state) about.push_back(util::strfmt("state %q", *r.state));
  if (r.ageSeconds) about.push_back(util::strfmt("transaction open %.0f s", *r.ageSeconds));
  if (r.query) about.push_back(util::strfmt("last query %q", *r.query));
  // The blocker is itself waiting for a lock, so it is part of a longer chain.
  if (r.waitingItself) about.emplace_back("itself waiting");
  // Pid 0 is no session. The SQL kept it from matching a row of pg_stat_activity, and here it is
  // named as a prepared transaction.
  std::string who =
      r.pid == 0 ? std::string("a prepared transaction") : util::strfmt("session %d", r.pid);
  // The details follow in parentheses only when at least one is known, so an unseen session reads
  // just "session 42".
  if (!about.empty()) who += " (" + joinTexts(about, ", ") + ")";
  std::vector<std::string> pids;
  // Waiter pids arrive as text, because of the ::text cast in the SQL. They are parsed back, and
  // any that fails to parse prints as 0.
  for (const std::string &pid : r.waiterPids)
    pids.push_back(util::strfmt("%d", util::parseInt64(pid).value_or(0)));
  // listItems gets the at most five pids shown and the true waiter count. The count is clamped at
  // 0 so that a negative value cannot wrap when converted to size_t.
  return util::strfmt("%s blocks %d session(s): %s", who, r.waiters,
                      listItems(pids, ", ", kShownWaiters,
                                static_cast<std::size_t>(std::max<std::int64_t>(r.waiters, 0))));
}

} // namespace

std::optional<Advice> evalBlockedSessions(std::span<const BlockerRow> rows) {
  // Every row carries the same total, so the first row's count is used. No rows means no session
  // is waiting.
  if (rows.empty() || rows.front().blocked <= 0) return std::nullopt;
  const std::int64_t count = rows.front().blocked;
  // One text per blocker, with at most kShownBlockers of them, joined by "; " in the order the SQL
  // returned them: most waiters first, then lowest pid.
  std::vector<std::string> chain;
  for (const BlockerRow &r : rows)
    chain.push_back(blockerText(r));
  return kSection.warn(
      {.id = "blocked-sessions",
       .title = util::strfmt("Blocked sessions / lock waits detected (%d)", count),
       .message = util::strfmt("This is a point-in-time snapshot: %d session(s) are waiting for "
                               "a lock (wait_event_type='Lock' or pg_blocking_pids(pid) is "
                               "non-empty). Lock waits stall queries and, if they persist, can "
                               "cascade into connection exhaustion. Waited for: %s.",
                               count, joinTexts(chain, "; ")),
       .detail = "Identify blocking sessions with: SELECT pid, pg_blocking_pids(pid) AS "
                 "blocked_by, wait_event_type, wait_event, query FROM pg_stat_activity WHERE "
                 "cardinality(pg_blocking_pids(pid)) > 0. Terminate the blocker with "
                 "pg_terminate_backend(blocking_pid) after identifying it. Long-term, review "
                 "locking patterns and consider shorter transactions.",
       .doc = kBlockingDoc});
}

Findings planDanglingPreparedXacts(const Probe &, Reads &reads) {
  return planJudged(
      reads, kPrepared,
      {.id = "prepared-xacts-unreadable",
       .title = "Prepared transactions query failed",
       .message = "Could not query pg_prepared_xacts for dangling prepared transactions: %v",
       .doc = kPreparedDoc},
      [](const CountAgeRow &row) { return evalDanglingPreparedXacts(row.count, row.ageSeconds); });
}

// The age is reported but never judged: any prepared transaction at all makes a warning.
std::optional<Advice> evalDanglingPreparedXacts(std::int64_t count, double oldestAgeSeconds) {
  if (count <= 0) return std::nullopt;
  return kSection.warn(
      {.id = "dangling-prepared-xacts",
       .title = util::strfmt("Dangling prepared transactions detected (%d)", count),
       .message = util::strfmt(
           "This is a point-in-time snapshot: pg_prepared_xacts shows %d "
           "prepared-but-not-committed/rolled-back transaction(s); the oldest has been prepared "
           "for %.0f seconds (%.1f minutes). Prepared transactions hold row-level locks, retain "
           "transaction IDs (advancing wraparound risk), and prevent autovacuum from reclaiming "
           "dead tuples on rows they have touched.",
           count, oldestAgeSeconds, oldestAgeSeconds / 60),
       .detail = "List dangling prepared transactions with: SELECT gid, prepared, owner, "
                 "database FROM pg_prepared_xacts. Commit or roll back each with COMMIT PREPARED "
                 "'<gid>' or ROLLBACK PREPARED '<gid>'. Ensure the two-phase commit coordinator "
                 "is functioning correctly.",
       .doc = kPreparedDoc});
}

// The static catalog, listed in the order the steps report their findings.
std::span<const Kind> WorkloadCheck::Kinds() const {
  return kKinds;
}

Findings WorkloadCheck::Plan(const Probe &probe, Reads &reads) const {
  // The five steps are listed in the order their findings are reported, which is also the order of
  // kKinds.
  Findings steps = planInOrder(probe, reads,
                               {planConnUtilization, planIdleInTransaction, planLongRunningQueries,
                                planBlockedSessions, planDanglingPreparedXacts});
  // The probe is captured by reference, so it must outlive the returned closure. The steps are
  // moved in, so the closure owns them.
  return [&probe, steps = std::move(steps)]() mutable {
    return evalWorkload(steps(), probe.visibility);
  };
}

// Appending after the step findings puts the hidden-sessions finding last, just before the healthy
// entry in kKinds.
std::vector<Advice> evalWorkload(std::vector<Advice> findings, const pg::Visibility &visibility) {
  // unseen makes nothing when the role holds pg_read_all_stats. Otherwise it makes an Unknown
  // finding, because utilization, idle sessions and long queries were judged on the role's own
  // sessions only.
  if (auto hidden = unseen(kSection, Level::Unknown, kHiddenSessions, visibility)) {
    findings.push_back(std::move(*hidden));
  }
  // The healthy texts are passed alongside the findings, for the case where every step and the
  // visibility check returned nothing.
  return kSection.okIfNone(
      std::move(findings),
      {.id = "healthy",
       .title = "Workload looks healthy",
       .message = "Point-in-time snapshot: connection utilization is below 60%; no "
                  "idle-in-transaction sessions, long-running queries, lock waits, or dangling "
                  "prepared transactions detected.",
       .doc = kActivityDoc});
}

} // namespace dbsage::checks

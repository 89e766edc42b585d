#include "checks/workload.h"

#include <iterator>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Workload";
constexpr std::string_view kActivityDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ACTIVITY-VIEW";
constexpr std::string_view kIdleDoc =
    "/docs/current/runtime-config-client.html#GUC-IDLE-IN-TRANSACTION-SESSION-TIMEOUT";
constexpr std::string_view kBlockingDoc =
    "/docs/current/functions-info.html#FUNCTIONS-PG-BLOCKING-PIDS";
constexpr std::string_view kPreparedDoc = "/docs/current/view-pg-prepared-xacts.html";
// Idle transactions and active queries older than five minutes stand out.
constexpr double kLongSeconds = 300;

constexpr std::string_view kClientBackendsSql =
    "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'";
constexpr std::string_view kIdleInTransactionSql =
    "\nSELECT count(*), COALESCE(EXTRACT(EPOCH FROM max(now() - "
    "xact_start)), 0)\nFROM pg_stat_activity\nWHERE state IN ('idle "
    "in transaction', 'idle in transaction (aborted)')";
constexpr std::string_view kLongRunningSql =
    "\nSELECT count(*) FILTER (WHERE now() - query_start > interval '300 seconds'), "
    "COALESCE(EXTRACT(EPOCH FROM max(now() - query_start)), 0)\nFROM "
    "pg_stat_activity\nWHERE state = 'active'\nAND backend_type = 'client backend'\nAND "
    "query NOT ILIKE '%pg_stat_activity%'";
constexpr std::string_view kBlockedSql =
    "SELECT count(*) FROM pg_stat_activity WHERE cardinality(pg_blocking_pids(pid)) > 0";
constexpr std::string_view kPreparedSql =
    "\nSELECT count(*), COALESCE(EXTRACT(EPOCH FROM max(now() - "
    "prepared)), 0)\nFROM pg_prepared_xacts";

std::vector<Advice> found(std::optional<Advice> finding) {
  if (!finding) return {};
  return {std::move(*finding)};
}

std::vector<Advice> failed(std::string_view title, std::string_view format,
                           const util::Error &error, std::string_view docPath) {
  return {advice(Level::Unknown, kSection, std::string(title), util::strfmt(format, error), {},
                 docPath)};
}

util::Result<CountRow> runCount(const Probe &probe, std::string_view sql) {
  CountRow row;
  if (auto status = probe.conn->QueryRow(sql).Scan(row.count); !status) {
    return std::unexpected(status.error());
  }
  return row;
}

util::Result<CountAgeRow> runCountAge(const Probe &probe, std::string_view sql) {
  CountAgeRow row;
  if (auto status = probe.conn->QueryRow(sql).Scan(row.count, row.ageSeconds); !status) {
    return std::unexpected(status.error());
  }
  return row;
}

} // namespace

std::vector<Advice> runConnUtilization(const Probe &probe) {
  const auto maxConnections = probe.settings->Int("max_connections");
  if (!maxConnections || *maxConnections <= 0) {
    return {advice(Level::Unknown, kSection,
                   "Connection utilization check skipped: max_connections unavailable",
                   "Could not read max_connections from pg_settings; connection utilization "
                   "advice is unavailable.",
                   {}, kActivityDoc)};
  }
  auto row = runCount(probe, kClientBackendsSql);
  if (!row) {
    return failed("Connection utilization query failed",
                  "Could not query pg_stat_activity for client backend count: %v", row.error(),
                  kActivityDoc);
  }
  return found(evalConnUtilization(row->count, *maxConnections));
}

std::optional<Advice> evalConnUtilization(std::int64_t clientBackends,
                                          std::int64_t maxConnections) {
  if (maxConnections <= 0) return std::nullopt;
  const double fraction = static_cast<double>(clientBackends) / static_cast<double>(maxConnections);
  if (fraction > 0.8) {
    return advice(Level::Warn, kSection, "Connection utilization is high (>80%)",
                  util::strfmt("This is a point-in-time snapshot: %d of %d max_connections "
                               "(%.1f%%) are in use by client backends. At this level, new "
                               "connections may be rejected with \"sorry, too many clients\" "
                               "under burst load.",
                               clientBackends, maxConnections, fraction * 100),
                  "Consider deploying a connection pooler (e.g. PgBouncer) to multiplex "
                  "application connections. Alternatively, reduce long-lived idle connections or "
                  "increase max_connections if RAM allows.",
                  kActivityDoc);
  }
  if (fraction > 0.6) {
    return advice(Level::Info, kSection, "Connection utilization is moderate (>60%)",
                  util::strfmt("This is a point-in-time snapshot: %d of %d max_connections "
                               "(%.1f%%) are in use by client backends. A connection pooler is "
                               "recommended before utilization reaches the 80%% warning level.",
                               clientBackends, maxConnections, fraction * 100),
                  "A connection pooler (e.g. PgBouncer in transaction mode) can serve many more "
                  "application connections than backends while using far fewer server-side "
                  "processes.",
                  kActivityDoc);
  }
  return std::nullopt;
}

std::vector<Advice> runIdleInTransaction(const Probe &probe) {
  auto row = runCountAge(probe, kIdleInTransactionSql);
  if (!row) {
    return failed("Idle-in-transaction query failed",
                  "Could not query pg_stat_activity for idle-in-transaction sessions: %v",
                  row.error(), kActivityDoc);
  }
  return found(evalIdleInTransaction(row->count, row->ageSeconds));
}

std::optional<Advice> evalIdleInTransaction(std::int64_t count, double oldestAgeSeconds) {
  if (count <= 0) return std::nullopt;
  if (oldestAgeSeconds > kLongSeconds) {
    return advice(
        Level::Warn, kSection,
        util::strfmt("Idle-in-transaction sessions detected (%d) — oldest >5 min", count),
        util::strfmt("This is a point-in-time snapshot: %d session(s) are in state 'idle in "
                     "transaction' or 'idle in transaction (aborted)'; the oldest has been "
                     "idle-in-transaction for %.0f seconds (%.1f minutes). These sessions hold "
                     "row-level locks and prevent autovacuum from reclaiming dead tuples on "
                     "touched tables.",
                     count, oldestAgeSeconds, oldestAgeSeconds / 60),
        "Identify the sessions with: SELECT pid, xact_start, state, query FROM pg_stat_activity "
        "WHERE state IN ('idle in transaction','idle in transaction (aborted)'). Terminate stale "
        "sessions with pg_terminate_backend(pid). Consider setting "
        "idle_in_transaction_session_timeout (e.g. '5min') to auto-terminate such sessions.",
        kIdleDoc);
  }
  return advice(Level::Info, kSection,
                util::strfmt("Idle-in-transaction sessions detected (%d)", count),
                util::strfmt("This is a point-in-time snapshot: %d session(s) are in state 'idle "
                             "in transaction' or 'idle in transaction (aborted)'; the oldest has "
                             "been idle-in-transaction for %.0f seconds. These sessions hold "
                             "row-level locks and can block autovacuum if they remain open.",
                             count, oldestAgeSeconds),
                "Consider setting idle_in_transaction_session_timeout to automatically terminate "
                "sessions that remain idle-in-transaction beyond a threshold. Review with: SELECT "
                "pid, xact_start, state FROM pg_stat_activity WHERE state IN ('idle in "
                "transaction','idle in transaction (aborted)').",
                kIdleDoc);
}

std::vector<Advice> runLongRunningQueries(const Probe &probe) {
  // The view's own name keeps this statement, and any other that reads the view, out.
  auto row = runCountAge(probe, kLongRunningSql);
  if (!row) {
    return failed("Long-running query check failed",
                  "Could not query pg_stat_activity for long-running queries: %v", row.error(),
                  kActivityDoc);
  }
  return found(evalLongRunningQueries(row->count, row->ageSeconds));
}

std::optional<Advice> evalLongRunningQueries(std::int64_t count, double longestAgeSeconds) {
  if (count <= 0 || longestAgeSeconds <= kLongSeconds) return std::nullopt;
  return advice(Level::Info, kSection,
                util::strfmt("Long-running active queries detected (%d)", count),
                util::strfmt("This is a point-in-time snapshot: %d active client-backend "
                             "query(ies) have been running for more than %.0f seconds; the "
                             "longest has been running for %.0f seconds (%.1f minutes). "
                             "Long-running queries may indicate missing indexes, lock "
                             "contention, or very large data scans.",
                             count, kLongSeconds, longestAgeSeconds, longestAgeSeconds / 60),
                "Review active queries with: SELECT pid, query_start, now()-query_start AS age, "
                "state, query FROM pg_stat_activity WHERE state='active'. Consider "
                "pg_cancel_backend(pid) for queries that should not still be running. Use EXPLAIN "
                "(ANALYZE, BUFFERS) to investigate query plans.",
                kActivityDoc);
}

std::vector<Advice> runBlockedSessions(const Probe &probe) {
  auto row = runCount(probe, kBlockedSql);
  if (!row) {
    return failed("Blocked sessions query failed",
                  "Could not query pg_stat_activity for blocked sessions via pg_blocking_pids(): "
                  "%v",
                  row.error(), kBlockingDoc);
  }
  return found(evalBlockedSessions(row->count));
}

std::optional<Advice> evalBlockedSessions(std::int64_t count) {
  if (count <= 0) return std::nullopt;
  return advice(Level::Warn, kSection,
                util::strfmt("Blocked sessions / lock waits detected (%d)", count),
                util::strfmt("This is a point-in-time snapshot: %d session(s) are waiting for a "
                             "lock (wait_event_type='Lock' or pg_blocking_pids(pid) is "
                             "non-empty). Lock waits stall queries and, if they persist, can "
                             "cascade into connection exhaustion.",
                             count),
                "Identify blocking sessions with: SELECT pid, pg_blocking_pids(pid) AS blocked_by, "
                "wait_event_type, wait_event, query FROM pg_stat_activity WHERE "
                "cardinality(pg_blocking_pids(pid)) > 0. Terminate the blocker with "
                "pg_terminate_backend(blocking_pid) after identifying it. Long-term, review "
                "locking patterns and consider shorter transactions.",
                kBlockingDoc);
}

std::vector<Advice> runDanglingPreparedXacts(const Probe &probe) {
  auto row = runCountAge(probe, kPreparedSql);
  if (!row) {
    return failed("Prepared transactions query failed",
                  "Could not query pg_prepared_xacts for dangling prepared transactions: %v",
                  row.error(), kPreparedDoc);
  }
  return found(evalDanglingPreparedXacts(row->count, row->ageSeconds));
}

std::optional<Advice> evalDanglingPreparedXacts(std::int64_t count, double oldestAgeSeconds) {
  if (count <= 0) return std::nullopt;
  return advice(Level::Warn, kSection,
                util::strfmt("Dangling prepared transactions detected (%d)", count),
                util::strfmt("This is a point-in-time snapshot: pg_prepared_xacts shows %d "
                             "prepared-but-not-committed/rolled-back transaction(s); the oldest "
                             "has been prepared for %.0f seconds (%.1f minutes). Prepared "
                             "transactions hold row-level locks, retain transaction IDs "
                             "(advancing wraparound risk), and prevent autovacuum from reclaiming "
                             "dead tuples on rows they have touched.",
                             count, oldestAgeSeconds, oldestAgeSeconds / 60),
                "List dangling prepared transactions with: SELECT gid, prepared, owner, database "
                "FROM pg_prepared_xacts. Commit or roll back each with COMMIT PREPARED '<gid>' or "
                "ROLLBACK PREPARED '<gid>'. Ensure the two-phase commit coordinator is "
                "functioning correctly.",
                kPreparedDoc);
}

std::vector<pg::Statement> WorkloadCheck::Statements(const Probe &probe) const {
  std::vector<pg::Statement> out;
  if (probe.settings->Int("max_connections").value_or(0) > 0) {
    out.push_back(statement(kClientBackendsSql));
  }
  for (const std::string_view sql :
       {kIdleInTransactionSql, kLongRunningSql, kBlockedSql, kPreparedSql}) {
    out.push_back(statement(sql));
  }
  return out;
}

std::vector<Advice> WorkloadCheck::Run(const Probe &probe) const {
  std::vector<Advice> out;
  for (auto step : {runConnUtilization, runIdleInTransaction, runLongRunningQueries,
                    runBlockedSessions, runDanglingPreparedXacts}) {
    std::ranges::move(step(probe), std::back_inserter(out));
  }
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Workload looks healthy",
                 "Point-in-time snapshot: connection utilization is below 60%; no "
                 "idle-in-transaction sessions, long-running queries, lock waits, or dangling "
                 "prepared transactions detected.",
                 {}, kActivityDoc)};
}

} // namespace dbsage::checks

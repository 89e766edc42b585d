/*
 * Tests the I/O check, which turns pg_stat_io counters and the io_method and io_workers settings
 * into findings. evalIO takes client-backend rows directly, evalIOMethodPG18 takes settings, and
 * evalIOCheck combines a read result, the settings and the server version. The version decides two
 * things: a statement is planned only from 16 on, and io_method is judged only from 18 on. Helper
 * functions build each expected finding with the count or value spliced into its message, so each
 * case states only the numbers that differ.
 */
#include "checks/io.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

const std::string kIODoc = docURL("/docs/16/monitoring-stats.html#MONITORING-PG-STAT-IO-VIEW");
const std::string kIOMethodDoc = docURL("/docs/18/runtime-config-resource.html#GUC-IO-METHOD");

// Expected warning for the summed eviction count. The count is passed as text exactly as the check
// should print it, e.g. "1201" for rows of 1200 and 1.
Finding evictions(std::string_view count) {
  return {Level::Warn,
          "I/O",
          "Client backends are evicting shared buffers",
          "pg_stat_io shows client backends have performed " + std::string(count) +
              " evictions in the 'normal' context. In a well-tuned cluster the background writer "
              "cleans pages proactively so client sessions never need to evict; a high eviction "
              "count indicates shared_buffers pressure or an under-configured bgwriter.",
          "Consider increasing shared_buffers, raising bgwriter_lru_maxpages, or lowering "
          "bgwriter_delay to allow the background writer to keep up with the write rate.",
          kIODoc};
}

// Expected warning for summed client-backend fsyncs. The cases show these are also counted only in
// the 'normal' context: 500 fsyncs in bulkread and vacuum rows, beside a normal total of 99, raise
// no finding.
Finding fsyncs(std::string_view count) {
  return {Level::Warn,
          "I/O",
          "Client backends are performing fsyncs",
          "pg_stat_io shows client backends have performed " + std::string(count) +
              " fsyncs. Fsyncs from client backends indicate the checkpointer or WAL writer "
              "cannot flush dirty data fast enough, forcing foreground sessions to do so directly "
              "— increasing query latency.",
          "Reduce checkpoint interval pressure by raising max_wal_size or lowering "
          "checkpoint_completion_target from the default. Review I/O subsystem throughput and "
          "consider dedicated WAL storage.",
          kIODoc};
}

// Expected warning for summed writes in the 'normal' context; when all three counters fire it is
// reported last.
Finding writes(std::string_view count) {
  return {Level::Warn,
          "I/O",
          "Client backends are writing buffers at a high rate",
          "pg_stat_io shows client backends have performed " + std::string(count) +
              " writes in the 'normal' context. High write counts from client backends indicate "
              "shared_buffers pressure: foreground sessions are writing dirty data to the kernel "
              "page cache instead of that work being absorbed by the background writer.",
          "Consider increasing shared_buffers, raising bgwriter_lru_maxpages, or lowering "
          "bgwriter_delay. Also review max_wal_size and checkpoint_completion_target if "
          "checkpoint writes are contributing.",
          kIODoc};
}

// Builds a row for the client backend type, the only type whose counters the check sums. The
// fields after the context are evictions, fsyncs and writes, in that order.
IORow client(std::string context, std::int64_t e, std::int64_t f, std::int64_t w) {
  return {"client backend", std::move(context), e, f, w};
}

TEST(IOCheck, EvalIOThresholds) {
  struct Case {
    std::string label;
    std::vector<IORow> rows;
    std::vector<Finding> want;
  };
  // Thresholds are inclusive and apply to sums over every matching row: evictions and writes fire
  // at 1000, fsyncs at 100. Two rows of 500 and 499 sum to 999 and stay silent. The last case sums
  // 1200+1, 150+1 and 3000+1 and expects the findings in the fixed order evictions, fsyncs,
  // writes.
  const Case cases[] = {
      {"no rows", {}, {}},
      {"evictions 999 over two normal rows",
       {client("normal", 500, 0, 0), client("normal", 499, 0, 0)},
       {}},
      {"evictions 1000", {client("normal", 1000, 0, 0)}, {evictions("1000")}},
      {"other contexts are ignored",
       {client("normal", 999, 99, 999), client("bulkread", 5000, 500, 5000),
        client("vacuum", 5000, 500, 5000)},
       {}},
      {"other backend types are ignored",
       {{"autovacuum worker", "normal", 5000, 500, 5000}, client("normal", 1, 1, 1)},
       {}},
      {"fsyncs 99", {client("normal", 0, 99, 0)}, {}},
      {"fsyncs 100", {client("normal", 0, 100, 0)}, {fsyncs("100")}},
      {"writes 999", {client("normal", 0, 0, 999)}, {}},
      {"writes 1000", {client("normal", 0, 0, 1000)}, {writes("1000")}},
      {"all three, in order",
       {client("normal", 1200, 150, 3000), client("normal", 1, 1, 1)},
       {evictions("1201"), fsyncs("151"), writes("3001")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalIO(c.rows)), c.want);
  }
}

// Expected note when io_workers differs from 3; the value is echoed as written.
Finding workersFinding(std::string_view value) {
  return {Level::Info,
          "I/O",
          "io_workers is set to a non-default value (PG18+)",
          "io_workers=" + std::string(value) +
              " (default is 3). This controls the number of I/O worker processes used when "
              "io_method=worker. Verify the value is appropriate for your storage subsystem and "
              "workload concurrency.",
          "",
          docURL("/docs/18/runtime-config-resource.html#GUC-IO-WORKERS")};
}

// Expected note for an io_method other than worker, sync or io_uring. The caller passes the value
// already wrapped in double quotes with its inner quotes escaped, as the check renders it.
Finding unrecognised(std::string_view quoted) {
  return {Level::Info,
          "I/O",
          "Unrecognised io_method value (PG18+)",
          "io_method=" + std::string(quoted) +
              " is not a value recognised by this advisor. Verify it is a valid PostgreSQL 18 "
              "io_method setting.",
          "",
          kIOMethodDoc};
}

TEST(IOCheck, EvalIOMethodPG18) {
  const Finding syncFinding{
      Level::Info,
      "I/O",
      "Async I/O is disabled (io_method=sync, PG18+)",
      "io_method=sync disables asynchronous I/O. The PostgreSQL 18 default is 'worker', which "
      "enables asynchronous I/O via worker processes for better write throughput. Verify this was "
      "intentional — sync mode may be appropriate for debugging or specific storage "
      "configurations, but is not recommended for general workloads.",
      "",
      kIOMethodDoc};
  const Finding uringFinding{
      Level::Info,
      "I/O",
      "io_uring async I/O backend is active (PG18+)",
      "io_method=io_uring uses the Linux io_uring interface for asynchronous I/O. This requires a "
      "sufficiently recent kernel (Linux ≥5.1; ≥5.10 recommended for stability). Verify kernel "
      "support and confirm the setting is intentional for this host.",
      "",
      kIOMethodDoc};
  struct Case {
    std::string label;
    pg::Settings settings;
    std::vector<Finding> want;
  };
  // Only worker, an unrecognised value or a missing io_method go on to the io_workers check; sync
  // and io_uring report alone even with 8 workers. An empty value counts as unrecognised and is
  // still followed by the io_workers check. A missing or unparsable io_workers produces nothing.
  const Case cases[] = {
      {"worker with 3 workers", settingsOf({{"io_method", "worker"}, {"io_workers", "3"}}), {}},
      {"worker with 8 workers",
       settingsOf({{"io_method", "worker"}, {"io_workers", "8"}}),
       {workersFinding("8")}},
      {"sync does not look at io_workers",
       settingsOf({{"io_method", "sync"}, {"io_workers", "8"}}),
       {syncFinding}},
      {"io_uring", settingsOf({{"io_method", "io_uring"}, {"io_workers", "3"}}), {uringFinding}},
      {"unrecognised value is quoted",
       settingsOf({{"io_method", "posix \"aio\""}, {"io_workers", "8"}}),
       {unrecognised(R"("posix \"aio\"")")}},
      {"empty value is unrecognised and still checks io_workers",
       settingsOf({{"io_method", ""}, {"io_workers", "8"}}),
       {unrecognised(R"("")"), workersFinding("8")}},
      {"io_method missing", settingsOf({{"io_workers", "1"}}), {workersFinding("1")}},
      {"io_workers missing", settingsOf({{"io_method", "worker"}}), {}},
      {"io_workers unparsable", settingsOf({{"io_method", "worker"}, {"io_workers", "x"}}), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalIOMethodPG18(c.settings)), c.want);
  }
}

TEST(IOCheck, UnavailableBefore16WithoutAStatement) {
  const auto settings = settingsOf({{"io_method", "sync"}});
  const osinspect::NoopInspector os;
  // The probe has no connection: a statement would crash the test.
  const std::vector<Finding> want{
      {Level::Info, "I/O", "pg_stat_io unavailable on this PostgreSQL version",
       "pg_stat_io was introduced in PostgreSQL 16. This server is running version "
       "15.6. Upgrade to PostgreSQL 16 or later for detailed per-backend-type I/O "
       "statistics.",
       "", kIODoc}};
  // The expected message quotes the probe's version as major.minor, here 15.6, and the note must
  // come from the version alone.
  EXPECT_EQ(findingsOf(runSettled(IOCheck{}, serverlessProbe(settings, {15, 6}, os))), want);
}

TEST(IOCheck, StatementOnlyFrom16On) {
  const auto settings = settingsOf({});
  const osinspect::NoopInspector os;
  // Planning is decided by version only: no statement below 16 and exactly one from 16.0 on.
  EXPECT_TRUE(plannedStatements(IOCheck{}, serverlessProbe(settings, {15, 6}, os)).empty());
  EXPECT_EQ(plannedStatements(IOCheck{}, serverlessProbe(settings, {16, 0}, os)).size(), 1u);
}

// io_method exists from 18 on; the same setting on 17 says nothing.
TEST(IOCheck, FromItsRead) {
  // io_method=sync is the only setting here, so any io_method finding in the results is the sync
  // note.
  const auto sync = settingsOf({{"io_method", "sync"}});
  const IORead none = std::vector<IORow>{};
  const IORead busy = std::vector<IORow>{client("normal", 1000, 0, 0)};
  const std::string healthy = "I/O load looks healthy";
  const std::string syncTitle = "Async I/O is disabled (io_method=sync, PG18+)";
  struct Case {
    std::string label;
    IORead rows;
    pg::ServerVersion version;
    std::vector<std::string> want;
  };
  // When evalIOCheck has no other finding it reports the healthy title, as on 17.9; on 18.0 the
  // sync note takes its place. Counter findings come before the io_method finding. A failed read
  // yields only its failure title, which names whether the query or the row scan failed, and on
  // 18.0 io_method is then not judged.
  const Case cases[] = {
      {"17.9 ignores io_method", none, {17, 9}, {healthy}},
      {"18.0 judges io_method", none, {18, 0}, {syncTitle}},
      {"counters before io_method",
       busy,
       {18, 0},
       {"Client backends are evicting shared buffers", syncTitle}},
      {"statement failed",
       std::unexpected(QueryFailure{FailureStep::Query, util::Error("ERROR: boom")}),
       {18, 0},
       {"pg_stat_io query failed"}},
      {"row did not scan",
       std::unexpected(QueryFailure{FailureStep::Scan, util::Error("bad")}),
       {16, 0},
       {"pg_stat_io scan failed"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalIOCheck(c.rows, sync, c.version)), c.want);
  }
}

} // namespace
} // namespace dbsage::checks

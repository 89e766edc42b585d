/*
 * Pins the texts, thresholds and ordering of the cache hit-ratio findings. It covers three
 * evaluators: the database-wide buffer ratio, the per-index and per-table block ratios, and
 * evalCache, which joins their three read results into one verdict. Each test builds a table of
 * labelled cases and compares the produced advice to expected values. Whole findings are compared
 * through findingsOf, which also checks that each finding's id is catalogued. Where only the
 * choice and order of findings matter, only titles are compared. The last tests show that verdicts
 * wait for enough user-table and index traffic, and that a failed user-data read turns that wait
 * off.
 */
#include "checks/cache.h"

#include <limits>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Both counters at this value make hit + read overflow 64 bits. The expected 50.00% shows the
// ratio is taken without wrapping, since half of each is hit.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kDatabaseDoc =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW");

// Every low-buffer finding shares its level, section, title, advice and doc reference. Only the
// message, which quotes the ratio and the two counters, differs from case to case.
Finding lowBuffer(std::string message) {
  return {Level::Warn,
          "Cache",
          "Buffer cache hit ratio is low",
          std::move(message),
          "Consider increasing shared_buffers (commonly 25–40% of RAM for a dedicated PG host) or "
          "review query access patterns to reduce the effective working set.",
          kDatabaseDoc,
          {}};
}

// A ratio of exactly 0.99 (99 hit of 100) gives no finding, while 989 of 1000 (0.989) warns. The
// buffer rule therefore fires only strictly below 0.99. Zero accesses give an Info note instead of
// a ratio, and reads with no hits print as 0.00%.
TEST(CacheHitRatio, Thresholds) {
  struct Case {
    std::string label;
    std::int64_t hit, read;
    std::vector<Finding> want;
  };
  const Case cases[] = {
      {"no activity",
       0,
       0,
       {{Level::Info,
         "Cache",
         "No buffer activity recorded yet",
         "pg_stat_database shows zero block accesses for the current database since statistics "
         "were last reset. This is normal on a freshly started or stats-reset server.",
         "",
         kDatabaseDoc,
         {}}}},
      {"exactly 0.99", 99, 1, {}},
      {"just below 0.99",
       989,
       11,
       {lowBuffer("Buffer cache hit ratio is 98.90% (blks_hit=989, blks_read=11). Requests served "
                  "from disk rather than shared_buffers exceed 1%, which may indicate "
                  "shared_buffers is undersized for the working set or that the working set is "
                  "too large to cache.")}},
      {"only reads",
       0,
       5,
       {lowBuffer("Buffer cache hit ratio is 0.00% (blks_hit=0, blks_read=5). Requests served "
                  "from disk rather than shared_buffers exceed 1%, which may indicate "
                  "shared_buffers is undersized for the working set or that the working set is "
                  "too large to cache.")}},
      // A sum past the 64-bit range must neither wrap nor skew the ratio.
      {"counters near the 64-bit limit",
       kMax,
       kMax,
       {lowBuffer("Buffer cache hit ratio is 50.00% (blks_hit=9223372036854775807, "
                  "blks_read=9223372036854775807). Requests served from disk rather than "
                  "shared_buffers exceed 1%, which may indicate shared_buffers is undersized for "
                  "the working set or that the working set is too large to cache.")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // SCOPED_TRACE tags any mismatch with the case label, so a failing row in the table can be
    // identified.
    EXPECT_EQ(findingsOf(evalCacheHitRatio(c.hit, c.read)), c.want);
  }
}

// Both evaluators share one signature, so a single table can hold cases for either through a plain
// function pointer. The sums are optional because a NULL sum means there are no user indexes or
// tables.
TEST(IndexAndTableHitRatio, Thresholds) {
  using Eval = std::vector<Advice> (*)(std::optional<std::int64_t>, std::optional<std::int64_t>);
  // Index and table findings are Info rather than Warn. Their threshold is 0.95: 95 of 100 passes
  // and 94 of 100 reports.
  const Finding lowIndex{
      Level::Info,
      "Cache",
      "Index block cache hit ratio is low",
      "Index-block cache hit ratio is 94.00% (idx_blks_hit=94, idx_blks_read=6). More than 5% of "
      "index-page requests are satisfied from disk; frequently used index pages may not be "
      "retained in shared_buffers.",
      "Increasing shared_buffers allows more index pages to stay in cache. Consider also "
      "reviewing which indexes are heavily accessed via pg_stat_user_indexes.",
      docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STATIO-ALL-INDEXES-VIEW"),
      {}};
  const Finding lowTable{
      Level::Info,
      "Cache",
      "Table block cache hit ratio is low",
      "Table cache hit ratio is 94.00% (heap_blks_hit=94, heap_blks_read=6). More than 5% of "
      "table-page requests are satisfied from disk; frequently-accessed tables may not be "
      "staying in shared_buffers.",
      "Increasing shared_buffers allows more table pages to stay in cache. Consider also "
      "reviewing which tables are heavily accessed via pg_statio_user_tables.",
      docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STATIO-ALL-TABLES-VIEW"),
      {}};
  struct Case {
    std::string label;
    Eval eval;
    std::optional<std::int64_t> hit, read;
    std::vector<Finding> want;
  };
  // Unlike the buffer ratio, zero activity, a NULL sum or a single NULL here gives no finding at
  // all rather than a "no activity" note.
  const Case cases[] = {
      {"index: no user indexes (NULL sums)", evalIndexHitRatio, std::nullopt, std::nullopt, {}},
      {"index: one NULL sum", evalIndexHitRatio, 5, std::nullopt, {}},
      {"index: zero activity is not reported", evalIndexHitRatio, 0, 0, {}},
      {"index: exactly 0.95", evalIndexHitRatio, 95, 5, {}},
      {"index: just below 0.95", evalIndexHitRatio, 94, 6, {lowIndex}},
      {"table: no user tables (NULL sums)", evalTableHitRatio, std::nullopt, std::nullopt, {}},
      {"table: zero activity is not reported", evalTableHitRatio, 0, 0, {}},
      {"table: exactly 0.95", evalTableHitRatio, 95, 5, {}},
      {"table: just below 0.95", evalTableHitRatio, 94, 6, {lowTable}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(c.eval(c.hit, c.read)), c.want);
  }
}

// Titles only: the texts themselves are pinned by the tests above.
std::vector<std::string> titles(const std::vector<Advice> &found) {
  // Unlike titlesOf from the support header, this helper does not check the catalogue. It collects
  // titles in their order of appearance.
  std::vector<std::string> out;
  for (const Advice &a : found)
    out.push_back(a.title);
  return out;
}

// Ratios are judged only once the user tables and indexes together reach kMinUserBlockAccesses,
// which the later message shows as 100000. The buffer counts do not take part in that gate. In
// "poor ratios at the minimum", a buffer with only 2000 accesses is still judged once user traffic
// reaches the minimum.
TEST(CacheEvidence, VerdictsWaitForUserDataTraffic) {
  constexpr std::int64_t kMin = kMinUserBlockAccesses;
  const std::string kLowBuffer = "Buffer cache hit ratio is low";
  const std::string kLowIndex = "Index block cache hit ratio is low";
  const std::string kLowTable = "Table block cache hit ratio is low";
  const std::string kTooLittle = "Too little user-data activity to judge cache hit ratios";
  const std::string kHealthy = "Cache hit ratios look healthy";
  struct Case {
    std::string label;
    BufferCacheRow buffer;
    BlockSumsRow indexes, tables;
    std::vector<std::string> want;
  };
  // User traffic is the sum of the index hit and read counts plus the table hit and read counts.
  // For "a little user traffic", kMin/2 + (kMin/2 - 101) + 100 = kMin - 1, one short, so only the
  // too-little note appears. A buffer of 0/0 still yields just the no-activity note, not the
  // too-little one.
  const Case cases[] = {
      // What dbsage's own visits leave in an empty database.
      {"empty database, catalog reads only", {3300, 500}, {}, {}, {kTooLittle}},
      {"a little user traffic, one below the minimum",
       {3300, 500},
       {kMin / 2, 0},
       {kMin / 2 - 101, 100},
       {kTooLittle}},
      {"poor ratios, one below the minimum",
       {1000, 1000},
       {kMin / 4, kMin / 4},
       {kMin / 4, kMin / 4 - 1},
       {kTooLittle}},
      {"poor ratios at the minimum",
       {1000, 1000},
       {kMin / 4, kMin / 4},
       {kMin / 4, kMin / 4},
       {kLowBuffer, kLowIndex, kLowTable}},
      {"healthy at the minimum", {kMin * 100, 1}, {kMin / 2, 0}, {kMin / 2, 0}, {kHealthy}},
      {"no activity at all", {0, 0}, {0, 0}, {}, {"No buffer activity recorded yet"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titles(evalCache({c.buffer, c.indexes, c.tables})), c.want);
  }

  // The one finding gives the counts it judged by.
  const auto thin =
      evalCache({BufferCacheRow{3300, 500}, BlockSumsRow{7, 3}, BlockSumsRow{20, 10}});
  // ASSERT rather than EXPECT, so that thin[0] is never read when the count is wrong. The expected
  // message sums 7+3+20+10 = 40 and lists the heap counts before the index counts.
  ASSERT_EQ(thin.size(), 1u);
  EXPECT_EQ(thin[0].level, Level::Info);
  EXPECT_EQ(thin[0].message,
            "The user tables and indexes of this database have seen 40 block accesses "
            "(heap_blks_hit=20, heap_blks_read=10, idx_blks_hit=7, idx_blks_read=3), fewer than "
            "the 100000 needed to judge cache hit ratios. Until then the database-level counts "
            "(blks_hit=3300, blks_read=500) mostly reflect catalog reads, such as those of a new "
            "database and of monitoring tools.");
}

// When either user read fails, the traffic minimum is not applied. The buffer ratio of 989/1000
// still warns, the other read is judged on its own threshold (94/100 reports, and 10/0 passes),
// and the failure adds an "unavailable" finding after the ratio findings.
TEST(CacheEvidence, AFailedUserStepLeavesTheBufferRatioToTheUsualRule) {
  const util::Error refused("ERROR: permission denied (SQLSTATE 42501)");
  const auto indexFailed =
      evalCache({BufferCacheRow{989, 11}, std::unexpected(refused), BlockSumsRow{10, 0}});
  EXPECT_EQ(titles(indexFailed), (std::vector<std::string>{"Buffer cache hit ratio is low",
                                                           "Index cache stats unavailable"}));
  const auto tableFailed =
      evalCache({BufferCacheRow{989, 11}, BlockSumsRow{94, 6}, std::unexpected(refused)});
  EXPECT_EQ(titles(tableFailed), (std::vector<std::string>{"Buffer cache hit ratio is low",
                                                           "Index block cache hit ratio is low",
                                                           "Table cache stats unavailable"}));
}

} // namespace
} // namespace dbsage::checks

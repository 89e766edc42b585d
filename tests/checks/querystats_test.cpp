/*
 * Tests the pg_stat_statements check: how column names are chosen by server version, the SQL of
 * the statistics read with and without a per-database filter, how a statement text is shortened
 * for display, the warning about the extension's schema, and the rules that turn statistic rows
 * into findings. Rows come from the statement helper, whose fixed calls and times let each
 * expected message be written out in full. The last test runs the whole evaluation and checks that
 * hidden statement texts add an info after the other findings rather than suppressing them.
 */
#include "checks/querystats.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "pg/conn.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Doc link shared by the findings built from statistic rows.
const std::string kDoc = docURL("/docs/current/pgstatstatements.html");

// Returns piece concatenated times times; a count of zero gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(QueryStatsColumns, RenamedInThirteen) {
  struct Case {
    pg::ServerVersion version;
    std::string_view total, mean;
  };
  // Version 12.22 still uses total_time and mean_time; from 13.0 on, both columns carry the _exec_
  // names.
  const Case cases[] = {
      {{12, 22}, "total_time", "mean_time"},
      {{13, 0}, "total_exec_time", "mean_exec_time"},
      {{18, 1}, "total_exec_time", "mean_exec_time"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version.String());
    const QueryStatsColumns columns = queryStatsColumns(c.version);
    EXPECT_EQ(columns.totalTime, c.total);
    EXPECT_EQ(columns.meanTime, c.mean);
  }
}

// The view holds every database's statements: a run over all databases
// reads each one's own, a single run the whole cluster's.
TEST(FetchQueryStats, FilteredOnTheDatabaseOnlyPerDatabase) {
  // Expected text on version 16 with the extension in schema "monitoring". The schema is
  // double-quoted, and the line breaks and tabs must match exactly.
  const std::string head =
      "SELECT query, calls, total_exec_time, mean_exec_time, rows, shared_blks_hit, "
      "shared_blks_read, temp_blks_written\n\t\t FROM \"monitoring\".pg_stat_statements";
  const std::string tail = "\n\t\t ORDER BY total_exec_time DESC\n\t\t LIMIT 50";
  // The per-database read inserts a dbid filter for the current database between FROM and ORDER
  // BY; the cluster-wide read has no filter.
  const std::pair<bool, std::string> cases[] = {
      {false, head + tail},
      {true, head +
                 "\n\t\t WHERE dbid = (SELECT oid FROM pg_database WHERE datname = "
                 "current_database())" +
                 tail},
  };
  for (const auto &[thisDatabase, want] : cases) {
    SCOPED_TRACE(thisDatabase);
    SettledReads reads;
    // Planning is ended before the fetch. The fetch's result is expected to be empty, and only the
    // single statement it recorded is compared.
    reads.EndPlanning();
    EXPECT_FALSE(fetchQueryStats(reads, {16, 0}, "monitoring", thisDatabase));
    ASSERT_EQ(reads.Asked().size(), 1u);
    EXPECT_EQ(reads.Asked().front().sql, want);
  }
}

TEST(TruncateQuery, CollapsesTrimsAndCutsByCodePoints) {
  // 150 characters with tabs, line feeds, carriage returns and form feeds.
  const std::string messy = "SELECT\ta,\n\n  b\r\nFROM\f t WHERE " + repeat("x", 117) + "  \n";
  const std::string messyShown = "SELECT a, b FROM t WHERE " + repeat("x", 100 - 25) + "…";
  struct Case {
    std::string label;
    std::string text;
    std::string want;
  };
  // Runs of space, tab, line feed, carriage return and form feed inside the text become one space,
  // while an inner vertical tab or no-break space is kept; Unicode white space is trimmed at both
  // ends. Length counts code points: after 99 a the € is the 100th and is kept, the 😀 after it is
  // dropped whole, and an invalid byte counts as one.
  const Case cases[] = {
      {"short query unchanged", "SELECT 1", "SELECT 1"},
      {"runs collapsed to one blank", "SELECT\t\t1\n,\r\n2\f\f 3", "SELECT 1 , 2 3"},
      {"150 characters with line breaks and tabs", messy, messyShown},
      {"exactly 100 characters shown whole", repeat("a", 100), repeat("a", 100)},
      {"101 characters cut after 100", repeat("a", 101), repeat("a", 100) + "…"},
      {"two-byte characters counted once", repeat("é", 150), repeat("é", 100) + "…"},
      {"no sequence split at the cut", repeat("a", 99) + "€😀x", repeat("a", 99) + "€…"},
      {"four-byte character as the 100th", repeat("a", 99) + "😀", repeat("a", 99) + "😀"},
      {"Unicode white space trimmed at the ends", "\u00a0\u3000 SELECT 1 \v\u2028", "SELECT 1"},
      {"vertical tab and no-break space inside are kept", "a\vb\u00a0 c", "a\vb\u00a0 c"},
      {"white space only", " \t\u2003\n", ""},
      {"an invalid byte counts as one character", "\xff" + repeat("a", 100),
       "\xff" + repeat("a", 99) + "…"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(truncateQuery(c.text), c.want);
  }
}

TEST(ExtensionSchema, ReadOnlyWhereNobodyElseControlsTheSchema) {
  const std::string detail =
      "Move the extension to a schema that only a superuser controls. As a superuser: CREATE "
      "SCHEMA monitoring; ALTER EXTENSION pg_stat_statements SET SCHEMA monitoring; then GRANT "
      "USAGE ON SCHEMA monitoring to the roles that read the statistics. Until then, every "
      "session that reads pg_stat_statements there runs whatever that owner puts under its name.";
  // Builds the expected warning from the phrase naming the schema and its owner. The schema name
  // is quoted with any inner quote escaped, and for pg_database_owner the actual database owner
  // follows in parentheses.
  const auto exposed = [&](std::string_view schemaAndOwner) {
    return Finding{Level::Warn,
                   "Query Performance",
                   "pg_stat_statements is in a schema other roles can change",
                   "pg_stat_statements is installed in schema " + std::string(schemaAndOwner) +
                       ", which is neither a superuser nor the connecting role \"monitor\". That "
                       "owner can rename the schema and put a view of their own under its name, "
                       "which then runs as whoever reads pg_stat_statements; dbsage did not read "
                       "the statement statistics.",
                   detail,
                   docURL("/docs/current/ddl-schemas.html#DDL-SCHEMAS-PATTERNS"),
                   ""};
  };
  struct Case {
    std::string label;
    ExtensionRow row;
    std::optional<Finding> want;
  };
  // The first row raises nothing; the other two name another owner and each produce the warning.
  const Case cases[] = {
      {"trusted", {"public", true, "postgres", "postgres", true, "monitor"}, std::nullopt},
      {"another role's schema",
       {"st\"ats", true, "app", "app", false, "monitor"},
       exposed("\"st\\\"ats\", owned by \"app\"")},
      {"public of a database owner",
       {"public", true, "pg_database_owner", "app", false, "monitor"},
       exposed("\"public\", owned by \"pg_database_owner\" (the database owner \"app\")")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalExtensionSchema(c.row)), c.want);
  }
}

// Each row has 3 calls, 1234.5 ms total, 411.5 ms mean and 10 rows; only the block counters vary.
queryStatsRow statement(std::string query, std::int64_t hit = 0, std::int64_t read = 0,
                        std::int64_t temp = 0) {
  return {std::move(query), 3, 1234.5, 411.5, 10, hit, read, temp};
}

TEST(TopQueryByTime, FiveAtMost) {
  // An empty row list yields no finding at all.
  EXPECT_TRUE(evalTopQueryByTime({}).empty());
  const std::string detail =
      "Statistics are cumulative since the last pg_stat_statements_reset() call. Use EXPLAIN "
      "(ANALYZE, BUFFERS) to investigate individual query plans. Consider calling "
      "pg_stat_statements_reset() after tuning to get a fresh baseline.";
  // The newline in the second text is collapsed in the listing. Totals are shown without decimals,
  // so 1234.5 prints as 1234 and 0.4 as 0, while the mean keeps two.
  const std::vector<queryStatsRow> three{
      statement("SELECT 1"), statement("SELECT\n2"), {"SELECT 3", 1, 0.4, 0.4, 1, 0, 0, 0}};
  EXPECT_EQ(findingsOf(evalTopQueryByTime(three)),
            (std::vector<Finding>{
                {Level::Info, "Query Performance",
                 "Top 3 queries by total execution time (pg_stat_statements)",
                 "The following 3 queries account for the most cumulative execution time "
                 "since the last statistics reset. Review them for optimization "
                 "opportunities (indexing, query rewriting, caching).\n"
                 "[1234 ms total, 3 calls, 411.50 ms/call] SELECT 1\n"
                 "[1234 ms total, 3 calls, 411.50 ms/call] SELECT 2\n"
                 "[0 ms total, 1 calls, 0.40 ms/call] SELECT 3",
                 detail, kDoc, ""}}));
  // Seven rows are capped at five listed, so the message is the lead sentence plus five lines,
  // each starting with a newline.
  const std::vector<queryStatsRow> seven(7, statement("SELECT 1"));
  const auto found = evalTopQueryByTime(seven);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Top 5 queries by total execution time (pg_stat_statements)");
  EXPECT_TRUE(found[0].message.starts_with("The following 5 queries"));
  EXPECT_EQ(std::ranges::count(found[0].message, '\n'), 5);
}

TEST(LowCacheHitQueries, Thresholds) {
  const std::string detail =
      "Increasing shared_buffers or work_mem may help if the working set fits. Also consider "
      "adding indexes to reduce the number of block accesses per query. Enable track_io_timing "
      "to measure actual I/O latency.";
  const auto finding = [&](std::string_view count, std::string_view lines) {
    return Finding{Level::Info,
                   "Query Performance",
                   "Queries with low shared-buffer hit ratio (" + std::string(count) + ")",
                   std::string(count) +
                       " query/queries have a shared-buffer cache-hit ratio below 90% with > 1000 "
                       "total block accesses. These queries are performing significant physical "
                       "disk reads. Top offenders:\n" +
                       std::string(lines),
                   detail,
                   kDoc,
                   {}};
  };
  // Used as the read count so that hit plus read passes the 64-bit range.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string label;
    std::vector<queryStatsRow> rows;
    std::vector<Finding> want;
  };
  // A row is flagged when hit/(hit+read) is below 0.9 and the total is at least 1000 blocks: 899
  // of 1000 gives 89.9% and fires, 900 of 1000 does not, and 999 blocks or none are skipped. An
  // overflowing total is shown at the int64 limit with a hit ratio of 0.0%. Flagged rows keep
  // input order, and the fully hit row is left out.
  const Case cases[] = {
      {"ratio 0.899 on exactly 1000 blocks",
       {statement("q", 899, 101)},
       {finding("1", "[hit=89.9%, 1000 total blks, 3 calls] q")}},
      {"ratio exactly 0.9", {statement("q", 900, 100)}, {}},
      {"fewer than 1000 blocks", {statement("q", 500, 499)}, {}},
      {"no blocks at all", {statement("q")}, {}},
      // The true sum lies past the 64-bit range; it is shown at the limit.
      {"sum past the 64-bit range",
       {statement("q", 1, kMax)},
       {finding("1", "[hit=0.0%, 9223372036854775807 total blks, 3 calls] q")}},
      {"offenders keep the row order",
       {statement("a", 0, 2000), statement("fine", 1000, 0), statement("b", 850, 150)},
       {finding("2", "[hit=0.0%, 2000 total blks, 3 calls] a\n"
                     "[hit=85.0%, 1000 total blks, 3 calls] b")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalLowCacheHitQueries(c.rows)), c.want);
  }
}

TEST(TempHeavyQueries, Thresholds) {
  // 127 temp blocks stay under the limit and 128 fire. Sizes are shown at 8 KiB per block, so 128
  // blocks read as 1.0 MiB and 640 as 5.0 MiB.
  EXPECT_EQ(findingsOf(evalTempHeavyQueries(std::vector{statement("q", 0, 0, 127)})),
            std::vector<Finding>{});
  EXPECT_EQ(
      findingsOf(evalTempHeavyQueries(
          std::vector{statement("q", 0, 0, 127), statement("SORT", 0, 0, 128)})),
      (std::vector<Finding>{
          {Level::Info, "Query Performance", "Queries with high temp-file usage (1)",
           "1 query/queries have written >= 128 blocks (~1.0 MiB) to temporary files (sort or "
           "hash spills that exceeded work_mem). Top offenders:\n"
           "[128 temp blks written (~1.0 MiB), 3 calls] SORT",
           "Increasing work_mem can eliminate spills for in-memory sorts and hash joins, but note "
           "that work_mem is per-sort-node per-session — large values multiply across "
           "connections. Consider rewriting queries with large sorts (e.g. add indexes, use CTEs, "
           "limit result sets). Use EXPLAIN (ANALYZE, BUFFERS) to identify which plan nodes are "
           "spilling.",
           kDoc, ""}}));
  std::vector<queryStatsRow> eight;
  for (int i = 1; i <= 8; ++i)
    eight.push_back(statement("q" + std::to_string(i), 0, 0, 640));
  // The title counts all eight offenders, but the message lists only the first five in input
  // order.
  const auto found = evalTempHeavyQueries(eight);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Queries with high temp-file usage (8)");
  EXPECT_TRUE(found[0].message.ends_with("Top offenders:\n"
                                         "[640 temp blks written (~5.0 MiB), 3 calls] q1\n"
                                         "[640 temp blks written (~5.0 MiB), 3 calls] q2\n"
                                         "[640 temp blks written (~5.0 MiB), 3 calls] q3\n"
                                         "[640 temp blks written (~5.0 MiB), 3 calls] q4\n"
                                         "[640 temp blks written (~5.0 MiB), 3 calls] q5"))
      << found[0].message;
}

// Other roles' texts are hidden but their numbers are not: the findings on
// the numbers stay, and an info says the texts were hidden.
TEST(EvalQueryStats, HiddenTextsAreAnInfo) {
  // Title of the info appended when other roles' statement texts are hidden.
  const std::string hidden = "Other roles' statement texts not visible without pg_read_all_stats";
  const std::string top = "Top 1 queries by total execution time (pg_stat_statements)";
  const std::string healthy = "Query performance looks healthy";
  const pg::Visibility plain{.allStats = false, .allSettings = false};
  // A hidden text with 500 temp blocks, enough for both the top list and the temp-file finding.
  const std::vector<queryStatsRow> one{statement("<insufficient privilege>", 0, 0, 500)};
  struct Case {
    std::string label;
    std::vector<queryStatsRow> rows;
    pg::Visibility visibility;
    std::vector<std::string> want;
  };
  // The info follows only when allStats is false and there are rows. A default Visibility adds
  // nothing, hidden settings alone add nothing, and no rows give just the healthy finding.
  const Case cases[] = {
      {"all visible", one, {}, {top, "Queries with high temp-file usage (1)"}},
      {"texts hidden", one, plain, {top, "Queries with high temp-file usage (1)", hidden}},
      {"no rows, nothing hidden", {}, plain, {healthy}},
      {"only settings hidden",
       one,
       {.allStats = true, .allSettings = false},
       {top, "Queries with high temp-file usage (1)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = evalQueryStats(c.rows, c.visibility);
    EXPECT_EQ(titlesOf(found), c.want);
    // Every finding must carry a definite level, never Unknown.
    for (const auto &a : found)
      EXPECT_NE(a.level, Level::Unknown) << a.title;
  }
  // The hidden-text info comes last, at Info level, in the Query Performance section.
  const auto found = evalQueryStats(one, plain);
  EXPECT_EQ(found.back().level, Level::Info);
  EXPECT_EQ(found.back().section, "Query Performance");
}

} // namespace
} // namespace dbsage::checks

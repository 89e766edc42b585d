/*
 * Tests the schema check's evaluators, which turn rows already read into findings about indexes,
 * keys, bloat, table sizes, skipped relations and planner statistics. In every case shown an
 * evaluator returns either no finding or one finding that names its items in a list. The list
 * tests pin the shared format: a count in the title, at most ten items, then a "… and N more"
 * tail, with sizes in MiB to one decimal. The last test plans SchemaCheck's statements and reads
 * the stale-statistics query's parameters, so the statement and the evaluation are seen to use the
 * same trigger.
 */
#include "checks/schema.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Reference links shared by several expected findings; findings with other references spell their
// docURL inline.
const std::string kIndexStatsRef =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-INDEXES-VIEW");
const std::string kTableStatsRef =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-TABLES-VIEW");
const std::string kConstraintsRef = docURL("/docs/current/ddl-constraints.html");
// Bytes in a MiB, used to build sizes that print as whole or half MiB.
constexpr std::int64_t kMiB = 1048576;

// Every row has schema s, table t and size 2 MiB, and the names run i1 up to i<count>, so the
// expected list text is predictable; kTenUnused is that text for the first ten.
std::vector<UnusedIndexRow> unusedIndexes(int count) {
  std::vector<UnusedIndexRow> rows;
  for (int i = 1; i <= count; ++i) {
    rows.push_back({"s", "t", "i" + std::to_string(i), 2 * kMiB});
  }
  return rows;
}

const std::string kTenUnused =
    "s.i1 (t, 2.0 MiB), s.i2 (t, 2.0 MiB), s.i3 (t, 2.0 MiB), s.i4 (t, 2.0 MiB), "
    "s.i5 (t, 2.0 MiB), s.i6 (t, 2.0 MiB), s.i7 (t, 2.0 MiB), s.i8 (t, 2.0 MiB), "
    "s.i9 (t, 2.0 MiB), s.i10 (t, 2.0 MiB)";

// The list boundaries of the common evaluation, through the unused-index
// sub-check: the count in the Title is the number of records, the list stops
// at ten and the tail follows the tenth item directly.
TEST(SchemaEval, UnusedIndexListBoundaries) {
  // detail and rest are the fixed texts around the list. Only the count, title and list change
  // between cases.
  const std::string detail =
      "Verify these indexes are not needed (e.g. recently created, or stats reset recently) then "
      "drop with DROP INDEX CONCURRENTLY. Check pg_stat_user_indexes.idx_scan for current counts.";
  const std::string rest =
      ". These are candidates for removal if the workload does not require them.";
  struct Case {
    const char *label;
    int records; // the statement returns at most 20, so 25 qualifying indexes arrive as 20
    std::string title;
    std::string list;
  };
  // The tail counts records past the tenth: 11 records give "… and 1 more" and 20 give "… and 10
  // more". The title carries the full record count.
  const Case cases[] = {
      {"one", 1, "Unused indexes detected (1)", "s.i1 (t, 2.0 MiB)"},
      {"ten, no tail", 10, "Unused indexes detected (10)", std::string(kTenUnused)},
      {"eleven", 11, "Unused indexes detected (11)", std::string(kTenUnused) + " … and 1 more"},
      {"twenty of 25", 20, "Unused indexes detected (20)",
       std::string(kTenUnused) + " … and 10 more"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // One finding is expected, and its message opens with the record count, so the title and the
    // message must agree.
    EXPECT_EQ(findingsOf(evalUnusedIndexes(unusedIndexes(c.records))),
              (std::vector<Finding>{
                  {Level::Info, "Schema", c.title,
                   std::to_string(c.records) +
                       " non-unique index(es) have idx_scan=0 and size > 1 MiB since the last "
                       "statistics reset: " +
                       c.list + rest,
                   detail, kIndexStatsRef}}));
  }
  // Empty input gives no finding.
  EXPECT_TRUE(evalUnusedIndexes({}).empty());
}

// Each evaluator's item format is checked as a substring. The leading ": " and trailing "." tie
// the item to its place right after the list's introduction and at the end of the list.
TEST(SchemaEval, ItemFormats) {
  struct Case {
    const char *label;
    std::vector<Advice> found;
    std::string wantInMessage;
  };
  const std::vector<DuplicateIndexGroup> groups = {{"a", {"a_i1", "a_i2"}},
                                                   {"b", {"b_i1", "b_i2"}}};
  // kMiB + kMiB / 2 prints as "1.5 MiB". A true fourth field in NeverAnalyzedRow appends " [never
  // vacuumed]" to the item.
  const Case cases[] = {
      {"unused: index name second, table in parentheses",
       evalUnusedIndexes(
           std::vector<UnusedIndexRow>{{"public", "orders", "orders_x_idx", 5 * kMiB}}),
       ": public.orders_x_idx (orders, 5.0 MiB)."},
      {"unused: one and a half MiB",
       evalUnusedIndexes(std::vector<UnusedIndexRow>{{"public", "t", "t_idx", kMiB + kMiB / 2}}),
       ": public.t_idx (t, 1.5 MiB)."},
      {"invalid",
       evalInvalidIndexes(std::vector<InvalidIndexRow>{{"public", "orders", "orders_x_idx"}}),
       ": public.orders_x_idx (on orders)."},
      {"duplicate groups joined with a semicolon", evalDuplicateIndexes(groups),
       ": a: [a_i1, a_i2]; b: [b_i1, b_i2]."},
      {"foreign key", evalFKWithoutIndex(std::vector<FKNoIndexRow>{{"app", "child", "child_fk"}}),
       ": app.child (fk=child_fk)."},
      {"no primary key", evalNoPrimaryKey(std::vector<NoPKRow>{{"public", "logs", 2 * kMiB}}),
       ": public.logs (2.0 MiB)."},
      {"never analysed, vacuumed",
       evalNeverAnalyzed(std::vector<NeverAnalyzedRow>{{"public", "t", 10001, false}}),
       ": public.t (10001 live tup)."},
      {"never analysed, never vacuumed",
       evalNeverAnalyzed(std::vector<NeverAnalyzedRow>{{"public", "t", 10001, true}}),
       ": public.t (10001 live tup) [never vacuumed]."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.found.size(), 1u);
    EXPECT_NE(c.found[0].message.find(c.wantInMessage), std::string::npos) << c.found[0].message;
  }
}

// What an evaluation found, against the one finding it should be.
struct OneFindingCase {
  const char *label;
  std::vector<Advice> found;
  Finding want;
};

// Levels differ by finding: invalid indexes are Warn, while duplicate groups and foreign keys
// without an index are Info.
TEST(SchemaEval, IndexFindings) {
  const OneFindingCase cases[] = {
      {"invalid",
       evalInvalidIndexes(std::vector<InvalidIndexRow>{{"public", "orders", "orders_x_idx"}}),
       {Level::Warn, "Schema", "Invalid index(es) detected (1)",
        "1 index(es) have indisvalid=false or indisready=false in pg_index: "
        "public.orders_x_idx (on orders). These indexes were not successfully built "
        "(typically from a failed CREATE INDEX CONCURRENTLY) and are not used by the "
        "query planner. They consume disk space and must be rebuilt.",
        "Drop the invalid index with DROP INDEX CONCURRENTLY and then recreate it: "
        "CREATE INDEX CONCURRENTLY ... Monitor pg_index.indisvalid after creation to "
        "confirm success.",
        docURL("/docs/current/sql-createindex.html")}},
      {"duplicate",
       evalDuplicateIndexes(
           std::vector<DuplicateIndexGroup>{{"a", {"a_i1", "a_i2"}}, {"b", {"b_i1", "b_i2"}}}),
       {Level::Info, "Schema", "Duplicate indexes detected (2 group(s))",
        "2 group(s) of user indexes share identical definitions (same table, key "
        "columns, operator classes, options, expressions and predicate): a: [a_i1, "
        "a_i2]; b: [b_i1, b_i2]. Redundant indexes slow down writes without benefiting "
        "queries.",
        "Keep the index whose name/constraint is most meaningful and drop the duplicates "
        "with DROP INDEX CONCURRENTLY.",
        docURL("/docs/current/catalog-pg-index.html")}},
      {"foreign key",
       evalFKWithoutIndex(std::vector<FKNoIndexRow>{{"app", "child", "child_fk"}}),
       {Level::Info, "Schema", "Foreign key(s) without a supporting index (1)",
        "1 foreign key constraint(s) have no index on the referencing column(s): "
        "app.child (fk=child_fk). Without an index, PostgreSQL must scan the child table "
        "sequentially when deleting or updating rows in the referenced table, causing "
        "lock escalation and slow cascades.",
        "Create an index on the FK column(s): CREATE INDEX CONCURRENTLY ON "
        "child_table(fk_col). This speeds up cascade deletes, referential integrity "
        "checks, and JOIN lookups.",
        kConstraintsRef}},
  };
  for (const OneFindingCase &c : cases) {
    SCOPED_TRACE(c.label);
    // The whole returned list is compared with a one-element vector, so an extra finding also
    // fails the test.
    EXPECT_EQ(findingsOf(c.found), std::vector<Finding>{c.want});
  }
}

// The duplicate-key step is added for unique indexes only, with the query
// of each one the read could deparse; a non-unique index keeps the plain
// rebuild advice.
TEST(SchemaEval, InvalidUniqueIndexNamesTheDuplicatesFirst) {
  // rebuild is the detail every invalid index gets, and uniqueStep is the extra text appended when
  // any unique index is listed.
  const std::string rebuild =
      "Drop the invalid index with DROP INDEX CONCURRENTLY and then recreate it: CREATE INDEX "
      "CONCURRENTLY ... Monitor pg_index.indisvalid after creation to confirm success.";
  const std::string uniqueStep =
      " A unique index's build fails on duplicate keys, and fails again on recreating it until "
      "they are gone: first remove the duplicates (keep one row of each key), then recreate it "
      "with CREATE UNIQUE INDEX CONCURRENTLY. Find them with a GROUP BY over the index's key "
      "columns HAVING count(*) > 1";
  const std::string query = "SELECT v, count(*) FROM public.t GROUP BY v HAVING count(*) > 1";
  const InvalidIndexRow plain{"public", "t", "t_v_idx"};
  // InvalidIndexRow's fourth field marks a unique index, and the fifth holds its optional
  // duplicate-key query. uniqueLocked has none, as on a table that could not be read.
  const InvalidIndexRow unique{"public", "t", "t_v_key", true, query};
  const InvalidIndexRow uniqueLocked{"app", "busy", "busy_k", true, std::nullopt};
  struct Case {
    const char *label;
    std::vector<InvalidIndexRow> rows;
    std::string detail;
  };
  // A unique index with no query still adds the step, which then ends at the period. In the mixed
  // case the step appears once, only public.t_v_key's query is named, and the plain index adds
  // nothing. Names and queries are wrapped in double quotes, with embedded quotes escaped by a
  // backslash.
  const Case cases[] = {
      {"non-unique only", {plain}, rebuild},
      {"unique, with its query",
       {unique},
       rebuild + uniqueStep +
           ": \"public.t_v_key\": \"SELECT v, count(*) FROM public.t GROUP BY v HAVING count(*) "
           "> 1\"."},
      {"unique on a locked table: no query", {uniqueLocked}, rebuild + uniqueStep + "."},
      {"mixed: only the unique one's query",
       {uniqueLocked, plain, unique},
       rebuild + uniqueStep + ": \"public.t_v_key\": \"" + query + "\"."},
      {"a name and query with quotes stay inert",
       {{"public", "t", "a\"b", true, "SELECT \"a\"\"b\", count(*) FROM public.t GROUP BY 1"}},
       rebuild + uniqueStep +
           ": \"public.a\\\"b\": \"SELECT \\\"a\\\"\\\"b\\\", count(*) FROM public.t "
           "GROUP BY 1\"."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Only the detail is compared, since the message's item format is covered by ItemFormats.
    const auto found = evalInvalidIndexes(c.rows);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail, c.detail);
  }
}

// Named, quoted, only when something was skipped.
TEST(SchemaEval, SkippedRelationsFinding) {
  // Empty input gives no finding.
  EXPECT_TRUE(evalSkippedRelations({}).empty());
  // The second name holds a quote, to show that it is escaped inside the quoted list.
  const auto found =
      evalSkippedRelations(std::vector<SkippedRelRow>{{"public", "busy"}, {"app", "odd\"name"}});
  EXPECT_EQ(
      findingsOf(found),
      (std::vector<Finding>{
          {Level::Info, "Schema", "Relations skipped: locked by another session (2)",
           "2 relation(s) are held or awaited by another session in ACCESS EXCLUSIVE mode (a "
           "sequence also in a mode that blocks reading it), which every read that opens them "
           "would wait behind: \"public.busy\", \"app.odd\\\"name\". They were not opened, so "
           "the size lists, bloat, unused and duplicate indexes, duplicate-key queries, per-table "
           "autovacuum settings and sequence use leave them out.",
           "See the Workload section's blocked-sessions finding for the session that holds the "
           "lock; run the report again once that transaction ends to have these relations "
           "judged.",
           docURL("/docs/current/explicit-locking.html#LOCKING-TABLES")}}));
  ASSERT_EQ(found.size(), 1u);
  // The finding's id is asserted on its own, after the full finding comparison.
  EXPECT_EQ(found[0].id, "schema.locked-relations-skipped");
}

// Eleven groups go one past the cap, so the tail must follow the tenth group.
TEST(SchemaEval, DuplicateGroupsPastTenKeepTheSemicolon) {
  std::vector<DuplicateIndexGroup> groups;
  for (int i = 1; i <= 11; ++i)
    groups.push_back({"t" + std::to_string(i), {"x", "y"}});
  const auto found = evalDuplicateIndexes(groups);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Duplicate indexes detected (11 group(s))");
  // The semicolon separates groups up to the tenth, and the tail then follows "t10: [x, y]"
  // directly, with no semicolon before it.
  EXPECT_NE(found[0].message.find("t9: [x, y]; t10: [x, y] … and 1 more. Redundant"),
            std::string::npos)
      << found[0].message;
}

// The no-primary-key finding is Info and the never-analysed finding is Warn. Items appear in row
// order, big before small.
TEST(SchemaEval, TableFindings) {
  const OneFindingCase cases[] = {
      {"no primary key",
       evalNoPrimaryKey(std::vector<NoPKRow>{{"public", "logs", 2 * kMiB}}),
       {Level::Info, "Schema", "Tables without a primary key (1)",
        "1 user table(s) larger than 1 MiB have no primary key: public.logs (2.0 MiB). "
        "Tables without a primary key cannot be part of logical replication "
        "publications, and some maintenance/backup tools require or recommend primary "
        "keys.",
        "Add a primary key with ALTER TABLE ... ADD PRIMARY KEY (...). If a natural key "
        "is not available, use a generated serial/bigserial or UUID column.",
        kConstraintsRef}},
      {"never analysed",
       evalNeverAnalyzed(std::vector<NeverAnalyzedRow>{{"public", "big", 20000, true},
                                                       {"public", "small", 10001, false}}),
       {Level::Warn, "Schema", "Tables never analyzed (stale planner stats) (2)",
        "2 table(s) with more than 10000 live rows have never been analyzed "
        "(last_analyze and last_autoanalyze are both NULL in pg_stat_user_tables): "
        "public.big (20000 live tup) [never vacuumed], public.small (10001 live tup). "
        "The query planner will use default statistics for these tables, which can "
        "result in poor query plans.",
        "Run ANALYZE on the listed tables, or ensure autovacuum/autoanalyze is enabled "
        "and not suppressed (autovacuum_enabled storage parameter). Check "
        "pg_stat_user_tables.last_autoanalyze.",
        kTableStatsRef}},
  };
  for (const OneFindingCase &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(c.found), std::vector<Finding>{c.want});
  }
  // Both evaluators return nothing for empty input.
  EXPECT_TRUE(evalNoPrimaryKey({}).empty());
  EXPECT_TRUE(evalNeverAnalyzed({}).empty());
}

// The ratio and size tests run again on the rows the statement returned.
TEST(SchemaEval, BloatFilter) {
  // BloatRow's fields are schema, name, dead and live counts, size, and an optional analysed row
  // estimate. The ratio dead ÷ (dead + live) must exceed 0.2 and the size must exceed 1 MiB; both
  // bounds are strict.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char *label;
    BloatRow row;
    std::string item; // empty: not reported
  };
  // 200 ÷ 1000 = 0.2 is not reported, while 201 ÷ 1000 is, shown as 20.1%. With no live count the
  // estimate stands in: 9000 ÷ (9000 + 1000) = 90%. An estimate of -1 or 0 leaves 100%. A live
  // count of 800 wins over an estimate of 100000. Two int64 maximums must not wrap and give 50%,
  // and a maximum against 1 live row rounds to 100.0%.
  const Case cases[] = {
      {"ratio exactly 0.2", {"public", "t", 200, 800, 2 * kMiB}, ""},
      {"ratio 0.201", {"public", "t", 201, 799, 2 * kMiB}, "public.t (dead=20.1%, size=2.0 MiB)"},
      {"all dead, exactly 1 MiB", {"public", "t", 1000, 0, kMiB}, ""},
      {"all dead, one byte over 1 MiB",
       {"public", "t", 1000, 0, kMiB + 1},
       "public.t (dead=100.0%, size=1.0 MiB)"},
      {"no rows at all", {"public", "t", 0, 0, 2 * kMiB}, ""},
      {"no live count: the analysed estimate of 1000 rows",
       {"public", "t", 9000, 0, 2 * kMiB, 1000},
       "public.t (dead=90.0%, size=2.0 MiB)"},
      {"no live count, never analysed (-1)",
       {"public", "t", 9000, 0, 2 * kMiB, -1},
       "public.t (dead=100.0%, size=2.0 MiB)"},
      {"no live count, analysed empty",
       {"public", "t", 9000, 0, 2 * kMiB, 0},
       "public.t (dead=100.0%, size=2.0 MiB)"},
      {"a live count wins over the estimate", {"public", "t", 200, 800, 2 * kMiB, 100000}, ""},
      {"counters whose sum overflows 64 bits",
       {"public", "t", kMax, kMax, 2 * kMiB},
       "public.t (dead=50.0%, size=2.0 MiB)"},
      {"dead counter at the 64-bit limit",
       {"public", "t", kMax, 1, 2 * kMiB},
       "public.t (dead=100.0%, size=2.0 MiB)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Finding> want;
    // An empty item means no finding; otherwise the item is spliced into the single expected Warn
    // finding.
    if (!c.item.empty()) {
      want.push_back({Level::Warn, "Schema",
                      "Table bloat estimate: high dead-tuple ratio (1 table(s))",
                      "Estimate (based on pg_stat_user_tables n_dead_tup/n_live_tup — not "
                      "pgstattuple): 1 table(s) have dead-tuple ratio > 20% and size > 1 MiB: " +
                          c.item + ". Tables may benefit from VACUUM to reclaim space.",
                      "Run VACUUM on the listed tables or check that autovacuum is running. Use "
                      "VACUUM FULL only during maintenance windows as it takes an exclusive "
                      "lock. Dead-tuple ratio is an estimate; use pgstattuple extension for "
                      "exact on-disk bloat measurement.",
                      kTableStatsRef});
    }
    EXPECT_EQ(findingsOf(evalBloat(std::vector<BloatRow>{c.row})), want);
  }
}

// Count and tail follow the records that pass the filter, not the rows read.
TEST(SchemaEval, BloatCountsQualifyingRecords) {
  // One row at 1% dead, followed by twelve rows at 50% dead and 3 MiB, so only the twelve qualify.
  std::vector<BloatRow> rows{{"public", "fine", 1, 99, 5 * kMiB}};
  for (int i = 1; i <= 12; ++i)
    rows.push_back({"public", "b" + std::to_string(i), 50, 50, 3 * kMiB});
  const auto found = evalBloat(rows);
  ASSERT_EQ(found.size(), 1u);
  // The title counts the twelve qualifying rows, not the thirteen read.
  EXPECT_EQ(found[0].title, "Table bloat estimate: high dead-tuple ratio (12 table(s))");
  EXPECT_NE(found[0].message.find(": 12 table(s) have dead-tuple ratio > 20% and size > 1 MiB: "
                                  "public.b1 (dead=50.0%, size=3.0 MiB), "),
            std::string::npos)
      << found[0].message;
  // Ten items are listed, then "… and 2 more": 12 − 10.
  EXPECT_NE(found[0].message.find("public.b10 (dead=50.0%, size=3.0 MiB) … and 2 more. Tables"),
            std::string::npos)
      << found[0].message;
  // The row that failed the filter appears nowhere in the message.
  EXPECT_EQ(found[0].message.find("public.fine"), std::string::npos);
}

// Every row is listed, including a zero-size one. The title's "top 3" is the row count, and 3 ×
// kMiB ÷ 2 prints as "1.5 MiB".
TEST(SchemaEval, LargestRelationsListsEveryRecord) {
  EXPECT_TRUE(evalLargestRelations({}).empty());
  EXPECT_EQ(
      findingsOf(evalLargestRelations(std::vector<LargestRelRow>{
          {"public", "big", 10 * kMiB}, {"app", "mid", 3 * kMiB / 2}, {"public", "empty", 0}})),
      (std::vector<Finding>{
          {Level::Info, "Schema", "Largest user tables overview (top 3)",
           "Top 3 user tables by pg_total_relation_size (includes indexes and TOAST): "
           "public.big (10.0 MiB), app.mid (1.5 MiB), public.empty (0.0 MiB).",
           "pg_total_relation_size includes the table heap, TOAST table, and all indexes. "
           "Use pg_relation_size for heap only.",
           docURL("/docs/current/functions-admin.html#FUNCTIONS-ADMIN-DBOBJECT")}}));
}

// The server's trigger of these tests: 50 + 0.1 × reltuples, its defaults.
constexpr AnalyzeTrigger kStockTrigger{50, 0.1};

// The row's name is public.t, with 1000000 current rows, analysed true, and the given table
// overrides. Its last field is the statement's total count; 0 here, and the texts test shows that
// 0 leaves the title counting the listed rows.
StaleStatsRow staleRow(double relTuples, std::int64_t modified,
                       std::optional<double> threshold = std::nullopt,
                       std::optional<double> scaleFactor = std::nullopt) {
  return {"public", "t", relTuples, 1000000, modified, true, threshold, scaleFactor, 0};
}

// Each threshold at, just below and just above its boundary; the table's own
// options over the server's; tables never analysed or never counted.
TEST(SchemaEval, StaleStatisticsThresholds) {
  // Far past every bound, so only the analysed flag can keep the row out of the list.
  StaleStatsRow neverAnalyzed = staleRow(10000, 1000000);
  neverAnalyzed.analyzed = false;
  struct Case {
    const char *label;
    StaleStatsRow row;
    AnalyzeTrigger server;
    bool listed;
  };
  // With the table trigger at 0, 10 × 0 = 0, so 100000 modified rows pass on the 100000 floor
  // alone, despite the server's trigger of 100000 + reltuples. A server scale of 0.2 gives 10 ×
  // (50 + 20000) = 200500, which 200000 does not exceed.
  const Case cases[] = {
      // 10 × (50 + 0.1 × 100000) = 100500
      {"exactly ten triggers", staleRow(100000, 100500), kStockTrigger, false},
      {"just below ten triggers", staleRow(100000, 100499), kStockTrigger, false},
      {"just above ten triggers", staleRow(100000, 100501), kStockTrigger, true},
      // 10 × 50 = 500: only the fewest modified rows count
      {"exactly the fewest modified rows", staleRow(0, 100000), kStockTrigger, true},
      {"one row short of the fewest", staleRow(0, 99999), kStockTrigger, false},
      {"never counted (-1) counts as empty", staleRow(-1, 100000), kStockTrigger, true},
      {"the server's own trigger", staleRow(100000, 200000), {50, 0.2}, false},
      // 10 × 20000 = 200000
      {"a table threshold over the server's", staleRow(0, 150000, 20000.0), kStockTrigger, false},
      {"just past the table threshold", staleRow(0, 200001, 20000.0), kStockTrigger, true},
      // 10 × (50 + 0.5 × 100000) = 500500
      {"a table scale factor over the server's", staleRow(100000, 500500, {}, 0.5), kStockTrigger,
       false},
      {"just past the table scale factor", staleRow(100000, 500501, {}, 0.5), kStockTrigger, true},
      {"a table trigger of 0 against a high server one",
       staleRow(100000, 100000, 0.0, 0.0),
       {100000, 1},
       true},
      {"never analysed: the never-analysed finding's", neverAnalyzed, kStockTrigger, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(evalStaleStatistics(std::vector<StaleStatsRow>{c.row}, c.server).size(),
              c.listed ? 1u : 0u);
  }
}

// For orders: 10 × (50 + 0.1 × 10000) = 10500, far below 1000000, so it is listed. fresh, at 100
// modified, misses the 100000 floor. A reltuples of -1 prints as "uncounted rows at last analyze".
// The most-modified table comes first.
TEST(SchemaEval, StaleStatisticsTexts) {
  const std::vector<StaleStatsRow> rows{
      {"public", "orders", 10000, 1010000, 1000000, true, {}, {}, 0},
      {"app", "fresh", 10000, 10100, 100, true, {}, {}, 0},
      {"app", "truncated", -1, 400000, 400000, true, {}, {}, 0},
  };
  EXPECT_EQ(findingsOf(evalStaleStatistics(rows, kStockTrigger)),
            (std::vector<Finding>{
                {Level::Warn, "Schema", "Tables with stale planner statistics (2)",
                 "2 table(s) have had at least 100000 rows modified since their last analyze, "
                 "more than 10 times their autovacuum analyze trigger "
                 "(autovacuum_analyze_threshold + autovacuum_analyze_scale_factor × reltuples, "
                 "with the table's own storage parameters where set): public.orders (10000 rows "
                 "at last analyze, 1010000 now, 1000000 modified since), app.truncated "
                 "(uncounted rows at last analyze, 400000 now, 400000 modified since). The "
                 "planner still estimates from the row counts and value distributions of that "
                 "analyze, which can give poor query plans.",
                 "Run ANALYZE on the listed tables now. Then find why autoanalyze did not: "
                 "autovacuum off for the table or the server, a per-table analyze threshold or "
                 "scale factor set too high, or workers busy elsewhere; end each bulk load with "
                 "an ANALYZE of what it loaded.",
                 docURL("/docs/current/routine-vacuuming.html#VACUUM-FOR-STATISTICS")}}));
  // No rows means no finding.
  EXPECT_TRUE(evalStaleStatistics({}, kStockTrigger).empty());
}

// Count and tail follow the count the statement gives, past the rows read.
TEST(SchemaEval, StaleStatisticsCountsTheTablesNotRead) {
  // Ten rows read out of 14 counted; the modified counts rise from 100001 to 100010 with i.
  std::vector<StaleStatsRow> rows;
  for (int i = 1; i <= 10; ++i)
    rows.push_back({"s", "t" + std::to_string(i), 0, 0, 100000 + i, true, {}, {}, 14});
  const auto found = evalStaleStatistics(rows, kStockTrigger);
  ASSERT_EQ(found.size(), 1u);
  // The title takes the statement's count of 14, not the ten rows read.
  EXPECT_EQ(found[0].title, "Tables with stale planner statistics (14)");
  // The most-modified table, s.t10, leads the list.
  EXPECT_NE(found[0].message.find(": s.t10 (0 rows at last analyze, 0 now, 100010 modified "
                                  "since), s.t9 "),
            std::string::npos)
      << found[0].message;
  // The least-modified table, s.t1, ends the list, followed by "… and 4 more", which is 14 − 10.
  EXPECT_NE(found[0].message.find("s.t1 (0 rows at last analyze, 0 now, 100001 modified since) "
                                  "… and 4 more."),
            std::string::npos)
      << found[0].message;
}

// What the statement filters on is what the evaluation judges by: the
// server's settings where it reports them (0 included), else its defaults.
TEST(SchemaPlan, StaleStatisticsTriggerFromTheSettings) {
  struct Case {
    const char *label;
    pg::Settings settings;
    std::vector<std::string> params; // fewest rows, factor, threshold, scale factor, rows read
  };
  // Unreported settings fall back to 50 and 0.1. Reported ones pass through as text, 0 included.
  // The floor of 100000, the factor of 10 and the 10 rows read stay the same in both cases.
  const Case cases[] = {
      {"not reported", settingsOf({}), {"100000", "10", "50", "0.1", "10"}},
      {"set",
       settingsOf(
           {{"autovacuum_analyze_threshold", "0"}, {"autovacuum_analyze_scale_factor", "0.05"}}),
       {"100000", "10", "0", "0.05", "10"}},
  };
  const osinspect::NoopInspector os;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto statements =
        plannedStatements(SchemaCheck{}, serverlessProbe(c.settings, {16, 0}, os));
    // The stale-statistics statement is found by a fragment of its SQL, so changing that text
    // would make this lookup fail.
    const auto stale = std::ranges::find_if(statements, [](const pg::Statement &s) {
      return s.sql.find("n_mod_since_analyze >= $1") != std::string::npos;
    });
    // ASSERT keeps the end iterator from being dereferenced when the statement is not planned.
    ASSERT_NE(stale, statements.end());
    std::vector<std::string> params;
    for (const pg::Param &p : stale->params)
      params.push_back(p.text());
    EXPECT_EQ(params, c.params);
  }
}

} // namespace
} // namespace dbsage::checks

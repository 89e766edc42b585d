/*
 * Integration tests that run the schema check against a scratch PostgreSQL database and compare
 * its findings by title, message, detail and doc link. The fixture adds two helpers over the admin
 * connection: one polls pg_stat_user_tables until a table's live and dead tuple counts match, and
 * the other reads a table's heap size in bytes. The tests cover an empty database, one planted
 * object per problem, the advice for invalid unique indexes, and a closed connection where each
 * sub-check reports its own failure. Several sub-checks read statistics views, so the planted
 * state and its counters must settle before the check runs.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/schema.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

// Expected doc link on both the healthy finding and the unused-index failure.
const std::string kIndexStatsDoc =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-INDEXES-VIEW");

class SchemaCheckDb : public ScratchDatabaseTest {
protected:
  // The statistics counters reach the views a moment after the writes.
  void waitForTupleCounts(const std::string &table, std::int64_t live, std::int64_t dead) {
    // Polling every 200 ms for 30 seconds allows roughly 150 reads before the helper fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Starting at -1 means the failure message shows -1 for any count never read.
    std::int64_t gotLive = -1, gotDead = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = dbAdmin_->query("SELECT n_live_tup, n_dead_tup FROM pg_stat_user_tables "
                                  "WHERE relname = '" +
                                  table + "'");
      // An ASSERT here returns only from this helper, so callers must check HasFatalFailure
      // themselves.
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->size(), 1u) << table;
      // A NULL or unparsable count becomes -1, which never equals an expected count, so polling
      // continues.
      gotLive = parseInt(read->front()[0].value_or("")).value_or(-1);
      gotDead = parseInt(read->front()[1].value_or("")).value_or(-1);
      if (gotLive == live && gotDead == dead) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << table << ": live " << gotLive << ", dead " << gotDead;
  }

  // Returns -1 if the query fails or its value does not parse. It uses EXPECT because gtest's
  // ASSERT cannot be used in a function that returns a value.
  std::int64_t heapSize(const std::string &table) {
    auto read = dbAdmin_->scalar("SELECT pg_relation_size('" + table + "'::regclass)");
    EXPECT_TRUE(read) << read.error();
    return read ? parseInt(*read).value_or(-1) : -1;
  }
};

// With no user objects the check gives exactly one Ok finding that covers every sub-check.
TEST_F(SchemaCheckDb, EmptyDatabaseLooksHealthy) {
  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(findingOf(found[0]),
            (Finding{model::Level::Ok, "Schema", "Schema looks healthy",
                     "No unused, invalid or duplicate indexes detected; all user tables have "
                     "primary keys; no FK constraints are missing supporting indexes; all tables "
                     "have been analyzed; no significant bloat detected.",
                     "", kIndexStatsDoc}));
}

// One object per sub-check, plus tables of exactly 1 MiB and one page more
// for the strict size filters; autovacuum stays away so the counters hold.
TEST_F(SchemaCheckDb, FindsEachPlantedProblem) {
  // Autovacuum stays off so the dead-tuple counts and the never-analyzed state remain as written.
  const std::string noAutovacuum = " WITH (autovacuum_enabled = off)";
  // big_nopk has no primary key, and its payload index is never scanned, which makes it the unused
  // one.
  dbExec("CREATE TABLE big_nopk (id int, payload text)" + noAutovacuum);
  dbExec("INSERT INTO big_nopk SELECT g, md5(g::text) FROM generate_series(1, 50000) g");
  dbExec("CREATE INDEX big_nopk_payload_idx ON big_nopk (payload)");
  // Analyzed so that big_nopk stays out of the never-analyzed finding, which then counts only
  // stale and bloated.
  dbExec("ANALYZE big_nopk");

  // The failed concurrent build below leaves dupvals_v_uidx invalid.
  dbExec("CREATE TABLE dupvals (v int)" + noAutovacuum);
  dbExec("INSERT INTO dupvals VALUES (1), (1)");
  // Fails on the duplicates and leaves the index behind, invalid.
  EXPECT_FALSE(dbAdmin_->exec("CREATE UNIQUE INDEX CONCURRENTLY dupvals_v_uidx ON dupvals (v)"));

  // Two identical indexes on x form the single duplicate group.
  dbExec("CREATE TABLE dup_pair (id int PRIMARY KEY, x int)" + noAutovacuum);
  dbExec("CREATE INDEX dup_pair_x_a ON dup_pair (x)");
  dbExec("CREATE INDEX dup_pair_x_b ON dup_pair (x)");

  dbExec("CREATE TABLE parent (id int PRIMARY KEY)" + noAutovacuum);
  // child.parent_id gets no index, so its foreign key lacks one.
  dbExec("CREATE TABLE child (id int PRIMARY KEY, parent_id int REFERENCES parent (id))" +
         noAutovacuum);

  dbExec("CREATE TABLE stale (id int PRIMARY KEY, v int)" + noAutovacuum);
  dbExec("INSERT INTO stale SELECT g, g FROM generate_series(1, 20000) g");

  // 45000 rows minus 30000 deleted leaves 15000 live and 30000 dead, a dead ratio of 30000/45000 =
  // 66.7%.
  dbExec("CREATE TABLE bloated (id int PRIMARY KEY, payload text)" + noAutovacuum);
  dbExec("INSERT INTO bloated SELECT g, md5(g::text) FROM generate_series(1, 45000) g");
  dbExec("DELETE FROM bloated WHERE id <= 30000");

  // Two uncompressed 3000-byte rows fill one 8 kB page: 256 rows make 128 pages.
  for (const auto &[table, rows] : {std::pair{"exact_1mib", 256}, std::pair{"over_1mib", 258}}) {
    dbExec(std::string("CREATE TABLE ") + table + " (payload text)" + noAutovacuum);
    // PLAIN storage keeps each 3000-byte value inline and uncompressed, so every row uses its full
    // width.
    dbExec(std::string("ALTER TABLE ") + table + " ALTER payload SET STORAGE PLAIN");
    dbExec(std::string("INSERT INTO ") + table + " SELECT repeat('x', 3000) FROM " +
           "generate_series(1, " + std::to_string(rows) + ")");
    // Deleting every row keeps the pages but makes the table 100% dead.
    dbExec(std::string("DELETE FROM ") + table);
  }
  // 256 rows at two per page is 128 pages × 8192 = 1048576 bytes.
  ASSERT_EQ(heapSize("exact_1mib"), 1048576);
  // 258 rows need 129 pages, which is exactly one page over 1 MiB.
  ASSERT_EQ(heapSize("over_1mib"), 1048576 + 8192);

  waitForTupleCounts("stale", 20000, 0);
  waitForTupleCounts("bloated", 15000, 30000);
  waitForTupleCounts("over_1mib", 0, 258);
  waitForTupleCounts("exact_1mib", 0, 256);
  // The wait helpers only abort themselves, so the test stops here if any of them failed.
  if (HasFatalFailure()) return;

  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  // Nine user tables exist here, which is why the overview reports "top 9".
  ASSERT_EQ(titlesOf(found),
            (std::vector<std::string>{
                "Unused indexes detected (1)", "Invalid index(es) detected (1)",
                "Duplicate indexes detected (1 group(s))", "Tables without a primary key (2)",
                "Foreign key(s) without a supporting index (1)",
                "Tables never analyzed (stale planner stats) (2)",
                "Table bloat estimate: high dead-tuple ratio (2 table(s))",
                "Largest user tables overview (top 9)"}));

  // Which finding (by position) shows which item; largest first where sizes order.
  const std::pair<std::size_t, std::string> wantInMessage[] = {
      {0, ": public.big_nopk_payload_idx (big_nopk, "},
      {1, ": public.dupvals_v_uidx (on dupvals). "},
      {2, ": dup_pair: [dup_pair_x_a, dup_pair_x_b]. "},
      {3, ": public.big_nopk ("},
      {3, " MiB), public.over_1mib (1.0 MiB). "},
      {4, ": public.child (fk=child_parent_id_fkey). "},
      {5, ": public.stale (20000 live tup) [never vacuumed], public.bloated (15000 live tup) "
          "[never vacuumed]. "},
      {6, ": public.bloated (dead=66.7%, size="},
      {6, " MiB), public.over_1mib (dead=100.0%, size=1.0 MiB). "},
      {7, ": public.big_nopk ("},
  };
  // Each entry checks for a substring in the finding at that position; the fragments avoid sizes
  // that vary from run to run.
  for (const auto &[index, text] : wantInMessage) {
    SCOPED_TRACE(text);
    EXPECT_NE(found[index].message.find(text), std::string::npos) << found[index].message;
  }
  // exact_1mib has no key and is 100% dead, yet at exactly 1 MiB it must stay out of both
  // findings.
  EXPECT_EQ(found[3].message.find("exact_1mib"), std::string::npos);
  EXPECT_EQ(found[6].message.find("exact_1mib"), std::string::npos);
}

// Unique builds that failed on duplicate keys, one of them partial, and a
// plain one that failed on its expression: the advice names each unique
// index's duplicates query, and each query finds exactly the keys that
// stopped the build. Without a unique one the advice is the plain rebuild.
TEST_F(SchemaCheckDb, InvalidUniqueIndexAdviceFindsTheDuplicates) {
  dbExec("CREATE TABLE dupvals (v int)");
  // Two NULLs clash in no index that keeps NULLs distinct, the default.
  dbExec("INSERT INTO dupvals VALUES (1), (1), (2), (3), (3), (4), (NULL), (NULL)");
  // The third build divides by zero at v = 1, so it fails even though it is not unique.
  for (const char *failing :
       {"CREATE UNIQUE INDEX CONCURRENTLY dupvals_v_uidx ON dupvals (v)",
        "CREATE UNIQUE INDEX CONCURRENTLY dupvals_part_uidx ON dupvals (v) WHERE v > 2",
        "CREATE INDEX CONCURRENTLY dupvals_inv_idx ON dupvals ((1 / (v - 1)))"}) {
    SCOPED_TRACE(failing);
    // A failed CONCURRENTLY build leaves its index behind, marked invalid.
    EXPECT_FALSE(dbAdmin_->exec(failing));
  }
  const std::string rebuild =
      "Drop the invalid index with DROP INDEX CONCURRENTLY and then recreate it: CREATE INDEX "
      "CONCURRENTLY ... Monitor pg_index.indisvalid after creation to confirm success.";
  // Pairs the exact duplicate query expected in the advice with the (key, count) rows that query
  // must return.
  struct Query {
    std::string text;
    std::vector<AdminConn::Row> duplicates; // (key, count)
  };
  // Keys 1 and 3 each appear twice; the two NULLs are excluded by the IS NOT NULL filter.
  const Query whole{"SELECT v, count(*) FROM public.dupvals WHERE v IS NOT NULL GROUP BY v "
                    "HAVING count(*) > 1",
                    {{"1", "2"}, {"3", "2"}}};
  // The index predicate is added, so of the repeated keys only 3 qualifies.
  const Query partial{"SELECT v, count(*) FROM public.dupvals WHERE v IS NOT NULL AND (v > 2) "
                      "GROUP BY v HAVING count(*) > 1",
                      {{"3", "2"}}};

  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].title, "Invalid index(es) detected (3)");
  // The partial index's query is listed before the whole-table one, and the expression index gets
  // no query.
  EXPECT_EQ(
      found[0].detail,
      rebuild +
          " A unique index's build fails on duplicate keys, and fails again on recreating "
          "it until they are gone: first remove the duplicates (keep one row of each key), "
          "then recreate it with CREATE UNIQUE INDEX CONCURRENTLY. Find them with a GROUP "
          "BY over the index's key columns HAVING count(*) > 1: \"public.dupvals_part_uidx\": "
          "\"" +
          partial.text + "\"; \"public.dupvals_v_uidx\": \"" + whole.text + "\".");
  for (const Query &q : {whole, partial}) {
    SCOPED_TRACE(q.text);
    // ORDER BY 1 makes the returned rows come back in key order so they compare equal.
    const auto rows = dbAdmin_->query(q.text + " ORDER BY 1");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, q.duplicates);
  }

  // Once both unique indexes are dropped, only the expression index stays invalid, so the advice
  // falls back to the plain rebuild text.
  dbExec("DROP INDEX dupvals_v_uidx");
  dbExec("DROP INDEX dupvals_part_uidx");
  const auto plain = runInDb(checks::SchemaCheck{}, dbProbe());
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].title, "Invalid index(es) detected (1)");
  EXPECT_EQ(plain[0].detail, rebuild);
}

// Once the connection is gone every sub-check still runs and reports its own
// statement failure, in the fixed order.
TEST_F(SchemaCheckDb, LostConnectionGivesEveryQueryFailure) {
  // Closing the connection makes every statement the check sends fail.
  db_->Close();
  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  // Ten failure findings appear, one per sub-check, including the stale-statistics and
  // locked-relation queries that gave no finding in the healthy runs.
  EXPECT_EQ(titlesOf(found),
            (std::vector<std::string>{
                "Unused index query failed", "Invalid index query failed",
                "Duplicate index query failed", "No-primary-key query failed",
                "FK-without-index query failed", "Never-analyzed table query failed",
                "Stale-statistics query failed", "Table bloat query failed",
                "Largest relations query failed", "Locked-relation query failed"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(
      findingOf(found[0]),
      (Finding{model::Level::Unknown, "Schema", "Unused index query failed",
               "Could not query pg_stat_user_indexes for unused indexes: connection is closed", "",
               kIndexStatsDoc}));
  // The largest-relations failure links to the admin functions docs rather than the index
  // statistics page.
  EXPECT_EQ(found[8].docRef, docURL("/docs/current/functions-admin.html#FUNCTIONS-ADMIN-DBOBJECT"));
}

} // namespace
} // namespace dbsage::testing

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/autovacuum.h"
#include "checks/schema.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

const model::Advice *titled(const std::vector<model::Advice> &found, std::string_view title) {
  for (const model::Advice &a : found) {
    if (a.title == title) return &a;
  }
  return nullptr;
}

// Tables whose autovacuum is kept off, and what autovacuum would have done
// for them, in a database of the test's own.
class TableMaintenanceDb : public ScratchDatabaseTest {
protected:
  // The statistics reach the views a moment after the writes (before 15
  // through the collector, which the fixture session's next statement feeds).
  void waitForCounts(const std::string &table, const std::string &column, std::int64_t least) {
    const std::string sql = "SELECT " + column + " >= " + std::to_string(least) +
                            " FROM pg_stat_user_tables WHERE relname = '" + table + "'";
    EXPECT_TRUE(waitUntil([&] { return dbAdmin_->scalar(sql) == "t"; }))
        << table << ": " << column << " below " << least;
  }
};

// Each spelling of false that the server stores as given, on the table and on
// its TOAST table; an option set to true and a table without one stay out.
TEST_F(TableMaintenanceDb, TablesWithAutovacuumOffAreListedLargestFirst) {
  dbExec("CREATE TABLE both_off (id int, note text) WITH (autovacuum_enabled = 0, "
         "toast.autovacuum_enabled = 'FALSE')");
  dbExec("INSERT INTO both_off SELECT g, md5(g::text) FROM generate_series(1, 20000) g");
  dbExec("CREATE TABLE heap_off (id int, note text) WITH (autovacuum_enabled = 'OFF')");
  dbExec("INSERT INTO heap_off SELECT g, md5(g::text) FROM generate_series(1, 3000) g");
  dbExec("DELETE FROM heap_off WHERE id <= 1000");
  dbExec("CREATE TABLE toast_off (id int, note text) WITH (toast.autovacuum_enabled = 'No')");
  dbExec("CREATE TABLE left_on (id int, note text) WITH (autovacuum_enabled = true, "
         "toast.autovacuum_enabled = on)");
  dbExec("INSERT INTO left_on SELECT g, md5(g::text) FROM generate_series(1, 50000) g");
  dbExec("CREATE TABLE plain (id int, note text)");
  waitForCounts("heap_off", "n_dead_tup", 1000);
  if (HasFailure()) return;

  const auto found = runInDb(checks::AutovacuumCheck{}, dbProbe());
  const model::Advice *off = titled(found, "Tables with autovacuum disabled (3)");
  ASSERT_NE(off, nullptr) << ::testing::PrintToString(titlesOf(found));
  EXPECT_EQ(off->level, model::Level::Warn);
  EXPECT_FALSE(hasTitle(found, "Autovacuum is keeping up"));
  const std::string &message = off->message;
  const auto both = message.find(": public.both_off (");
  const auto heap = message.find(", public.heap_off (");
  const auto toast = message.find(", public.toast_off (");
  ASSERT_NE(both, std::string::npos) << message;
  ASSERT_NE(heap, std::string::npos) << message;
  ASSERT_NE(toast, std::string::npos) << message;
  EXPECT_LT(both, heap) << message;
  EXPECT_LT(heap, toast) << message;
  for (const std::string item :
       {"dead tup, off for the table and its TOAST table), public.heap_off",
        " MiB, 1000 dead tup, off for the table), public.toast_off",
        " dead tup, off for its TOAST table). "}) {
    EXPECT_NE(message.find(item), std::string::npos) << item << "\n" << message;
  }
  EXPECT_EQ(message.find("left_on"), std::string::npos) << message;
  EXPECT_EQ(message.find("plain"), std::string::npos) << message;
}

// A bulk load after ANALYZE on a table autovacuum leaves alone: the planner
// still has the 10000 rows it was analysed at. A table whose own analyze
// threshold covers what changed, and one never analysed, are not listed.
TEST_F(TableMaintenanceDb, BulkLoadAfterAnalyzeLeavesStaleStatistics) {
  const std::string off = " WITH (autovacuum_enabled = false)";
  dbExec("CREATE TABLE bulk (id int)" + off);
  dbExec("INSERT INTO bulk SELECT generate_series(1, 10000)");
  // ANALYZE resets the count of what has reached the statistics: rows
  // counted after it would count as modified since.
  waitForCounts("bulk", "n_live_tup", 10000);
  dbExec("ANALYZE bulk");
  dbExec("INSERT INTO bulk SELECT generate_series(10001, 1010000)");
  // Ten of its own triggers are 10 × (20000 + 0.1 × 10000) = 210000 rows.
  dbExec("CREATE TABLE tuned (id int) WITH (autovacuum_enabled = false, "
         "autovacuum_analyze_threshold = 20000)");
  dbExec("INSERT INTO tuned SELECT generate_series(1, 10000)");
  waitForCounts("tuned", "n_live_tup", 10000);
  dbExec("ANALYZE tuned");
  dbExec("INSERT INTO tuned SELECT generate_series(10001, 160000)");
  dbExec("CREATE TABLE never (id int)" + off);
  dbExec("INSERT INTO never SELECT generate_series(1, 150000)");
  waitForCounts("bulk", "n_mod_since_analyze", 1000000);
  waitForCounts("bulk", "n_live_tup", 1010000);
  waitForCounts("tuned", "n_mod_since_analyze", 150000);
  waitForCounts("never", "n_live_tup", 150000);
  if (HasFailure()) return;

  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  const model::Advice *stale = titled(found, "Tables with stale planner statistics (1)");
  ASSERT_NE(stale, nullptr) << ::testing::PrintToString(titlesOf(found));
  EXPECT_EQ(stale->level, model::Level::Warn);
  EXPECT_NE(stale->message.find(": public.bulk (10000 rows at last analyze, 1010000 now, 1000000 "
                                "modified since). "),
            std::string::npos)
      << stale->message;
  const model::Advice *never = titled(found, "Tables never analyzed (stale planner stats) (1)");
  ASSERT_NE(never, nullptr) << ::testing::PrintToString(titlesOf(found));
  EXPECT_NE(never->message.find("public.never (150000 live tup)"), std::string::npos)
      << never->message;
}

// A table analysed at 10000 live rows beside 90000 dead ones, whose live
// rows the statistics never counted (they were written while track_counts
// was off, as counts are missing after a crash or a reset): the share of
// dead rows takes the analysed estimate, not a live count of 0. A table
// never analysed has no estimate and stays at 100 %.
TEST_F(TableMaintenanceDb, DeadShareTakesTheAnalysedEstimateWithoutALiveCount) {
  const std::string off = " WITH (autovacuum_enabled = false)";
  dbExec("CREATE TABLE analysed (id int)" + off);
  dbExec("CREATE TABLE unanalysed (id int)" + off);
  dbExec("SET track_counts = off");
  dbExec("INSERT INTO analysed SELECT generate_series(1, 100000)");
  dbExec("INSERT INTO unanalysed SELECT generate_series(1, 100000)");
  dbExec("RESET track_counts");
  dbExec("DELETE FROM analysed WHERE id > 10000");
  dbExec("DELETE FROM unanalysed WHERE id > 10000");
  waitForCounts("analysed", "n_dead_tup", 90000);
  waitForCounts("unanalysed", "n_dead_tup", 90000);
  // Analysed while counts are off: reltuples is set, n_live_tup stays 0.
  dbExec("SET track_counts = off");
  dbExec("ANALYZE analysed");
  dbExec("RESET track_counts");
  const auto counts = dbAdmin_->query(
      "SELECT s.n_live_tup, c.reltuples::bigint FROM pg_stat_user_tables s JOIN pg_class c ON "
      "c.oid = s.relid WHERE s.relname = 'analysed'");
  ASSERT_TRUE(counts) << counts.error();
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0][0], "0");
  EXPECT_EQ((*counts)[0][1], "10000");
  if (HasFailure()) return;

  const auto found = runInDb(checks::SchemaCheck{}, dbProbe());
  const model::Advice *bloat =
      titled(found, "Table bloat estimate: high dead-tuple ratio (2 table(s))");
  ASSERT_NE(bloat, nullptr) << ::testing::PrintToString(titlesOf(found));
  EXPECT_NE(bloat->message.find("public.analysed (dead=90.0%, size="), std::string::npos)
      << bloat->message;
  EXPECT_NE(bloat->message.find("public.unanalysed (dead=100.0%, size="), std::string::npos)
      << bloat->message;
}

} // namespace
} // namespace dbsage::testing

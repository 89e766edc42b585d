#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/autovacuum.h"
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

// Tables whose autovacuum is kept off, in a database of the test's own.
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

} // namespace
} // namespace dbsage::testing

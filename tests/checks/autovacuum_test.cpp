/*
 * Tests the autovacuum checks through their pure evaluators and one planned-statement run: server
 * settings findings, overdue dead tuples with advice naming whatever holds the cleanup horizon
 * back, transaction-ID and multixact wraparound levels measured against the freeze settings and
 * the hard stop, tables with autovacuum turned off per table, and the order evalAutovacuum gives
 * its findings. Probes come from serverlessProbe with a FakeInspector that supplies or withholds a
 * CPU count. Most cases are tables of inputs and expected titles, while the text tests pin whole
 * Finding values so any change of wording or level shows up.
 */
#include "checks/autovacuum.h"

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;
using Titles = std::vector<std::string>;

// Most findings link this page; the worker-slots and failsafe findings instead link pages for a
// particular major, as the text test shows.
const std::string kAutovacuumDoc = docURL("/docs/current/runtime-config-autovacuum.html");

// The expected titles come in one fixed order: disabled, too few workers, worker slots, failsafe,
// too many workers for the CPUs; the healthy title appears only when none of these fires.
TEST(AutovacuumSettings, TestsInOrder) {
  const std::string offTitle = "autovacuum is disabled — bloat and wraparound risk";
  const std::string fewTitle = "autovacuum_max_workers is below the default";
  const std::string slotsTitle = "autovacuum_worker_slots available (PG18+)";
  const std::string failsafeTitle = "vacuum_failsafe_age is below autovacuum_freeze_max_age";
  const std::string cpuTitle = "autovacuum_max_workers exceeds available CPUs";
  const std::string okTitle = "Autovacuum settings look healthy";
  // Three workers and a failsafe age eight times the freeze age, so none of the five tests fires
  // on this base.
  const pg::Settings stock16 = settingsOf({{"autovacuum", "on"},
                                           {"autovacuum_max_workers", "3"},
                                           {"autovacuum_freeze_max_age", "200000000"},
                                           {"vacuum_failsafe_age", "1600000000"}});
  pg::Settings stock18 = stock16;
  stock18.Set("autovacuum_worker_slots", "16");
  pg::Settings lowFailsafe = stock16;
  lowFailsafe.Set("vacuum_failsafe_age", "100000000");
  pg::Settings equalFailsafe = stock16;
  equalFailsafe.Set("vacuum_failsafe_age", "200000000");
  // Built from lowFailsafe, so its failsafe of 100000000 would be below a real freeze age; the
  // empty freeze age reads as 0, and nothing is below 0.
  pg::Settings noFreezeAge = lowFailsafe;
  noFreezeAge.Set("autovacuum_freeze_max_age", "");
  struct Case {
    std::string label;
    pg::Settings settings;
    pg::ServerVersion version;
    std::optional<double> cpus;
    Titles want;
  };
  // Worked cases: only the exact text off disables, so Off stays healthy; a missing or unparsable
  // worker count skips both worker tests even on one CPU; the slots finding needs major 18 and the
  // setting present; the failsafe test runs from 14 on and wants strictly below, so equal is
  // healthy; the CPU test wants strictly more workers than CPUs, so 3 workers fire on 2.5 CPUs but
  // not on 3.0.
  const Case cases[] = {
      {"stock 16 without host facts", stock16, {16, 0}, std::nullopt, {okTitle}},
      {"autovacuum off comes first",
       settingsOf({{"autovacuum", "off"}, {"autovacuum_max_workers", "2"}}),
       {16, 0},
       std::nullopt,
       {offTitle, fewTitle}},
      {"autovacuum text other than off",
       settingsOf({{"autovacuum", "Off"}}),
       {16, 0},
       2,
       {okTitle}},
      {"three workers", stock16, {16, 0}, std::nullopt, {okTitle}},
      {"two workers",
       settingsOf({{"autovacuum_max_workers", "2"}}),
       {16, 0},
       std::nullopt,
       {fewTitle}},
      {"workers missing: neither worker test", settingsOf({}), {16, 0}, 1, {okTitle}},
      {"workers unparsable: neither worker test",
       settingsOf({{"autovacuum_max_workers", "x"}}),
       {16, 0},
       1,
       {okTitle}},
      {"worker slots on 18", stock18, {18, 0}, std::nullopt, {slotsTitle}},
      {"worker slots ignored before 18", stock18, {17, 5}, std::nullopt, {okTitle}},
      {"18 without the setting", stock16, {18, 0}, std::nullopt, {okTitle}},
      {"failsafe below freeze age on 14", lowFailsafe, {14, 0}, std::nullopt, {failsafeTitle}},
      {"failsafe test skipped on 13", lowFailsafe, {13, 9}, std::nullopt, {okTitle}},
      {"failsafe equal to freeze age", equalFailsafe, {14, 0}, std::nullopt, {okTitle}},
      {"freeze age unparsable reads as 0", noFreezeAge, {14, 0}, std::nullopt, {okTitle}},
      {"failsafe missing",
       settingsOf({{"autovacuum_freeze_max_age", "200000000"}}),
       {14, 0},
       std::nullopt,
       {okTitle}},
      {"more workers than CPUs", stock16, {16, 0}, 2.5, {cpuTitle}},
      {"as many CPUs as workers", stock16, {16, 0}, 3.0, {okTitle}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A nullopt count means the host gives no CPU figure, and the CPU test is then skipped.
    const FakeInspector os = FakeInspector::withCPUs(c.cpus);
    // Comparing titles alone pins which tests fire and in what order, not their texts.
    EXPECT_EQ(titlesOf(AutovacuumSettingsCheck().Run(serverlessProbe(c.settings, c.version, os))),
              c.want);
  }
}

TEST(AutovacuumSettings, Texts) {
  // All five tests fire here: off, 2 workers, slots set on 18.1, a failsafe of 100000000 below
  // 200000000, and 2 workers above 1.5 CPUs.
  const pg::Settings settings = settingsOf({{"autovacuum", "off"},
                                            {"autovacuum_max_workers", "2"},
                                            {"autovacuum_worker_slots", "16"},
                                            {"autovacuum_freeze_max_age", "200000000"},
                                            {"vacuum_failsafe_age", "100000000"}});
  const FakeInspector os = FakeInspector::withCPUs(1.5);
  // The slots and failsafe findings carry no advice and link version pages, the failsafe one under
  // major 14; the CPU count prints as given, 1.5.
  EXPECT_EQ(
      findingsOf(AutovacuumSettingsCheck().Run(serverlessProbe(settings, {18, 1}, os))),
      (std::vector<Finding>{
          {Level::Bad, "Autovacuum", "autovacuum is disabled — bloat and wraparound risk",
           "autovacuum=off. Without automatic vacuuming, dead tuples accumulate causing table "
           "bloat, query slowdowns, and eventually transaction-ID wraparound — a forced shutdown.",
           "Re-enable autovacuum=on. It is only safe to disable for short periods during "
           "bulk-load operations.",
           kAutovacuumDoc, ""},
          {Level::Info, "Autovacuum", "autovacuum_max_workers is below the default",
           "autovacuum_max_workers=2 is below the default of 3. On databases with many tables, "
           "too few workers can leave tables unvacuumed for extended periods.",
           "Raise autovacuum_max_workers to at least 3, or higher on systems with many busy "
           "tables.",
           kAutovacuumDoc, ""},
          {Level::Info, "Autovacuum", "autovacuum_worker_slots available (PG18+)",
           "PostgreSQL 18+ adds autovacuum_worker_slots, which limits how many autovacuum "
           "workers can be active simultaneously. Review its value alongside "
           "autovacuum_max_workers.",
           "", docURL("/docs/18/runtime-config-autovacuum.html"), ""},
          {Level::Info, "Autovacuum", "vacuum_failsafe_age is below autovacuum_freeze_max_age",
           "vacuum_failsafe_age=100000000 is below autovacuum_freeze_max_age=200000000. Failsafe "
           "vacuum will trigger before normal anti-wraparound vacuum, which is unusual.",
           "", docURL("/docs/14/runtime-config-client.html#GUC-VACUUM-FAILSAFE-AGE"), ""},
          {Level::Info, "Autovacuum", "autovacuum_max_workers exceeds available CPUs",
           "autovacuum_max_workers=2 exceeds available CPUs (1.5); if all workers run "
           "concurrently they will contend for CPU time, slowing both autovacuum and foreground "
           "queries.",
           "Consider setting autovacuum_max_workers to at most the number of available CPUs, or "
           "reduce autovacuum_cost_delay to spread I/O and CPU load.",
           kAutovacuumDoc, ""},
      }));
  // With no autovacuum setting at all the server counts as enabled, and 3 workers on 4 CPUs passes
  // the CPU test.
  const pg::Settings healthy = settingsOf({{"autovacuum_max_workers", "3"}});
  const FakeInspector fourCPUs = FakeInspector::withCPUs(4);
  EXPECT_EQ(findingsOf(AutovacuumSettingsCheck().Run(serverlessProbe(healthy, {16, 0}, fourCPUs))),
            (std::vector<Finding>{{Level::Ok, "Autovacuum", "Autovacuum settings look healthy",
                                   "autovacuum is enabled and the worker configuration is "
                                   "within sensible limits.",
                                   "", kAutovacuumDoc, ""}}));
}

TEST(WorkersCPU, UsesTheGivenSection) {
  // Equal workers and CPUs make no finding; the one finding's section is whatever the caller
  // passed.
  EXPECT_TRUE(evalWorkersCPU("Autovacuum", 3, 3.0).empty());
  const auto found = evalWorkersCPU("Elsewhere", 3, 2.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].section, "Elsewhere");
  EXPECT_EQ(found[0].message,
            "autovacuum_max_workers=3 exceeds available CPUs (2.5); if all workers run "
            "concurrently they will contend for CPU time, slowing both autovacuum and foreground "
            "queries.");
}

// Builds the expected message from a count and a list; the threshold text is fixed at 50 and 0.20,
// so it suits only calls made with those triggers.
std::string deadTupleMessage(std::string_view count, std::string_view list) {
  return std::string(count) +
         " table(s) exceed the autovacuum dead-tuple threshold (threshold=50 + 0.20 × live_tup): " +
         std::string(list) +
         ". Autovacuum should reclaim these; if it has not, check for long-running transactions "
         "or autovacuum backlog.";
}

TEST(DeadTuples, TriggerAndList) {
  const auto table = [](std::string name, std::int64_t dead, std::int64_t live) {
    return DeadTupleRow{"public", std::move(name), dead, live};
  };
  const Finding overdue{
      Level::Warn,
      "Autovacuum",
      "Tables with excessive dead tuples (vacuum overdue)",
      deadTupleMessage("1", "public.t (251 dead)"),
      "Examine pg_stat_activity for transactions that may be blocking autovacuum, or run VACUUM "
      "manually on the listed tables.",
      docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-TABLES-VIEW"),
      {}};
  struct Case {
    std::string label;
    std::vector<DeadTupleRow> rows;
    std::vector<Finding> want;
  };
  // The trigger is the threshold plus the scale times live tuples, and a table is overdue only
  // strictly above it: 50 + 0.2 × 1000 = 250, so 250 dead is not overdue and 251 is; no rows give
  // no finding at all.
  const Case cases[] = {
      {"no rows", {}, {}},
      {"exactly at the trigger", {table("t", 250, 1000)}, {}},
      {"one past the trigger", {table("t", 251, 1000)}, {overdue}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalDeadTuples(c.rows, 50, 0.2)), c.want);
  }
}

// The holder of the horizon is named where there is one: a prepared
// transaction is not in pg_stat_activity, and VACUUM removes nothing it
// still needs. Without one the advice is the general one.
TEST(DeadTuples, AdviceNamesTheOldestHolder) {
  // 9000 dead on 1000 live is far past the trigger of 250, so every case has one overdue finding
  // and only its detail varies.
  const std::vector<DeadTupleRow> overdue{{"public", "t", 9000, 1000}};
  // The prepared holder is listed first and has the larger xidAge; its found of 2 is the count the
  // advice prints, and its 470 seconds print as 8 minutes.
  const HolderRow prepared{.kind = HolderKind::Prepared,
                           .name = "tx_1",
                           .database = "shop",
                           .role = "app",
                           .xidAge = 1200000,
                           .seconds = 470,
                           .found = 2};
  // A standby row has a pid and a name but no database, role or seconds, so its advice names no
  // database and gives no minutes.
  const HolderRow standby{
      .kind = HolderKind::Standby, .pid = 77, .name = "replica", .xidAge = 1100000, .found = 1};
  struct Case {
    std::string label;
    std::vector<HolderRow> holders;
    std::string want;
  };
  // Each holder kind brings its own remedy: ROLLBACK PREPARED from the named database for a
  // prepared transaction, and its long queries and hot_standby_feedback for a standby; with no
  // holder the general pg_stat_activity advice stays.
  const Case cases[] = {
      {"no holder",
       {},
       "Examine pg_stat_activity for transactions that may be blocking autovacuum, or run VACUUM "
       "manually on the listed tables."},
      {"a prepared transaction, the oldest of two",
       {prepared, standby},
       "No VACUUM can remove these dead rows while the cleanup horizon is held back by 2 "
       "holder(s), the oldest prepared transaction \"tx_1\" (owner \"app\") in \"shop\", "
       "1200000 transactions and 8 minutes old: end it with ROLLBACK PREPARED (or COMMIT "
       "PREPARED) from that database. Once the holders are gone, run VACUUM on the listed "
       "tables."},
      {"a standby, counted even when the count is missing",
       {standby},
       "No VACUUM can remove these dead rows while the cleanup horizon is held back by 1 "
       "holder(s), the oldest standby \"replica\" (pid 77), 1100000 transactions old: look at "
       "its long queries and its hot_standby_feedback. Once the holders are gone, run VACUUM on "
       "the listed tables."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = evalDeadTuples(overdue, 50, 0.2, c.holders);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail, c.want);
    // Holders change only the detail; the message is the same in every case.
    EXPECT_EQ(found[0].message, deadTupleMessage("1", "public.t (9000 dead)"));
  }
  EXPECT_TRUE(evalDeadTuples({}, 50, 0.2, std::vector{prepared}).empty())
      << "a holder alone makes no finding";
}

TEST(DeadTuples, ListCapsAtFive) {
  std::vector<DeadTupleRow> rows;
  // Table i has 1000 - i dead tuples on 100 live, against a trigger of 50 + 0.2 × 100 = 70.
  for (int i = 1; i <= 8; ++i) {
    // The fourth table stays under its trigger and is not counted.
    rows.push_back({"s", "t" + std::to_string(i), i == 4 ? 10 : 1000 - i, 100});
  }
  const auto found = evalDeadTuples(rows, 50, 0.2);
  ASSERT_EQ(found.size(), 1u);
  // Seven tables are overdue; the first five are listed and the other two are counted in the tail.
  EXPECT_EQ(found[0].message,
            deadTupleMessage("7", "s.t1 (999 dead), s.t2 (998 dead), s.t3 (997 dead), s.t5 (995 "
                                  "dead), s.t6 (994 dead) … and 2 more"));
  // Keeping t1 to t5 leaves four overdue tables, with t4 still under its trigger, so the list ends
  // without a tail.
  rows.resize(5);
  const auto five = evalDeadTuples(rows, 50, 0.2);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].message, deadTupleMessage("4", "s.t1 (999 dead), s.t2 (998 dead), s.t3 (997 "
                                                   "dead), s.t5 (995 dead)"));
}

TEST(DeadTuples, ThresholdPrintsInShortestForm) {
  // With 0 live tuples the trigger is the base 12.5 alone, which 100 dead passes; the base prints
  // in its shortest form (50, 10, 12.5) while the scale keeps two decimals (0.20, 0.10, 0.05).
  const auto found = evalDeadTuples({{{"a", "b", 100, 0}}}, 12.5, 0.05);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].message.starts_with(
      "1 table(s) exceed the autovacuum dead-tuple threshold (threshold=12.5 + 0.05 × live_tup): "
      "a.b (100 dead)."))
      << found[0].message;
}

// The share is age over the freeze age: strictly above 50% warns and strictly above 80% is
// critical, so 500 and 800 of 1000 sit on the lower side; a freeze age of 0 or below gives no
// finding.
TEST(Wraparound, Thresholds) {
  const std::string doc = docURL("/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND");
  const auto elevated = [&](std::string message) {
    return Finding{Level::Warn,
                   "Autovacuum",
                   "Transaction-ID wraparound age is elevated",
                   std::move(message),
                   "Monitor pg_database.age(datfrozenxid) regularly and ensure autovacuum can run "
                   "anti-wraparound vacuums.",
                   doc,
                   {}};
  };
  struct Case {
    std::string label;
    std::int64_t age, freezeMaxAge;
    std::optional<Finding> want;
  };
  // The critical case counts the IDs left as stop minus age: 2144483648 - 801 = 2144482847; the
  // warn text says to act before 80% even at exactly 80.0%.
  const Case cases[] = {
      {"exactly half", 500, 1000, std::nullopt},
      {"just past half", 501, 1000,
       elevated("Database age is 501 transactions (50.1% of autovacuum_freeze_max_age=1000). Plan "
                "a VACUUM FREEZE before reaching 80%.")},
      {"exactly 80 %", 800, 1000,
       elevated("Database age is 800 transactions (80.0% of autovacuum_freeze_max_age=1000). Plan "
                "a VACUUM FREEZE before reaching 80%.")},
      {"just past 80 %", 801, 1000,
       Finding{Level::Bad,
               "Autovacuum",
               "Transaction-ID wraparound risk is critical",
               "Database age is 801 transactions (80.1% of autovacuum_freeze_max_age=1000). From "
               "100% autovacuum forces anti-wraparound vacuums; if they cannot keep up, "
               "PostgreSQL stops assigning transaction IDs at an age of 2144483648 and refuses "
               "every write: 2144482847 are left. Run VACUUM FREEZE on the database "
               "immediately.",
               "Run VACUUM FREEZE on all affected databases. At 100% PostgreSQL forces "
               "anti-wraparound autovacuum; it refuses new transaction IDs only about 3 million "
               "short of 2^31 (1 million before PostgreSQL 14).",
               doc,
               {}}},
      {"no freeze age", 801, 0, std::nullopt},
      {"negative freeze age", 801, -5, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The third argument is the stop that stopAge gives from major 14 on.
    EXPECT_EQ(findingOf(evalWraparound(c.age, c.freezeMaxAge, 2144483648)), c.want);
  }
}

// With a raised freeze setting the share looks harmless next to the IDs left
// before the stop, which the critical finding counts from the age, against
// the stop of the running major.
TEST(Wraparound, CriticalCountsTheIDsLeft) {
  // Worked numbers: 1600000000 / 1900000000 = 84.2%, past the critical 80%; from 14 on 2144483648
  // - 1600000000 = 544483648 are left, and before 14 the stop is 2146483648, leaving 546483648; at
  // the stop itself 0 are left while the share reads 107.2%.
  struct Case {
    std::string label;
    pg::ServerVersion version;
    std::int64_t age, freezeMaxAge;
    std::string want;
  };
  const Case cases[] = {
      {"1.6 billion of a raised 1.9 billion, from 14 on",
       {14, 0},
       1600000000,
       1900000000,
       "Database age is 1600000000 transactions (84.2% of autovacuum_freeze_max_age=1900000000). "
       "From 100% autovacuum forces anti-wraparound vacuums; if they cannot keep up, PostgreSQL "
       "stops assigning transaction IDs at an age of 2144483648 and refuses every write: "
       "544483648 are left. Run VACUUM FREEZE on the database immediately."},
      {"the same before 14, whose stop is 2 million later",
       {13, 9},
       1600000000,
       1900000000,
       "Database age is 1600000000 transactions (84.2% of autovacuum_freeze_max_age=1900000000). "
       "From 100% autovacuum forces anti-wraparound vacuums; if they cannot keep up, PostgreSQL "
       "stops assigning transaction IDs at an age of 2146483648 and refuses every write: "
       "546483648 are left. Run VACUUM FREEZE on the database immediately."},
      {"at the stop none are left",
       {16, 0},
       2144483648,
       2000000000,
       "Database age is 2144483648 transactions (107.2% of autovacuum_freeze_max_age=2000000000). "
       "From 100% autovacuum forces anti-wraparound vacuums; if they cannot keep up, PostgreSQL "
       "stops assigning transaction IDs at an age of 2144483648 and refuses every write: 0 are "
       "left. Run VACUUM FREEZE on the database immediately."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // stopAge picks the stop for the major, so only the version changes the count between the
    // first two cases.
    const auto found =
        evalCounterAge(Counter::TransactionIds, c.age, c.freezeMaxAge, stopAge(c.version));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title, "Transaction-ID wraparound risk is critical");
    EXPECT_EQ(found->message, c.want);
  }
  // The multixact counter's critical finding keeps its share alone.
  const auto multi = evalCounterAge(Counter::MultixactIds, 1600000000, 1900000000, 2144483648);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->message,
            "Database multixact age is 1600000000 (84.2% of "
            "autovacuum_multixact_freeze_max_age=1900000000). From 100% autovacuum forces "
            "anti-wraparound vacuums; if they cannot keep up, PostgreSQL stops assigning multixact "
            "IDs and refuses writes that lock rows.");
}

// The stop is 2^31 less 3 million from 14 on, less 1 million before.
TEST(Wraparound, StopFollowsTheMajor) {
  // 13.9 and 14.0 bound the change; 19 shows that later majors keep the 14 value.
  EXPECT_EQ(stopAge({13, 9}), 2146483648);
  EXPECT_EQ(stopAge({14, 0}), 2144483648);
  EXPECT_EQ(stopAge({19, 0}), 2144483648);
}

// Each counter gets one finding: the higher level of its freeze share and
// its distance to the stop, the freeze-relative texts where both agree.
TEST(Wraparound, CountersAgainstFreezeSettingAndStop) {
  // The stop is the one stopAge gives from major 14 on.
  constexpr std::int64_t kStop = 2144483648;
  struct Case {
    std::string label;
    Counter counter;
    std::int64_t age, freezeMaxAge;
    std::optional<std::pair<Level, std::string>> want;
  };
  // With this stop, age alone warns strictly above one billion and is critical strictly above 1.5
  // billion, under the close-to-running-out titles. Worked: 1000000001 of 2000000000 warns on both
  // sides, so the freeze title wins the tie; with no freeze setting only the distance counts;
  // 1500000001 is critical by distance while its share, 75%, only warns; 1100000000 of 1200000000
  // is 91.7%, critical by share; multixacts at 1600000000 of 2000000000 are exactly 80%, so the
  // share only warns and the distance decides.
  const Case cases[] = {
      {"young", Counter::TransactionIds, 1000, 200000000, std::nullopt},
      {"a billion exactly, freeze raised", Counter::TransactionIds, 1000000000, 2000000000,
       std::nullopt},
      {"just past a billion, freeze at its maximum", Counter::TransactionIds, 1000000001,
       2000000000, std::pair{Level::Warn, "Transaction-ID wraparound age is elevated"}},
      {"just past a billion, no freeze setting", Counter::TransactionIds, 1000000001, 0,
       std::pair{Level::Warn, "Transaction IDs are close to running out"}},
      {"1.5 billion exactly", Counter::TransactionIds, 1500000000, 2000000000,
       std::pair{Level::Warn, "Transaction-ID wraparound age is elevated"}},
      {"just past 1.5 billion", Counter::TransactionIds, 1500000001, 2000000000,
       std::pair{Level::Bad, "Transaction IDs are close to running out"}},
      {"freeze share critical beats a warn distance", Counter::TransactionIds, 1100000000,
       1200000000, std::pair{Level::Bad, "Transaction-ID wraparound risk is critical"}},
      {"the same level: the freeze texts", Counter::TransactionIds, 1100000000, 2000000000,
       std::pair{Level::Warn, "Transaction-ID wraparound age is elevated"}},
      {"multixacts: half of 400 million exactly", Counter::MultixactIds, 200000000, 400000000,
       std::nullopt},
      {"multixacts: just past half", Counter::MultixactIds, 200000001, 400000000,
       std::pair{Level::Warn, "Multixact-ID wraparound age is elevated"}},
      {"multixacts: 500 million of 400", Counter::MultixactIds, 500000000, 400000000,
       std::pair{Level::Bad, "Multixact-ID wraparound risk is critical"}},
      {"multixacts: past a billion, freeze raised", Counter::MultixactIds, 1200000000, 2000000000,
       std::pair{Level::Warn, "Multixact-ID wraparound age is elevated"}},
      {"multixacts: near the stop", Counter::MultixactIds, 1600000000, 2000000000,
       std::pair{Level::Bad, "Multixact IDs are close to running out"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = evalCounterAge(c.counter, c.age, c.freezeMaxAge, kStop);
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (!found) continue;
    EXPECT_EQ(found->level, c.want->first);
    EXPECT_EQ(found->title, c.want->second);
  }
  // The distance finding counts 2144483648 - 1500000001 = 644483647 IDs left and, unlike the
  // freeze texts, names no share.
  const auto near = evalCounterAge(Counter::TransactionIds, 1500000001, 2000000000, kStop);
  ASSERT_TRUE(near);
  EXPECT_EQ(findingOf(*near),
            (Finding{Level::Bad,
                     "Autovacuum",
                     "Transaction IDs are close to running out",
                     "Database age is 1500000001 transactions. PostgreSQL stops assigning "
                     "transaction IDs at an age of 2144483648 and then refuses every write: "
                     "644483647 are left.",
                     "Remove whatever holds the oldest transaction back (a prepared transaction, "
                     "a long-running session, a replication slot), then run VACUUM FREEZE on the "
                     "tables with the highest age(relfrozenxid) in this database now. Keep "
                     "autovacuum_freeze_max_age near its default of 200 million so that "
                     "autovacuum freezes in time.",
                     docURL("/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND"),
                     {}}));
}

TEST(AutovacuumCheck, FromItsReads) {
  // Rows are filled by position: a dead-tuple row is schema, table, dead and live counts; an off
  // row is schema, table, size in bytes, dead tuples, table option, TOAST option and a total
  // count.
  const std::vector<DeadTupleRow> oneTable{{"public", "t", 251, 1000}};
  const std::vector<AutovacuumOffRow> offTable{{"public", "t", 8192, 0, "false", {}, 1}};
  const std::vector<AutovacuumOffRow> onTable{{"public", "t", 8192, 0, "true", "on", 1}};
  // The dead-tuple and per-table reads fail as a QueryFailure naming the step that failed, and the
  // age read fails as a bare error.
  const util::Error boom("ERROR: boom");
  const AgeRow young{"db", 1000};
  struct Case {
    std::string label;
    AutovacuumRows rows;
    pg::Settings settings;
    std::vector<std::string> want;
  };
  // Worked: triggers of 0 fall back to 50 and 0.2, and 50 + 0.2 × 1000 = 250 is below 251 dead,
  // while the server's 100 gives 300; a missing freeze age reads as 200000000, so 170000000 is
  // 85%, critical, while 500000000 makes it 34%; a missing multixact freeze age reads as
  // 400000000, so 220000000 is 55% and 390000000 is 97.5%. A failed statement reads as unavailable
  // and a failed scan as scan failed. Findings come in order: dead tuples, disabled tables,
  // transaction IDs, multixacts; the all-fine title appears only alone.
  const Case cases[] = {
      {"all fine",
       {std::vector<DeadTupleRow>{}, young},
       settingsOf({}),
       {"Autovacuum is keeping up"}},
      {"triggers of 0 take the defaults (50 + 0.2 × 1000 < 251)",
       {oneTable, young},
       settingsOf({{"autovacuum_vacuum_threshold", "0"}, {"autovacuum_vacuum_scale_factor", "0"}}),
       {"Tables with excessive dead tuples (vacuum overdue)"}},
      {"the server's own triggers (100 + 0.2 × 1000 > 251)",
       {oneTable, young},
       settingsOf({{"autovacuum_vacuum_threshold", "100"}}),
       {"Autovacuum is keeping up"}},
      {"dead-tuple statement failed",
       {std::unexpected(QueryFailure{FailureStep::Query, boom}), young},
       settingsOf({}),
       {"Dead-tuple stats unavailable"}},
      {"dead-tuple row did not scan",
       {std::unexpected(QueryFailure{FailureStep::Scan, boom}), young},
       settingsOf({}),
       {"Dead-tuple stats scan failed"}},
      {"no freeze age reads as 200000000 (85 %)",
       {std::vector<DeadTupleRow>{}, AgeRow{"db", 170000000}},
       settingsOf({}),
       {"Transaction-ID wraparound risk is critical"}},
      {"a freeze age of its own (34 %)",
       {std::vector<DeadTupleRow>{}, AgeRow{"db", 170000000}},
       settingsOf({{"autovacuum_freeze_max_age", "500000000"}}),
       {"Autovacuum is keeping up"}},
      {"no multixact freeze age reads as 400000000 (55 %)",
       {std::vector<DeadTupleRow>{}, AgeRow{"db", 1000, 220000000}},
       settingsOf({}),
       {"Multixact-ID wraparound age is elevated"}},
      {"both counters, transaction IDs first",
       {std::vector<DeadTupleRow>{}, AgeRow{"db", 170000000, 390000000}},
       settingsOf({}),
       {"Transaction-ID wraparound risk is critical", "Multixact-ID wraparound risk is critical"}},
      {"both fail, in order",
       {std::unexpected(QueryFailure{FailureStep::Query, boom}), std::unexpected(boom)},
       settingsOf({}),
       {"Dead-tuple stats unavailable", "Wraparound age unavailable"}},
      {"a table with autovacuum off: no all-fine finding",
       {std::vector<DeadTupleRow>{}, young, offTable},
       settingsOf({}),
       {"Tables with autovacuum disabled (1)"}},
      {"autovacuum on for every table with the option",
       {std::vector<DeadTupleRow>{}, young, onTable},
       settingsOf({}),
       {"Autovacuum is keeping up"}},
      {"after the dead tuples, before the age",
       {oneTable, AgeRow{"db", 170000000}, offTable},
       settingsOf({}),
       {"Tables with excessive dead tuples (vacuum overdue)", "Tables with autovacuum disabled (1)",
        "Transaction-ID wraparound risk is critical"}},
      {"per-table settings statement failed",
       {std::vector<DeadTupleRow>{}, young,
        std::unexpected(QueryFailure{FailureStep::Query, boom})},
       settingsOf({}),
       {"Per-table autovacuum settings unavailable"}},
      {"per-table settings row did not scan",
       {std::vector<DeadTupleRow>{}, young, std::unexpected(QueryFailure{FailureStep::Scan, boom})},
       settingsOf({}),
       {"Per-table autovacuum settings scan failed"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalAutovacuum(c.rows, c.settings, {16, 0})), c.want);
  }
  // The server's own triggers, 10 + 0.1 × 1000 = 110, leave 251 dead overdue, and the message
  // prints them instead of the defaults.
  const auto own = evalAutovacuum({oneTable, young},
                                  settingsOf({{"autovacuum_vacuum_threshold", "10"},
                                              {"autovacuum_vacuum_scale_factor", "0.1"}}),
                                  {16, 0});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].message.starts_with(
      "1 table(s) exceed the autovacuum dead-tuple threshold (threshold=10 + 0.10 × live_tup)"))
      << own[0].message;
  // Every wraparound finding ends by naming what VACUUM FREEZE cannot pass.
  AutovacuumRows held{std::vector<DeadTupleRow>{}, AgeRow{"db", 170000000, 390000000}};
  // One session holder; its 90 seconds print as 2 minutes, and its remedy terminates its pid.
  held.holders = {{.kind = HolderKind::Session,
                   .pid = 42,
                   .name = "psql",
                   .database = "db",
                   .role = "bob",
                   .state = "idle in transaction",
                   .xidAge = 2000000,
                   .seconds = 90,
                   .found = 1}};
  const std::string heldBack =
      " VACUUM FREEZE freezes nothing past the cleanup horizon, held back by 1 holder(s), the "
      "oldest session 42 \"psql\" (user \"bob\", state \"idle in transaction\") in \"db\", "
      "2000000 transactions and 2 minutes old: end it with SELECT pg_terminate_backend(42); end "
      "the holders first.";
  // Both counters are critical here (85% and 97.5%), giving two findings with or without holders.
  const auto frozen = evalAutovacuum(held, settingsOf({}), {16, 0});
  ASSERT_EQ(frozen.size(), 2u);
  // The same rows without holders, so any difference between the two runs is the held-back text
  // alone.
  const auto plain = evalAutovacuum({held.deadTuples, held.age}, settingsOf({}), {16, 0});
  ASSERT_EQ(plain.size(), 2u);
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    SCOPED_TRACE(frozen[i].title);
    // Holders append one fixed sentence to each wraparound detail and leave the message as it was.
    EXPECT_EQ(frozen[i].detail, plain[i].detail + heldBack);
    EXPECT_EQ(frozen[i].message, plain[i].message);
  }
  // Index 1 is the age failure, after the dead-tuple finding; its message carries the error text,
  // and it has no detail or link.
  EXPECT_EQ(
      findingsOf(evalAutovacuum({oneTable, std::unexpected(boom)}, settingsOf({}), {16, 0}))[1],
      (Finding{Level::Unknown,
               "Autovacuum",
               "Wraparound age unavailable",
               "Could not query pg_database for transaction-ID age: ERROR: boom",
               "",
               "",
               {}}));
}

// The holders are read with the other statements, for this database's
// tables alone, and not on a standby, which runs no VACUUM.
TEST(AutovacuumCheck, AsksForTheDatabasesHolders) {
  const FakeInspector os;
  const pg::Settings settings = settingsOf({});
  for (const auto role : {pg::ReplicationRole::Primary, pg::ReplicationRole::Standby}) {
    SCOPED_TRACE(role == pg::ReplicationRole::Standby ? "standby" : "primary");
    Probe probe = serverlessProbe(settings, {15, 0}, os);
    probe.replication.role = role;
    // plannedStatements lists the statements the check would send for this probe: four on a
    // primary and one fewer on a standby, where the holders read is dropped.
    const auto statements = plannedStatements(AutovacuumCheck{}, probe);
    const bool standby = role == pg::ReplicationRole::Standby;
    ASSERT_EQ(statements.size(), standby ? 3u : 4u);
    if (standby) continue;
    std::vector<std::string> params;
    for (const pg::Param &param : statements.back().params)
      params.push_back(param.text());
    // The holders statement is the last one; it reads pg_prepared_xacts, and its parameters are
    // compared in their text forms.
    EXPECT_TRUE(statements.back().sql.contains("pg_prepared_xacts")) << statements.back().sql;
    EXPECT_EQ(params, (std::vector<std::string>{"1000000", "300", "10", "true"}));
  }
}

// Every text the server takes as false for a boolean storage parameter, and
// near misses that it refuses or takes as true.
TEST(AutovacuumOff, FalseSpellings) {
  // Worked: any case-insensitive prefix of false counts, down to f; off needs at least two
  // letters, so o alone does not; no, n and 0 count; the empty text, 00, longer words and a
  // leading space do not.
  struct Case {
    std::string option;
    bool off;
  };
  const Case cases[] = {
      {"false", true}, {"FALSE", true}, {"False", true}, {"f", true},       {"fa", true},
      {"fals", true},  {"off", true},   {"OFF", true},   {"Of", true},      {"no", true},
      {"NO", true},    {"n", true},     {"0", true},     {"true", false},   {"t", false},
      {"on", false},   {"o", false},    {"yes", false},  {"1", false},      {"", false},
      {"00", false},   {"offf", false}, {"nope", false}, {"falsey", false}, {" off", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(readsAsFalse(c.option), c.off);
  }
}

TEST(AutovacuumOff, ListsTablesLargestFirst) {
  constexpr std::int64_t kMiB = 1048576;
  // The rows are unsorted, and the finding lists the off tables by size, largest first: events at
  // 512 MiB, docs at 40, small at 1. enabled (true and on) and unset (neither option) drop out,
  // while 0 and No both read as false.
  const std::vector<AutovacuumOffRow> rows{
      {"public", "small", kMiB, 10, "off", {}, 0},
      {"public", "enabled", 900 * kMiB, 5, "true", "on", 0},
      {"app", "docs", 40 * kMiB, 300, {}, "No", 0},
      {"app", "events", 512 * kMiB, 120000, "0", "false", 0},
      {"public", "unset", 800 * kMiB, 7, {}, {}, 0},
  };
  // A total count of 0 in the rows still gives the number of off tables read, 3; each entry says
  // which of the two options is off, and sizes print in MiB with one decimal.
  EXPECT_EQ(
      findingsOf(evalAutovacuumOff(rows)),
      (std::vector<Finding>{
          {Level::Warn,
           "Autovacuum",
           "Tables with autovacuum disabled (3)",
           "3 table(s) have the autovacuum_enabled or toast.autovacuum_enabled storage parameter "
           "set to false: app.events (512.0 MiB, 120000 dead tup, off for the table and its "
           "TOAST table), app.docs (40.0 MiB, 300 dead tup, off for its TOAST table), "
           "public.small (1.0 MiB, 10 dead tup, off for the table). Autovacuum neither vacuums "
           "nor analyzes what it is off for, except to prevent transaction-ID wraparound, so "
           "dead tuples pile up and planner statistics go stale.",
           "Re-enable autovacuum with ALTER TABLE ... RESET (autovacuum_enabled, "
           "toast.autovacuum_enabled), or, where it is off on purpose, run VACUUM (ANALYZE) on "
           "these tables by a schedule.",
           docURL("/docs/current/sql-createtable.html#RELOPTION-AUTOVACUUM-ENABLED"),
           {}}}));
  // Nothing read, or only tables with autovacuum on, gives no finding.
  EXPECT_TRUE(evalAutovacuumOff({}).empty());
  EXPECT_TRUE(evalAutovacuumOff(std::vector<AutovacuumOffRow>{rows[1], rows[4]}).empty());
}

// The statement reads as many tables as are listed; the count of them all
// comes with each row and gives the title and the tail.
TEST(AutovacuumOff, CountsTheTablesNotRead) {
  std::vector<AutovacuumOffRow> rows;
  // Ten rows are read out of 25 counted; sizes of 99 down to 90 bytes print as 0.0 MiB.
  for (int i = 1; i <= 10; ++i)
    rows.push_back({"s", "t" + std::to_string(i), 100 - i, 0, "off", {}, 25});
  const auto found = evalAutovacuumOff(rows);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Tables with autovacuum disabled (25)");
  EXPECT_TRUE(found[0].message.starts_with("25 table(s) have ")) << found[0].message;
  // All ten read rows are listed, t10 last, and the tail counts 25 - 10 = 15.
  EXPECT_NE(found[0].message.find("s.t10 (0.0 MiB, 0 dead tup, off for the table) … and 15 more."),
            std::string::npos)
      << found[0].message;
}

} // namespace
} // namespace dbsage::checks

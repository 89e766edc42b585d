/*
 * Tests the cleanup-horizon check. holderLevel grades one holder by its transaction age and hold
 * time against the freeze age. evalHolders turns holder rows into one sorted, capped finding, and
 * evalHorizon adds read failures, role visibility and the all-fine finding on top of it.
 * HorizonCheck plans the single statement that reads the holders. Expected texts are built from
 * the shared constants below, so any wording change in the check must be matched here. Small
 * builders fill fixed names and states so each case varies only age and time.
 */
#include "checks/horizon.h"

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// The freeze age passed to every eval call; messages show it as
// autovacuum_freeze_max_age=200000000, and each percentage is of it, e.g. an age of 250000000
// gives 125.0%.
constexpr std::int64_t kFreeze = 200'000'000;
// Link expected on every horizon finding: held, healthy, hidden and failed alike.
const std::string kDoc = docURL("/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND");
// Appended after the holder list in each held-back message; the capped-list test finds it right
// after the "… and N more" suffix.
const std::string kTail =
    ". VACUUM can neither remove dead rows newer than the horizon nor freeze tuples past it, so "
    "a VACUUM or VACUUM FREEZE, as advised for dead tuples or wraparound, cannot help until they "
    "are gone.";
// Advice expected on the held-back finding; the healthy and failure findings carry an empty one
// instead.
const std::string kDetail =
    "End each holder as its entry says, then let autovacuum, or the advised VACUUM, run again. "
    "Set idle_in_transaction_session_timeout so that sessions left idle in a transaction end on "
    "their own, resolve what a two-phase commit coordinator left prepared, and drop replication "
    "slots whose consumer is gone.";
const std::string kHealthy = "Nothing holds back the cleanup horizon";
// Title of the extra finding added when the role lacks allStats visibility, with or without a
// held-back finding before it.
const std::string kHidden =
    "Other roles' transaction start times not visible without pg_read_all_stats";

// A session shows in entries as session <pid> "psql" with user, state and database; seconds may be
// nullopt for a hold of unknown time.
HolderRow session(std::int64_t pid, std::int64_t xidAge, std::optional<double> seconds) {
  return {.kind = HolderKind::Session,
          .pid = pid,
          .name = "psql",
          .database = "shop",
          .role = "app",
          .state = "idle in transaction",
          .xidAge = xidAge,
          .seconds = seconds};
}

// The gid becomes the name, quoted in the entry; a prepared transaction always has a time.
HolderRow prepared(std::string gid, std::int64_t xidAge, double seconds) {
  return {.kind = HolderKind::Prepared,
          .name = std::move(gid),
          .database = "shop",
          .role = "app",
          .xidAge = xidAge,
          .seconds = seconds};
}

// Leaves database, role and time unset, so a slot is judged on its transaction age alone and adds
// no "longest for" clause.
HolderRow slot(HolderKind kind, std::string name, std::int64_t xidAge) {
  return {.kind = kind, .name = std::move(name), .xidAge = xidAge};
}

// The pid and walreceiver name appear in the entry as standby "walreceiver" (pid 99, ...).
HolderRow standby(std::int64_t pid, std::int64_t xidAge) {
  return {.kind = HolderKind::Standby,
          .pid = pid,
          .name = "walreceiver",
          .state = "streaming",
          .xidAge = xidAge};
}

// Each threshold at, just below and just past it; a hold of unknown time is
// judged on its transactions alone.
TEST(HolderLevel, Thresholds) {
  // Freeze is per case so the lowest freeze age the server takes can be tried beside kFreeze.
  struct Case {
    std::string label;
    std::int64_t xidAge;
    std::optional<double> seconds;
    std::int64_t freeze;
    std::optional<Level> want;
  };
  // Read from these cases: Info from 1000000 transactions or 300 seconds, Warn from 10000000 or
  // 3600 seconds, both bounds inclusive; Bad only strictly past half the freeze age, 100000001
  // with kFreeze. With a freeze age of 100000, half is 50000: that age is under the info bound and
  // gives nothing, while 50001 is already Bad.
  const Case cases[] = {
      {"young and brief", 10, 1, kFreeze, std::nullopt},
      {"just below a million", 999'999, std::nullopt, kFreeze, std::nullopt},
      {"a million", 1'000'000, std::nullopt, kFreeze, Level::Info},
      {"just past a million", 1'000'001, std::nullopt, kFreeze, Level::Info},
      {"just below ten million", 9'999'999, std::nullopt, kFreeze, Level::Info},
      {"ten million", 10'000'000, std::nullopt, kFreeze, Level::Warn},
      {"just past ten million", 10'000'001, std::nullopt, kFreeze, Level::Warn},
      {"just below five minutes", 10, 299.9, kFreeze, std::nullopt},
      {"five minutes", 10, 300, kFreeze, Level::Info},
      {"just past five minutes", 10, 300.1, kFreeze, Level::Info},
      {"just below an hour", 10, 3599.9, kFreeze, Level::Info},
      {"an hour", 10, 3600, kFreeze, Level::Warn},
      {"just past an hour", 10, 3600.1, kFreeze, Level::Warn},
      {"just below half the freeze age", 99'999'999, std::nullopt, kFreeze, Level::Warn},
      {"half the freeze age", 100'000'000, std::nullopt, kFreeze, Level::Warn},
      {"just past half the freeze age", 100'000'001, 1, kFreeze, Level::Bad},
      // The lowest freeze age the server takes puts the bad level below the info one.
      {"half the lowest freeze age", 50'000, std::nullopt, 100'000, std::nullopt},
      {"just past half the lowest freeze age", 50'001, std::nullopt, 100'000, Level::Bad},
  };
  for (const Case &c : cases) {
    // Labels any failing expectation with the case it came from.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(holderLevel(c.xidAge, c.seconds, c.freeze), c.want);
  }
}

// Each kind is named with what tells it apart, its database where it has
// one, its age and the action that ends it; the oldest come first, and the
// level is that of the oldest.
TEST(EvalHolders, EveryKindWithItsAction) {
  // Given in no particular order; the expected list runs by transaction age, 250000000 down to
  // 1100000, and the level is Bad because tx_7 is past half of kFreeze.
  const std::vector<HolderRow> rows{
      standby(99, 1'100'000),
      session(4242, 2'000'000, 7200),
      {.kind = HolderKind::LogicalSlot,
       .name = "cdc",
       .database = "shop",
       .catalogOnly = true,
       .xidAge = 1'500'000},
      prepared("tx_7", 250'000'000, 3 * 86400),
      {.kind = HolderKind::PhysicalSlot, .name = "replica1", .active = true, .xidAge = 1'200'000},
  };
  // Times render in the largest fitting unit with one decimal: 3*86400 seconds as 3.0 days, 7200
  // as 2.0 hours. The logical slot, with active left unset, shows as inactive and as holding
  // catalog_xmin because catalogOnly is set.
  const std::string entries =
      "prepared transaction \"tx_7\" (owner \"app\") in \"shop\", 250000000 transactions and 3.0 "
      "days old: end it with ROLLBACK PREPARED (or COMMIT PREPARED) from that database; "
      "session 4242 \"psql\" (user \"app\", state \"idle in transaction\") in \"shop\", 2000000 "
      "transactions and 2.0 hours old: end it with SELECT pg_terminate_backend(4242); "
      "logical slot \"cdc\" (inactive, holding catalog_xmin: system catalogs only) in \"shop\", "
      "1500000 transactions old: drop it with pg_drop_replication_slot if nothing consumes it any "
      "more, or let its consumer catch up; "
      "physical slot \"replica1\" (active), 1200000 transactions old: drop it with "
      "pg_drop_replication_slot if no standby uses it any more, or look at the long queries and "
      "hot_standby_feedback of its standby; "
      "standby \"walreceiver\" (pid 99, state \"streaming\"), 1100000 transactions old: look at "
      "its long queries and its hot_standby_feedback";
  // The message is the summary, the entries joined by semicolons, then kTail; "the longest for 3.0
  // days" comes from tx_7, the only row that is both oldest and longest.
  EXPECT_EQ(
      findingsOf(evalHolders(rows, kFreeze)),
      (std::vector<Finding>{{Level::Bad, "Autovacuum", "Cleanup horizon held back by 5 holder(s)",
                             "5 holder(s) keep the cleanup horizon back, the oldest by "
                             "250000000 transactions (125.0% of "
                             "autovacuum_freeze_max_age=200000000), the longest for 3.0 "
                             "days: " +
                                 entries + kTail,
                             kDetail, kDoc}}));
}

// Only holds past the info thresholds are named; the level and the summary
// follow the oldest by transactions and the longest by time among them.
TEST(EvalHolders, LevelsAndSummary) {
  struct Case {
    std::string label;
    std::vector<HolderRow> rows;
    std::optional<Level> level;
    // Compared as a prefix, so the entry list after it is not checked here.
    std::string summary; // the message up to the list
  };
  // Cases to note: a 10-transaction, 30-second session is below both info bounds and is not
  // counted. 420 seconds renders as 7 minutes and 468 as 8, so minutes are rounded. A prepared
  // transaction past 300 seconds is Warn where a session is Info, but at exactly 300 it stays
  // Info. The found, longestSeconds and longestPreparedSeconds fields replace the count and time
  // of the listed rows: 12 holders, 400 seconds shown as 7 minutes, and 301 prepared seconds raise
  // the level to Warn.
  const Case cases[] = {
      {"none", {}, std::nullopt, ""},
      {"all below the thresholds",
       {session(1, 999'999, 299), standby(2, 999'999)},
       std::nullopt,
       ""},
      {"a young session beside an old slot",
       {session(1, 10, 30), slot(HolderKind::LogicalSlot, "s", 1'000'000)},
       Level::Info,
       "1 holder(s) keep the cleanup horizon back, the oldest by 1000000 transactions (0.5% of "
       "autovacuum_freeze_max_age=200000000): "},
      {"time alone",
       {session(1, 10, 3600)},
       Level::Warn,
       "1 holder(s) keep the cleanup horizon back, the oldest by 10 transactions (0.0% of "
       "autovacuum_freeze_max_age=200000000), the longest for 1.0 hours: "},
      {"the longest is not the oldest",
       {slot(HolderKind::PhysicalSlot, "p", 9'000'000), session(1, 10, 420)},
       Level::Info,
       "2 holder(s) keep the cleanup horizon back, the oldest by 9000000 transactions (4.5% of "
       "autovacuum_freeze_max_age=200000000), the longest for 7 minutes: "},
      {"a session held for 7.8 minutes",
       {session(1, 10, 468)},
       Level::Info,
       "1 holder(s) keep the cleanup horizon back, the oldest by 10 transactions (0.0% of "
       "autovacuum_freeze_max_age=200000000), the longest for 8 minutes: "},
      {"a prepared transaction held for 7.8 minutes: nothing will end it",
       {prepared("tx", 10, 468)},
       Level::Warn,
       "1 holder(s) keep the cleanup horizon back, the oldest by 10 transactions (0.0% of "
       "autovacuum_freeze_max_age=200000000), the longest for 8 minutes: "},
      {"a prepared transaction held for 5 minutes exactly",
       {prepared("tx", 10, 300)},
       Level::Info,
       "1 holder(s) keep the cleanup horizon back, the oldest by 10 transactions (0.0% of "
       "autovacuum_freeze_max_age=200000000), the longest for 5 minutes: "},
      {"an old prepared transaction among those not listed",
       {HolderRow{.kind = HolderKind::PhysicalSlot,
                  .name = "p",
                  .xidAge = 2'000'000,
                  .found = 12,
                  .longestSeconds = 400,
                  .longestPreparedSeconds = 301}},
       Level::Warn,
       "12 holder(s) keep the cleanup horizon back, the oldest by 2000000 transactions (1.0% of "
       "autovacuum_freeze_max_age=200000000), the longest for 7 minutes: "},
      {"past half the freeze age",
       {standby(2, 150'000'000)},
       Level::Bad,
       "1 holder(s) keep the cleanup horizon back, the oldest by 150000000 transactions (75.0% "
       "of autovacuum_freeze_max_age=200000000): "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = evalHolders(c.rows, kFreeze);
    // No expected level means no finding at all; the titles are printed if something came out.
    if (!c.level) {
      EXPECT_TRUE(out.empty()) << ::testing::PrintToString(titlesOf(out));
      continue;
    }
    // ASSERT stops the case before out[0] is read from an empty result.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].level, *c.level);
    EXPECT_TRUE(out[0].message.starts_with(c.summary)) << out[0].message;
  }
}

// The positions of the names in a text; npos for one it lacks.
std::vector<std::size_t> positions(const std::string &text, const std::vector<std::string> &names) {
  // One position per name, in the order given, so sortedness means the names appear in that order.
  std::vector<std::size_t> at;
  for (const std::string &name : names)
    at.push_back(text.find(name));
  return at;
}

// Oldest first by transactions; equal ages by time, a hold of unknown time
// last among them.
TEST(EvalHolders, OldestFirst) {
  // Expected order: oldest (5000000), then the three at 2000000 by time, tie_longer at 600 s
  // before session 7 at 60 s before slot_tie with no time, then young at 1000000.
  const std::vector<HolderRow> rows{
      slot(HolderKind::LogicalSlot, "slot_tie", 2'000'000),
      prepared("young", 1'000'000, 10),
      session(7, 2'000'000, 60),
      prepared("oldest", 5'000'000, 5),
      prepared("tie_longer", 2'000'000, 600),
  };
  const auto out = evalHolders(rows, kFreeze);
  ASSERT_EQ(out.size(), 1u);
  // The quotes and the trailing space make each needle match only its own entry.
  const auto at = positions(
      out[0].message, {"\"oldest\"", "\"tie_longer\"", "session 7 ", "\"slot_tie\"", "\"young\""});
  // npos is the largest size_t, so a missing trailing name would still pass is_sorted; the next
  // check rules that out.
  EXPECT_TRUE(std::ranges::is_sorted(at)) << out[0].message;
  EXPECT_EQ(std::ranges::count(at, std::string::npos), 0) << out[0].message;
}

// Ten holders are listed; the statement's count of all of them goes in the
// title and the tail, and the longest hold among those not listed still
// sets the level.
TEST(EvalHolders, TheListIsCapped) {
  // Sessions 1 to 12 aged 1000001 to 1000012 and held 10 seconds: all Info by age, none by time.
  std::vector<HolderRow> twelve;
  for (int i = 1; i <= 12; ++i)
    twelve.push_back(session(i, 1'000'000 + i, 10));
  // The ten oldest, as the statement reads them when it counts fifteen.
  std::vector<HolderRow> counted(twelve.begin() + 2, twelve.end());
  // Keeps sessions 3 to 12; found=15 and longestSeconds=3700 stand for a statement that counted
  // fifteen and saw a hold past the one-hour Warn bound in a row it did not return.
  for (HolderRow &h : counted) {
    h.found = 15;
    h.longestSeconds = 3700;
  }
  struct Case {
    std::string label;
    std::vector<HolderRow> rows;
    std::string title, tail;
    Level level;
  };
  // Ten entries are always shown: twelve read leaves 2 more at Info; with found=15 the title says
  // 15, the tail 15-10=5 more, and the 3700-second hold makes it Warn.
  const Case cases[] = {
      {"twelve read", twelve, "Cleanup horizon held back by 12 holder(s)", " … and 2 more",
       Level::Info},
      {"ten of fifteen read", counted, "Cleanup horizon held back by 15 holder(s)", " … and 5 more",
       Level::Warn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = evalHolders(c.rows, kFreeze);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].title, c.title);
    EXPECT_EQ(out[0].level, c.level);
    // The youngest listed holder is session 3, so its terminate action ends the list just before
    // the tail.
    EXPECT_TRUE(out[0].message.contains("pg_terminate_backend(3)" + c.tail + kTail))
        << out[0].message;
    // The two youngest of the twelve are left out.
    EXPECT_FALSE(out[0].message.contains("session 2 ")) << out[0].message;
  }
}

// A failed read is an unknown finding; a role that cannot see other
// sessions never gets the all-fine finding.
TEST(EvalHorizon, FailuresHiddenRowsAndTheAllFineFinding) {
  // Without allStats, other roles' transaction start times are unseen, so their holds cannot be
  // timed.
  const pg::Visibility hidden{.allStats = false, .allSettings = true};
  const std::vector<HolderRow> old{session(1, 2'000'000, 10)};
  const std::vector<HolderRow> young{session(1, 10, 10)};
  const std::string held = "Cleanup horizon held back by 1 holder(s)";
  const std::string failed = "Cleanup horizon holders unavailable";
  struct Case {
    std::string label;
    std::expected<std::vector<HolderRow>, QueryFailure> read;
    pg::Visibility visibility;
    std::vector<std::string> want;
  };
  // A hidden-sessions finding replaces the healthy one when nothing is held and follows the
  // held-back one otherwise; hiding settings alone changes nothing.
  const Case cases[] = {
      {"nothing held", std::vector<HolderRow>{}, {}, {kHealthy}},
      {"only young holders", young, {}, {kHealthy}},
      {"a holder", old, {}, {held}},
      {"nothing seen, sessions hidden", young, hidden, {kHidden}},
      {"a holder, sessions hidden", old, hidden, {held, kHidden}},
      {"only settings hidden", young, {.allStats = true, .allSettings = false}, {kHealthy}},
      {"failed read",
       std::unexpected(QueryFailure{FailureStep::Query, util::Error("boom")}),
       {},
       {failed}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalHorizon(c.read, kFreeze, c.visibility)), c.want);
  }

  // The healthy finding names the info bounds, 5 minutes and 1000000 transactions, at Level Ok
  // with an empty detail.
  EXPECT_EQ(findingsOf(evalHorizon(std::vector<HolderRow>{}, kFreeze, {})),
            (std::vector<Finding>{{Level::Ok, "Autovacuum", kHealthy,
                                   "No session, prepared transaction, replication slot or standby "
                                   "has held the cleanup horizon for 5 minutes or 1000000 "
                                   "transactions.",
                                   "", kDoc}}));
  // A Scan failure gets its own title and message, apart from the "unavailable" title a Query
  // failure gets.
  EXPECT_EQ(
      findingsOf(evalHorizon(
          std::unexpected(QueryFailure{FailureStep::Scan, util::Error("bad kind")}), kFreeze, {})),
      (std::vector<Finding>{{Level::Unknown, "Autovacuum", "Cleanup horizon holder scan failed",
                             "Could not scan a cleanup horizon holder row: bad kind", "", kDoc}}));
  // With nothing seen and sessions hidden, the single finding is Unknown and says holders were
  // judged by transaction age alone.
  const auto unseen = evalHorizon(young, kFreeze, hidden);
  ASSERT_EQ(unseen.size(), 1u);
  EXPECT_EQ(unseen[0].level, Level::Unknown);
  EXPECT_TRUE(unseen[0].message.contains("judged by its age in transactions alone"))
      << unseen[0].message;
}

// The statement reads holders from the youngest age any level names, and
// a standby, which runs no VACUUM, is not asked.
TEST(HorizonCheck, OneStatementWhereVacuumRuns) {
  const FakeInspector os;
  struct Case {
    std::string label;
    pg::Settings settings;
    pg::ReplicationRole role;
    std::vector<std::string> params; // empty: no statement
  };
  // The first parameter is the lowest age any level names: the smaller of 1000000 and half the
  // freeze age plus one. At 2000000 that is 1000001, so 1000000 stays; at 1999996 it is 999999; at
  // 100000 it is 50001. Standalone and Unknown roles still get the statement; only a standby gets
  // none.
  const Case cases[] = {
      {"default freeze age",
       settingsOf({}),
       pg::ReplicationRole::Primary,
       {"1000000", "300", "10", "false"}},
      {"freeze age twice the info age",
       settingsOf({{"autovacuum_freeze_max_age", "2000000"}}),
       pg::ReplicationRole::Standalone,
       {"1000000", "300", "10", "false"}},
      {"freeze age just below twice the info age",
       settingsOf({{"autovacuum_freeze_max_age", "1999996"}}),
       pg::ReplicationRole::Unknown,
       {"999999", "300", "10", "false"}},
      {"lowest freeze age",
       settingsOf({{"autovacuum_freeze_max_age", "100000"}}),
       pg::ReplicationRole::Primary,
       {"50001", "300", "10", "false"}},
      {"standby", settingsOf({}), pg::ReplicationRole::Standby, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Probe probe = serverlessProbe(c.settings, {15, 0}, os);
    probe.replication.role = c.role;
    // Collects the planned statements without running them; each parameter is compared as its
    // text.
    const auto statements = plannedStatements(HorizonCheck{}, probe);
    std::vector<std::string> params;
    for (const pg::Statement &statement : statements) {
      for (const pg::Param &param : statement.params)
        params.push_back(param.text());
    }
    EXPECT_EQ(statements.size(), c.params.empty() ? 0u : 1u);
    EXPECT_EQ(params, c.params);
    if (c.params.empty()) {
      // With no statement planned, a full run must also yield no finding.
      EXPECT_TRUE(runSettled(HorizonCheck{}, probe).empty());
    }
  }
}

} // namespace
} // namespace dbsage::checks

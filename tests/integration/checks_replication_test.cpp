/*
 * Integration tests of the replication check, and of the sequences check on a replica, at three
 * levels. ReplicationSteps runs the check, or only its standby plan, with the sandbox's
 * connection, using settings, versions and roles the test chooses. Closing that connection makes
 * every statement fail, so the failure titles show which steps a given input sends.
 * ReplicationPublication uses a scratch database for publications. ReplicationPair starts its own
 * primary and standby for each test, runs whole analyses against each DSN, and also runs the
 * dbsage program itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/replication.h"
#include "checks/sequences.h"
#include "pg/role.h"
#include "replica_pair.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

using checks::ReplicationCheck;
using model::Level;

// These titles are shared by several cases, because each one occurs in more than one expected
// list.
const std::string kFeedbackOff =
    "hot_standby_feedback=off: standby queries may be cancelled by primary vacuum";
const std::string kNoReceiver =
    "Standby has no active streaming receiver (pg_stat_wal_receiver is empty)";
const std::string kWalReceiverDoc =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-WAL-RECEIVER-VIEW");

// Probes over the sandbox's real connection with chosen settings, version
// and role: the statements run on the server, the inputs are the test's.
class ReplicationSteps : public ServerTest {
protected:
  std::vector<model::Advice> run(const pg::Settings &settings, pg::ServerVersion version,
                                 pg::Replication replication) {
    // Designated initializers set the settings, version, os hooks and replication role from the
    // test's inputs; every other field keeps its default.
    const checks::Probe probe{
        .settings = &settings, .version = version, .os = &noop_, .replication = replication};
    return runCheck(checks::ReplicationCheck{}, probe);
  }
  std::vector<model::Advice> standbyBlock(const pg::Settings &settings) {
    // Only the standby plan runs, with the connection's real version and the replication field
    // left at its default.
    const checks::Probe probe{.settings = &settings, .version = conn_->Version(), .os = &noop_};
    return runCheck(checks::planStandby, probe);
  }
};

// The sandbox is no standby, so its WAL-receiver view is empty: the no-rows
// outcome, after the settings findings in their fixed order.
TEST_F(ReplicationSteps, StandbyBlockOrder) {
  const std::string on = "on", off = "off", delay = "30000";
  struct Case {
    const char *label;
    pg::Settings settings;
    std::vector<std::string> titles;
  };
  // Each list fixes the order. hot_standby off comes first, feedback off comes before the delay
  // findings, feedback on comes after them, and the receiver outcome is last. A streaming delay of
  // -1 counts as very high, an archive delay of -1 gives nothing, and an unparsable "30s" gives no
  // delay finding.
  const Case cases[] = {
      {"feedback off, 30 s delays",
       settingsOf({{"hot_standby", on},
                   {"hot_standby_feedback", off},
                   {"max_standby_archive_delay", delay},
                   {"max_standby_streaming_delay", delay}}),
       {kFeedbackOff, kNoReceiver}},
      {"feedback on comes after the delay findings",
       settingsOf({{"hot_standby", on},
                   {"hot_standby_feedback", on},
                   {"max_standby_archive_delay", "0"},
                   {"max_standby_streaming_delay", "0"}}),
       {"max_standby_archive_delay=0: queries cancelled immediately during archive recovery "
        "conflicts",
        "max_standby_streaming_delay=0: standby queries cancelled immediately on conflict",
        "hot_standby_feedback=on: prevents query cancellations but can increase primary bloat",
        kNoReceiver}},
      {"missing booleans count as off",
       settingsOf({}),
       {"hot_standby=off: read queries cannot run on this standby", kFeedbackOff, kNoReceiver}},
      {"streaming delay -1",
       settingsOf({{"hot_standby", on},
                   {"hot_standby_feedback", off},
                   {"max_standby_archive_delay", "-1"},
                   {"max_standby_streaming_delay", "-1"}}),
       {kFeedbackOff,
        "max_standby_streaming_delay is very high: long conflict waits can cause primary bloat",
        kNoReceiver}},
      {"unparsable streaming delay",
       settingsOf({{"hot_standby", on},
                   {"hot_standby_feedback", off},
                   {"max_standby_streaming_delay", "30s"}}),
       {kFeedbackOff, kNoReceiver}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(standbyBlock(c.settings)), c.titles);
  }
  // A second run compares the whole no-rows finding, message and doc link included, not just its
  // title.
  const auto found = standbyBlock(settingsOf({{"hot_standby", on}, {"hot_standby_feedback", on}}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(findingOf(found.back()),
            (Finding{Level::Info, "Replication", kNoReceiver,
                     "pg_stat_wal_receiver has no rows. This standby may be using archive recovery "
                     "rather than streaming replication, or streaming is temporarily disconnected.",
                     "", kWalReceiverDoc}));
}

TEST_F(ReplicationSteps, WalReceiverFailureIsNotNoRows) {
  // With the connection closed, the WAL-receiver statement fails, so the last finding is the
  // Unknown failure rather than the no-rows Info finding.
  conn_->Close();
  const auto found = standbyBlock(settingsOf({{"hot_standby", "on"}}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(
      findingOf(found.back()),
      (Finding{Level::Unknown, "Replication", "pg_stat_wal_receiver query failed",
               "Could not query pg_stat_wal_receiver: connection is closed", "", kWalReceiverDoc}));
}

// With the connection gone every statement fails, which shows which steps
// issue one for a given version, role and retention setting.
TEST_F(ReplicationSteps, StepsByVersionAndRetentionSetting) {
  const std::string role = "This server is a PRIMARY";
  const std::string senders =
      "max_wal_senders=0; no streaming replication or WAL-streaming backup possible";
  const std::string lag = "pg_stat_replication lag query failed";
  const std::string keep = "Could not count replication slots for WAL-keep check";
  const std::string slots = "Replication slot query failed";
  const std::string spill = "Replication slot spill stats unavailable";
  const std::vector<std::string> logical = {"Could not count logical replication slots",
                                            "Could not count publications",
                                            "Could not count subscriptions"};
  // Appends the steps every case shares after `head`: the slot query, then the spill query where
  // the version has it, then the three logical counts.
  auto titles = [&](std::vector<std::string> head, bool withSpill) {
    head.push_back(slots);
    if (withSpill) head.push_back(spill);
    head.insert(head.end(), logical.begin(), logical.end());
    return head;
  };
  struct Case {
    const char *label;
    pg::ServerVersion version;
    pg::Settings settings;
    std::vector<std::string> titles;
  };
  // keep appears only when that version's retention setting is 0: wal_keep_size from 13 on, and
  // wal_keep_segments on 12, which ignores wal_keep_size. senders appears only when
  // max_wal_senders is 0, and spill only from 14 on.
  const Case cases[] = {
      {"14, wal_keep_size 0, no senders",
       {14, 0},
       settingsOf({{"max_wal_senders", "0"}, {"wal_keep_size", "0"}}),
       titles({role, senders, lag, keep}, true)},
      {"13: no spill statement",
       {13, 4},
       settingsOf({{"wal_keep_size", "0"}}),
       titles({role, lag, keep}, false)},
      {"13, wal_keep_size 1024: no slot count",
       {13, 4},
       settingsOf({{"wal_keep_size", "1024"}, {"max_wal_senders", "10"}}),
       titles({role, lag}, false)},
      {"12 reads wal_keep_segments",
       {12, 9},
       settingsOf({{"wal_keep_segments", "0"}}),
       titles({role, lag, keep}, false)},
      {"12 ignores wal_keep_size",
       {12, 9},
       settingsOf({{"wal_keep_size", "0"}}),
       titles({role, lag}, false)},
  };
  // Closed after the cases are built and before any run, so every statement sent fails and shows
  // up as a title.
  conn_->Close();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Every case uses the same primary replication values, so only the version and settings differ
    // between cases.
    EXPECT_EQ(titlesOf(run(c.settings, c.version, {pg::ReplicationRole::Primary, false, 1})),
              c.titles);
  }
  const auto found =
      run(settingsOf({{"wal_keep_size", "0"}}), {14, 0}, {pg::ReplicationRole::Unknown, false, 0});
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].title, "Replication role could not be determined");
  // The failures of the slot steps carry no DocRef, those of the counts do.
  EXPECT_EQ(found[1].message, "Could not query pg_replication_slots for inactive slots: "
                              "connection is closed");
  EXPECT_EQ(found[1].docRef, "");
  EXPECT_EQ(found[2].message,
            "Could not query pg_stat_replication_slots for spill statistics: connection is closed");
  EXPECT_EQ(found[2].docRef, "");
  EXPECT_EQ(found[4].docRef, docURL("/docs/current/logical-replication.html"));

  const auto keepFailure =
      run(settingsOf({{"wal_keep_size", "0"}}), {15, 0}, {pg::ReplicationRole::Primary, false, 1});
  ASSERT_GE(keepFailure.size(), 3u);
  EXPECT_EQ(findingOf(keepFailure[2]),
            (Finding{Level::Unknown, "Replication", keep,
                     "Could not count pg_replication_slots: connection is closed", "", ""}));
}

class ReplicationPublication : public ScratchDatabaseTest {};

// Publications live in the database they were made in.
TEST_F(ReplicationPublication, TwoPublications) {
  dbExec("CREATE PUBLICATION checks_replication_pub");
  dbExec("CREATE PUBLICATION checks_replication_pub2");
  // The role comes from the scratch database's own connection, so the check's role finding matches
  // that server.
  const auto replication = pg::DetectReplication(*db_);
  ASSERT_TRUE(replication) << replication.error().message();
  const auto found = runInDb(checks::ReplicationCheck{}, dbProbe(*replication));
  const std::string walLevel(dbSettings_.Get("wal_level").value_or(""));
  std::vector<std::string> want = {"This server is standalone (no replication)",
                                   "Logical replication publisher: 2 publication(s) defined"};
  // The wal_level finding is expected only when the setting is not logical; its message names the
  // current value along with 0 slots and 2 publications.
  if (walLevel != "logical") {
    want.push_back("wal_level must be 'logical' for logical replication to function");
  }
  ASSERT_EQ(titlesOf(found), want);
  EXPECT_EQ(found[1].message, "pg_publication shows 2 publication(s). This server is publishing "
                              "data via logical replication.");
  if (walLevel == "logical") return;
  EXPECT_EQ(found[2].level, Level::Bad);
  EXPECT_EQ(found[2].message, "wal_level=\"" + walLevel +
                                  "\" but there are 0 logical replication slot(s) and/or 2 "
                                  "publication(s). Logical replication requires "
                                  "wal_level='logical'; current setting is insufficient.");
}

// The replication check on both servers of a pair of the test's own.
class ReplicationPair : public ::testing::Test {
protected:
  void SetUp() override {
    // Starting the pair is asserted, so a pair that fails to start ends the test before its body
    // runs. The DSNs are read only after a successful start.
    ASSERT_EQ(pair_.start(), "");
    primaryDSN_ = pair_.primaryDSN();
    standbyDSN_ = pair_.standbyDSN();
  }

  // Checked with EXPECT, so a failed stop is reported without hiding the body's own failures.
  void TearDown() override { EXPECT_EQ(pair_.stop(), ""); }

  static std::vector<model::Advice> runOn(const std::string &dsn,
                                          const checks::Check &check = checks::ReplicationCheck{}) {
    // Runs the check as a full analysis against the DSN; by default the check is the replication
    // check.
    return runAsAnalysis(dsn, check);
  }

  ReplicaPair pair_;
  std::string primaryDSN_, standbyDSN_;
};

TEST_F(ReplicationPair, PrimaryAndStandby) {
  auto primary = AdminConn::Open(primaryDSN_);
  ASSERT_TRUE(primary) << primary.error();
  const auto before13 =
      primary->scalar("SELECT current_setting('server_version_num')::int < 130000");
  ASSERT_TRUE(before13) << before13.error();
  // "f" means version 13 or later, which uses wal_keep_size. Older servers name wal_keep_segments,
  // and the expected texts use whichever name applies.
  const std::string keep = *before13 == "f" ? "wal_keep_size" : "wal_keep_segments";

  // The pair has one standby, no slots and the retention setting at 0, which gives the role
  // finding and the WAL-keep warning.
  const auto onPrimary = runOn(primaryDSN_);
  ASSERT_EQ(titlesOf(onPrimary),
            (std::vector<std::string>{
                "This server is a PRIMARY",
                keep + "=0 with no replication slots: standbys may desync if WAL is recycled"}));
  EXPECT_EQ(onPrimary[0].message,
            "pg_is_in_recovery() returned false and pg_stat_replication shows 1 connected "
            "standby(s). This server is the replication source.");
  EXPECT_EQ(findingOf(onPrimary[1]),
            (Finding{Level::Warn, "Replication", onPrimary[1].title,
                     keep + "=0 and there are no replication slots. If a standby disconnects, "
                            "PostgreSQL may recycle the WAL segments it needs to resume "
                            "streaming, forcing a full re-sync.",
                     "Set " + keep +
                         " to retain enough WAL for standbys to reconnect after brief outages, "
                         "or create a replication slot to retain WAL automatically.",
                     docURL("/docs/current/runtime-config-replication.html")}));

  // An unused slot silences the retention warning and is listed itself.
  ASSERT_TRUE(executes(*primary, "SELECT pg_create_physical_replication_slot('checks_idle_slot')"));
  const auto withSlot = runOn(primaryDSN_);
  ASSERT_EQ(
      titlesOf(withSlot),
      (std::vector<std::string>{"This server is a PRIMARY",
                                "Inactive replication slot(s) retain WAL and can fill the disk"}));
  // Made without reserving WAL, it holds none yet, so its restart_lsn is NULL.
  EXPECT_NE(withSlot[1].message.find("shows 1 inactive slot(s), with the WAL each retains from "
                                     "its restart_lsn: checks_idle_slot (physical, no WAL "
                                     "reserved). "),
            std::string::npos)
      << withSlot[1].message;
  // confirmed_flush_lsn applies only to logical slots, and the one slot here is physical.
  EXPECT_EQ(withSlot[1].detail.find("confirmed_flush_lsn"), std::string::npos)
      << withSlot[1].detail;

  // Stock standby settings: feedback off, 30 s delays, a streaming receiver.
  EXPECT_EQ(titlesOf(runOn(standbyDSN_)),
            (std::vector<std::string>{"This server is a STANDBY (in recovery)", kFeedbackOff}));
}

// An unlogged sequence holds no data on a standby, where reading it fails
// before the minor releases of 2024: it is left unread there, and the
// logged one beside it is judged as on the primary.
TEST_F(ReplicationPair, SequencesOnAStandby) {
  auto primary = AdminConn::Open(primaryDSN_);
  ASSERT_TRUE(primary) << primary.error();
  const auto major = primary->scalar("SELECT current_setting('server_version_num')::int / 10000");
  ASSERT_TRUE(major) << major.error();
  // Unlogged sequences exist only from version 15 on, so older servers skip the test.
  if (parseInt(*major).value_or(0) < 15) GTEST_SKIP() << "no unlogged sequences before 15";
  // Both sequences are int, so 2147483647 minus 2147483000 leaves 647 values: 99.9% used, above
  // the 90% line.
  for (const char *sql :
       {"CREATE SEQUENCE near AS int", "SELECT setval('near', 2147483000)",
        "CREATE UNLOGGED SEQUENCE scratch AS int", "SELECT setval('scratch', 2147483000)"})
    ASSERT_TRUE(executes(*primary, sql));
  // The catalog and the logged sequence's value reach the standby with
  // the WAL; the unlogged one's value never does.
  ASSERT_TRUE(waitUntil([&] {
    // A new connection on each attempt, since the standby may not accept connections yet.
    auto standby = AdminConn::Open(standbyDSN_);
    return standby && standby->scalar("SELECT pg_sequence_last_value('near') = 2147483000 AND "
                                      "to_regclass('scratch') IS NOT NULL") == "t";
  }));

  const checks::SequencesCheck check;
  // The message is cut before ". Once" so only its listing part is compared.
  const auto listed = [](const std::vector<model::Advice> &found) {
    std::vector<std::string> out;
    for (const model::Advice &a : found)
      out.push_back(a.title + ": " + a.message.substr(0, a.message.find(". Once")));
    return out;
  };
  EXPECT_EQ(listed(runOn(primaryDSN_, check)),
            std::vector<std::string>{
                "Sequences about to run out of values (2): 2 sequence(s) have used more than "
                "90% of the values they can give: public.near (99.9% used, 647 left), "
                "public.scratch (99.9% used, 647 left)"});
  // On the standby the unlogged sequence is left unread, so only the logged one is listed.
  EXPECT_EQ(listed(runOn(standbyDSN_, check)),
            std::vector<std::string>{
                "Sequences about to run out of values (1): 1 sequence(s) have used more than "
                "90% of the values they can give: public.near (99.9% used, 647 left)"});
}

// A database's serializable default is refused on a standby ("cannot use
// serializable mode in a hot standby"), and its deferrable read-only form
// would wait for a safe snapshot: every statement states its own isolation.
TEST_F(ReplicationPair, SerializableDefaultsDoNotKeepTheStandbyOut) {
  auto primary = AdminConn::Open(primaryDSN_);
  ASSERT_TRUE(primary) << primary.error();
  // Together these make each new session's default a serializable, deferrable, read-only
  // transaction.
  for (const char *sql :
       {"ALTER DATABASE postgres SET default_transaction_isolation = 'serializable'",
        "ALTER DATABASE postgres SET default_transaction_deferrable = on",
        "ALTER DATABASE postgres SET default_transaction_read_only = on"}) {
    ASSERT_TRUE(executes(*primary, sql));
  }
  // The standby has the defaults once a new session there gets them.
  ASSERT_TRUE(waitUntil([&] {
    // A new session is opened on each attempt because database-level defaults apply only to
    // sessions that start after they reach the standby.
    auto standby = AdminConn::Open(standbyDSN_);
    return standby && standby->scalar("SHOW default_transaction_isolation") == "serializable";
  }));
  // The standby runs first, and it is the server that would refuse a serializable transaction.
  for (const std::string &dsn : {standbyDSN_, primaryDSN_}) {
    SCOPED_TRACE(dsn);
    const auto result = runDbsage({"-dsn", dsn, "-format", "json"}, {}, 60);
    ASSERT_TRUE(finishedReport(result)) << result.status << ": " << result.err;
    EXPECT_EQ(result.err, "");
    // No output mentions serializable, so no error about the isolation level reached the report.
    EXPECT_EQ(result.out.find("serializable"), std::string::npos) << result.out;
    // Every statement ran: no step is unknown.
    for (const auto &a : findings(parseReport(result.out)))
      EXPECT_NE(a["level"], "unknown") << a.dump();
  }
}

} // namespace
} // namespace dbsage::testing

/*
 * Tests the standby replay check. evalReplay judges the replay pause state together with a row
 * giving the WAL waiting to be replayed and the replay delay; evalReplayRead adds findings for
 * either read that failed; and the planned statements show which servers are asked and with what
 * SQL. Waiting WAL is rendered in MiB with one decimal and the delay in whole seconds, so the
 * expected texts also pin that formatting.
 */
#include "checks/replay.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "osinspect/inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Recovery-control doc link shared by the paused, behind and position-unavailable findings.
const std::string kDoc = docURL("/docs/current/functions-admin.html#FUNCTIONS-RECOVERY-CONTROL");
const std::string kPausedTitle = "WAL replay is paused on this standby";
const std::string kBehindTitle = "Standby replay is behind the WAL it has received";
const std::string kBehindDetail =
    "Check whether replay is paused, blocked by a conflicting query (max_standby_streaming_delay, "
    "pg_stat_database_conflicts) or short of disk throughput on this standby.";

// 241 MiB, shown as "241.0 MiB".
constexpr std::int64_t kWaiting = 241 * util::kMiB;

// The pile clause, when given, goes between the quoted state and the sentence that follows it.
Finding paused(const std::string &state, const std::string &pile = "") {
  return {Level::Warn,
          "Replication",
          kPausedTitle,
          "The replay pause state is \"" + state + "\"" + pile +
              ". While replay is paused the standby keeps receiving WAL without applying it: "
              "its reads grow stale, pg_wal fills, and a failover to it waits for the backlog.",
          "Resume replay with SELECT pg_wal_replay_resume(); once whatever needed the pause (an "
          "investigation, a backup) is done.",
          kDoc};
}

// Only the level and the measured values vary between behind findings.
Finding behind(Level level, const std::string &values) {
  return {level,         "Replication",
          kBehindTitle,  values + " (pg_last_xact_replay_timestamp()).",
          kBehindDetail, kDoc};
}

TEST(StandbyReplay, PauseStates) {
  // An empty row: with no waiting data, only the pause state can produce a finding.
  const WaitingRow none{};
  struct Case {
    const char *state;
    std::vector<Finding> want;
  };
  // "not paused" raises nothing, while both "pause requested" and "paused" raise the pause
  // warning.
  const Case cases[] = {
      {"not paused", {}},
      {"pause requested", {paused("pause requested")}},
      {"paused", {paused("paused")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(findingsOf(evalReplay(c.state, none)), c.want);
  }
}

// Each threshold at, just below and just above; the delay alone says
// nothing without WAL waiting, and bad needs both the bytes and the delay.
TEST(StandbyReplay, WaitingThresholds) {
  const std::int64_t gib = kReplayBadBytes;
  struct Case {
    const char *label;
    WaitingRow row;
    std::vector<Finding> want;
  };
  // Nothing is reported without a positive byte count or without a delay. Past that, a delay over
  // 300 s gives Warn, and Bad needs both more than kReplayBadBytes waiting and over 1800 s. Each
  // limit is strict, so exactly 1 GiB or exactly 1800 s stays Warn. A single byte already shows as
  // 0.0 MiB, and INT64_MAX bytes divide to 8796093022207.99…, printed as 8796093022208.0 MiB.
  const Case cases[] = {
      {"an idle primary: old timestamp, nothing waiting", {0, 7200.0}, {}},
      {"nothing streamed (archive recovery)", {std::nullopt, 7200.0}, {}},
      {"receiver restarted behind replay", {-8192, 7200.0}, {}},
      {"waiting, nothing replayed yet", {kWaiting, std::nullopt}, {}},
      {"waiting, exactly 5 minutes", {kWaiting, 300.0}, {}},
      {"waiting, 4 minutes 59", {kWaiting, 299.0}, {}},
      {"waiting, 5 minutes and a second",
       {kWaiting, 301.0},
       {behind(Level::Warn, "241.0 MiB of WAL received by this standby has not been replayed, "
                            "and the last replayed transaction committed 301 seconds ago")}},
      {"one byte waiting, an hour",
       {1, 3600.0},
       {behind(Level::Warn, "0.0 MiB of WAL received by this standby has not been replayed, and "
                            "the last replayed transaction committed 3600 seconds ago")}},
      {"just over 1 GiB, exactly 30 minutes",
       {gib + 1, 1800.0},
       {behind(Level::Warn, "1024.0 MiB of WAL received by this standby has not been replayed, "
                            "and the last replayed transaction committed 1800 seconds ago")}},
      {"exactly 1 GiB, over 30 minutes",
       {gib, 1801.0},
       {behind(Level::Warn, "1024.0 MiB of WAL received by this standby has not been replayed, "
                            "and the last replayed transaction committed 1801 seconds ago")}},
      {"just over 1 GiB, over 30 minutes",
       {gib + 1, 1801.0},
       {behind(Level::Bad, "1024.0 MiB of WAL received by this standby has not been replayed, "
                           "and the last replayed transaction committed 1801 seconds ago")}},
      {"near the 64-bit limit",
       {INT64_MAX, 1e9},
       {behind(Level::Bad, "8796093022208.0 MiB of WAL received by this standby has not been "
                           "replayed, and the last replayed transaction committed 1000000000 "
                           "seconds ago")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalReplay("not paused", c.row)), c.want);
  }
}

// A pause tells the WAL it has let pile up, whatever the delay; the
// behind finding follows once the delay is past its threshold.
TEST(StandbyReplay, PausedWithWalWaiting) {
  // At a delay of 10 s only the pause finding comes, carrying the waiting WAL in this clause.
  const std::string pile = ", with 241.0 MiB of received WAL waiting to be replayed";
  EXPECT_EQ(findingsOf(evalReplay("paused", {kWaiting, 10.0})),
            std::vector<Finding>{paused("paused", pile)});
  // A negative byte count is shown as 0.0 MiB in the clause.
  EXPECT_EQ(findingsOf(evalReplay("pause requested", {-1, 10.0})),
            std::vector<Finding>{paused("pause requested", ", with 0.0 MiB of received WAL waiting "
                                                           "to be replayed")});
  // At 600 s the behind finding follows the pause finding.
  EXPECT_EQ(titlesOf(evalReplay("paused", {kWaiting, 600.0})),
            (std::vector<std::string>{kPausedTitle, kBehindTitle}));
}

// A read that failed for a missing EXECUTE names the functions; another
// failure is reported as such, and the read that succeeded is still judged.
TEST(StandbyReplay, FailedReads) {
  const util::Error denied("permission denied for function pg_get_wal_replay_pause_state");
  // The function and privilege the denied pause read needed; the privilege finding names them.
  const std::vector<Denied> gaps{{"pg_get_wal_replay_pause_state()", "EXECUTE"}};
  const WaitingRow waiting{kWaiting, 600.0};

  // The waiting row is still judged and comes first. The failed pause read then gives an Unknown
  // finding that lists each function with its privilege.
  EXPECT_EQ(
      findingsOf(evalReplayRead(std::unexpected(denied), waiting, gaps)),
      (std::vector<Finding>{
          behind(Level::Warn, "241.0 MiB of WAL received by this standby has not been replayed, "
                              "and the last replayed transaction committed 600 seconds ago"),
          {Level::Unknown, "Replication", "1 function(s) not readable by the connecting role",
           "The connecting role lacks the privilege shown on 1 function(s): "
           "pg_get_wal_replay_pause_state() (EXECUTE). Whether replay is paused and how much "
           "received WAL waits for it cannot be judged.",
           "Grant the role EXECUTE on each function listed (GRANT EXECUTE ON FUNCTION "
           "<function> TO <role>); PostgreSQL grants it to every role unless an administrator "
           "revoked it.",
           docURL("/docs/current/ddl-priv.html")}}));

  const util::Error lost("server closed the connection");
  // A lost position read keeps the paused finding and adds an Unknown one carrying the error text.
  EXPECT_EQ(
      findingsOf(evalReplayRead(std::string("paused"), std::unexpected(lost), {})),
      (std::vector<Finding>{paused("paused"),
                            {Level::Unknown, "Replication", "Standby replay position unavailable",
                             "Could not read the received and replayed WAL positions: "
                             "server closed the connection",
                             "", kDoc}}));
  // With both reads failed, the two unavailable findings come in read order, pause first.
  EXPECT_EQ(titlesOf(evalReplayRead(std::unexpected(lost), std::unexpected(lost), {})),
            (std::vector<std::string>{"Standby replay pause state unavailable",
                                      "Standby replay position unavailable"}));
}

// Only a standby is asked, with the pause function of its version.
TEST(StandbyReplay, StatementsByRoleAndVersion) {
  const pg::Settings settings;
  const osinspect::NoopInspector noop;
  struct Case {
    const char *label;
    pg::ReplicationRole role;
    int major;
    std::string pauseSql; // empty: nothing asked
  };
  // Primary and unknown roles plan nothing. A standby on 14 reads the pause state function, and on
  // 13 the boolean from pg_is_wal_replay_paused is mapped to the same state strings.
  const Case cases[] = {
      {"primary", pg::ReplicationRole::Primary, 17, ""},
      {"unknown role", pg::ReplicationRole::Unknown, 17, ""},
      {"standby on 14", pg::ReplicationRole::Standby, 14, "SELECT pg_get_wal_replay_pause_state()"},
      {"standby on 13", pg::ReplicationRole::Standby, 13,
       "SELECT CASE WHEN pg_is_wal_replay_paused() THEN 'paused' ELSE 'not paused' END"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    checks::Probe probe = serverlessProbe(settings, pg::ServerVersion{c.major, 0}, noop);
    probe.replication.role = c.role;
    // Collects the statements the check's plan asks for on this probe.
    const auto asked = plannedStatements(StandbyReplayCheck{}, probe);
    if (c.pauseSql.empty()) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    // A standby plans three statements, with the pause read first.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].sql, c.pauseSql);
  }
}

} // namespace
} // namespace dbsage::checks

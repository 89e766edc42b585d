/*
 * Tests the replication check's evaluation functions. Each takes values already read (the server's
 * role, a setting, pg_stat_replication rows, slot rows or spill rows) and returns findings, which
 * the tests compare with whole expected Finding values or with their titles alone. Most tests are
 * table-driven: a local Case struct pairs a label with an input and the expected outcome, and
 * SCOPED_TRACE tags any failure with that label. The last test also plans ReplicationCheck's
 * statements against a serverless probe, so that what the evaluation reports and what the check
 * reads are checked together. Tests share only the file-level reference links and titles.
 */
#include "checks/replication.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Reference links shared by several expected findings, built with docURL from documentation paths;
// a finding whose reference differs from these spells its own docURL inline.
const std::string kReplicationRef = docURL("/docs/current/runtime-config-replication.html");
const std::string kStatReplicationRef =
    docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-REPLICATION-VIEW");

// Each known role gives one Info finding with its own reference link. The Unknown role gives a
// Level::Unknown finding with empty detail and reference. The first case's false and 2 reappear in
// its message as "returned false" and "2 connected standby(s)".
TEST(ReplicationEval, RoleInfo) {
  struct Case {
    const char *label;
    pg::Replication replication;
    Finding want;
  };
  const Case cases[] = {
      {"primary with two standbys",
       {pg::ReplicationRole::Primary, false, 2},
       {Level::Info, "Replication", "This server is a PRIMARY",
        "pg_is_in_recovery() returned false and pg_stat_replication shows 2 connected "
        "standby(s). This server is the replication source.",
        "", kStatReplicationRef}},
      {"standby",
       {pg::ReplicationRole::Standby, true, 0},
       {Level::Info, "Replication", "This server is a STANDBY (in recovery)",
        "pg_is_in_recovery() returned true. This server is a streaming or archive-recovery "
        "standby.",
        "", docURL("/docs/current/hot-standby.html")}},
      {"standalone",
       {pg::ReplicationRole::Standalone, false, 0},
       {Level::Info, "Replication", "This server is standalone (no replication)",
        "pg_is_in_recovery() returned false and pg_stat_replication shows 0 connected standbys. "
        "Replication is not currently in use.",
        "", docURL("/docs/current/runtime-config-replication.html#GUC-MAX-WAL-SENDERS")}},
      {"detection failed",
       {pg::ReplicationRole::Unknown, false, 0},
       {Level::Unknown, "Replication", "Replication role could not be determined",
        "DetectRole failed; replication-role advice is unavailable.", "", ""}},
  };
  // SCOPED_TRACE adds the case label to any failure inside the loop body, so a mismatch names the
  // case that failed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The single result is compared as a whole Finding, so level, section, texts and reference
    // must all match.
    EXPECT_EQ(findingOf(evalRoleInfo(c.replication)), c.want);
  }
}

// Only the exact text "0" gives a finding. The loop below shows that "00" gives none, although it
// is also zero as a number, so the match is on the setting's text and not on a parsed value.
TEST(ReplicationEval, StandbyArchiveDelay) {
  EXPECT_EQ(findingsOf(evalStandbyArchiveDelay("0")),
            (std::vector<Finding>{
                {Level::Info, "Replication",
                 "max_standby_archive_delay=0: queries cancelled immediately during archive "
                 "recovery conflicts",
                 "max_standby_archive_delay=0 means that any query on this standby conflicting "
                 "with WAL application from the archive is cancelled immediately, without any "
                 "grace period. This maximises replay throughput at the cost of query "
                 "reliability.",
                 "Consider setting max_standby_archive_delay to a positive value (e.g. '30s') to "
                 "allow running queries a chance to complete before being cancelled.",
                 kReplicationRef}}));
  // Covers a negative value, a positive value, a large value, another spelling of zero and empty
  // text; none of them may produce a finding.
  for (const char *text : {"-1", "30000", "86400000", "00", ""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(evalStandbyArchiveDelay(text).empty());
  }
}

// The threshold is exclusive: 300000 ms (five minutes) gives nothing and 300001 gives a finding.
// Of the non-positive values, only -1 is reported, shown as "-1 (wait forever)". Zero and -2 give
// nothing.
TEST(ReplicationEval, StandbyStreamingDelayHigh) {
  struct Case {
    const char *label;
    std::int64_t ms;
    std::string shown; // empty: no finding
  };
  const Case cases[] = {
      {"zero", 0, ""},
      {"wait forever", -1, "-1 (wait forever)"},
      {"other negative", -2, ""},
      {"exactly five minutes", 300000, ""},
      {"just past five minutes", 300001, "300001 ms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Finding> want;
    // The expected finding is built only when shown is non-empty, so a single loop covers both
    // outcomes. The shown text is spliced into the message after "max_standby_streaming_delay=".
    if (!c.shown.empty()) {
      want.push_back({Level::Info, "Replication",
                      "max_standby_streaming_delay is very high: long conflict waits can cause "
                      "primary bloat",
                      "max_standby_streaming_delay=" + c.shown +
                          ". When a WAL replay record conflicts with a running query, the standby "
                          "will wait this long before cancelling the query. Very long waits stall "
                          "WAL application, increasing replication lag and forcing the primary to "
                          "retain dead rows (bloat) for longer.",
                      "Consider a shorter delay (e.g. 30 000 ms = 30s). Pair with "
                      "hot_standby_feedback=on if long queries must run reliably on the standby "
                      "without causing primary bloat.",
                      kReplicationRef});
    }
    // findingsOf turns the returned list into Findings, so an empty want also asserts that nothing
    // at all is returned.
    EXPECT_EQ(findingsOf(evalStandbyStreamingDelayHigh(c.ms)), want);
  }
}

// A true setting gives one Info finding and a false setting gives none.
TEST(ReplicationEval, HotStandbyFeedbackOn) {
  EXPECT_TRUE(evalHotStandbyFeedbackOn(false).empty());
  EXPECT_EQ(findingsOf(evalHotStandbyFeedbackOn(true)),
            (std::vector<Finding>{
                {Level::Info, "Replication",
                 "hot_standby_feedback=on: prevents query cancellations but can increase primary "
                 "bloat",
                 "hot_standby_feedback=on causes this standby to report its oldest active "
                 "transaction to the primary. The primary will not vacuum rows still needed by "
                 "standby queries, preventing cancellations. The tradeoff is that the primary may "
                 "accumulate dead rows (bloat) if standby queries are long-running.",
                 "This is an intentional tradeoff between standby query stability and primary "
                 "table bloat. Monitor the primary for excessive dead tuples "
                 "(pg_stat_user_tables.n_dead_tup) when hot_standby_feedback is enabled.",
                 kReplicationRef}}));
}

// Titles reused across the lag cases. kLagA and kHeldA are the two mutually exclusive titles for
// standby "a": plain replay lag, or WAL flushed on the standby but not replayed.
const std::string kSyncTitle = "synchronous_standby_names is set but no standby is in sync state";
const std::string kLagA = "Standby \"a\" has significant replay lag";
const std::string kHeldA = "Standby \"a\" has flushed WAL that it does not replay";

// Only titles are compared here, so the cases pin which findings appear and in what order; the
// texts are checked in the next test.
TEST(ReplicationEval, ReplicationLag) {
  using Rows = std::vector<ReplicaRow>;
  // ReplicaRow's positional fields, as the StandbyBytes helper spells them, are name, sync_state,
  // replay lag in seconds, then the optional sent, flushed and replayed byte distances behind the
  // primary.
  struct Case {
    const char *label;
    Rows rows;
    std::string syncNames;
    std::vector<std::string> titles;
  };
  // Lag must exceed 30 s (30.0 gives nothing, 30.5 gives a finding), and an unknown lag never
  // counts. The sync finding needs non-blank names and no row whose state is "sync": "potential"
  // and "quorum" do not count, and having no rows at all still reports. Held worked through:
  // flushed 5 and replayed 11 leave 6 bytes waiting, which is more than 5, so the row is held;
  // replayed 10 leaves 5 waiting, which is not more, so it is plain lag. Unknown flushed or
  // replayed positions fall back to plain lag.
  const Case cases[] = {
      {"no lag reported and 12.5 s",
       Rows{{"a", "async", std::nullopt}, {"b", "async", 12.5}},
       "",
       {}},
      {"exactly 30 s", Rows{{"a", "async", 30.0}}, "", {}},
      {"30.5 s", Rows{{"a", "async", 30.5}}, "", {"Standby \"a\" has significant replay lag"}},
      {"two lagging, then the sync finding",
       Rows{{"a", "async", 31.0}, {"b", "async", std::nullopt}, {"c", "potential", 45.0}},
       "a",
       {"Standby \"a\" has significant replay lag", "Standby \"c\" has significant replay lag",
        std::string(kSyncTitle)}},
      {"names blank", Rows{{"a", "async", std::nullopt}}, " \t ", {}},
      {"names set, every standby async",
       Rows{{"a", "async", std::nullopt}, {"b", "async", 1.0}},
       "a",
       {std::string(kSyncTitle)}},
      {"names set, no standby connected", Rows{}, "a", {std::string(kSyncTitle)}},
      {"names set, one in sync",
       Rows{{"a", "sync", std::nullopt}, {"b", "potential", std::nullopt}},
       "a, b",
       {}},
      {"quorum standbys do not count as sync",
       Rows{{"a", "quorum", std::nullopt}, {"b", "quorum", std::nullopt}},
       "ANY 1 (a, b)",
       {std::string(kSyncTitle)}},
      // Held: more of the unreplayed WAL is flushed on the standby than not.
      {"flushed all, replay a byte behind", Rows{{"a", "async", 30.5, 0, 0, 1}}, "", {kHeldA}},
      {"held, but only 30 s", Rows{{"a", "async", 30.0, 0, 0, util::kGiB}}, "", {}},
      {"replay caught up with the flush", Rows{{"a", "async", 31.0, 0, 5, 5}}, "", {kLagA}},
      {"flushed behind as much as it waits to replay",
       Rows{{"a", "async", 31.0, 0, 5, 10}},
       "",
       {kLagA}},
      {"a byte more waits to replay", Rows{{"a", "async", 31.0, 0, 5, 11}}, "", {kHeldA}},
      {"flush position unknown",
       Rows{{"a", "async", 31.0, 0, std::nullopt, util::kGiB}},
       "",
       {kLagA}},
      {"replay position unknown", Rows{{"a", "async", 31.0, 0, 0, std::nullopt}}, "", {kLagA}},
      {"negative flush distance counts as none",
       Rows{{"a", "async", 31.0, 0, -1, 1}},
       "",
       {kHeldA}},
      {"a held and a lagging standby, in row order",
       Rows{{"a", "async", 31.0, 0, 0, util::kMiB},
            {"c", "async", 31.0, 0, util::kMiB, util::kMiB}},
       "",
       {kHeldA, "Standby \"c\" has significant replay lag"}},
  };
  // Lag findings come first in row order, then the sync finding, as the "two lagging" case
  // expects.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalReplicationLag(c.rows, c.syncNames)), c.titles);
  }
}

// A name containing quotes is escaped in both title and message (node "2" becomes node \"2\"), and
// the lag is printed with one decimal, so 30.5 appears as "30.5 seconds".
TEST(ReplicationEval, ReplicationLagTexts) {
  // The names "  node1 " are not blank, and no row is in sync state, so a sync finding follows the
  // lag finding.
  const auto found =
      evalReplicationLag(std::vector<ReplicaRow>{{"node \"2\"", "async", 30.5}}, "  node1 ");
  EXPECT_EQ(
      findingsOf(found),
      (std::vector<Finding>{
          {Level::Warn, "Replication", "Standby \"node \\\"2\\\"\" has significant replay lag",
           "Standby \"node \\\"2\\\"\" (sync_state=\"async\") has a replay_lag of 30.5 "
           "seconds, which exceeds the 30-second threshold. The standby is lagging behind "
           "the primary.",
           "Investigate network bandwidth, disk I/O on the standby, or whether the standby "
           "is under heavy load. Review pg_stat_replication.replay_lag.",
           kStatReplicationRef},
          // The setting is quoted as read, blanks included.
          {Level::Warn, "Replication", kSyncTitle,
           "synchronous_standby_names=\"  node1 \" but pg_stat_replication shows no standby "
           "with sync_state='sync'. Synchronous commit may not be providing the expected "
           "durability guarantee.",
           "Check that the named standbys are connected and streaming. Review "
           "pg_stat_replication.sync_state and synchronous_commit.",
           kReplicationRef}}));

  // Paused: nothing left to send or flush, 536 MiB waiting for replay.
  const auto held = evalReplicationLag(
      std::vector<ReplicaRow>{{"node \"2\"", "sync", 95.0, 0, 0, 536 * util::kMiB}}, "");
  // The held finding replaces the lag finding rather than adding to it. Its message gives each
  // distance in MiB with one decimal (536 × kMiB prints as 536.0 MiB), and its reference moves to
  // the recovery-control functions.
  EXPECT_EQ(
      findingsOf(held),
      (std::vector<Finding>{
          {Level::Warn, "Replication",
           "Standby \"node \\\"2\\\"\" has flushed WAL that it does not replay",
           "Standby \"node \\\"2\\\"\" (sync_state=\"sync\") has a replay_lag of 95.0 "
           "seconds, which exceeds the 30-second threshold, and its replayed WAL is 536.0 MiB "
           "behind pg_current_wal_lsn(), while its sent WAL is 0.0 MiB and its flushed WAL 0.0 "
           "MiB behind: the standby receives and flushes WAL but does not replay it.",
           "Replay on the standby is paused, or held by a recovery conflict with a long query "
           "there. Run SELECT pg_is_wal_replay_paused() on the standby: if true, resume with "
           "SELECT pg_wal_replay_resume(); if false, look for long queries in its "
           "pg_stat_activity and for conflicts in pg_stat_database_conflicts "
           "(max_standby_streaming_delay bounds their wait), or for replay too slow for the "
           "primary's write rate.",
           docURL("/docs/current/functions-admin.html#FUNCTIONS-RECOVERY-CONTROL")}}));
  // A sent position not yet reported reads as unknown.
  const auto unsent = evalReplicationLag(
      std::vector<ReplicaRow>{{"a", "async", 40.0, std::nullopt, 0, util::kMiB}}, "");
  // ASSERT stops the test before unsent[0] is read when the result is empty, where an EXPECT would
  // go on to index an empty vector.
  ASSERT_EQ(unsent.size(), 1u);
  // Only the clause about the sent position is searched for, because the rest of the message is
  // pinned by the held case above.
  EXPECT_NE(unsent[0].message.find(", while its sent WAL is unknown and its flushed WAL 0.0 MiB "
                                   "behind: "),
            std::string::npos)
      << unsent[0].message;
}

// A standby is listed once its replay is more than a segment behind; the
// list turns to a warning past a gibibyte.
TEST(ReplicationEval, StandbyBytes) {
  // Short aliases for the header's thresholds, so the cases can be written as boundary plus one.
  // The messages show info as 16 MiB and warn as 1024 MiB.
  constexpr std::int64_t info = kStandbyBehindInfoBytes, warn = kStandbyBehindWarnBytes;
  // Fixes sync_state to "async" and leaves the lag unknown, so only the three byte distances vary
  // between cases.
  const auto row = [](std::string name, std::optional<std::int64_t> sent,
                      std::optional<std::int64_t> flushed, std::optional<std::int64_t> replayed) {
    return ReplicaRow{std::move(name), "async", std::nullopt, sent, flushed, replayed};
  };
  // Builds the single expected finding. The caller passes the count, the largest replayed distance
  // in MiB, and the item list, already formatted.
  const auto behind = [](Level level, const std::string &count, const std::string &largest,
                         const std::string &items) {
    return std::vector<Finding>{
        {level, "Replication", count + " standby(s) behind the primary's WAL position",
         "pg_stat_replication shows " + count +
             " standby(s) whose replayed WAL is more than 16 MiB behind pg_current_wal_lsn() "
             "(the largest " +
             largest + " MiB): " + items + ".",
         "A standby far behind serves stale reads and needs long to catch up if it has to take "
         "over. Check its replay (paused, or blocked by a conflicting query) and its disk and "
         "network throughput.",
         kStatReplicationRef}};
  };
  struct Case {
    const char *label;
    std::vector<ReplicaRow> rows;
    std::vector<Finding> want;
  };
  // A distance of exactly info gives nothing, and info + 1 is listed at Info; since MiB is printed
  // to one decimal, it shows as "16.0". Exactly warn stays Info, and warn + 1 turns the whole
  // finding into Warn. Items are sorted by replayed distance, largest first, so "paused" precedes
  // "near" although it was read second. An unknown flush prints as "flushed unknown". Rows whose
  // positions are all unknown are not listed.
  const Case cases[] = {
      {"none connected", {}, {}},
      {"positions not reported yet", {row("a", std::nullopt, std::nullopt, std::nullopt)}, {}},
      {"exactly a segment", {row("a", 0, 0, info)}, {}},
      {"a byte past a segment",
       {row("a", 0, 0, info + 1)},
       behind(Level::Info, "1", "16.0",
              "a (sent 0.0 MiB, flushed 0.0 MiB, replayed 16.0 MiB behind)")},
      {"exactly 1 GiB",
       {row("a", 0, 0, warn)},
       behind(Level::Info, "1", "1024.0",
              "a (sent 0.0 MiB, flushed 0.0 MiB, replayed 1024.0 MiB behind)")},
      {"largest first, a byte past 1 GiB",
       {row("near", 0, 0, 20 * util::kMiB), row("paused", 0, std::nullopt, warn + 1)},
       behind(Level::Warn, "2", "1024.0",
              "paused (sent 0.0 MiB, flushed unknown, replayed 1024.0 MiB behind), near (sent "
              "0.0 MiB, flushed 0.0 MiB, replayed 20.0 MiB behind)")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalStandbyBytes(c.rows)), c.want);
  }
}

// InactiveSlotRow holds name, slot type, wal_status and retained bytes. Each slot type present
// adds its advice once to the detail, however many slots of that type there are.
TEST(ReplicationEval, InactiveSlots) {
  using Rows = std::vector<InactiveSlotRow>;
  // Both advice strings begin with a space because they are appended directly after "resume the
  // consumer.".
  const std::string physical =
      " For a physical slot, bring back the standby or WAL client (pg_receivewal) that uses it as "
      "primary_slot_name, and watch its restart_lsn advance.";
  const std::string logical = " For a logical slot, bring back its subscriber or decoding "
                              "client, and watch its confirmed_flush_lsn advance.";
  // Builds the one expected Warn finding from the count, the formatted item list and the advice
  // suffix.
  const auto inactive = [](const std::string &count, const std::string &items,
                           const std::string &advice) {
    return std::vector<Finding>{
        {Level::Warn, "Replication",
         "Inactive replication slot(s) retain WAL and can fill the disk",
         "pg_replication_slots shows " + count +
             " inactive slot(s), with the WAL each retains from its restart_lsn: " + items +
             ". An inactive slot keeps every WAL segment from its restart_lsn on, and so more "
             "with each segment written until its consumer resumes, potentially filling the disk.",
         "Drop unused slots with SELECT pg_drop_replication_slot('<name>'), or resume the "
         "consumer." +
             advice,
         docURL("/docs/current/view-pg-replication-slots.html")}};
  };
  struct Case {
    const char *label;
    Rows rows;
    std::vector<Finding> want;
  };
  // An unknown retained size prints "no WAL reserved". 1536 bytes round to "0.0 MiB". "unreserved"
  // slots are still listed. A "lost" slot is dropped from the count, the list and the advice, so a
  // lone lost slot gives no finding, and a lost logical slot removes the logical advice.
  const Case cases[] = {
      {"none", {}, {}},
      {"three, each type's advice once",
       {{"a", "physical", "extended", 536 * util::kMiB},
        {"b", "logical", "reserved", 1536},
        {"c", "physical", std::nullopt, std::nullopt}},
       inactive("3", "a (physical, 536.0 MiB), b (logical, 0.0 MiB), c (physical, no WAL reserved)",
                physical + logical)},
      {"logical only",
       {{"b", "logical", std::nullopt, 0}},
       inactive("1", "b (logical, 0.0 MiB)", logical)},
      {"unreserved still holds its WAL until a checkpoint",
       {{"u", "physical", "unreserved", 64 * util::kMiB}},
       inactive("1", "u (physical, 64.0 MiB)", physical)},
      // A lost slot holds no WAL, whatever it read before.
      {"only lost", {{"gone", "physical", "lost", std::nullopt}}, {}},
      {"a lost logical slot is left out with its advice",
       {{"gone", "logical", "lost", 5}, {"p", "physical", "reserved", util::kMiB}},
       inactive("1", "p (physical, 1.0 MiB)", physical)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalInactiveSlots(c.rows)), c.want);
  }

  // Not capped: every slot is listed, with no tail.
  Rows fifteen;
  // Fifteen slots, five more than the ten-item cap the other list findings use.
  for (int i = 1; i <= 15; ++i)
    fifteen.push_back({"s" + std::to_string(i), "physical", std::nullopt, std::nullopt});
  const auto all = evalInactiveSlots(fifteen);
  ASSERT_EQ(all.size(), 1u);
  // The message must open with the full count and the first items, in read order.
  EXPECT_NE(all[0].message.find("shows 15 inactive slot(s), with the WAL each retains from its "
                                "restart_lsn: s1 (physical, no WAL reserved), s2 "),
            std::string::npos)
      << all[0].message;
  // s15 followed directly by the closing period shows that the list runs to the last slot with no
  // "… and N more" tail.
  EXPECT_NE(all[0].message.find(", s15 (physical, no WAL reserved). An inactive"),
            std::string::npos)
      << all[0].message;
}

// The 1 GiB filter and the limit of five are the statement's; each row read
// becomes one finding, in the order read.
TEST(ReplicationEval, SlotSpill) {
  // No rows means no findings.
  EXPECT_TRUE(evalSlotSpill({}).empty());
  // Each row becomes its own Info finding. Bytes are shown in GiB with one decimal: 2147483648
  // prints as "2.0 GiB" and 1073741824 × 1.5 prints as "1.5 GiB".
  const auto found = evalSlotSpill(
      std::vector<SlotSpillRow>{{"cdc", 2147483648}, {"etl", 1073741824 + 1073741824 / 2}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(
      findingOf(found[0]),
      (Finding{Level::Info, "Replication", "Replication slot \"cdc\" has large WAL spill (PG14+)",
               "Slot \"cdc\" has spilled 2.0 GiB of decoded WAL to disk. Large spill values "
               "indicate the logical replication consumer is lagging significantly behind "
               "the WAL stream.",
               "Check the consumer process (subscriber or logical replication client) and "
               "consider increasing wal_sender_timeout or reviewing consumer throughput.",
               docURL("/docs/14/"
                      "monitoring-stats.html#MONITORING-PG-STAT-REPLICATION-SLOTS-VIEW")}));
  // The second finding is checked only by title and by its size text; the first one pins the full
  // format.
  EXPECT_EQ(found[1].title, "Replication slot \"etl\" has large WAL spill (PG14+)");
  EXPECT_NE(found[1].message.find("spilled 1.5 GiB"), std::string::npos) << found[1].message;
}

// A spill read that fails part way keeps the findings of the rows before
// the failure, then reports the failure itself.
TEST(ReplicationEval, SlotSpillReadKeepsTheRowsBeforeAFailure) {
  // RowsRead pairs the rows read with an optional QueryFailure. The failure's step chooses the
  // finding: Query gives "spill stats unavailable" and Scan gives "spill scan failed", and both
  // messages end with the cause's text.
  const util::Error cause("ERROR: boom");
  const std::string cdc = "Replication slot \"cdc\" has large WAL spill (PG14+)";
  const std::string etl = "Replication slot \"etl\" has large WAL spill (PG14+)";
  const std::vector<SlotSpillRow> two{{"cdc", 2147483648}, {"etl", 2147483648}};
  const Finding queryFailed{Level::Unknown,
                            "Replication",
                            "Replication slot spill stats unavailable",
                            "Could not query pg_stat_replication_slots for spill statistics: "
                            "ERROR: boom",
                            "",
                            "",
                            {}};
  const Finding scanFailed{Level::Unknown,
                           "Replication",
                           "Replication spill scan failed",
                           "could not scan pg_stat_replication_slots row: ERROR: boom",
                           "",
                           "",
                           {}};
  struct Case {
    std::string label;
    RowsRead<SlotSpillRow> read;
    std::vector<std::string> titles;
    std::optional<Finding> failure;
  };
  // In the scan case only two[0] was read, so the expected titles are cdc's spill finding followed
  // by the failure.
  const Case cases[] = {
      {"every row read", {two, std::nullopt}, {cdc, etl}, std::nullopt},
      {"nothing spilled", {{}, std::nullopt}, {}, std::nullopt},
      {"the statement failed",
       {{}, QueryFailure{FailureStep::Query, cause}},
       {queryFailed.title},
       queryFailed},
      {"the second row failed to scan",
       {{two[0]}, QueryFailure{FailureStep::Scan, cause}},
       {cdc, scanFailed.title},
       scanFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = evalSlotSpillRead(c.read);
    EXPECT_EQ(titlesOf(found), c.titles);
    // Only failing cases compare the last finding in full; the titles check has already fixed its
    // position at the end.
    if (c.failure) {
      EXPECT_EQ(findingOf(found.back()), *c.failure);
    }
  }
}

// A finding appears when wal_level is not "logical" and there is at least one logical slot or
// publication. An empty setting counts as insufficient, and "logical" never reports.
TEST(ReplicationEval, WalLevelVsLogical) {
  struct Case {
    const char *label;
    std::string walLevel;
    std::int64_t slots;
    std::int64_t publications;
    bool reported;
  };
  const Case cases[] = {
      {"replica, nothing logical", "replica", 0, 0, false},
      {"replica with publications", "replica", 0, 2, true},
      {"replica with a logical slot", "replica", 1, 0, true},
      {"logical", "logical", 3, 2, false},
      {"setting missing", "", 1, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(evalWalLevelVsLogical(c.walLevel, c.slots, c.publications).size(),
              c.reported ? 1u : 0u);
  }
  // One case's full text is pinned. The finding is Level::Bad, and the message quotes both counts
  // with "and/or" whichever of them is non-zero.
  EXPECT_EQ(findingsOf(evalWalLevelVsLogical("replica", 0, 2)),
            (std::vector<Finding>{
                {Level::Bad, "Replication",
                 "wal_level must be 'logical' for logical replication to function",
                 "wal_level=\"replica\" but there are 0 logical replication slot(s) and/or 2 "
                 "publication(s). Logical replication requires wal_level='logical'; current "
                 "setting is insufficient.",
                 "Set wal_level=logical in postgresql.conf and reload. A server restart is "
                 "required.",
                 docURL("/docs/current/runtime-config-wal.html#GUC-WAL-LEVEL")}}));
}

// Without pg_read_all_stats a primary's standby rows are blank but for their
// names: the lag is neither read nor judged, and an unknown says why.
TEST(ReplicationEval, HiddenStandbys) {
  // The probe is a version-15 primary with one standby, so the lag statement would be planned if
  // statistics were visible. Only Visibility changes between cases.
  const std::string title = "Standby details not visible without pg_read_all_stats";
  const pg::Settings settings = settingsOf({{"wal_keep_size", "64"}});
  const osinspect::NoopInspector os;
  struct Case {
    std::string label;
    pg::Visibility visibility;
    bool hidden;
  };
  const Case cases[] = {
      {"all visible", {}, false},
      {"statistics hidden", {.allStats = false, .allSettings = true}, true},
      {"only settings hidden", {.allStats = true, .allSettings = false}, false},
  };
  // For each case, the evaluation's finding and the planned statements must agree: hidden
  // statistics give the Unknown finding and also drop the lag query.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Only allStats decides: hiding settings alone gives no finding.
    const auto found = evalStandbyVisibility(c.visibility);
    EXPECT_EQ(titlesOf(found),
              c.hidden ? std::vector<std::string>{title} : std::vector<std::string>{});
    checks::Probe probe = serverlessProbe(settings, {15, 0}, os);
    probe.replication = {pg::ReplicationRole::Primary, false, 1};
    probe.visibility = c.visibility;
    const auto statements = plannedStatements(ReplicationCheck{}, probe);
    // The lag query is recognised by a fragment of its SQL. If that statement's text changes, this
    // check no longer finds it and readsLag turns false.
    const bool readsLag = std::ranges::any_of(statements, [](const pg::Statement &s) {
      return s.sql.contains("FROM pg_stat_replication ORDER BY");
    });
    EXPECT_EQ(readsLag, !c.hidden);
  }
  // With both statistics and settings hidden there is still a single finding, at Level::Unknown in
  // the Replication section.
  const auto found = evalStandbyVisibility({.allStats = false, .allSettings = false});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Level::Unknown);
  EXPECT_EQ(found[0].section, "Replication");
}

} // namespace
} // namespace dbsage::checks

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../checks/check_test_support.h"
#include "checks/replay.h"
#include "checks/replication.h"
#include "checks/slot_retention.h"
#include "pg/role.h"
#include "pg/settings.h"
#include "replica_pair.h"
#include "safety_support.h"
#include "util/units.h"

namespace dbsage::testing {
namespace {

using model::Level;

const std::string kPaused = "WAL replay is paused on this standby";
const std::string kBehindPrimary = "1 standby(s) behind the primary's WAL position";
const std::string kUnbounded = "2 inactive replication slot(s) retain WAL with nothing to bound it";

// The first finding titled so, or nothing.
std::optional<model::Advice> titled(const std::vector<model::Advice> &found,
                                    const std::string &title) {
  for (const model::Advice &a : found) {
    if (a.title == title) return a;
  }
  return std::nullopt;
}

const std::string kInactive = "Inactive replication slot(s) retain WAL and can fill the disk";

// The number that follows the first `prefix` in `text`, as the messages
// print sizes ("536.0"); nothing when there is none.
std::optional<double> numberAfter(const std::string &text, const std::string &prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const char *first = text.data() + at + prefix.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// A pair of the test's own with small WAL settings, so that a few segments
// switched are past max_wal_size, and logical decoding for a slot.
class ReplayPair : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(pair_.start({"wal_level=logical", "max_wal_size=32MB", "min_wal_size=32MB",
                           // The standby reports its positions each second, not each
                           // ten, so that the primary's replay_lag follows closely.
                           "wal_receiver_status_interval=1s"}),
              "");
    auto primary = AdminConn::Open(pair_.primaryDSN());
    ASSERT_TRUE(primary) << primary.error();
    primary_.emplace(std::move(*primary));
    auto standby = AdminConn::Open(pair_.standbyDSN());
    ASSERT_TRUE(standby) << standby.error();
    standby_.emplace(std::move(*standby));
    const auto major =
        primary_->scalar("SELECT current_setting('server_version_num')::int / 10000");
    ASSERT_TRUE(major) << major.error();
    major_ = parseInt(*major).value_or(0);
  }

  void TearDown() override { EXPECT_EQ(pair_.stop(), ""); }

  // The WAL that slot `name` retains, in MiB, as the server measures it.
  double retainedMiB(AdminConn &conn, const std::string &name) {
    const auto bytes = conn.scalar(
        "SELECT pg_wal_lsn_diff(CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE "
        "pg_current_wal_lsn() END, restart_lsn)::bigint FROM pg_replication_slots WHERE "
        "slot_name = '" +
        name + "'");
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? util::toMiB(parseInt(*bytes).value_or(-1)) : -1;
  }

  // Segments switched one after another: each ends a 16 MB segment.
  void switchSegments(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(executes(*primary_, "CREATE TABLE IF NOT EXISTS ticks (n int)"));
      ASSERT_TRUE(executes(*primary_, "INSERT INTO ticks VALUES (1)"));
      ASSERT_TRUE(executes(*primary_, "SELECT pg_switch_wal()"));
    }
  }

  ReplicaPair pair_;
  std::optional<AdminConn> primary_, standby_;
  std::int64_t major_ = 0;
};

// Replay paused on the standby while the primary writes: the standby says
// so with the WAL waiting, the primary lists the standby in bytes behind.
// The delay stays under the threshold, so no behind finding on the standby.
TEST_F(ReplayPair, PausedStandbyWhileThePrimaryWrites) {
  EXPECT_TRUE(runAsAnalysis(pair_.standbyDSN(), checks::StandbyReplayCheck{}).empty());

  // The checkpoints that so much WAL forces past max_wal_size could
  // recycle segments before they are streamed, and the standby, which has
  // no slot, would lose its stream: a slot that reserves WAL from now on
  // keeps every segment it still needs.
  ASSERT_TRUE(executes(*primary_, "SELECT pg_create_physical_replication_slot('keep', true)"));
  ASSERT_TRUE(executes(*standby_, "SELECT pg_wal_replay_pause()"));
  ASSERT_TRUE(executes(*primary_, "CREATE TABLE filler (n int, pad text)"));
  ASSERT_TRUE(executes(*primary_, "INSERT INTO filler SELECT g, repeat('x', 200) FROM "
                                  "generate_series(1, 150000) g"));
  // 150000 rows of 200 bytes are over 30 MB of WAL: wait until the standby
  // has received more than a segment of it.
  ASSERT_TRUE(waitUntil([&] {
    return standby_->scalar("SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), "
                            "pg_last_wal_replay_lsn()) > 20 * 1024 * 1024") == "t";
  }));

  const auto onStandby = runAsAnalysis(pair_.standbyDSN(), checks::StandbyReplayCheck{});
  ASSERT_EQ(titlesOf(onStandby), std::vector<std::string>{kPaused});
  EXPECT_EQ(onStandby[0].level, Level::Warn);
  // Before 14 only the request is known, and it reads as paused too.
  EXPECT_TRUE(onStandby[0].message.starts_with("The replay pause state is \"paused\", with "))
      << onStandby[0].message;
  EXPECT_NE(onStandby[0].message.find(" MiB of received WAL waiting to be replayed. "),
            std::string::npos)
      << onStandby[0].message;

  const auto onPrimary = runAsAnalysis(pair_.primaryDSN(), checks::ReplicationCheck{});
  const auto behind = titled(onPrimary, kBehindPrimary);
  ASSERT_TRUE(behind) << ::testing::PrintToString(titlesOf(onPrimary));
  EXPECT_EQ(behind->level, Level::Info);
  EXPECT_NE(behind->message.find(" behind pg_current_wal_lsn() (the largest "), std::string::npos)
      << behind->message;

  // Resumed, the standby catches up and says nothing.
  ASSERT_TRUE(executes(*standby_, "SELECT pg_wal_replay_resume()"));
  ASSERT_TRUE(waitUntil([&] {
    return standby_->scalar("SELECT pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()") == "t";
  }));
  EXPECT_TRUE(runAsAnalysis(pair_.standbyDSN(), checks::StandbyReplayCheck{}).empty());
}

// The primary's view of a standby paused for longer than the lag threshold
// costs half a minute of waiting, and its statement is the same on every
// major: Debian's server alone runs it.
class HeldReplayPair : public ReplayPair {
protected:
  void SetUp() override {
    const char *bindir = std::getenv("DBSAGE_PG_BINDIR");
    if (bindir == nullptr || !std::string_view(bindir).starts_with("/usr/lib/postgresql/"))
      GTEST_SKIP() << "a standby paused past the lag threshold is judged on Debian's server only";
    ReplayPair::SetUp();
  }
};

// Replay paused on the standby while the primary writes: everything is sent
// and flushed, only replay waits, and the primary says so with the seconds
// and the bytes behind instead of blaming the network or the disk.
TEST_F(HeldReplayPair, PausedStandbySeenFromThePrimary) {
  const auto name = primary_->scalar("SELECT application_name FROM pg_stat_replication");
  ASSERT_TRUE(name) << name.error();
  const std::string held = "Standby \"" + *name + "\" has flushed WAL that it does not replay";
  ASSERT_TRUE(executes(*standby_, "SELECT pg_wal_replay_pause()"));
  ASSERT_TRUE(executes(*primary_, "CREATE TABLE paused_writes AS SELECT g AS n, repeat('x', 200) "
                                  "AS pad FROM generate_series(1, 50000) g"));
  // replay_lag counts from when the first WAL the standby has not replayed
  // was written: past the 30-second threshold after half a minute.
  ASSERT_TRUE(waitUntil(
      [&] {
        return primary_->scalar("SELECT EXTRACT(EPOCH FROM replay_lag) > 30 AND flush_lsn = "
                                "sent_lsn FROM pg_stat_replication") == "t";
      },
      seconds(60)));

  const auto found = runAsAnalysis(pair_.primaryDSN(), checks::ReplicationCheck{});
  const auto finding = titled(found, held);
  ASSERT_TRUE(finding) << ::testing::PrintToString(titlesOf(found));
  EXPECT_FALSE(titled(found, "Standby \"" + *name + "\" has significant replay lag"));
  EXPECT_EQ(finding->level, Level::Warn);
  EXPECT_TRUE(finding->message.starts_with("Standby \"" + *name +
                                           "\" (sync_state=\"async\") has a replay_lag of "))
      << finding->message;
  // Past 30 seconds, printed to a tenth.
  EXPECT_GE(numberAfter(finding->message, "has a replay_lag of ").value_or(0), 30.0)
      << finding->message;
  // 50000 rows of 200 bytes are more than 10 MiB of WAL, all of it flushed.
  EXPECT_GT(numberAfter(finding->message, "its replayed WAL is ").value_or(0), 10.0)
      << finding->message;
  EXPECT_NE(finding->message.find(" MiB behind pg_current_wal_lsn(), while its sent WAL is 0.0 "
                                  "MiB and its flushed WAL 0.0 MiB behind: the standby receives "
                                  "and flushes WAL but does not replay it."),
            std::string::npos)
      << finding->message;
  EXPECT_NE(finding->detail.find("Run SELECT pg_is_wal_replay_paused() on the standby"),
            std::string::npos)
      << finding->detail;
  // The standby confirms it.
  EXPECT_EQ(standby_->scalar("SELECT pg_is_wal_replay_paused()"), "t");
}

// An inactive logical and an inactive physical slot, with nothing to bound
// them, retain WAL past max_wal_size: both listed, largest first, in MiB.
TEST_F(ReplayPair, InactiveSlotsWithNothingToBoundThem) {
  ASSERT_TRUE(executes(*primary_, "SELECT pg_create_physical_replication_slot('idle_physical', "
                                  "true)"));
  switchSegments(1);
  ASSERT_TRUE(executes(*primary_, "SELECT pg_create_logical_replication_slot('idle_logical', "
                                  "'test_decoding')"));
  EXPECT_TRUE(runAsAnalysis(pair_.primaryDSN(), checks::SlotRetentionCheck{}).empty());

  switchSegments(3);
  const auto found = runAsAnalysis(pair_.primaryDSN(), checks::SlotRetentionCheck{});
  ASSERT_EQ(titlesOf(found), std::vector<std::string>{kUnbounded});
  EXPECT_EQ(found[0].level, Level::Warn);
  const std::string bound =
      major_ >= 13 ? "max_slot_wal_keep_size is -1" : "this version has no max_slot_wal_keep_size";
  const std::string head = "2 inactive slot(s) retain more WAL than max_wal_size=32 MB, and " +
                           bound +
                           ", so nothing bounds it before the disk fills: idle_physical "
                           "(physical, ";
  EXPECT_TRUE(found[0].message.starts_with(head)) << found[0].message;
  EXPECT_NE(found[0].message.find(" MiB), idle_logical (logical, "), std::string::npos)
      << found[0].message;

  // The replication check names each inactive slot with the WAL it
  // retains, and gives the advice of each slot type.
  const auto replication = runAsAnalysis(pair_.primaryDSN(), checks::ReplicationCheck{});
  const auto inactive = titled(replication, kInactive);
  ASSERT_TRUE(inactive) << ::testing::PrintToString(titlesOf(replication));
  const std::string list = "pg_replication_slots shows 2 inactive slot(s), with the WAL each "
                           "retains from its restart_lsn: idle_logical (logical, ";
  ASSERT_TRUE(inactive->message.starts_with(list)) << inactive->message;
  const auto logicalMiB = numberAfter(inactive->message, list);
  const auto physicalMiB = numberAfter(inactive->message, " MiB), idle_physical (physical, ");
  ASSERT_TRUE(logicalMiB && physicalMiB) << inactive->message;
  // Three and four segments switched since each was made; the server
  // measures the same a moment later, give or take a record or two.
  EXPECT_GT(*logicalMiB, 32.0);
  EXPECT_GT(*physicalMiB, *logicalMiB + 8.0);
  EXPECT_NEAR(*logicalMiB, retainedMiB(*primary_, "idle_logical"), 0.5);
  EXPECT_NEAR(*physicalMiB, retainedMiB(*primary_, "idle_physical"), 0.5);
  EXPECT_EQ(inactive->detail,
            "Drop unused slots with SELECT pg_drop_replication_slot('<name>'), or resume the "
            "consumer. For a physical slot, bring back the standby or WAL client (pg_receivewal) "
            "that uses it as primary_slot_name, and watch its restart_lsn advance. For a logical "
            "slot, bring back its subscriber or decoding client, and watch its "
            "confirmed_flush_lsn advance.");

  // On the standby, which has no current WAL position of its own, a slot
  // keeps WAL from the last replayed one.
  ASSERT_TRUE(
      executes(*standby_, "SELECT pg_create_physical_replication_slot('cascade_slot', true)"));
  const auto onStandby = runAsAnalysis(pair_.standbyDSN(), checks::ReplicationCheck{});
  const auto cascade = titled(onStandby, kInactive);
  ASSERT_TRUE(cascade) << ::testing::PrintToString(titlesOf(onStandby));
  const std::string cascadeItem = "retains from its restart_lsn: cascade_slot (physical, ";
  const auto cascadeMiB = numberAfter(cascade->message, cascadeItem);
  ASSERT_TRUE(cascadeMiB) << cascade->message;
  EXPECT_NEAR(*cascadeMiB, retainedMiB(*standby_, "cascade_slot"), 0.5);
  EXPECT_EQ(cascade->detail.find("confirmed_flush_lsn"), std::string::npos) << cascade->detail;

  // With host facts, the binary weighs the WAL against the free space of
  // the file system that holds this server's pg_wal.
  const auto run = runDbsage({"-dsn", pair_.primaryDSN(), "-os-inspect", "-format", "json"});
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  const std::vector<nlohmann::json> all = findings(parseReport(run.out));
  const auto inspected =
      std::ranges::find_if(all, [](const nlohmann::json &a) { return a["title"] == kUnbounded; });
  ASSERT_NE(inspected, all.end()) << run.out;
  EXPECT_NE((*inspected)["message"].get<std::string>().find(
                ", so nothing bounds it before the disk fills; the file system that holds pg_wal "
                "has "),
            std::string::npos)
      << (*inspected)["message"];

  // A role not shown data_directory is told that the free space is not
  // weighed; one that may not execute a function is told which.
  ASSERT_TRUE(executes(*primary_, "CREATE ROLE plain LOGIN"));
  EXPECT_EQ(
      titlesOf(runAsAnalysis(userDSN(pair_.primaryDSN(), "plain"), checks::SlotRetentionCheck{})),
      (std::vector<std::string>{kUnbounded,
                                "The data directory not visible without pg_read_all_settings"}));
  ASSERT_TRUE(executes(*primary_, "REVOKE EXECUTE ON FUNCTION pg_current_wal_lsn() FROM PUBLIC"));
  const auto denied =
      runAsAnalysis(userDSN(pair_.primaryDSN(), "plain"), checks::SlotRetentionCheck{});
  ASSERT_EQ(titlesOf(denied),
            std::vector<std::string>{"1 function(s) not readable by the connecting role"});
  EXPECT_NE(denied[0].message.find(": pg_current_wal_lsn() (EXECUTE). "), std::string::npos)
      << denied[0].message;
}

// From 13 on a bound makes the server judge the slot: extended past
// max_wal_size, lost once a checkpoint has removed what it held.
TEST_F(ReplayPair, WalStatusOfABoundedSlot) {
  if (major_ < 13) GTEST_SKIP() << "wal_status and max_slot_wal_keep_size exist from 13 on";
  const auto bind = [&](const std::string &size) {
    ASSERT_TRUE(executes(*primary_, "ALTER SYSTEM SET max_slot_wal_keep_size = '" + size + "'"));
    ASSERT_TRUE(executes(*primary_, "SELECT pg_reload_conf()"));
    ASSERT_TRUE(waitUntil([&] {
      return primary_->scalar("SELECT current_setting('max_slot_wal_keep_size')") == size;
    }));
  };
  bind("1GB");
  ASSERT_TRUE(executes(*primary_, "SELECT pg_create_physical_replication_slot('held', true)"));
  switchSegments(5);
  ASSERT_TRUE(executes(*primary_, "CHECKPOINT"));
  auto found = runAsAnalysis(pair_.primaryDSN(), checks::SlotRetentionCheck{});
  ASSERT_EQ(titlesOf(found),
            std::vector<std::string>{"1 replication slot(s) retain more WAL than max_wal_size"});
  EXPECT_EQ(found[0].level, Level::Warn);
  EXPECT_NE(found[0].message.find("past max_wal_size=32 MB: held (physical, "), std::string::npos)
      << found[0].message;
  auto inactive = titled(runAsAnalysis(pair_.primaryDSN(), checks::ReplicationCheck{}), kInactive);
  ASSERT_TRUE(inactive);
  EXPECT_NE(inactive->message.find("retains from its restart_lsn: held (physical, "),
            std::string::npos)
      << inactive->message;

  bind("32MB");
  switchSegments(2);
  ASSERT_TRUE(executes(*primary_, "CHECKPOINT"));
  found = runAsAnalysis(pair_.primaryDSN(), checks::SlotRetentionCheck{});
  ASSERT_EQ(titlesOf(found),
            std::vector<std::string>{"1 replication slot(s) lost the WAL their consumers need"});
  EXPECT_EQ(found[0].level, Level::Bad);
  EXPECT_NE(found[0].message.find("'lost' for 1 slot(s): held (physical"), std::string::npos)
      << found[0].message;
  EXPECT_NE(found[0].detail.find("Then drop the lost slot with SELECT "
                                 "pg_drop_replication_slot('<name>')."),
            std::string::npos)
      << found[0].detail;
  // Lost, the slot retains nothing: the replication check no longer says
  // that it keeps WAL.
  const auto kept =
      titled(runAsAnalysis(pair_.primaryDSN(), checks::ReplicationCheck{}), kInactive);
  EXPECT_FALSE(kept) << kept->message;
}

} // namespace
} // namespace dbsage::testing

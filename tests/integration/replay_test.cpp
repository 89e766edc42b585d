#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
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

// A pair of the test's own with small WAL settings, so that a few segments
// switched are past max_wal_size, and logical decoding for a slot.
class ReplayPair : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(pair_.start({"wal_level=logical", "max_wal_size=32MB", "min_wal_size=32MB"}), "");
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

  bind("32MB");
  switchSegments(2);
  ASSERT_TRUE(executes(*primary_, "CHECKPOINT"));
  found = runAsAnalysis(pair_.primaryDSN(), checks::SlotRetentionCheck{});
  ASSERT_EQ(titlesOf(found),
            std::vector<std::string>{"1 replication slot(s) lost the WAL their consumers need"});
  EXPECT_EQ(found[0].level, Level::Bad);
  EXPECT_NE(found[0].message.find("'lost' for 1 slot(s): held (physical"), std::string::npos)
      << found[0].message;
}

} // namespace
} // namespace dbsage::testing

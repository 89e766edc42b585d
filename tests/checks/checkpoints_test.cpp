/*
 * Pins how the checkpoint check picks its query by server version and how it judges counts. It
 * decides the share of requested versus timed checkpoints, when there are too few checkpoints to
 * judge, and whether checkpoint_completion_target is too low. The helpers build the expected
 * findings that the case tables compare whole through findingsOf. The last test covers the path
 * from a read result, including a failed read.
 */
#include "checks/checkpoints.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

const std::string kStatsDoc = docURL("/docs/current/monitoring-stats.html");

// The initializer leaves the final database field at its default, so these expected findings carry
// none.
Finding healthy(std::string message) {
  return {Level::Ok, "Checkpoints", "Checkpoint configuration looks healthy", std::move(message),
          "",        kStatsDoc};
}

Finding tooManyRequested(std::string message) {
  return {Level::Warn,
          "Checkpoints",
          "Too many requested checkpoints",
          std::move(message),
          "Raise max_wal_size to allow checkpoints to happen on schedule. Consider also raising "
          "checkpoint_timeout if write volume justifies it.",
          kStatsDoc};
}

// The caller passes the target already formatted to two decimals, as the check prints it (for
// example 0.5 shows as "0.50").
Finding lowTarget(std::string_view shown) {
  return {Level::Info,
          "Checkpoints",
          "checkpoint_completion_target is below recommended value",
          "checkpoint_completion_target=" + std::string(shown) +
              " is below the recommended 0.9 (the default since PostgreSQL 14). A lower value "
              "forces checkpoints to complete in a shorter fraction of the checkpoint interval, "
              "concentrating disk writes.",
          "Set checkpoint_completion_target=0.9 to spread checkpoint writes over 90% of the "
          "checkpoint interval.",
          docURL("/docs/current/runtime-config-wal.html")};
}

// Servers before 17 read the counters from pg_stat_bgwriter. From 17.0 the check reads the renamed
// columns of pg_stat_checkpointer.
TEST(CheckpointsCheck, QueryFollowsTheVersion) {
  EXPECT_EQ(checkpointRead({16, 9}).sql,
            "SELECT checkpoints_timed, checkpoints_req FROM pg_stat_bgwriter");
  EXPECT_EQ(checkpointRead({17, 0}).sql,
            "SELECT num_timed, num_requested FROM pg_stat_checkpointer");
}

TEST(CheckpointsCheck, Evaluation) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Finding noActivity{Level::Info,
                           "Checkpoints",
                           "No checkpoint activity recorded yet",
                           "No checkpoints have occurred since statistics were last reset. This "
                           "is normal on a freshly started or stats-reset server.",
                           "",
                           kStatsDoc};
  struct Case {
    std::string label;
    std::int64_t timed, requested;
    double target;
    std::vector<Finding> want;
  };
  // Requested share = requested / (timed + requested). At exactly 0.3 (30 of 100) the counts are
  // healthy, while 0.4 warns, so the rule is strictly above 0.3. The share is judged only from 10
  // checkpoints on: 9 gives a "too few" note, and 10 all-requested warns at 100%. A target below
  // 0.9, including a missing one read as 0, adds lowTarget, and that finding suppresses the
  // healthy one. Two kMax counters show the total saturated at kMax and a 50% share.
  const Case cases[] = {
      {"requested ratio exactly 0.3",
       70,
       30,
       0.9,
       {healthy("Requested-checkpoint ratio is within normal range (requested=30, timed=70) and "
                "checkpoint_completion_target=0.90 is adequate.")}},
      {"requested ratio 0.4",
       60,
       40,
       0.9,
       {tooManyRequested("40% of checkpoints are requested by backends (requested=40, timed=60, "
                         "total=100). Requested checkpoints occur when WAL fills max_wal_size "
                         "before the scheduled interval, causing write spikes.")}},
      {"no checkpoints and a low target", 0, 0, 0.5, {noActivity, lowTarget("0.50")}},
      {"no checkpoints and target 0.9", 0, 0, 0.9, {noActivity}},
      {"a new server's first checkpoints, one below the minimum",
       0,
       9,
       0.9,
       {{Level::Info, "Checkpoints", "Too few checkpoints to judge the requested share",
         "Only 9 checkpoint(s) have occurred since statistics were last reset (requested=9, "
         "timed=0); the share of requested checkpoints is judged from 10 on. A new server's "
         "first checkpoints are requested by its set-up (CREATE DATABASE, base backups, manual "
         "CHECKPOINT) rather than by WAL volume.",
         "", kStatsDoc}}},
      {"all requested at the minimum",
       0,
       10,
       0.9,
       {tooManyRequested("100% of checkpoints are requested by backends (requested=10, timed=0, "
                         "total=10). Requested checkpoints occur when WAL fills max_wal_size "
                         "before the scheduled interval, causing write spikes.")}},
      {"target just below 0.9", 10, 0, 0.89, {lowTarget("0.89")}},
      {"missing target counts as 0", 10, 0, 0, {lowTarget("0.00")}},
      {"counters whose sum exceeds 64 bits",
       kMax,
       kMax,
       0.9,
       {tooManyRequested("50% of checkpoints are requested by backends (requested="
                         "9223372036854775807, timed=9223372036854775807, "
                         "total=9223372036854775807). Requested checkpoints occur when WAL fills "
                         "max_wal_size before the scheduled interval, causing write spikes.")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalCheckpoints(c.timed, c.requested, c.target)), c.want);
  }
}

// A failed read becomes an Unknown finding that quotes the error and has no doc reference. A row
// of {10, 0} yields only the target finding, so its first count is the timed one: ten requested
// checkpoints would also have warned.
TEST(CheckpointsCheck, FromItsRead) {
  EXPECT_EQ(
      findingsOf(evalCheckpointRead(std::unexpected(util::Error("ERROR: no view")), 0.9)),
      (std::vector<Finding>{{Level::Unknown, "Checkpoints", "Checkpoint stats unavailable",
                             "Could not query checkpoint statistics: ERROR: no view", "", ""}}));
  EXPECT_EQ(findingsOf(evalCheckpointRead(CheckpointRow{10, 0}, 0.5)),
            std::vector<Finding>{lowTarget("0.50")});
}

} // namespace
} // namespace dbsage::checks

/*
 * Tests the planner check in three layers: storageRotational turns the inspector's device list, or
 * its error, into a storage kind; evalRandomPageCostStorage judges one random_page_cost against
 * that kind; and PlannerCheck().Run judges the settings of a probe built over a fake inspector.
 * The expected findings are built by helpers that take a setting as the text it is rendered with,
 * so each case also pins the formatting, such as a cost of 4 shown as "4.00". The last test uses
 * the fake's call log to show that storage is looked up only when the cost parses.
 */
#include "checks/planner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Doc link shared by the three random_page_cost findings; the other planner findings and the
// healthy one link the same page without the anchor.
const std::string kCostDoc = docURL("/docs/current/runtime-config-query.html#GUC-RANDOM-PAGE-COST");
const std::string kQueryDoc = docURL("/docs/current/runtime-config-query.html");

// Only the rotational flag varies between test devices; the path, file system and mount options
// are fixed.
osinspect::StorageDevice disk(bool rotational) {
  return {"/dev/sda1", rotational, "ext4", "rw"};
}

// Expected when storage could not be determined and the cost is above 1.5.
Finding forSSD(const std::string &cost) {
  return {Level::Info,
          "Planner",
          "random_page_cost may be too high for SSD storage",
          "random_page_cost=" + cost +
              "; on SSD storage random and sequential I/O costs are much closer. A high value "
              "biases the planner toward sequential scans over index scans.",
          "If this instance runs on SSDs or NVMe, consider lowering random_page_cost to 1.1–1.5. "
          "Also consider pairing with effective_io_concurrency=200.",
          kCostDoc};
}

// Uses the same 1.5 limit as forSSD, with wording for storage the inspector reported as
// non-rotational.
Finding forDetectedFlash(const std::string &cost) {
  return {Level::Info,
          "Planner",
          "random_page_cost is high for detected non-rotational storage",
          "random_page_cost=" + cost +
              "; non-rotational storage (SSD/NVMe) was detected. On SSDs random I/O latency is "
              "nearly as low as sequential; keeping random_page_cost high causes the planner to "
              "favour sequential scans over index scans unnecessarily.",
          "Lower random_page_cost toward 1.1 for SSD/NVMe storage. Also consider raising "
          "effective_io_concurrency to 200 or higher.",
          kCostDoc};
}

// Expected on rotational storage when the cost is below 2.
Finding forSpinningDisk(const std::string &cost) {
  return {Level::Info,
          "Planner",
          "random_page_cost may be too low for spinning-disk storage",
          "random_page_cost=" + cost +
              "; spinning-disk (HDD) storage was detected. On HDDs random seeks are much more "
              "expensive than sequential reads; a low random_page_cost causes the planner to "
              "choose index scans over cheaper sequential scans.",
          "For HDD storage, set random_page_cost to 2.0–4.0 to match the actual random/sequential "
          "I/O cost ratio.",
          kCostDoc};
}

// Expected for effective_io_concurrency of 1 or 0; a value of 2 already passes.
Finding lowIOConcurrency(const std::string &value) {
  return {Level::Info,
          "Planner",
          "effective_io_concurrency is low",
          "effective_io_concurrency=" + value +
              "; on SSD/RAID storage PostgreSQL can issue more concurrent I/O requests. A value "
              "of 1 limits bitmap-heap-scan prefetching.",
          "On SSDs raise effective_io_concurrency to 200; on NVMe or RAID-10 even higher values "
          "(e.g. 500–1000) may help. Set to 0 only on single spinning disks.",
          docURL("/docs/current/runtime-config-resource.html#GUC-EFFECTIVE-IO-CONCURRENCY")};
}

// Expected below 100; exactly 100 passes.
Finding lowStatisticsTarget(const std::string &value) {
  return {Level::Info,
          "Planner",
          "default_statistics_target is below the recommended default",
          "default_statistics_target=" + value +
              " is below the PostgreSQL default of 100. Fewer histogram buckets produce less "
              "accurate row-count estimates, potentially leading to poor plan choices on skewed "
              "columns.",
          "Raise default_statistics_target to at least 100. For tables with heavily skewed "
          "distributions consider ALTER TABLE … ALTER COLUMN … SET STATISTICS <n> with higher "
          "per-column targets.",
          kQueryDoc};
}

// Ok-level finding with an empty recommendation, expected as the only finding when no planner rule
// fires.
const Finding kHealthy{Level::Ok,
                       "Planner",
                       "Planner settings look healthy",
                       "random_page_cost, effective_io_concurrency, and default_statistics_target "
                       "are within recommended ranges.",
                       "",
                       kQueryDoc};

TEST(StorageRotational, Kinds) {
  using Devices = std::vector<osinspect::StorageDevice>;
  struct Case {
    std::string label;
    util::Result<Devices> devices;
    StorageKind want;
  };
  // An inspector error and an empty list both leave the kind undetermined. One non-rotational
  // device outweighs a rotational one, so the mixed case is NonRotational.
  const Case cases[] = {
      {"no host facts", std::unexpected(osinspect::ErrNoInspector()), StorageKind::Undetermined},
      {"empty list", Devices{}, StorageKind::Undetermined},
      {"one spinning disk", Devices{disk(true)}, StorageKind::Rotational},
      {"one flash device", Devices{disk(false)}, StorageKind::NonRotational},
      {"spinning and flash", Devices{disk(true), disk(false)}, StorageKind::NonRotational},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(storageRotational(c.devices), c.want);
  }
}

TEST(EvalRandomPageCostStorage, Thresholds) {
  struct Case {
    std::string label;
    StorageKind kind;
    double cost;
    std::vector<Finding> want;
  };
  // Limits are inclusive on the passing side: 1.5 passes and 1.51 fires for flash or unknown
  // storage. On disks 2 passes, 1.9 fires and 4 is still accepted, so there only a too-low cost is
  // reported.
  const Case cases[] = {
      {"undetermined at 1.5", StorageKind::Undetermined, 1.5, {}},
      {"undetermined at 1.51", StorageKind::Undetermined, 1.51, {forSSD("1.51")}},
      {"flash at 1.5", StorageKind::NonRotational, 1.5, {}},
      {"flash at 1.51", StorageKind::NonRotational, 1.51, {forDetectedFlash("1.51")}},
      {"disk at 2", StorageKind::Rotational, 2, {}},
      {"disk at 1.9", StorageKind::Rotational, 1.9, {forSpinningDisk("1.90")}},
      {"disk at 4", StorageKind::Rotational, 4, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Advice> got;
    // The optional finding is pushed into a list so that "no finding" compares as an empty vector.
    if (auto found = evalRandomPageCostStorage(c.kind, c.cost)) got.push_back(*found);
    EXPECT_EQ(findingsOf(got), c.want);
  }
}

// Wraps the settings in a probe for server version 16.4 with the given fake inspector, runs the
// whole check and keeps only the findings.
std::vector<Finding> run(const pg::Settings &settings, const FakeInspector &fake) {
  return findingsOf(PlannerCheck().Run(serverlessProbe(settings, {16, 4}, fake)));
}

TEST(PlannerCheck, Settings) {
  struct Case {
    std::string label;
    pg::Settings settings;
    std::vector<Finding> want;
  };
  // Settings that a case leaves out are absent and raise nothing, so one setting can be tested
  // alone; "io concurrency 2" therefore comes out healthy.
  const Case cases[] = {
      {"defaults of a stock server",
       settingsOf({{"random_page_cost", "4"},
                   {"effective_io_concurrency", "1"},
                   {"default_statistics_target", "100"}}),
       {forSSD("4.00"), lowIOConcurrency("1")}},
      {"io concurrency 2", settingsOf({{"effective_io_concurrency", "2"}}), {kHealthy}},
      {"io concurrency 0",
       settingsOf({{"effective_io_concurrency", "0"}}),
       {lowIOConcurrency("0")}},
      {"statistics target 99",
       settingsOf({{"default_statistics_target", "99"}}),
       {lowStatisticsTarget("99")}},
      {"all fine",
       settingsOf({{"random_page_cost", "1.1"},
                   {"effective_io_concurrency", "200"},
                   {"default_statistics_target", "100"}}),
       {kHealthy}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // With no host the storage kind stays undetermined, which is why the stock cost of 4 gets the
    // SSD wording.
    EXPECT_EQ(run(c.settings, FakeInspector::withoutHost()), c.want);
  }
}

TEST(PlannerCheck, StorageAskedOnlyForACost) {
  // A single spinning disk turns a cost of 1.1 into the too-low-for-HDD finding, shown as "1.10".
  FakeInspector spinning;
  spinning.devices = std::vector<osinspect::StorageDevice>{disk(true)};
  EXPECT_EQ(run(settingsOf({{"random_page_cost", "1.1"}}), spinning),
            std::vector<Finding>{forSpinningDisk("1.10")});
  // The call log shows the inspector was asked for its devices exactly once.
  EXPECT_EQ(spinning.calls, std::vector<std::string>{"StorageDevices"});

  FakeInspector untouched;
  // A cost that does not parse as a number yields no cost finding and leaves the inspector without
  // a single call.
  EXPECT_EQ(run(settingsOf({{"random_page_cost", "fast"}}), untouched),
            std::vector<Finding>{kHealthy});
  EXPECT_TRUE(untouched.calls.empty());
}

} // namespace
} // namespace dbsage::checks

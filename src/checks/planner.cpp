/*
 * Judges the planner's cost settings: random_page_cost against the kind of storage the host
 * reports, and effective_io_concurrency and default_statistics_target against fixed floors. Run
 * asks the host for its storage devices only when random_page_cost reads as a number. It
 * classifies them with storageRotational and passes the kind to evalPlanner. evalPlanner collects
 * at most one random_page_cost finding from kCostRules, then one finding per floor, in that order.
 * okIfNone adds the healthy finding when none arise, and kKinds mirrors the same order.
 */
#include "checks/planner.h"

#include <algorithm>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = PlannerCheck::kInfo.findings();
constexpr std::string_view kQueryDoc = "/docs/current/runtime-config-query.html";
constexpr std::string_view kRandomPageCostDoc =
    "/docs/current/runtime-config-query.html#GUC-RANDOM-PAGE-COST";
constexpr std::string_view kIOConcurrencyDoc =
    "/docs/current/runtime-config-resource.html#GUC-EFFECTIVE-IO-CONCURRENCY";
// Above this random_page_cost overstates random I/O on flash storage.
constexpr double kFlashMaxRandomPageCost = 1.5;
// Below this random_page_cost understates seeks on spinning disks.
constexpr double kDiskMinRandomPageCost = 2;
// 1 and below leave bitmap-heap-scan prefetching off.
constexpr std::int64_t kMinIOConcurrency = 2;
// The server's own default.
constexpr std::int64_t kDefaultStatisticsTarget = 100;

// One random_page_cost finding: the storage it is for, whether the cost is
// too high (else too low) against `limit`, and its texts, whose message is a
// format for the cost.
struct CostRule {
  // The storage kind this rule applies to; evalRandomPageCostStorage skips rules for any other
  // kind.
  StorageKind kind;
  // Chooses the direction of the strict comparison: true reports costs above `limit`, false
  // reports costs below it.
  bool tooHigh;
  // The boundary itself is never reported: a cost of exactly 1.5 on flash, or exactly 2 on disks,
  // makes no finding.
  double limit;
  // The message has one format slot, filled with the cost printed to two decimals.
  FormatTexts<1> texts;
};

// Each storage kind has one rule, so at most one random_page_cost finding arises. Undetermined and
// NonRotational share the 1.5 ceiling, while Rotational has the floor of 2. For example, a cost of
// 1.8 makes "random-page-cost-high-for-ssd" on non-rotational storage and
// "random-page-cost-low-for-hdd" on rotational storage, and a cost of 4.0 on rotational storage
// makes nothing.
constexpr CostRule kCostRules[] = {
    {StorageKind::Undetermined,
     true,
     kFlashMaxRandomPageCost,
     {.id = "random-page-cost-may-be-high",
      .title = "random_page_cost may be too high for SSD storage",
      .message = "random_page_cost=%.2f; on SSD storage random and sequential I/O costs are much "
                 "closer. A high value biases the planner toward sequential scans over index "
                 "scans.",
      .detail = "If this instance runs on SSDs or NVMe, consider lowering random_page_cost to "
                "1.1–1.5. Also consider pairing with effective_io_concurrency=200.",
      .doc = kRandomPageCostDoc}},
    {StorageKind::NonRotational,
     true,
     kFlashMaxRandomPageCost,
     {.id = "random-page-cost-high-for-ssd",
      .title = "random_page_cost is high for detected non-rotational storage",
      .message = "random_page_cost=%.2f; non-rotational storage (SSD/NVMe) was detected. On SSDs "
                 "random I/O latency is nearly as low as sequential; keeping random_page_cost "
                 "high causes the planner to favour sequential scans over index scans "
                 "unnecessarily.",
      .detail = "Lower random_page_cost toward 1.1 for SSD/NVMe storage. Also consider raising "
                "effective_io_concurrency to 200 or higher.",
      .doc = kRandomPageCostDoc}},
    {StorageKind::Rotational,
     false,
     kDiskMinRandomPageCost,
     {.id = "random-page-cost-low-for-hdd",
      .title = "random_page_cost may be too low for spinning-disk storage",
      .message = "random_page_cost=%.2f; spinning-disk (HDD) storage was detected. On HDDs random "
                 "seeks are much more expensive than sequential reads; a low random_page_cost "
                 "causes the planner to choose index scans over cheaper sequential scans.",
      .detail = "For HDD storage, set random_page_cost to 2.0–4.0 to match the actual "
                "random/sequential I/O cost ratio.",
      .doc = kRandomPageCostDoc}},
};

// The messages are formats for the setting's value.
constexpr FormatTexts<1> kLowIOConcurrency{
    .id = "io-concurrency-low",
    .title = "effective_io_concurrency is low",
    .message = "effective_io_concurrency=%d; on SSD/RAID storage PostgreSQL can issue more "
               "concurrent I/O requests. A value of 1 limits bitmap-heap-scan prefetching.",
    .detail = "On SSDs raise effective_io_concurrency to 200; on NVMe or RAID-10 even higher "
              "values (e.g. 500–1000) may help. Set to 0 only on single spinning disks.",
    .doc = kIOConcurrencyDoc};

// The floor for this finding is kDefaultStatisticsTarget; the setting's integer value fills the
// %d.
constexpr FormatTexts<1> kLowStatisticsTarget{
    .id = "statistics-target-low",
    .title = "default_statistics_target is below the recommended default",
    .message = "default_statistics_target=%d is below the PostgreSQL default of 100. Fewer "
               "histogram buckets produce less accurate row-count estimates, potentially leading "
               "to poor plan choices on skewed columns.",
    .detail = "Raise default_statistics_target to at least 100. For tables with heavily skewed "
              "distributions consider ALTER TABLE … ALTER COLUMN … SET STATISTICS <n> with "
              "higher per-column targets.",
    .doc = kQueryDoc};

// The kinds of finding, in the order evalPlanner makes them.
constexpr Kind kKinds[] = {
    {.id = "random-page-cost-may-be-high",
     .levels = {Level::Info},
     .title = "random_page_cost may be too high for SSD storage",
     .meaning = "random_page_cost is above 1.5 and the storage could not be told apart; on SSDs "
                "that biases the planner toward sequential scans over index scans."},
    {.id = "random-page-cost-high-for-ssd",
     .levels = {Level::Info},
     .title = "random_page_cost is high for detected non-rotational storage",
     .meaning = "random_page_cost is above 1.5 although the data sits on non-rotational "
                "storage, where random reads cost little more than sequential ones: the planner "
                "passes up index scans."},
    {.id = "random-page-cost-low-for-hdd",
     .levels = {Level::Info},
     .title = "random_page_cost may be too low for spinning-disk storage",
     .meaning = "random_page_cost is below 2 although the data sits on spinning disks, where "
                "seeks are expensive: the planner picks index scans over cheaper sequential "
                "ones."},
    {.id = "io-concurrency-low",
     .levels = {Level::Info},
     .title = "effective_io_concurrency is low",
     .meaning = "effective_io_concurrency is below 2, which leaves bitmap heap scans without "
                "prefetching on storage that could serve concurrent reads."},
    {.id = "statistics-target-low",
     .levels = {Level::Info},
     .title = "default_statistics_target is below the recommended default",
     .meaning = "default_statistics_target is below the server's default of 100: coarser "
                "statistics give worse row estimates and poorer plans on skewed columns."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Planner settings look healthy",
     .meaning = "random_page_cost, effective_io_concurrency and default_statistics_target are "
                "within the recommended ranges."},
};

// The finding for an integer setting below its floor, when it is set.
std::optional<Advice> belowFloor(std::optional<std::int64_t> value, std::int64_t floor,
                                 const FormatTexts<1> &texts) {
  // An unset or non-integer setting, or one at or above the floor, makes no finding. For example,
  // effective_io_concurrency 2 passes, while 1 or 0 is reported.
  if (!value || *value >= floor) return std::nullopt;
  return kSection.formatted(Level::Info, texts, *value);
}

} // namespace

// For example, devices {rotational, non-rotational} give NonRotational, {rotational, rotational}
// give Rotational, and an empty list gives Undetermined.
StorageKind storageRotational(const util::Result<std::vector<osinspect::StorageDevice>> &devices) {
  // This check must come first: all_of over an empty range is true and would otherwise report
  // spinning disks.
  if (!devices || devices->empty()) return StorageKind::Undetermined;
  const bool allSpinning = std::ranges::all_of(
      *devices, [](const osinspect::StorageDevice &device) { return device.rotational; });
  return allSpinning ? StorageKind::Rotational : StorageKind::NonRotational;
}

// The first rule matching both the kind and the direction wins; none matching gives nullopt.
std::optional<Advice> evalRandomPageCostStorage(StorageKind kind, double randomPageCost) {
  for (const CostRule &rule : kCostRules) {
    const bool off = rule.tooHigh ? randomPageCost > rule.limit : randomPageCost < rule.limit;
    if (rule.kind != kind || !off) continue;
    return kSection.formatted(Level::Info, rule.texts, randomPageCost);
  }
  return std::nullopt;
}

std::vector<Advice> evalPlanner(const pg::Settings &settings, StorageKind kind) {
  // An unset or non-numeric cost skips the storage rule entirely, whatever `kind` is.
  const auto cost = settings.Float("random_page_cost");
  std::vector<Advice> findings;
  // The three candidates are built in a fixed order (cost, I/O concurrency, statistics target),
  // which is the order kKinds lists them.
  for (auto finding :
       {cost ? evalRandomPageCostStorage(kind, *cost) : std::nullopt,
        belowFloor(settings.Int("effective_io_concurrency"), kMinIOConcurrency, kLowIOConcurrency),
        belowFloor(settings.Int("default_statistics_target"), kDefaultStatisticsTarget,
                   kLowStatisticsTarget)}) {
    if (finding) findings.push_back(std::move(*finding));
  }
  // The healthy finding is added only when all three candidates were empty.
  return kSection.okIfNone(std::move(findings),
                           {.id = "healthy",
                            .title = "Planner settings look healthy",
                            .message = "random_page_cost, effective_io_concurrency, and "
                                       "default_statistics_target are within recommended ranges.",
                            .doc = kQueryDoc});
}

std::span<const Kind> PlannerCheck::Kinds() const {
  return kKinds;
}

// probe.settings must be set. probe.os is used only when the cost is present, and without a cost
// the kind passed on is Undetermined.
std::vector<Advice> PlannerCheck::Run(const Probe &probe) const {

  // The host is asked about storage only when there is a cost to judge.
  const StorageKind kind = probe.settings->Float("random_page_cost")
                               ? storageRotational(probe.os->StorageDevices())
                               : StorageKind::Undetermined;
  return evalPlanner(*probe.settings, kind);
}

} // namespace dbsage::checks

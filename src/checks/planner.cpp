#include "checks/planner.h"

#include <algorithm>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Planner";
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

Advice costAdvice(std::string title, std::string_view format, double cost, std::string detail) {
  return advice(Level::Info, kSection, std::move(title), util::strfmt(format, cost),
                std::move(detail), kRandomPageCostDoc);
}

Advice ioConcurrencyAdvice(std::int64_t value) {
  return advice(
      Level::Info, kSection, "effective_io_concurrency is low",
      util::strfmt("effective_io_concurrency=%d; on SSD/RAID storage PostgreSQL can issue more "
                   "concurrent I/O requests. A value of 1 limits bitmap-heap-scan prefetching.",
                   value),
      "On SSDs raise effective_io_concurrency to 200; on NVMe or RAID-10 even higher values "
      "(e.g. 500–1000) may help. Set to 0 only on single spinning disks.",
      kIOConcurrencyDoc);
}

Advice statisticsTargetAdvice(std::int64_t value) {
  return advice(
      Level::Info, kSection, "default_statistics_target is below the recommended default",
      util::strfmt("default_statistics_target=%d is below the PostgreSQL default of 100. Fewer "
                   "histogram buckets produce less accurate row-count estimates, potentially "
                   "leading to poor plan choices on skewed columns.",
                   value),
      "Raise default_statistics_target to at least 100. For tables with heavily skewed "
      "distributions consider ALTER TABLE … ALTER COLUMN … SET STATISTICS <n> with higher "
      "per-column targets.",
      kQueryDoc);
}

} // namespace

StorageKind storageRotational(const util::Result<std::vector<osinspect::StorageDevice>> &devices) {
  if (!devices || devices->empty()) return StorageKind::Undetermined;
  const bool allSpinning = std::ranges::all_of(
      *devices, [](const osinspect::StorageDevice &device) { return device.rotational; });
  return allSpinning ? StorageKind::Rotational : StorageKind::NonRotational;
}

std::optional<Advice> evalRandomPageCostStorage(StorageKind kind, double randomPageCost) {
  if (kind == StorageKind::Undetermined && randomPageCost > kFlashMaxRandomPageCost) {
    return costAdvice(
        "random_page_cost may be too high for SSD storage",
        "random_page_cost=%.2f; on SSD storage random and sequential I/O costs are much closer. "
        "A high value biases the planner toward sequential scans over index scans.",
        randomPageCost,
        "If this instance runs on SSDs or NVMe, consider lowering random_page_cost to 1.1–1.5. "
        "Also consider pairing with effective_io_concurrency=200.");
  }
  if (kind == StorageKind::NonRotational && randomPageCost > kFlashMaxRandomPageCost) {
    return costAdvice(
        "random_page_cost is high for detected non-rotational storage",
        "random_page_cost=%.2f; non-rotational storage (SSD/NVMe) was detected. On SSDs random "
        "I/O latency is nearly as low as sequential; keeping random_page_cost high causes the "
        "planner to favour sequential scans over index scans unnecessarily.",
        randomPageCost,
        "Lower random_page_cost toward 1.1 for SSD/NVMe storage. Also consider raising "
        "effective_io_concurrency to 200 or higher.");
  }
  if (kind == StorageKind::Rotational && randomPageCost < kDiskMinRandomPageCost) {
    return costAdvice(
        "random_page_cost may be too low for spinning-disk storage",
        "random_page_cost=%.2f; spinning-disk (HDD) storage was detected. On HDDs random seeks "
        "are much more expensive than sequential reads; a low random_page_cost causes the "
        "planner to choose index scans over cheaper sequential scans.",
        randomPageCost,
        "For HDD storage, set random_page_cost to 2.0–4.0 to match the actual random/sequential "
        "I/O cost ratio.");
  }
  return std::nullopt;
}

std::vector<Advice> PlannerCheck::Run(const Probe &probe) const {
  const pg::Settings &settings = *probe.settings;
  std::vector<Advice> findings;
  // The host is asked about storage only when there is a cost to judge.
  if (auto cost = settings.Float("random_page_cost")) {
    const StorageKind kind = storageRotational(probe.os->StorageDevices());
    if (auto found = evalRandomPageCostStorage(kind, *cost)) findings.push_back(*found);
  }
  if (auto value = settings.Int("effective_io_concurrency"); value && *value < kMinIOConcurrency) {
    findings.push_back(ioConcurrencyAdvice(*value));
  }
  if (auto value = settings.Int("default_statistics_target");
      value && *value < kDefaultStatisticsTarget) {
    findings.push_back(statisticsTargetAdvice(*value));
  }
  if (findings.empty()) {
    findings.push_back(advice(Level::Ok, kSection, "Planner settings look healthy",
                              "random_page_cost, effective_io_concurrency, and "
                              "default_statistics_target are within recommended ranges.",
                              {}, kQueryDoc));
  }
  return findings;
}

} // namespace dbsage::checks

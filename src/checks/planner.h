#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"
#include "util/error.h"

namespace dbsage::checks {

// The planner's cost model: random_page_cost against the root storage,
// effective_io_concurrency and default_statistics_target.
class PlannerCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"planner", Scope::Cluster, "Planner"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

enum class StorageKind { Undetermined, Rotational, NonRotational };

// Undetermined on an error or an empty list; non-rotational as soon as one
// device does not rotate.
StorageKind storageRotational(const util::Result<std::vector<osinspect::StorageDevice>> &devices);

std::optional<Advice> evalRandomPageCostStorage(StorageKind kind, double randomPageCost);

// The check's findings in order, the all-fine finding included; `kind` is
// the storage under the data, judged only when random_page_cost is set.
std::vector<Advice> evalPlanner(const pg::Settings &settings, StorageKind kind);

} // namespace dbsage::checks

#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/role.h"
#include "pg/settings.h"

namespace dbsage::checks {

// Whether the server collects the statistics the other checks rely on.
class StatisticsCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"statistics", Scope::Cluster, "Statistics"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// `visibility` tells an absent shared_preload_libraries hidden from one
// that is just not reported.
std::vector<Advice> evalStatistics(const pg::Settings &settings, const pg::Visibility &visibility);

} // namespace dbsage::checks

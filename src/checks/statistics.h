#pragma once

#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/settings.h"

namespace dbsage::checks {

// Whether the server collects the statistics the other checks rely on.
class StatisticsCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "statistics"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

std::vector<Advice> evalStatistics(const pg::Settings &settings);

} // namespace dbsage::checks

#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// What kind of host the tool runs on and whether a cgroup memory limit
// applies, so the memory and CPU advice can be read in the right light.
class EnvironmentCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"environment", Scope::Cluster, "Environment"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

} // namespace dbsage::checks

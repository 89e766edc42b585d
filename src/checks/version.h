#pragma once

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/version.h"

namespace dbsage::checks {

// How long the server's major version still receives community support.
class VersionCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"version", Scope::Cluster, "Version"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// Exactly one finding: end-of-life passed, within a year, further away, or
// no date on record for the major version.
std::vector<Advice> evalVersion(const pg::ServerVersion &version,
                                std::chrono::system_clock::time_point now);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// Superusers, password hashing, CREATE on schema public, ALTER SYSTEM.
class SecurityCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "security"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

std::optional<Advice> evalSuperuserCount(std::int64_t count);

} // namespace dbsage::checks

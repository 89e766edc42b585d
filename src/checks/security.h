#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// Superusers, password hashing, CREATE on schema public, ALTER SYSTEM.
class SecurityCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"security", Scope::Cluster, "Security"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
};

// What the check reads; each read may have failed.
struct SecurityRows {
  util::Result<std::int64_t> superusers;
  // Whether PUBLIC may create in schema public; not read where
  // judgesPublicCreate is false.
  std::optional<util::Result<bool>> publicCreate;
};

// Only from version 15 on is the privilege revoked by default, so only
// there is it read and judged.
bool judgesPublicCreate(const pg::ServerVersion &version);

// The check's findings in order, the all-fine finding included.
std::vector<Advice> evalSecurity(const SecurityRows &rows, const pg::Settings &settings,
                                 const pg::ServerVersion &version);
std::optional<Advice> evalSuperuserCount(std::int64_t count);
std::optional<Advice> evalPasswordEncryption(const pg::Settings &settings);
std::optional<Advice> evalPublicCreate(const std::optional<util::Result<bool>> &canCreate);
std::optional<Advice> evalAlterSystem(const pg::Settings &settings,
                                      const pg::ServerVersion &version);

} // namespace dbsage::checks

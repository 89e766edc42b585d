#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// A point-in-time snapshot of server activity.
class WorkloadCheck final : public databaseScoped {
public:
  std::string_view Name() const override { return "workload"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct CountAgeRow {
  std::int64_t count = 0;
  double ageSeconds = 0;
};

std::vector<Advice> runConnUtilization(const Probe &probe);
std::vector<Advice> runIdleInTransaction(const Probe &probe);
std::vector<Advice> runLongRunningQueries(const Probe &probe);
std::vector<Advice> runBlockedSessions(const Probe &probe);
std::vector<Advice> runDanglingPreparedXacts(const Probe &probe);

std::optional<Advice> evalConnUtilization(std::int64_t clientBackends, std::int64_t maxConnections);
std::optional<Advice> evalIdleInTransaction(std::int64_t count, double oldestAgeSeconds);
std::optional<Advice> evalLongRunningQueries(std::int64_t count, double longestAgeSeconds);
std::optional<Advice> evalBlockedSessions(std::int64_t count);
std::optional<Advice> evalDanglingPreparedXacts(std::int64_t count, double oldestAgeSeconds);
// The steps' findings, then what the role could not see of other roles'
// sessions; the all-fine finding only when there is neither.
std::vector<Advice> evalWorkload(std::vector<Advice> findings, const pg::Visibility &visibility);

} // namespace dbsage::checks

#include "checks/check.h"

#include <algorithm>

#include "util/append.h"

namespace dbsage::checks {

Registry Registry::withScope(checks::Scope scope) const {
  std::vector<std::shared_ptr<const Check>> kept;
  std::ranges::copy_if(checks_, std::back_inserter(kept),
                       [scope](const auto &check) { return check->Scope() == scope; });
  return Registry(std::move(kept));
}

std::vector<Advice> Registry::RunAll(const Probe &probe) const {
  for (const auto &check : checks_) {
    for (const pg::Statement &statement : check->Statements(probe))
      probe.conn->Prefetch(statement);
  }
  std::vector<Advice> findings;
  for (const auto &check : checks_) {
    util::append(findings, check->Run(probe));
    // Every later statement would fail the same way; the run reports the loss once.
    if (probe.conn != nullptr && probe.conn->Lost()) break;
  }
  return findings;
}

Registry ClusterWide() {
  return Default().withScope(Scope::Cluster);
}
Registry PerDatabase() {
  return Default().withScope(Scope::Database);
}

} // namespace dbsage::checks

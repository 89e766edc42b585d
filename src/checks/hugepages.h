#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// Compares the kernel's huge page pool with what the server's shared memory
// needs, and explains settings that hide or prevent huge-page use.
class HugePagesCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"hugepages", Scope::Cluster, "Huge Pages"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// The host inspector's answers the check judges.
struct HugePagesHost {
  util::Result<osinspect::Environment> environment;
  util::Result<osinspect::Memory> memory;
};

// The check's findings, in order; never empty.
std::vector<Advice> evalHugePages(const pg::Settings &settings, const pg::ServerVersion &version,
                                  const HugePagesHost &host);

} // namespace dbsage::checks

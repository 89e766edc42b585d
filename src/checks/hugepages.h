#pragma once

#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// Compares the kernel's huge page pool with what the server's shared memory
// needs, and explains settings that hide or prevent huge-page use.
class HugePagesCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "hugepages"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

} // namespace dbsage::checks

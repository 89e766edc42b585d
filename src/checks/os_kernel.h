#pragma once

#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// Kernel settings that commonly hurt database hosts: transparent huge pages,
// memory overcommit and swappiness.
class KernelCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "os_kernel"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

// The findings for the three texts as read; an empty text says nothing.
std::vector<Advice> evalKernel(std::string_view thp, std::string_view overcommit,
                               std::string_view swappiness);

} // namespace dbsage::checks

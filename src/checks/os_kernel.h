#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// Kernel settings that commonly hurt database hosts: transparent huge pages,
// memory overcommit and swappiness.
class KernelCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"os_kernel", Scope::Cluster, "OS / Kernel"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// The findings for the three texts as read; an empty text says nothing.
std::vector<Advice> evalKernel(std::string_view thp, std::string_view overcommit,
                               std::string_view swappiness);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/settings.h"

namespace dbsage::checks {

// Sizes shared_buffers, effective_cache_size and maintenance_work_mem
// against the memory actually available to the server.
class MemoryCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "memory"; }
  std::vector<Advice> Run(const Probe &probe) const override;
};

// A size in whole MiB below 1 GiB ("512 MiB"), else in GiB with one decimal ("4.0 GiB").
std::string mibStr(std::int64_t bytes);

// A size setting in bytes (its value × `unitBytes`); nullopt when missing or
// not an integer. A product beyond 64 bits is pinned to the range, so an
// absurd setting still reads as huge instead of wrapping.
std::optional<std::int64_t> settingBytes(const pg::Settings &settings, std::string_view name,
                                         std::int64_t unitBytes);

} // namespace dbsage::checks

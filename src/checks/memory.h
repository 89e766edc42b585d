#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// Sizes shared_buffers, effective_cache_size and maintenance_work_mem
// against the memory actually available to the server.
class MemoryCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"memory", Scope::Cluster, "Memory"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// shared_buffers and effective_cache_size count blocks of this size.
inline constexpr std::int64_t kBlockBytes = 8192;

// The size settings the check judges, in bytes; absent when missing or not
// an integer.
struct MemorySettings {
  std::optional<std::int64_t> sharedBuffers;
  std::optional<std::int64_t> effectiveCacheSize;
  std::optional<std::int64_t> maintenanceWorkMem;
};

MemorySettings readMemorySettings(const pg::Settings &settings);

// The check's findings against the host inspector's answer to
// EffectiveMemoryBytes.
std::vector<Advice> evalMemory(const MemorySettings &settings,
                               const util::Result<osinspect::MemoryLimit> &limit,
                               const pg::ServerVersion &version);

// A size in whole MiB below 1 GiB ("512 MiB"), else in GiB with one decimal ("4.0 GiB").
std::string mibStr(std::int64_t bytes);

// A size setting in bytes (its value × `unitBytes`); nullopt when missing or
// not an integer. A product beyond 64 bits is pinned to the range, so an
// absurd setting still reads as huge instead of wrapping.
std::optional<std::int64_t> settingBytes(const pg::Settings &settings, std::string_view name,
                                         std::int64_t unitBytes);

} // namespace dbsage::checks

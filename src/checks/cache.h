#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// How often the connected database finds its blocks in shared buffers.
class CacheCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"cache", Scope::Database, "Cache"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct BufferCacheRow {
  std::int64_t blksHit = 0;
  std::int64_t blksRead = 0;
};

// Sums over the user indexes or tables; absent when there are none.
struct BlockSumsRow {
  std::optional<std::int64_t> hit;
  std::optional<std::int64_t> read;
};

// What the three steps read; each may have failed.
struct CacheRows {
  util::Result<BufferCacheRow> buffer;
  util::Result<BlockSumsRow> indexes;
  util::Result<BlockSumsRow> tables;
};

// The user tables' and indexes' block accesses below which no ratio is
// judged: see cache.cpp.
inline constexpr std::int64_t kMinUserBlockAccesses = 100000;

// The check's findings from its three reads, the all-fine finding included.
std::vector<Advice> evalCache(const CacheRows &rows);
std::vector<Advice> evalCacheHitRatio(std::int64_t hit, std::int64_t read);
std::vector<Advice> evalIndexHitRatio(std::optional<std::int64_t> hit,
                                      std::optional<std::int64_t> read);
std::vector<Advice> evalTableHitRatio(std::optional<std::int64_t> hit,
                                      std::optional<std::int64_t> read);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"
#include "util/error.h"

namespace dbsage::checks {

// How the server accepts clients: encryption, pooling, the worst-case
// memory all backends could claim for sorts and hashes, and the connection
// slots left for applications.
class ConnectionCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"connection", Scope::Cluster, "Connection"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// The slots of max_connections and the client backends that hold them.
struct ConnectionSlots {
  std::int64_t maxConnections = 0;
  std::int64_t superuserReserved = 0; // superuser_reserved_connections
  std::int64_t reserved = 0;          // reserved_connections, from version 16 on
  std::int64_t clientBackends = 0;
};

// A tenth of the application slots, but never fewer than two, left free is
// the least that absorbs a burst or a deploy's second pool.
inline constexpr std::int64_t kFewSlotsPercent = 10;
inline constexpr std::int64_t kFewSlotsMin = 2;

// (work_mem × 1024 + 2 MiB) × max_connections in bytes: exact wherever the
// product fits in 64 bits, the double product beyond.
double worstCaseBackendBytes(std::int64_t maxConnections, std::int64_t workMemKB);

std::vector<Advice> evalEncryption(const pg::Settings &settings);
std::vector<Advice> evalPooler(std::optional<std::int64_t> maxConnections);
// `memory` is the host inspector's answer to EffectiveMemoryBytes.
// None left is bad, at most kFewSlotsPercent of them or kFewSlotsMin
// (whichever is more) a warning.
std::optional<Advice> evalAppSlots(const ConnectionSlots &slots);
// The settings' findings, then `slots` (the findings of the slots step); the
// all-fine finding only when there is neither.
std::vector<Advice> evalConnection(const Probe &probe, std::vector<Advice> slots);
std::vector<Advice> evalMemoryHeadroom(std::int64_t maxConnections, std::int64_t workMemKB,
                                       const util::Result<osinspect::MemoryLimit> &memory);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"
#include "util/error.h"

namespace dbsage::checks {

// How the server accepts clients: encryption, pooling and the worst-case
// memory all backends could claim for sorts and hashes.
class ConnectionCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"connection", Scope::Cluster, "Connection"};
  std::vector<Advice> Run(const Probe &probe) const override;
};

// (work_mem × 1024 + 2 MiB) × max_connections in bytes: exact wherever the
// product fits in 64 bits, the double product beyond.
double worstCaseBackendBytes(std::int64_t maxConnections, std::int64_t workMemKB);

std::vector<Advice> evalEncryption(const pg::Settings &settings);
std::vector<Advice> evalPooler(std::optional<std::int64_t> maxConnections);
// `memory` is the host inspector's answer to EffectiveMemoryBytes.
std::vector<Advice> evalMemoryHeadroom(std::int64_t maxConnections, std::int64_t workMemKB,
                                       const util::Result<osinspect::MemoryLimit> &memory);

} // namespace dbsage::checks

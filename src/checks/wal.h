#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/settings.h"
#include "pg/version.h"

namespace dbsage::checks {

// Write-ahead-log settings that decide durability and WAL volume.
class WALCheck final : public ProbeCheck {
public:
  static constexpr CheckInfo kInfo{"wal", Scope::Cluster, "WAL"};
  std::vector<Advice> Run(const Probe &probe) const override;
  std::span<const Kind> Kinds() const override;
};

// Findings about fsync, full_page_writes, synchronous_commit, wal_compression
// and wal_level, in that order; none when all are fine.
std::vector<Advice> evalWAL(const pg::Settings &settings, const pg::ServerVersion &version);

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// The share of requested checkpoints and checkpoint_completion_target.
class CheckpointsCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"checkpoints", Scope::Cluster, "Checkpoints"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct CheckpointRow {
  std::int64_t timed = 0;
  std::int64_t requested = 0;
};

// The counters' statement of the server's version: they moved from
// pg_stat_bgwriter to pg_stat_checkpointer in 17.
const Read<CheckpointRow> &checkpointRead(const pg::ServerVersion &version);

std::vector<Advice> evalCheckpoints(std::int64_t timed, std::int64_t requested, double target);
// The check's findings from its read: its failure, or evalCheckpoints.
std::vector<Advice> evalCheckpointRead(const util::Result<CheckpointRow> &row, double target);

} // namespace dbsage::checks

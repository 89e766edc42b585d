#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// The share of requested checkpoints and checkpoint_completion_target.
class CheckpointsCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "checkpoints"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct CheckpointRow {
  std::int64_t timed = 0;
  std::int64_t requested = 0;
};

// The counters moved from pg_stat_bgwriter to pg_stat_checkpointer in 17.
std::string_view checkpointQuery(const pg::ServerVersion &version);

util::Result<CheckpointRow> runCheckpoints(pg::Conn &conn, const pg::ServerVersion &version);

std::vector<Advice> evalCheckpoints(std::int64_t timed, std::int64_t requested, double target);
// The check's findings from its read: its failure, or evalCheckpoints.
std::vector<Advice> evalCheckpointRead(const util::Result<CheckpointRow> &row, double target);

} // namespace dbsage::checks

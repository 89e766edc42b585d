#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"
#include "checks/replication.h"
#include "checks/visibility.h"
#include "util/units.h"

namespace dbsage::checks {

// On a standby: whether its replay is paused, and how much of the WAL it
// has received is still waiting to be replayed.
class StandbyReplayCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"standby_replay", Scope::Cluster, kReplicationSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// Received WAL not yet replayed, and for how long replay has been behind.
struct WaitingRow {
  // Received minus replayed; absent while nothing is streamed (archive
  // recovery), negative just after the receiver restarted.
  std::optional<std::int64_t> waitingBytes;
  // Since the last replayed transaction committed; absent before the first.
  std::optional<double> replaySecs;
};

// Replay more than five minutes behind the primary, with WAL waiting, is
// a standby that no longer keeps up; half an hour behind with a gibibyte
// waiting is a standby that serves stale reads and would need long to
// take over.
inline constexpr double kReplayWarnSecs = 5 * 60;
inline constexpr double kReplayBadSecs = 30 * 60;
inline constexpr std::int64_t kReplayBadBytes = util::kGiB;

// The paused finding, then the waiting one. `pauseState` is "not paused",
// "pause requested" or "paused"; before 14 only whether a pause was
// requested, as "paused" or "not paused".
std::vector<Advice> evalReplay(std::string_view pauseState, const WaitingRow &waiting);
// The findings of the reads that succeeded, then, for those that failed,
// the missing EXECUTE privileges where there are any, else each failure.
std::vector<Advice> evalReplayRead(const util::Result<std::string> &pause,
                                   const util::Result<WaitingRow> &waiting,
                                   const std::vector<Denied> &gaps);

} // namespace dbsage::checks

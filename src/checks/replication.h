#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"
#include "pg/role.h"
#include "util/units.h"

namespace dbsage::checks {

// The section of the checks of replication: this one, standby replay and
// slot WAL retention.
inline constexpr Section kReplicationSection{"Replication"};

// The server's place in a replication topology and the settings and state
// that matter for it: standby settings, standby lag, WAL retention, slots and
// logical replication.
class ReplicationCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"replication", Scope::Cluster, kReplicationSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct ReplicaRow {
  std::string applicationName;
  std::string syncState;
  std::optional<double> replayLagSecs; // absent when the server reports none
  // How far the WAL sent, flushed and replayed by the standby is behind the
  // primary's current position; absent before the standby reports it.
  std::optional<std::int64_t> sentBehind, flushedBehind, replayedBehind;
};

// A standby less than a WAL segment behind is streaming what was just
// written; a gibibyte waiting is as much as a standby is allowed behind its
// own receiver before its replay is bad (kReplayBadBytes).
inline constexpr std::int64_t kStandbyBehindInfoBytes = 16 * util::kMiB;
inline constexpr std::int64_t kStandbyBehindWarnBytes = util::kGiB;

// One row of the slot-spill statement.
struct SlotSpillRow {
  std::string slotName;
  std::int64_t spillBytes = 0;
};

// Always exactly one finding, by the detected role.
Advice evalRoleInfo(const pg::Replication &replication);

// The standby step: its settings, then its WAL receiver.
Findings planStandby(const Probe &probe, Reads &reads);
// The findings of a standby's own settings.
std::vector<Advice> evalStandbySettings(const pg::Settings &settings);
std::vector<Advice> evalStandbyArchiveDelay(std::string_view text);
std::vector<Advice> evalStandbyStreamingDelayHigh(std::int64_t ms);
std::vector<Advice> evalHotStandbyFeedbackOn(bool on);

// What a role without pg_read_all_stats reports in place of the standby-lag
// read, which would only find its rows blank; nothing for any other role.
std::vector<Advice> evalStandbyVisibility(const pg::Visibility &visibility);
// One finding for each standby whose replay_lag is over 30 seconds: that its
// replay is held where most of the WAL it has not replayed is flushed on it
// already, else that it lags; then whether a synchronous standby is missing.
std::vector<Advice> evalReplicationLag(std::span<const ReplicaRow> rows,
                                       std::string_view syncNames);
// One list of the standbys whose replay is more than kStandbyBehindInfoBytes
// behind, largest first, with the bytes sent, flushed and replayed behind.
std::vector<Advice> evalStandbyBytes(std::span<const ReplicaRow> rows);

// One slot no consumer is connected to.
struct InactiveSlotRow {
  std::string name;
  std::string type;                     // "physical" or "logical"
  std::optional<std::string> walStatus; // absent before 13
  // From restart_lsn to the current position (on a standby, the last
  // replayed one); absent for a slot that holds no WAL, a lost one among them.
  std::optional<std::int64_t> retainedBytes;
};

std::vector<Advice>
evalInactiveSlotsRead(const std::expected<std::vector<InactiveSlotRow>, QueryFailure> &rows);
// One finding for the inactive slots that still hold their WAL, each with
// the WAL it retains, and advice for the slot types among them. A lost slot
// holds none; the slot retention check reports it.
std::vector<Advice> evalInactiveSlots(std::span<const InactiveSlotRow> rows);
// The findings of the rows read, then the failure that ended the read, if any.
std::vector<Advice> evalSlotSpillRead(const RowsRead<SlotSpillRow> &read);
std::vector<Advice> evalSlotSpill(std::span<const SlotSpillRow> rows);

std::vector<Advice> evalWalLevelVsLogical(std::string_view walLevel, std::int64_t logicalSlots,
                                          std::int64_t publications);

} // namespace dbsage::checks

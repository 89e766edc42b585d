#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/query.h"
#include "pg/role.h"

namespace dbsage::checks {

// The server's place in a replication topology and the settings and state
// that matter for it: standby settings, standby lag, WAL retention, slots and
// logical replication.
class ReplicationCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "replication"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct ReplicaRow {
  std::string applicationName;
  std::string syncState;
  std::optional<double> replayLagSecs; // absent when the server reports none
};

// One row of the slot-spill statement.
struct SlotSpillRow {
  std::string slotName;
  std::int64_t spillBytes = 0;
};

// Always exactly one finding, by the detected role text.
Advice evalRoleInfo(const pg::Role &role);

std::vector<Advice> runStandbyChecks(const Probe &probe);
std::vector<Advice> evalStandbyArchiveDelay(std::string_view text);
std::vector<Advice> evalStandbyStreamingDelayHigh(std::int64_t ms);
std::vector<Advice> evalHotStandbyFeedbackOn(bool on);

std::vector<Advice> runPrimaryChecks(const Probe &probe);
// What a role without pg_read_all_stats reports in place of the standby-lag
// read, which would only find its rows blank; nothing for any other role.
std::vector<Advice> evalStandbyVisibility(const pg::Visibility &visibility);
std::vector<Advice> evalReplicationLag(std::span<const ReplicaRow> rows,
                                       std::string_view syncNames);

// Steps of Run on every role; the spill step only from version 14 on.
std::vector<Advice> runInactiveSlots(const Probe &probe);
std::vector<Advice> evalInactiveSlots(std::span<const std::string> names);
std::vector<Advice> runSlotSpill(const Probe &probe);
// The findings of the rows read, then the failure that ended the read, if any.
std::vector<Advice> evalSlotSpillRead(const RowsRead<SlotSpillRow> &read);
std::vector<Advice> evalSlotSpill(std::span<const SlotSpillRow> rows);

std::vector<Advice> runLogicalTypeChecks(const Probe &probe);
std::vector<Advice> evalWalLevelVsLogical(std::string_view walLevel, std::int64_t logicalSlots,
                                          std::int64_t publications);

} // namespace dbsage::checks

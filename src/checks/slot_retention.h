#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"
#include "checks/replication.h"
#include "checks/visibility.h"
#include "pg/role.h"

namespace dbsage::checks {

// The WAL each replication slot keeps from removal, what the server says
// of it (wal_status), and whether anything bounds it before the disk fills.
class SlotRetentionCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"slot_retention", Scope::Cluster, kReplicationSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct SlotRow {
  std::string name;
  std::string type; // "physical" or "logical"
  bool active = false;
  std::optional<std::string> walStatus; // absent before 13
  // From restart_lsn to the current position (on a standby, the last
  // replayed one); absent for a slot that holds no WAL, a lost one among them.
  std::optional<std::int64_t> retainedBytes;
};

// What bounds the WAL a slot may keep.
struct RetentionLimits {
  std::int64_t maxWalBytes = 0;
  // max_slot_wal_keep_size in bytes; absent when it is -1 or, before 13,
  // does not exist.
  std::optional<std::int64_t> keepBytes;
  bool keepSettingExists = true; // from 13 on
  // With host inspection, the free space of the file system that holds
  // pg_wal, or why it could not be read; absent without.
  std::optional<util::Result<std::uint64_t>> freeBytes;
};

// Inactive slots that keep more WAL than half of the free space left would
// fill the disk before they doubled again: they are bad, not a warning.
inline constexpr double kRetainedBadFreeShare = 0.5;

// Rows of at most this many slots are read, the largest first; a server
// has max_replication_slots of them, ten by default.
inline constexpr std::int64_t kMostSlots = 100;

// Each slot in one list, by its worst state: lost, unreserved, inactive
// with nothing bounding it, extended; largest first.
std::vector<Advice> evalSlotRetention(std::span<const SlotRow> rows, const RetentionLimits &limits);
// The lists of the rows read; a failure is the missing EXECUTE privileges
// where there are any, else the failure itself. A role not shown the data
// directory is told so beside inactive slots that nothing bounds, whose
// verdict the free space of pg_wal's file system could raise.
std::vector<Advice>
evalSlotRetentionRead(const std::expected<std::vector<SlotRow>, QueryFailure> &read,
                      const RetentionLimits &limits, const std::vector<Denied> &gaps,
                      const pg::Visibility &visibility);

} // namespace dbsage::checks

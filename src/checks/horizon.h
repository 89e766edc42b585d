#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/autovacuum.h"
#include "checks/check.h"
#include "checks/reads.h"
#include "pg/role.h"

namespace dbsage::checks {

// What holds back the cluster's cleanup horizon: the oldest transaction ID
// that a session, a prepared transaction, a replication slot or a standby's
// feedback still needs, past which no VACUUM may remove or freeze a row.
class HorizonCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"horizon", Scope::Cluster, kAutovacuumSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// Where a holder's transaction ID comes from; each kind is ended its own way.
enum class HolderKind { Session, Prepared, LogicalSlot, PhysicalSlot, Standby };

// One holder of the horizon. A column its kind has no use for stays empty.
struct HolderRow {
  HolderKind kind = HolderKind::Session;
  std::optional<std::int64_t> pid; // a session's, or the WAL sender's of a standby
  // A session's application (else its backend type), a standby's, a gid or a slot name.
  std::string name;
  std::optional<std::string> database;
  std::optional<std::string> role;  // a session's user, a prepared transaction's owner
  std::optional<std::string> state; // a session's or a standby's
  bool active = false;              // a slot that a consumer is using
  bool catalogOnly = false;         // a slot that holds only catalog_xmin
  std::int64_t xidAge = 0;          // transactions since its xmin, or its own ID
  // Since a session's transaction began or a transaction was prepared.
  std::optional<double> seconds;
  // Of every holder the statement found, listed or not: the same on each row.
  std::int64_t found = 0;
  std::optional<double> longestSeconds;
};

// A holder is named once it has held the horizon this long or this many
// transactions: younger ones are transactions going about their work, and
// autovacuum's next round cleans up after them.
inline constexpr std::int64_t kHolderInfoSeconds = 5 * 60;
inline constexpr std::int64_t kHolderInfoXids = 1'000'000;
// An hour or ten million transactions of dead rows that no VACUUM may remove
// is bloat building up on every busy table.
inline constexpr std::int64_t kHolderWarnSeconds = 60 * 60;
inline constexpr std::int64_t kHolderWarnXids = 10'000'000;
// Past this share of autovacuum_freeze_max_age an anti-wraparound vacuum
// cannot finish: it freezes nothing past the holder, so the tables it
// vacuums stay over half as old as the age that forces the next one.
inline constexpr double kHolderBadFreezeShare = 0.5;

// The youngest transaction age at which the statement reads a holder: the
// info threshold, or younger where half of autovacuum_freeze_max_age is.
std::int64_t leastNamedAge(std::int64_t freezeMaxAge);
// The level of a holder as old as `xidAge` transactions and, where known,
// `seconds`; nothing below the info thresholds.
std::optional<Level> holderLevel(std::int64_t xidAge, std::optional<double> seconds,
                                 std::int64_t freezeMaxAge);
// One finding that names the holders past the info thresholds, oldest
// first, at the level of the oldest; nothing without any.
std::vector<Advice> evalHolders(std::span<const HolderRow> rows, std::int64_t freezeMaxAge);
// The holders' finding or the failure of their read, then what the role
// could not see; the all-fine finding only when there is none of these.
std::vector<Advice> evalHorizon(const std::expected<std::vector<HolderRow>, QueryFailure> &read,
                                std::int64_t freezeMaxAge, const pg::Visibility &visibility);

} // namespace dbsage::checks

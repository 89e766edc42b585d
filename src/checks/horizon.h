#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/autovacuum.h"
#include "checks/check.h"
#include "checks/holders.h"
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

// An hour or ten million transactions of dead rows that no VACUUM may remove
// is bloat building up on every busy table.
inline constexpr std::int64_t kHolderWarnSeconds = 60 * 60;
inline constexpr std::int64_t kHolderWarnXids = 10'000'000;
// No timeout ends a prepared transaction and nothing in the server ever
// resolves one: held for 5 minutes, its coordinator has left it behind.
inline constexpr std::int64_t kPreparedWarnSeconds = 5 * 60;

// The level of a holder as old as `xidAge` transactions and, where known,
// `seconds`; nothing below the info thresholds.
std::optional<Level> holderLevel(std::int64_t xidAge, std::optional<double> seconds,
                                 std::int64_t freezeMaxAge);
// One finding that names the holders past the info thresholds, oldest
// first, at the level of the oldest, and at least warn once a prepared
// transaction has held the horizon past kPreparedWarnSeconds; nothing
// without any.
std::vector<Advice> evalHolders(std::span<const HolderRow> rows, std::int64_t freezeMaxAge);
// The holders' finding or the failure of their read, then what the role
// could not see; the all-fine finding only when there is none of these.
std::vector<Advice> evalHorizon(const HolderRead &read, std::int64_t freezeMaxAge,
                                const pg::Visibility &visibility);

} // namespace dbsage::checks

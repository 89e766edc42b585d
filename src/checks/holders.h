#pragma once

// What holds back the cleanup horizon, read once for the horizon check of the
// cluster and once for each database's autovacuum advice, which names the
// holder that keeps its VACUUM from removing or freezing rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"

namespace dbsage::checks {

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
  std::optional<double> longestPreparedSeconds;
};

using HolderRead = std::expected<std::vector<HolderRow>, QueryFailure>;

// A holder is named once it has held the horizon this long or this many
// transactions: younger ones are transactions going about their work, and
// autovacuum's next round cleans up after them.
inline constexpr std::int64_t kHolderInfoSeconds = 5 * 60;
inline constexpr std::int64_t kHolderInfoXids = 1'000'000;
// Past this share of autovacuum_freeze_max_age an anti-wraparound vacuum
// cannot finish: it freezes nothing past the holder, so the tables it
// vacuums stay over half as old as the age that forces the next one.
inline constexpr double kHolderBadFreezeShare = 0.5;

// The youngest transaction age at which the statement reads a holder: the
// info threshold, or younger where half of autovacuum_freeze_max_age is.
std::int64_t leastNamedAge(std::int64_t freezeMaxAge);

// Whose horizon the holders are read for: the whole cluster's, or the
// connected database's tables' alone, which neither another database's
// sessions and prepared transactions nor a slot holding only catalog_xmin
// keep back.
enum class HolderScope { Cluster, Database };

// The holders' read, oldest first, as many as a finding lists; nothing on a
// standby, which runs no VACUUM of its own.
std::optional<Reply<HolderRow>> askHolders(const Probe &probe, Reads &reads,
                                           std::int64_t freezeMaxAge, HolderScope scope);

// A hold's time in the unit it reads best in.
std::string heldFor(double seconds);

// One holder as a finding lists it: what holds, where, for how long, and how
// to end it.
std::string describeHolder(const HolderRow &holder);

// "N holder(s), the oldest <its description>" for the oldest of `holders`,
// which come oldest first; nothing without any.
std::optional<std::string> oldestHolder(std::span<const HolderRow> holders);

} // namespace dbsage::checks

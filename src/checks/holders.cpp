#include "checks/holders.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <vector>

#include "checks/evalutil.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

// Every holder of every kind, in one statement: the oldest first, as many
// as are listed, each row with the count and the longest holds of them all.
// A session's horizon is the older of its snapshot's xmin and its own
// transaction ID. Left out are this session, the WAL senders (their
// feedback is read as the standbys'), parallel workers (their leader is
// listed) and lazy VACUUMs, whose xmin no other VACUUM waits for; so is a
// logical slot's WAL sender, whose xmin decoding keeps out of the horizon.
// Every role is shown the pids and the horizons, not always the backend
// type: the WAL senders are told by their pid. With $4 only the holders of
// the connected database's tables are read: a slot's xmin and what has no
// database hold every database back, a session or prepared transaction only
// its own.
constexpr std::string_view kHolderSql =
    "SELECT kind, pid, name, database, role, state, active, catalog_only, xid_age, seconds, "
    "count(*) OVER (), max(seconds) OVER (), max(seconds) FILTER (WHERE kind = 'prepared') OVER () "
    "FROM ("
    "SELECT 'session' AS kind, pid, COALESCE(NULLIF(application_name, ''), backend_type, '') AS "
    "name, datname::text AS database, usename::text AS role, state, false AS active, false AS "
    "catalog_only, GREATEST(age(backend_xid), age(backend_xmin)) AS xid_age, EXTRACT(EPOCH FROM "
    "now() - xact_start)::float8 AS seconds FROM pg_stat_activity WHERE (backend_xid IS NOT NULL "
    "OR backend_xmin IS NOT NULL) AND pid <> pg_catalog.pg_backend_pid() AND backend_type IS "
    "DISTINCT FROM 'parallel worker' AND pid NOT IN (SELECT pid FROM pg_stat_replication) AND pid "
    "NOT IN (SELECT pid FROM pg_stat_progress_vacuum) "
    "UNION ALL "
    "SELECT 'prepared', NULL, gid, database::text, owner::text, NULL, false, false, "
    "age(transaction), EXTRACT(EPOCH FROM now() - prepared)::float8 FROM pg_prepared_xacts "
    "UNION ALL "
    "SELECT slot_type || ' slot', NULL, slot_name::text, database::text, NULL, NULL, active, xmin "
    "IS NULL, GREATEST(age(xmin), age(catalog_xmin)), NULL FROM pg_replication_slots WHERE xmin "
    "IS NOT NULL OR catalog_xmin IS NOT NULL "
    "UNION ALL "
    "SELECT 'standby', pid, COALESCE(application_name, ''), NULL, NULL, state, false, false, "
    "age(backend_xmin), NULL FROM pg_stat_replication WHERE backend_xmin IS NOT NULL AND pid NOT "
    "IN (SELECT active_pid FROM pg_replication_slots WHERE slot_type = 'logical' AND active_pid "
    "IS NOT NULL)"
    ") AS holders WHERE (xid_age >= $1 OR seconds >= $2) AND (NOT $4::bool OR CASE WHEN kind LIKE "
    "'% slot' THEN NOT catalog_only ELSE database IS NULL OR database = current_database() END) "
    "ORDER BY xid_age DESC, seconds DESC NULLS LAST LIMIT $3";

struct KindName {
  std::string_view name; // as the statement's kind column says it
  HolderKind kind;
};

constexpr KindName kKindNames[] = {
    {"session", HolderKind::Session},          {"prepared", HolderKind::Prepared},
    {"logical slot", HolderKind::LogicalSlot}, {"physical slot", HolderKind::PhysicalSlot},
    {"standby", HolderKind::Standby},
};

util::Status scanHolder(pg::Rows &rows, HolderRow &row) {
  std::string kind;
  auto scanned = rows.Scan(kind, row.pid, row.name, row.database, row.role, row.state, row.active,
                           row.catalogOnly, row.xidAge, row.seconds, row.found, row.longestSeconds,
                           row.longestPreparedSeconds);
  if (!scanned) return scanned;
  const auto *known = std::ranges::find(kKindNames, kind, &KindName::name);
  if (known == std::end(kKindNames)) return util::fail(util::strfmt("unknown holder %q", kind));
  row.kind = known->kind;
  return {};
}

constexpr Read<HolderRow> kHolderRead{kHolderSql, scanHolder};

constexpr double kMinute = 60;
constexpr double kHour = 60 * kMinute;
constexpr double kDay = 24 * kHour;

// Every session and every standby's WAL sender has a pid.
std::int64_t pidOf(const HolderRow &h) {
  return h.pid.value_or(0);
}

// The holder's kind and name, and what tells it from others of its kind.
std::string identity(const HolderRow &h) {
  std::vector<std::string> about;
  switch (h.kind) {
  case HolderKind::Session:
    if (h.role) about.push_back(util::strfmt("user %q", *h.role));
    if (h.state) about.push_back(util::strfmt("state %q", *h.state));
    return util::strfmt("session %d %q (%s)", pidOf(h), h.name, joinTexts(about, ", "));
  case HolderKind::Prepared:
    return util::strfmt("prepared transaction %q (owner %q)", h.name, h.role.value_or(""));
  case HolderKind::LogicalSlot:
  case HolderKind::PhysicalSlot:
    about.emplace_back(h.active ? "active" : "inactive");
    if (h.catalogOnly) about.emplace_back("holding catalog_xmin: system catalogs only");
    return util::strfmt("%s slot %q (%s)",
                        h.kind == HolderKind::LogicalSlot ? "logical" : "physical", h.name,
                        joinTexts(about, ", "));
  case HolderKind::Standby:
    about.push_back(util::strfmt("pid %d", pidOf(h)));
    if (h.state) about.push_back(util::strfmt("state %q", *h.state));
    return util::strfmt("standby %q (%s)", h.name, joinTexts(about, ", "));
  }
  return {};
}

// How a holder of its kind lets the horizon go.
std::string action(const HolderRow &h) {
  switch (h.kind) {
  case HolderKind::Session:
    return util::strfmt("end it with SELECT pg_terminate_backend(%d)", pidOf(h));
  case HolderKind::Prepared:
    return "end it with ROLLBACK PREPARED (or COMMIT PREPARED) from that database";
  case HolderKind::LogicalSlot:
    return "drop it with pg_drop_replication_slot if nothing consumes it any more, or let its "
           "consumer catch up";
  case HolderKind::PhysicalSlot:
    return "drop it with pg_drop_replication_slot if no standby uses it any more, or look at the "
           "long queries and hot_standby_feedback of its standby";
  case HolderKind::Standby:
    return "look at its long queries and its hot_standby_feedback";
  }
  return {};
}

} // namespace

std::int64_t leastNamedAge(std::int64_t freezeMaxAge) {
  const auto pastBad = static_cast<std::int64_t>(
                           std::floor(kHolderBadFreezeShare * static_cast<double>(freezeMaxAge))) +
                       1;
  return std::min(kHolderInfoXids, pastBad);
}

std::string heldFor(double seconds) {
  if (seconds < kMinute) return util::strfmt("%.0f seconds", seconds);
  if (seconds < kHour) return util::strfmt("%.0f minutes", seconds / kMinute);
  if (seconds < kDay) return util::strfmt("%.1f hours", seconds / kHour);
  return util::strfmt("%.1f days", seconds / kDay);
}

std::optional<Reply<HolderRow>> askHolders(const Probe &probe, Reads &reads,
                                           std::int64_t freezeMaxAge, HolderScope scope) {
  return reads.AskIf(probe.replication.role != pg::ReplicationRole::Standby, kHolderRead,
                     leastNamedAge(freezeMaxAge), kHolderInfoSeconds, kListedItems,
                     scope == HolderScope::Database);
}

std::string describeHolder(const HolderRow &h) {
  const std::string where = h.database ? util::strfmt(" in %q", *h.database) : std::string();
  const std::string age =
      h.seconds ? util::strfmt("%d transactions and %s", h.xidAge, heldFor(*h.seconds))
                : util::strfmt("%d transactions", h.xidAge);
  return util::strfmt("%s%s, %s old: %s", identity(h), where, age, action(h));
}

std::optional<std::string> oldestHolder(std::span<const HolderRow> holders) {
  if (holders.empty()) return std::nullopt;
  const auto found = std::max(static_cast<std::int64_t>(holders.size()), holders.front().found);
  return util::strfmt("%d holder(s), the oldest %s", found, describeHolder(holders.front()));
}

} // namespace dbsage::checks

#include "checks/horizon.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "checks/evalutil.h"
#include "checks/visibility.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = HorizonCheck::kInfo.findings();
constexpr std::string_view kWraparoundDoc =
    "/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND";
constexpr double kMinute = 60;
constexpr double kHour = 60 * kMinute;
constexpr double kDay = 24 * kHour;

// Every holder of every kind, in one statement: the oldest first, as many
// as are listed, each row with the count and the longest hold of them all.
// A session's horizon is the older of its snapshot's xmin and its own
// transaction ID. Left out are this session, the WAL senders (their
// feedback is read as the standbys'), parallel workers (their leader is
// listed) and lazy VACUUMs, whose xmin no other VACUUM waits for; so is a
// logical slot's WAL sender, whose xmin decoding keeps out of the horizon.
// Every role is shown the pids and the horizons, not always the backend
// type: the WAL senders are told by their pid.
constexpr std::string_view kHolderSql =
    "SELECT kind, pid, name, database, role, state, active, catalog_only, xid_age, seconds, "
    "count(*) OVER (), max(seconds) OVER () FROM ("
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
    ") AS holders WHERE xid_age >= $1 OR seconds >= $2 ORDER BY xid_age DESC, seconds DESC NULLS "
    "LAST LIMIT $3";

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
                           row.catalogOnly, row.xidAge, row.seconds, row.found, row.longestSeconds);
  if (!scanned) return scanned;
  const auto *known = std::ranges::find(kKindNames, kind, &KindName::name);
  if (known == std::end(kKindNames)) return util::fail(util::strfmt("unknown holder %q", kind));
  row.kind = known->kind;
  return {};
}

constexpr Read<HolderRow> kHolderRead{kHolderSql, scanHolder};

constexpr FailureTexts kHolderFailures{
    "Cleanup horizon holders unavailable",
    "Could not query pg_stat_activity, pg_prepared_xacts, pg_replication_slots and "
    "pg_stat_replication for what holds the cleanup horizon: %v",
    "Cleanup horizon holder scan failed",
    "Could not scan a cleanup horizon holder row: %v",
    "holders-query-failed",
    "holders-scan-failed",
};

// Its level is set from the holders when the finding is made.
constexpr ListTexts<4> kHolderList{
    .level = Level::Info,
    .title = "Cleanup horizon held back by %d holder(s)",
    .message = "%d holder(s) keep the cleanup horizon back, the oldest by %d transactions (%.1f%% "
               "of autovacuum_freeze_max_age=%d)%s: %s. VACUUM can neither remove dead rows "
               "newer than the horizon nor freeze tuples past it, so a VACUUM or VACUUM FREEZE, "
               "as advised for dead tuples or wraparound, cannot help until they are gone.",
    .detail = "End each holder as its entry says, then let autovacuum, or the advised VACUUM, run "
              "again. Set idle_in_transaction_session_timeout so that sessions left idle in a "
              "transaction end on their own, resolve what a two-phase commit coordinator left "
              "prepared, and drop replication slots whose consumer is gone.",
    .doc = kWraparoundDoc,
    .separator = "; ",
    .id = "horizon-held-back",
};

// Every role is shown each session's horizon, but another role's
// transaction start only with the grant: its hold is then judged by
// transactions alone.
constexpr Hidden kHiddenHolders{
    .id = "transaction-starts-not-visible",
    .grant = Grant::ReadAllStats,
    .what = "Other roles' transaction start times",
    .how = "pg_stat_activity shows other roles' sessions without their state, backend type or "
           "transaction start",
    .effect = "How long their sessions have held the cleanup horizon is unknown, and they are "
              "judged by its age in transactions alone: on a quiet server a session can hold it "
              "for hours unnamed.",
};

// The kinds of finding, in the order evalHorizon makes them.
constexpr Kind kKinds[] = {
    {.id = "holders-query-failed",
     .levels = {Level::Unknown},
     .title = "Cleanup horizon holders unavailable",
     .meaning = "The sessions, prepared transactions, replication slots and standbys could not be "
                "read, so what holds back the cleanup horizon is not judged."},
    {.id = "holders-scan-failed",
     .levels = {Level::Unknown},
     .title = "Cleanup horizon holder scan failed",
     .meaning = "A row of the cleanup horizon's holders could not be read, so what holds back the "
                "horizon is not judged."},
    {.id = "horizon-held-back",
     .levels = {Level::Info, Level::Warn, Level::Bad},
     .title = "Cleanup horizon held back by %d holder(s)",
     .meaning = "Sessions, prepared transactions, replication slots or standbys have held the "
                "cleanup horizon for 5 minutes or a million transactions, so no VACUUM removes "
                "dead rows or freezes tuples past it until they let go. It is bad once the oldest "
                "holds more than half of autovacuum_freeze_max_age."},
    {.id = "transaction-starts-not-visible",
     .levels = {Level::Unknown},
     .title = "Other roles' transaction start times not visible without pg_read_all_stats",
     .meaning = "Without pg_read_all_stats the connecting role does not see when other roles' "
                "transactions began, so their sessions are judged by transaction age alone."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Nothing holds back the cleanup horizon",
     .meaning = "No session, prepared transaction, replication slot or standby has held the "
                "cleanup horizon long enough to be named."},
};

// A hold's time in the unit it reads best in.
std::string heldFor(double seconds) {
  if (seconds < kMinute) return util::strfmt("%.0f seconds", seconds);
  if (seconds < kHour) return util::strfmt("%.0f minutes", seconds / kMinute);
  if (seconds < kDay) return util::strfmt("%.1f hours", seconds / kHour);
  return util::strfmt("%.1f days", seconds / kDay);
}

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

// One entry of the list: what holds, where, for how long, and its action.
std::string entry(const HolderRow &h) {
  const std::string where = h.database ? util::strfmt(" in %q", *h.database) : std::string();
  const std::string age =
      h.seconds ? util::strfmt("%d transactions and %s", h.xidAge, heldFor(*h.seconds))
                : util::strfmt("%d transactions", h.xidAge);
  return util::strfmt("%s%s, %s old: %s", identity(h), where, age, action(h));
}

// The longer of two holds, where either is known.
std::optional<double> longer(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Oldest first: by transactions, then by time; a hold of unknown time last.
bool olderFirst(const HolderRow &a, const HolderRow &b) {
  if (a.xidAge != b.xidAge) return a.xidAge > b.xidAge;
  return a.seconds.value_or(-1) > b.seconds.value_or(-1);
}

} // namespace

std::int64_t leastNamedAge(std::int64_t freezeMaxAge) {
  const auto pastBad = static_cast<std::int64_t>(
                           std::floor(kHolderBadFreezeShare * static_cast<double>(freezeMaxAge))) +
                       1;
  return std::min(kHolderInfoXids, pastBad);
}

// A holder's level rises with either measure, so the oldest by transactions
// and the longest by time between them give the level of them all.
std::optional<Level> holderLevel(std::int64_t xidAge, std::optional<double> seconds,
                                 std::int64_t freezeMaxAge) {
  const double held = seconds.value_or(0);
  if (static_cast<double>(xidAge) > kHolderBadFreezeShare * static_cast<double>(freezeMaxAge)) {
    return Level::Bad;
  }
  if (xidAge >= kHolderWarnXids || held >= static_cast<double>(kHolderWarnSeconds)) {
    return Level::Warn;
  }
  if (xidAge >= kHolderInfoXids || held >= static_cast<double>(kHolderInfoSeconds)) {
    return Level::Info;
  }
  return std::nullopt;
}

std::vector<Advice> evalHolders(std::span<const HolderRow> rows, std::int64_t freezeMaxAge) {
  std::vector<HolderRow> held;
  std::ranges::copy_if(rows, std::back_inserter(held), [&](const HolderRow &h) {
    return holderLevel(h.xidAge, h.seconds, freezeMaxAge).has_value();
  });
  if (held.empty()) return {};
  std::ranges::stable_sort(held, olderFirst);
  std::int64_t found = static_cast<std::int64_t>(held.size());
  std::optional<double> longest;
  std::vector<std::string> entries;
  for (const HolderRow &h : held) {
    found = std::max(found, h.found);
    longest = longer(longest, longer(h.seconds, h.longestSeconds));
    entries.push_back(entry(h));
  }
  const std::int64_t oldest = held.front().xidAge;
  ListTexts<4> texts = kHolderList;
  texts.level = *holderLevel(oldest, longest, freezeMaxAge);
  const double share = static_cast<double>(oldest) / static_cast<double>(freezeMaxAge);
  return kSection.listPart(
      texts, entries, static_cast<std::size_t>(found), oldest, share * 100, freezeMaxAge,
      longest ? util::strfmt(", the longest for %s", heldFor(*longest)) : std::string());
}

std::vector<Advice> evalHorizon(const std::expected<std::vector<HolderRow>, QueryFailure> &read,
                                std::int64_t freezeMaxAge, const pg::Visibility &visibility) {
  std::vector<Advice> findings =
      read ? evalHolders(*read, freezeMaxAge)
           : std::vector<Advice>{
                 failureAdvice(kSection, kHolderFailures, read.error(), kWraparoundDoc)};
  if (auto hidden = unseen(kSection, Level::Unknown, kHiddenHolders, visibility)) {
    findings.push_back(std::move(*hidden));
  }
  return kSection.okIfNone(
      std::move(findings),
      {.id = "healthy",
       .title = "Nothing holds back the cleanup horizon",
       .message = util::strfmt("No session, prepared transaction, replication slot or standby "
                               "has held the cleanup horizon for %d minutes or %d transactions.",
                               kHolderInfoSeconds / 60, kHolderInfoXids),
       .doc = kWraparoundDoc});
}

std::span<const Kind> HorizonCheck::Kinds() const {
  return kKinds;
}

// A standby runs no VACUUM of its own: what its sessions hold reaches the
// primary as their feedback, and the primary's run names it.
Findings HorizonCheck::Plan(const Probe &probe, Reads &reads) const {
  const std::int64_t freezeMaxAge = freezeMaxAgeOf(*probe.settings);
  auto holders = reads.AskIf(probe.replication.role != pg::ReplicationRole::Standby, kHolderRead,
                             leastNamedAge(freezeMaxAge), kHolderInfoSeconds, kListedItems);
  return [&probe, freezeMaxAge, holders = std::move(holders)]() mutable -> std::vector<Advice> {
    if (!holders) return {};
    return evalHorizon(holders->rows(), freezeMaxAge, probe.visibility);
  };
}

} // namespace dbsage::checks

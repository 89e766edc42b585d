/*
 * Judges what holds back the cleanup horizon across the cluster. Plan reads
 * autovacuum_freeze_max_age and asks for the holders, and its deferred evaluation turns the read
 * into findings. The result is a failure finding or one list finding of the holders that reach a
 * level, plus an unknown finding when other roles' transaction starts are hidden, and the healthy
 * finding only when there is neither. The list's level comes from the oldest holder by
 * transactions and the longest hold by time, raised to a warning for a long-held prepared
 * transaction.
 */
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
// Titles, messages and ids for a failed query and for a failed row scan, one of which
// failureAdvice makes from the read's error.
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
                "dead rows or freezes tuples past it until they let go. It is a warning once a "
                "prepared transaction, which nothing in the server ends, has held it for more than "
                "5 minutes, and bad once the oldest holds more than half of "
                "autovacuum_freeze_max_age."},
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

// The longer of two holds, where either is known.
std::optional<double> longer(std::optional<double> a, std::optional<double> b) {
  // Unknown on both sides stays unknown.
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Oldest first: by transactions, then by time; a hold of unknown time last.
bool olderFirst(const HolderRow &a, const HolderRow &b) {
  // A greater transaction age comes first. On a tie an unknown time counts as -1, so it sorts
  // after any known time of zero or more.
  if (a.xidAge != b.xidAge) return a.xidAge > b.xidAge;
  return a.seconds.value_or(-1) > b.seconds.value_or(-1);
}

} // namespace

// A holder's level rises with either measure, so the oldest by transactions
// and the longest by time between them give the level of them all.
std::optional<Level> holderLevel(std::int64_t xidAge, std::optional<double> seconds,
                                 std::int64_t freezeMaxAge) {
  // An unknown time counts as no time held, so such a holder is judged on transactions alone.
  const double held = seconds.value_or(0);
  // Strictly over half: with autovacuum_freeze_max_age at 1,000,000 the bad level starts at
  // 500,001, which is also where leastNamedAge lowers the read's threshold to.
  if (static_cast<double>(xidAge) > kHolderBadFreezeShare * static_cast<double>(freezeMaxAge)) {
    return Level::Bad;
  }
  // Either measure alone at its warning threshold is enough.
  if (xidAge >= kHolderWarnXids || held >= static_cast<double>(kHolderWarnSeconds)) {
    return Level::Warn;
  }
  // Below both info thresholds and under half the freeze age, a holder is not named at all.
  if (xidAge >= kHolderInfoXids || held >= static_cast<double>(kHolderInfoSeconds)) {
    return Level::Info;
  }
  return std::nullopt;
}

std::vector<Advice> evalHolders(std::span<const HolderRow> rows, std::int64_t freezeMaxAge) {
  std::vector<HolderRow> held;
  // Rows below every threshold are dropped here, so the finding rests on the rows themselves and
  // not on how the statement filtered them.
  std::ranges::copy_if(rows, std::back_inserter(held), [&](const HolderRow &h) {
    return holderLevel(h.xidAge, h.seconds, freezeMaxAge).has_value();
  });
  if (held.empty()) return {};
  // The order is the statement's own (xid_age, then seconds, unknown last), so the stable sort
  // keeps ties as they came.
  std::ranges::stable_sort(held, olderFirst);
  // This starts at the listed count and rises to the statement's count of every holder, which
  // exceeds the listed rows when the LIMIT cut some off.
  std::int64_t found = static_cast<std::int64_t>(held.size());
  std::optional<double> longest;
  std::optional<double> longestPrepared;
  std::vector<std::string> entries;
  for (const HolderRow &h : held) {
    found = std::max(found, h.found);
    // Each row's own time and the window maximum over all holders found both count, so a hold
    // beyond the LIMIT still sets the longest time.
    longest = longer(longest, longer(h.seconds, h.longestSeconds));
    if (h.kind == HolderKind::Prepared) longestPrepared = longer(longestPrepared, h.seconds);
    // Prepared holds are gathered the same way: a listed prepared row's own time, and the
    // statement's maximum over every prepared transaction.
    longestPrepared = longer(longestPrepared, h.longestPreparedSeconds);
    entries.push_back(describeHolder(h));
  }
  // After sorting, the first row has the greatest transaction age.
  const std::int64_t oldest = held.front().xidAge;
  ListTexts<4> texts = kHolderList;
  // Every kept row has a level, and the oldest age combined with the longest time ranks at least
  // as high as any one row, so the dereference holds.
  texts.level = *holderLevel(oldest, longest, freezeMaxAge);
  // A prepared transaction held past kPreparedWarnSeconds raises an info finding to a warning but
  // leaves a bad one as it is.
  if (longestPrepared && *longestPrepared > static_cast<double>(kPreparedWarnSeconds) &&
      model::rank(texts.level) < model::rank(Level::Warn)) {
    texts.level = Level::Warn;
  }
  // For example, an oldest age of 150,000,000 against 200,000,000 is shown as 75.0%.
  const double share = static_cast<double>(oldest) / static_cast<double>(freezeMaxAge);
  // The extra values fill the message after the count: the oldest age, its percentage, the freeze
  // age, and the longest hold's clause, which is empty when no time is known.
  return kSection.listPart(
      texts, entries, static_cast<std::size_t>(found), oldest, share * 100, freezeMaxAge,
      longest ? util::strfmt(", the longest for %s", heldFor(*longest)) : std::string());
}

std::vector<Advice> evalHorizon(const HolderRead &read, std::int64_t freezeMaxAge,
                                const pg::Visibility &visibility) {
  // A failed read gives one failure finding instead of the list, and the hidden-starts finding is
  // added in either case.
  std::vector<Advice> findings =
      read ? evalHolders(*read, freezeMaxAge)
           : std::vector<Advice>{
                 failureAdvice(kSection, kHolderFailures, read.error(), kWraparoundDoc)};
  if (auto hidden = unseen(kSection, Level::Unknown, kHiddenHolders, visibility)) {
    findings.push_back(std::move(*hidden));
  }
  // A hidden-starts finding on its own also keeps the healthy finding out. With the constants, the
  // healthy message reads 5 minutes or 1000000 transactions.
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
  // Read once and captured by value, so the statement's threshold and the evaluation's levels use
  // the same freeze age.
  const std::int64_t freezeMaxAge = freezeMaxAgeOf(*probe.settings);
  auto holders = askHolders(probe, reads, freezeMaxAge, HolderScope::Cluster);
  // The probe is captured by reference and must outlive the call of the returned evaluation; the
  // reply is moved in.
  return [&probe, freezeMaxAge, holders = std::move(holders)]() mutable -> std::vector<Advice> {
    // No reply means the read was not asked, as on a standby. That gives no findings at all, not
    // even the healthy one.
    if (!holders) return {};
    return evalHorizon(holders->rows(), freezeMaxAge, probe.visibility);
  };
}

} // namespace dbsage::checks

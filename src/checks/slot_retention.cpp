/*
 * Judges each replication slot by the WAL it keeps the server from removing. Plan asks for two
 * reads: the slot rows, capped at kMostSlots, and which of the WAL-position functions the role may
 * not execute. It then returns a closure that, once the reads have run, builds the retention
 * limits from the probe's settings and evaluates them. A failed slot read becomes a single
 * finding, blamed on denied functions where there are any. Otherwise each slot is listed under its
 * worst verdict only, and a hidden data directory is reported only where an unbounded slot makes
 * free space matter.
 */
#include "checks/slot_retention.h"

#include <algorithm>
#include <string_view>

#include "util/append.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = SlotRetentionCheck::kInfo.findings();
constexpr std::string_view kSlotsDoc = "/docs/current/view-pg-replication-slots.html";
constexpr std::string_view kKeepSizeDoc =
    "/docs/current/runtime-config-replication.html#GUC-MAX-SLOT-WAL-KEEP-SIZE";

// Scans the columns in the order of kSlots' select list; the two must change together.
util::Status scanSlot(pg::Rows &rows, SlotRow &row) {
  return rows.Scan(row.name, row.type, row.active, row.walStatus, row.retainedBytes);
}

// A standby has no current WAL position of its own: its slots keep WAL from
// the last replayed one. wal_status exists from 13 on, and the row's JSON
// reads it where it exists, NULL before. Slots that hold no WAL (lost, or
// never reserved) come first, so that the limit never drops a lost one.
constexpr Read<SlotRow> kSlots{
    "SELECT slot_name, slot_type, active, to_jsonb(s) ->> 'wal_status', pg_wal_lsn_diff(CASE "
    "WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE pg_current_wal_lsn() END, "
    "restart_lsn)::bigint AS retained FROM pg_replication_slots AS s ORDER BY retained DESC "
    "NULLS FIRST, slot_name LIMIT $1",
    scanSlot};
// The four functions kSlots calls, separated by semicolons, with pg_wal_lsn_diff's argument types,
// for the EXECUTE check that kUnexecutableFunctions runs.
constexpr std::string_view kSlotFunctions =
    "pg_is_in_recovery();pg_last_wal_replay_lsn();pg_current_wal_lsn();pg_wal_lsn_diff(pg_lsn,"
    "pg_lsn)";

// Used only when the slot read fails, to explain that failure by the functions the role may not
// execute.
constexpr DeniedObjects kDeniedFunctions{
    .id = "functions-not-executable",
    .kind = "function",
    .effect = "The WAL that replication slots retain cannot be measured.",
    .detail = kExecuteDetail,
};

// Raised only where some slot is unbounded, since only that finding uses the free space of pg_wal.
constexpr Hidden kHiddenDataDirectory{
    .id = "data-directory-not-visible",
    .grant = Grant::ReadAllSettings,
    .what = "The data directory",
    .how = "pg_settings leaves out data_directory",
    .effect = "With -os-inspect, the WAL that inactive slots retain is not compared with the free "
              "space of the file system that holds pg_wal.",
};

// The verdicts in the order verdictOf tests them, from worst to mildest.
enum class Verdict { None, Lost, Unreserved, Unbounded, Extended };

// The worst of what can be said of one slot; it is listed once, there.
Verdict verdictOf(const SlotRow &row, const RetentionLimits &limits) {
  if (row.walStatus == "lost") return Verdict::Lost;
  if (row.walStatus == "unreserved") return Verdict::Unreserved;
  // An inactive slot with no keep limit (max_slot_wal_keep_size at -1, or absent before 13) past
  // max_wal_size. For example, with max_wal_size=1024 MB (1,073,741,824 bytes), an inactive slot
  // retaining 2 GiB is unbounded. A NULL retained size counts as 0, so such a slot is never
  // unbounded.
  if (!row.active && !limits.keepBytes && row.retainedBytes.value_or(0) > limits.maxWalBytes)
    return Verdict::Unbounded;
  // Tested after Unbounded, so an inactive slot that is both extended and unbounded is listed only
  // as unbounded.
  if (row.walStatus == "extended") return Verdict::Extended;
  return Verdict::None;
}

std::string itemOf(const SlotRow &row) {
  // A slot with no retained size, such as one with a NULL restart_lsn, is listed without one, for
  // example "s1 (physical)" rather than "s1 (physical, 12.5 MiB)".
  if (!row.retainedBytes) return util::strfmt("%s (%s)", row.name, row.type);
  return util::strfmt("%s (%s, %.1f MiB)", row.name, row.type, util::toMiB(*row.retainedBytes));
}

// The slots of one verdict, largest first as the rows come.
struct Listed {
  std::vector<std::string> items;
  std::int64_t largest = 0;
};

Listed listed(std::span<const SlotRow> rows, const RetentionLimits &limits, Verdict verdict) {
  std::vector<const SlotRow *> found;
  for (const SlotRow &row : rows) {
    if (verdictOf(row, limits) == verdict) found.push_back(&row);
  }
  // The stable sort keeps the query's name order among equal sizes. Rows with a NULL size sort as
  // 0 and so move behind the measured ones.
  std::ranges::stable_sort(found, std::ranges::greater{},
                           [](const SlotRow *row) { return row->retainedBytes.value_or(0); });
  Listed out;
  for (const SlotRow *row : found)
    out.items.push_back(itemOf(*row));
  // largest stays 0 when no slot has this verdict.
  if (!found.empty()) out.largest = found.front()->retainedBytes.value_or(0);
  return out;
}

// Truncates: 1.5 MiB gives 1.
std::int64_t inMB(std::int64_t bytes) {
  return bytes / util::kMiB;
}

// The template argument matches the number of arguments passed to list after the items: none here,
// one MB figure for kUnreserved and kExtended, three for kUnbounded.
constexpr ListTexts<0> kLost{
    .level = Level::Bad,
    .title = "%d replication slot(s) lost the WAL their consumers need",
    .message = "pg_replication_slots shows wal_status 'lost' for %d slot(s): %s. The WAL they "
               "held has been removed, so their consumers can no longer continue from them.",
    .detail = "Re-synchronise each consumer: rebuild the standby from a new base backup, or "
              "re-create the subscription's slot and copy its tables again. Then drop the lost "
              "slot with SELECT pg_drop_replication_slot('<name>').",
    .doc = kSlotsDoc,
    .id = "slots-lost"};

constexpr ListTexts<1> kUnreserved{
    .level = Level::Bad,
    .title = "%d replication slot(s) are about to lose the WAL they need",
    .message = "pg_replication_slots shows wal_status 'unreserved' for %d slot(s), past "
               "max_slot_wal_keep_size=%d MB: %s. The next checkpoint may remove WAL they still "
               "need, and their consumers would then have to be re-synchronised.",
    .detail = "Get each slot's consumer streaming again now, or raise max_slot_wal_keep_size if "
              "the disk has room for it.",
    .doc = kKeepSizeDoc,
    .id = "slots-unreserved"};

// Its level is only the default: evalUnbounded replaces it with unboundedLevel for each run.
constexpr ListTexts<3> kUnbounded{
    .level = Level::Warn,
    .title = "%d inactive replication slot(s) retain WAL with nothing to bound it",
    .message = "%d inactive slot(s) retain more WAL than max_wal_size=%d MB, and %s, so nothing "
               "bounds it before the disk fills%s: %s.",
    .detail = "Drop the slots that no consumer will use again (SELECT "
              "pg_drop_replication_slot('<name>')) or bring their consumers back, and set "
              "max_slot_wal_keep_size so that a forgotten slot cannot fill the disk.",
    .doc = kKeepSizeDoc,
    .id = "inactive-slots-unbounded"};

constexpr ListTexts<1> kExtended{
    .level = Level::Warn,
    .title = "%d replication slot(s) retain more WAL than max_wal_size",
    .message = "pg_replication_slots shows wal_status 'extended' for %d slot(s), past "
               "max_wal_size=%d MB: %s. Checkpoints cannot recycle that WAL until the slots' "
               "consumers catch up.",
    .detail = "Check that each slot's consumer is connected and keeping up (pg_stat_replication, "
              "pg_stat_subscription), and set max_slot_wal_keep_size to bound the WAL a slot may "
              "hold.",
    .doc = kSlotsDoc,
    .id = "slots-extended"};

// Empty where the free space was not looked up. The leading "; " splices the text in just before
// the ": %s" list of kUnbounded's message.
std::string freeText(const std::optional<util::Result<std::uint64_t>> &free) {
  if (!free) return {};
  if (!*free) {
    return util::strfmt("; the free space of the file system that holds pg_wal could not be "
                        "read (%v)",
                        free->error());
  }
  return util::strfmt("; the file system that holds pg_wal has %.1f MiB free",
                      util::toMiB(static_cast<double>(**free)));
}

// The largest slot's WAL is what all of them keep: they share the files.
Level unboundedLevel(std::int64_t largest, const std::optional<util::Result<std::uint64_t>> &free) {
  // Without a free-space reading the finding stays a warning.
  if (!free || !*free) return kUnbounded.level;
  const double share = static_cast<double>(largest) / static_cast<double>(**free);
  // The explicit zero test is needed: with nothing retained and nothing free, 0/0 is NaN and
  // compares false. Example: 6 GiB retained against 10 GiB free is a share of 0.6.
  return **free == 0 || share > kRetainedBadFreeShare ? Level::Bad : kUnbounded.level;
}

std::vector<Advice> evalUnbounded(std::span<const SlotRow> rows, const RetentionLimits &limits) {
  const Listed slots = listed(rows, limits, Verdict::Unbounded);
  ListTexts<3> texts = kUnbounded;
  texts.level = unboundedLevel(slots.largest, limits.freeBytes);
  // From 13 on, a missing keep limit means the setting was negative, since megabytes drops those.
  const std::string_view bound = limits.keepSettingExists
                                     ? "max_slot_wal_keep_size is -1"
                                     : "this version has no max_slot_wal_keep_size";
  return kSection.list(texts, slots.items, inMB(limits.maxWalBytes), bound,
                       freeText(limits.freeBytes));
}

// max_wal_size and max_slot_wal_keep_size are in megabytes.
std::optional<std::int64_t> megabytes(const pg::Settings &settings, std::string_view name) {
  const auto value = settings.Int(name);
  if (!value || *value < 0) return std::nullopt;
  return *value * util::kMiB;
}

std::optional<util::Result<std::uint64_t>> walFreeSpace(const Probe &probe) {
  const auto dataDirectory = probe.settings->Get("data_directory");
  // data_directory is absent when the role cannot read all settings; then no free space is looked
  // up.
  if (!dataDirectory) return std::nullopt;
  auto free = probe.os->FreeBytes(util::strfmt("%s/pg_wal", *dataDirectory));
  // Only a missing inspector counts as "not looked up"; any other error is kept so that freeText
  // reports it.
  if (!free && free.error().is(osinspect::ErrNoInspector())) return std::nullopt;
  return free;
}

RetentionLimits limitsOf(const Probe &probe) {
  // An unreadable max_wal_size gives 0 bytes.
  return {.maxWalBytes = megabytes(*probe.settings, "max_wal_size").value_or(0),
          .keepBytes = megabytes(*probe.settings, "max_slot_wal_keep_size"),
          .keepSettingExists = probe.version.AtLeast(13, 0),
          .freeBytes = walFreeSpace(probe)};
}

// The kinds of finding, in the order the check makes them: a failed read in
// place of the rest, else the slots by their worst state.
constexpr Kind kKinds[] = {
    {.id = "functions-not-executable",
     .levels = {Level::Unknown},
     .title = "%d function(s) not readable by the connecting role",
     .meaning = "The connecting role may not execute the WAL-position functions the check calls, "
                "so the WAL that replication slots retain is not measured."},
    {.id = "retention-query-failed",
     .levels = {Level::Unknown},
     .title = "Replication slot WAL retention unavailable",
     .meaning = "pg_replication_slots could not be read, so the WAL that slots retain is not "
                "judged."},
    {.id = "retention-scan-failed",
     .levels = {Level::Unknown},
     .title = "Replication slot WAL retention scan failed",
     .meaning = "A row of pg_replication_slots could not be read as expected, so the WAL that "
                "slots retain is not judged."},
    {.id = "slots-lost",
     .levels = {Level::Bad},
     .title = "%d replication slot(s) lost the WAL their consumers need",
     .meaning = "The server has removed WAL that slots still needed (wal_status lost): their "
                "consumers cannot continue from them and must be re-synchronised."},
    {.id = "slots-unreserved",
     .levels = {Level::Bad},
     .title = "%d replication slot(s) are about to lose the WAL they need",
     .meaning = "Slots are past max_slot_wal_keep_size (wal_status unreserved): the next "
                "checkpoint may remove WAL they need, and their consumers would then have to be "
                "re-synchronised."},
    {.id = "inactive-slots-unbounded",
     .levels = {Level::Warn, Level::Bad},
     .title = "%d inactive replication slot(s) retain WAL with nothing to bound it",
     .meaning = "Slots with no consumer connected retain more WAL than max_wal_size and no "
                "max_slot_wal_keep_size bounds it, so it grows until the disk fills; bad when it "
                "exceeds half of the free space left for pg_wal."},
    {.id = "slots-extended",
     .levels = {Level::Warn},
     .title = "%d replication slot(s) retain more WAL than max_wal_size",
     .meaning = "Slots hold WAL past max_wal_size (wal_status extended): checkpoints cannot "
                "recycle it until their consumers catch up."},
    {.id = "data-directory-not-visible",
     .levels = {Level::Info},
     .title = "The data directory not visible without pg_read_all_settings",
     .meaning = "The connecting role is not shown data_directory, so with host inspection the "
                "WAL that inactive slots retain is not compared with the free space for pg_wal."},
};

} // namespace

// The same kinds kKinds lists, in the order the check makes its findings.
std::span<const Kind> SlotRetentionCheck::Kinds() const {
  return kKinds;
}

Findings SlotRetentionCheck::Plan(const Probe &probe, Reads &reads) const {
  // Both reads are asked for before the closure runs. The closure holds probe by reference, so the
  // probe must outlive the returned Findings.
  auto slots = reads.Ask(kSlots, kMostSlots);
  auto functions = reads.Ask(kUnexecutableFunctions, kSlotFunctions);
  return [&probe, slots = std::move(slots), functions = std::move(functions)]() mutable {
    return evalSlotRetentionRead(slots.rows(), limitsOf(probe), unexecutable(functions.rows()),
                                 probe.visibility);
  };
}

std::vector<Advice> evalSlotRetention(std::span<const SlotRow> rows,
                                      const RetentionLimits &limits) {
  // 0 where no keep limit is set.
  const std::int64_t keepMB = inMB(limits.keepBytes.value_or(0));
  const std::int64_t maxWalMB = inMB(limits.maxWalBytes);
  // Findings come lost, unreserved, unbounded, then extended. verdictOf gives each slot one
  // verdict, so no slot appears in two lists.
  std::vector<Advice> findings = kSection.list(kLost, listed(rows, limits, Verdict::Lost).items);
  util::append(findings,
               kSection.list(kUnreserved, listed(rows, limits, Verdict::Unreserved).items, keepMB));
  util::append(findings, evalUnbounded(rows, limits));
  util::append(findings,
               kSection.list(kExtended, listed(rows, limits, Verdict::Extended).items, maxWalMB));
  return findings;
}

std::vector<Advice>
evalSlotRetentionRead(const std::expected<std::vector<SlotRow>, QueryFailure> &read,
                      const RetentionLimits &limits, const std::vector<Denied> &gaps,
                      const pg::Visibility &visibility) {
  if (!read) {
    // Denied functions are the likelier cause of a failed read and are reported in place of the
    // raw error. Only without them does failureAdvice tell a failed query from a failed row scan.
    if (auto gap = denied(kSection, Level::Unknown, kDeniedFunctions, gaps)) return {*gap};
    return {failureAdvice(kSection,
                          {"Replication slot WAL retention unavailable",
                           "Could not query pg_replication_slots for retained WAL: %v",
                           "Replication slot WAL retention scan failed",
                           "Could not scan pg_replication_slots row: %v", "retention-query-failed",
                           "retention-scan-failed"},
                          read.error(), kSlotsDoc)};
  }
  std::vector<Advice> findings = evalSlotRetention(*read, limits);
  // The verdicts are worked out again here, since evalSlotRetention returns findings, not
  // verdicts. The hidden data directory matters only to an unbounded slot's level.
  const bool unbounded = std::ranges::any_of(
      *read, [&](const SlotRow &row) { return verdictOf(row, limits) == Verdict::Unbounded; });
  if (!unbounded) return findings;
  if (auto hidden = unseen(kSection, Level::Info, kHiddenDataDirectory, visibility))
    findings.push_back(std::move(*hidden));
  return findings;
}

} // namespace dbsage::checks

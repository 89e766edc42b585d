/*
 * Judges a PostgreSQL server's replication: its role, the WAL-sender setting, the standby's
 * settings and WAL receiver or the primary's standby lag and WAL retention, inactive slots,
 * logical-decoding spill, and logical replication objects. ReplicationCheck::Plan works in two
 * phases. First it asks Reads for every query it will need, some only when the version, a setting
 * or the role's visibility makes them meaningful. It then returns a closure that turns each answer
 * into Advice through the eval functions, in the order kKinds lists. The closures hold the Probe
 * by reference, so the Probe must outlive the returned Findings and stay unchanged until they run.
 */
#include "checks/replication.h"

#include <algorithm>
#include <optional>
#include <string>

#include "checks/evalutil.h"
#include "checks/visibility.h"
#include "util/append.h"
#include "util/strfmt.h"
#include "util/text.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// Every finding in this file is built through this section, so each one carries the check's own
// section.
constexpr Section kSection = ReplicationCheck::kInfo.findings();
// Relative documentation paths attached as the doc of the findings whose subject they cover.
constexpr std::string_view kReplicationDoc = "/docs/current/runtime-config-replication.html";
constexpr std::string_view kWalSendersDoc =
    "/docs/current/runtime-config-replication.html#GUC-MAX-WAL-SENDERS";
constexpr std::string_view kStatReplicationDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-REPLICATION-VIEW";
constexpr std::string_view kHotStandbyDoc = "/docs/current/hot-standby.html";
constexpr std::string_view kWalReceiverDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-WAL-RECEIVER-VIEW";
constexpr std::string_view kSlotsDoc = "/docs/current/view-pg-replication-slots.html";
constexpr std::string_view kLogicalDoc = "/docs/current/logical-replication.html";
constexpr std::string_view kRecoveryControlDoc =
    "/docs/current/functions-admin.html#FUNCTIONS-RECOVERY-CONTROL";

// Five minutes; -1 (wait forever) counts as very high too.
constexpr std::int64_t kStreamingDelayHighMs = 300000;
// Only replay_lag strictly above this raises a lag finding, so exactly 30.0 seconds does not; %g
// prints it as "30" in the messages.
constexpr double kReplayLagThresholdSecs = 30;
// Spill counts above 1 GiB are reported; the statement filters them.
constexpr std::int64_t kSpillMinBytes = util::kGiB;

// The pid is the one column every role is shown, and whether there is a row
// is all that is judged.
constexpr auto kWalReceiver =
    columnRead<std::optional<std::string>>("SELECT status FROM pg_stat_wal_receiver LIMIT 1");
// Read on a primary only, where pg_current_wal_lsn() is the position the
// standbys are measured against.
constexpr Read<ReplicaRow> kStandbyLag{
    "SELECT application_name, sync_state, EXTRACT(EPOCH FROM replay_lag)::float8, "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), sent_lsn)::bigint, "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), flush_lsn)::bigint, "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)::bigint FROM pg_stat_replication ORDER BY "
    "application_name",
    [](pg::Rows &rows, ReplicaRow &row) {
      // The Scan targets must follow the SELECT's column order: name, sync state, replay lag in
      // seconds, then the bytes by which sent, flushed and replayed WAL trail the primary's
      // current position. A positive difference means the standby is behind.
      return rows.Scan(row.applicationName, row.syncState, row.replayLagSecs, row.sentBehind,
                       row.flushedBehind, row.replayedBehind);
    }};
// Counts every slot, physical or logical, active or not. It is asked for only when countsSlots
// finds the keep setting at zero.
constexpr auto kSlotCount = columnRead<std::int64_t>("SELECT count(*) FROM pg_replication_slots");
// A standby has no current WAL position of its own: its slots keep WAL from
// the last replayed one. wal_status exists from 13 on; the row's JSON reads
// it where it exists, NULL before.
constexpr Read<InactiveSlotRow> kInactiveSlots{
    "SELECT slot_name, slot_type, to_jsonb(s) ->> 'wal_status', pg_wal_lsn_diff(CASE WHEN "
    "pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE pg_current_wal_lsn() END, "
    "restart_lsn)::bigint FROM pg_replication_slots AS s WHERE NOT active ORDER BY slot_name",
    [](pg::Rows &rows, InactiveSlotRow &row) {
      // Scan order matches the SELECT. walStatus is NULL before 13 because the row's JSON has no
      // such key. retainedBytes is NULL where restart_lsn is NULL, since pg_wal_lsn_diff returns
      // NULL for a NULL argument.
      return rows.Scan(row.name, row.type, row.walStatus, row.retainedBytes);
    }};
// $1 is bound in Plan to kSpillMinBytes. At most the five largest spills are returned, largest
// first, so evalSlotSpill needs no filtering of its own.
constexpr Read<SlotSpillRow> kSlotSpill{
    "SELECT slot_name, spill_bytes FROM pg_stat_replication_slots WHERE spill_bytes > $1 ORDER "
    "BY spill_bytes DESC LIMIT 5",
    [](pg::Rows &rows, SlotSpillRow &row) { return rows.Scan(row.slotName, row.spillBytes); }};
// Counts only subscriptions whose apply worker is running (pid set). The number itself is never
// judged; only a failed read makes a finding.
constexpr auto kApplyWorkers =
    columnRead<std::int64_t>("SELECT count(*) FROM pg_stat_subscription WHERE pid IS NOT NULL");

// A role without the grant is shown each standby's name and nothing of its
// state, sync state or lag.
constexpr Hidden kHiddenStandbys{
    .id = "standby-details-not-visible",
    .grant = Grant::ReadAllStats,
    .what = "Standby details",
    .how = "pg_stat_replication shows the connected standbys without their state, sync state or "
           "lag",
    .effect = "Replay lag and whether a synchronous standby is in sync cannot be judged.",
};

// pg_stat_replication_slots exists from version 14 on.
bool readsSlotSpill(const pg::ServerVersion &version) {
  // From 14.0 on. Below that the spill read is never asked, so neither a spill finding nor a spill
  // failure can appear.
  return version.AtLeast(14, 0);
}

// The setting that keeps WAL for standbys without slots.
std::string_view walKeepSetting(const pg::ServerVersion &version) {
  // The same name is used to read the setting in countsSlots and in the warning's texts. For
  // example, a 12.x server reads and reports wal_keep_segments.
  return version.AtLeast(13, 0) ? "wal_keep_size" : "wal_keep_segments";
}

// Only a value of zero raises the finding, and only at Info, because a standalone server may want
// no senders at all.
std::vector<Advice> evalMaxWalSenders(const pg::Settings &settings) {
  if (settings.Int("max_wal_senders") != 0) return {};
  return {kSection.info(
      {.id = "max-wal-senders-zero",
       .title = "max_wal_senders=0; no streaming replication or WAL-streaming backup possible",
       .message = "max_wal_senders=0 disables all WAL-sender processes. Streaming replication "
                  "standby servers and pg_basebackup cannot connect. This may be intentional on a "
                  "standalone server.",
       .detail = "Set max_wal_senders to at least 2 to support standby servers and streaming "
                 "backups.",
       .doc = kWalSendersDoc})};
}

// hot_standby on yields nothing. This runs only for a standby, through evalStandbySettings.
std::vector<Advice> evalHotStandbyOff(bool on) {
  if (on) return {};
  return {kSection.info(
      {.id = "hot-standby-off",
       .title = "hot_standby=off: read queries cannot run on this standby",
       .message = "hot_standby is disabled. Read-only SQL queries from clients cannot be served by "
                  "this standby server.",
       .detail = "Set hot_standby=on to allow read-only queries on the standby. Requires a server "
                 "restart.",
       .doc = kHotStandbyDoc})};
}

// The complement of evalHotStandbyFeedbackOn: for a given value, exactly one of the two makes a
// finding.
std::vector<Advice> evalHotStandbyFeedbackOff(bool on) {
  if (on) return {};
  return {kSection.info(
      {.id = "hot-standby-feedback-off",
       .title = "hot_standby_feedback=off: standby queries may be cancelled by primary vacuum",
       .message = "hot_standby_feedback=off means the standby does not inform the primary of rows "
                  "it needs. Aggressive VACUUM on the primary can cancel long-running queries on "
                  "this standby.",
       .detail = "Enable hot_standby_feedback=on to prevent cancellations from vacuum conflicts. "
                 "Note: this trades query stability for slightly increased table bloat on the "
                 "primary.",
       .doc = kReplicationDoc})};
}

// A setting missing from settings yields nothing. Zero is matched on the raw text before any
// parsing because it has its own finding. Every other value goes through Int, and one that Int
// cannot read is dropped silently rather than reported as a failure.
std::vector<Advice> evalStreamingDelay(const pg::Settings &settings) {
  const auto text = settings.Get("max_standby_streaming_delay");
  if (!text) return {};
  if (*text == "0") {
    return {kSection.info(
        {.id = "standby-streaming-delay-zero",
         .title = "max_standby_streaming_delay=0: standby queries cancelled immediately on "
                  "conflict",
         .message = "max_standby_streaming_delay=0 means that any query conflicting with WAL "
                    "replay is cancelled immediately, without any grace period.",
         .detail = "Consider setting max_standby_streaming_delay to a positive value (e.g. '30s') "
                   "to give running queries a chance to finish before being cancelled.",
         .doc = kReplicationDoc})};
  }
  // The parsed value is passed on as the milliseconds that evalStandbyStreamingDelayHigh compares
  // against its threshold.
  const auto ms = settings.Int("max_standby_streaming_delay");
  if (!ms) return {};
  return evalStandbyStreamingDelayHigh(*ms);
}

// Only an absent row is a normal outcome (archive recovery, or streaming
// temporarily down); the status itself is not judged. It reads NULL to a
// role without pg_read_all_stats, and the row is still there.
std::vector<Advice> evalWalReceiver(const util::Result<std::optional<std::string>> &read) {
  // A successful read means a receiver row exists. Its status, even NULL for a role without the
  // grant, is not looked at.
  if (read) return {};
  // ErrNoRows is the one error that means "no receiver": archive recovery, or a stream that is
  // down. It is Info, not a failure.
  if (read.error().is(pg::ErrNoRows())) {
    return {kSection.info(
        {.id = "wal-receiver-absent",
         .title = "Standby has no active streaming receiver (pg_stat_wal_receiver is empty)",
         .message = "pg_stat_wal_receiver has no rows. This standby may be using archive "
                    "recovery rather than streaming replication, or streaming is temporarily "
                    "disconnected.",
         .doc = kWalReceiverDoc})};
  }
  // Any other error is reported as a failed read, with the error text filling the message's %v.
  return {kSection.failed({.id = "wal-receiver-unreadable",
                           .title = "pg_stat_wal_receiver query failed",
                           .message = "Could not query pg_stat_wal_receiver: %v",
                           .doc = kWalReceiverDoc},
                          read.error())};
}

std::vector<Advice>
evalStandbyLagRead(const std::expected<std::vector<ReplicaRow>, QueryFailure> &rows,
                   const pg::Settings &settings) {
  // failureAdvice chooses between the query-failed and scan-failed pair of titles, messages and
  // ids according to the kind of failure. Either way no lag or sync finding is made.
  if (!rows) {
    return {failureAdvice(kSection,
                          {"pg_stat_replication lag query failed",
                           "Could not query pg_stat_replication for standby lag: %v",
                           "pg_stat_replication lag scan failed",
                           "Could not scan pg_stat_replication row: %v", "standby-lag-query-failed",
                           "standby-lag-scan-failed"},
                          rows.error(), kStatReplicationDoc)};
  }
  // An unset synchronous_standby_names reads as empty, which evalReplicationLag treats as no
  // synchronous requirement. Lag and sync findings come first, then the bytes-behind list.
  std::vector<Advice> findings =
      evalReplicationLag(*rows, settings.Get("synchronous_standby_names").value_or(""));
  util::append(findings, evalStandbyBytes(*rows));
  return findings;
}

// WAL kept for standbys without slots: a zero retention setting with no slot
// at all lets a disconnected standby fall behind for good. The slots are
// counted only when the setting is zero.
bool countsSlots(const Probe &probe) {
  // Only a value read as zero asks for the slot count. Any positive keep size already retains WAL
  // without slots, so the count would not change the outcome.
  return probe.settings->Int(walKeepSetting(probe.version)) == 0;
}

std::vector<Advice> evalWalRetention(std::string_view setting,
                                     const util::Result<std::int64_t> &slots) {
  // A failed count is reported instead of guessing, since an assumed zero would raise the warning
  // wrongly.
  if (!slots) {
    return {kSection.failed({.id = "slot-count-unreadable",
                             .title = "Could not count replication slots for WAL-keep check",
                             .message = "Could not count pg_replication_slots: %v"},
                            slots.error())};
  }
  // Any slot at all, of any type and active or not, is taken as retaining WAL for standbys and
  // silences the warning.
  if (*slots != 0) return {};
  return {kSection.warn(
      {.id = "wal-keep-zero-without-slots",
       .title = util::strfmt("%s=0 with no replication slots: standbys may desync if WAL is "
                             "recycled",
                             setting),
       .message = util::strfmt("%s=0 and there are no replication slots. If a standby "
                               "disconnects, PostgreSQL may recycle the WAL segments it needs to "
                               "resume streaming, forcing a full re-sync.",
                               setting),
       .detail = util::strfmt("Set %s to retain enough WAL for standbys to reconnect after brief "
                              "outages, or create a replication slot to retain WAL "
                              "automatically.",
                              setting),
       .doc = kReplicationDoc})};
}

// One count of the logical-replication steps: its failure finding, or its
// finding for a positive count.
struct CountStep {
  // A count query whose single row is the number the step judges.
  Read<std::int64_t> read;
  FailedTexts failure;
  // Texts of the finding for a positive count; title and message each take the count as their one
  // argument.
  struct {
    Slug id;
    util::Format<1> title; // the count
    util::Format<1> message;
    // Left empty by the publication and subscription steps, which give no detail.
    std::string_view detail = {};
    std::string_view doc = {};
  } found;
};

// The logical-replication objects of one kind that exist, or -1 when the
// read failed, so that a failure is told apart from a zero.
std::int64_t evalLogicalCount(const CountStep &step, const util::Result<std::int64_t> &count,
                              std::vector<Advice> &findings) {
  // The failure finding replaces any count finding, and -1 tells planLogical that the wal_level
  // check cannot be judged.
  if (!count) {
    findings.push_back(kSection.failed(step.failure, count.error()));
    return -1;
  }
  // A zero count adds no finding but is still returned as 0, so the wal_level check can see that
  // nothing logical exists.
  if (*count > 0) {
    findings.push_back(kSection.info({.id = step.found.id,
                                      .title = util::strfmt(step.found.title, *count),
                                      .message = util::strfmt(step.found.message, *count),
                                      .detail = step.found.detail,
                                      .doc = step.found.doc}));
  }
  return *count;
}

// Counts only slots whose type is logical, whether active or not. Physical slots do not need
// wal_level=logical.
constexpr CountStep kLogicalSlots{
    .read = columnRead<std::int64_t>(
        "SELECT count(*) FROM pg_replication_slots WHERE slot_type = 'logical'"),
    .failure = {.id = "logical-slots-unreadable",
                .title = "Could not count logical replication slots",
                .message = "Could not query pg_replication_slots for logical slots: %v",
                .doc = kSlotsDoc},
    .found = {.id = "logical-decoding-in-use",
              .title = "Logical decoding is in use (%d logical slot(s))",
              .message = "pg_replication_slots shows %d logical replication slot(s). Logical "
                         "decoding is active on this server.",
              .detail = "Ensure logical replication consumers (subscribers, CDC tools) are "
                        "active. Inactive logical slots retain WAL indefinitely.",
              .doc = kSlotsDoc},
};

// Publications make the server a logical publisher, so they feed the wal_level check along with
// the logical slots.
constexpr CountStep kPublications{
    .read = columnRead<std::int64_t>("SELECT count(*) FROM pg_publication"),
    .failure = {.id = "publications-unreadable",
                .title = "Could not count publications",
                .message = "Could not query pg_publication: %v",
                .doc = kLogicalDoc},
    .found = {.id = "publications-defined",
              .title = "Logical replication publisher: %d publication(s) defined",
              .message = "pg_publication shows %d publication(s). This server is publishing data "
                         "via logical replication.",
              .doc = kLogicalDoc},
};

// Subscriptions do not enter the wal_level check; a positive count only opens the apply-worker
// step.
constexpr CountStep kSubscriptions{
    .read = columnRead<std::int64_t>("SELECT count(*) FROM pg_subscription"),
    .failure = {.id = "subscriptions-unreadable",
                .title = "Could not count subscriptions",
                .message = "Could not query pg_subscription: %v",
                .doc = kLogicalDoc},
    .found = {.id = "subscriptions-active",
              .title = "Logical replication subscriber: %d subscription(s) active",
              .message = "pg_subscription shows %d subscription(s). This server is subscribing "
                         "to logical replication from one or more publishers.",
              .doc = kLogicalDoc},
};

// Only a failure is reported: a running apply worker needs no advice.
std::vector<Advice> evalApplyWorkers(const util::Result<std::int64_t> &workers) {
  // Any successful count, including zero running workers, yields nothing.
  if (workers) return {};
  return {kSection.failed({.id = "apply-workers-unreadable",
                           .title = "Could not query pg_stat_subscription apply workers",
                           .message = "Could not query pg_stat_subscription: %v",
                           .doc = kLogicalDoc},
                          workers.error())};
}

// A role that is not shown the standbys' state is told so in place of the
// lag, which it would find blank.
Findings planPrimary(const Probe &probe, Reads &reads) {
  // The lag read is asked only when the role is not missing the stats grant. Without the grant the
  // columns would come back blank, so the visibility finding speaks instead.
  auto lag = reads.AskIf(!lacks(probe.visibility, kHiddenStandbys.grant), kStandbyLag);
  // Asked only when the keep setting is zero; otherwise slots stays empty and retention is not
  // judged.
  auto slots = reads.AskIf(countsSlots(probe), kSlotCount);
  // probe is captured by reference, while the read handles are moved into the closure so that they
  // live until it runs.
  return [&probe, lag = std::move(lag), slots = std::move(slots)]() mutable {
    // When the lag was read, its findings replace the visibility ones by assignment. Because the
    // lag is asked only when the grant is not lacking, the two are alternatives, never both.
    std::vector<Advice> findings = evalStandbyVisibility(probe.visibility);
    if (lag) findings = evalStandbyLagRead(lag->rows(), *probe.settings);
    if (slots) {
      util::append(findings, evalWalRetention(walKeepSetting(probe.version), slots->row()));
    }
    return findings;
  };
}

// Only a standby or a primary gets role-specific findings. A standalone server or an undetermined
// role gets an empty closure, so Plan still has something to call.
Findings planByRole(const Probe &probe, Reads &reads) {
  if (probe.replication.role == pg::ReplicationRole::Standby) return planStandby(probe, reads);
  if (probe.replication.role == pg::ReplicationRole::Primary) return planPrimary(probe, reads);
  return [] { return std::vector<Advice>{}; };
}

// The apply-worker count is asked for whether or not there are
// subscriptions, so that it travels with the rest; it is judged only when
// there are.
Findings planLogical(const Probe &probe, Reads &reads) {
  // All four counts are asked on every role and version, so one failure cannot keep the others
  // from being read.
  auto slots = reads.Ask(kLogicalSlots.read);
  auto publications = reads.Ask(kPublications.read);
  auto subscriptions = reads.Ask(kSubscriptions.read);
  auto workers = reads.Ask(kApplyWorkers);
  return [&probe, slots = std::move(slots), publications = std::move(publications),
          subscriptions = std::move(subscriptions), workers = std::move(workers)]() mutable {
    std::vector<Advice> findings;
    // The order of findings follows the calls: slots, publications, subscriptions, the
    // apply-worker failure if any, then wal_level.
    const std::int64_t slotCount = evalLogicalCount(kLogicalSlots, slots.row(), findings);
    const std::int64_t publicationCount =
        evalLogicalCount(kPublications, publications.row(), findings);
    // A failed subscription count returns -1 and a zero count returns 0, so both skip the
    // apply-worker step.
    if (evalLogicalCount(kSubscriptions, subscriptions.row(), findings) > 0) {
      util::append(findings, evalApplyWorkers(workers.row()));
    }
    // A failed count (-1) leaves the wal_level question open.
    if (slotCount < 0 || publicationCount < 0) return findings;
    // A missing wal_level reads as an empty string. That is not "logical", so with any logical
    // slot or publication it is reported as wrong, with an empty value shown.
    util::append(findings, evalWalLevelVsLogical(probe.settings->Get("wal_level").value_or(""),
                                                 slotCount, publicationCount));
    return findings;
  };
}

// The kinds of finding, in the order the check makes them: the role, the
// WAL senders, the standby's or the primary's own, the slots, then logical
// replication.
constexpr Kind kKinds[] = {
    {.id = "role-primary",
     .levels = {Level::Info},
     .title = "This server is a PRIMARY",
     .meaning = "The server is not in recovery: it is the source that standbys replicate from, "
                "and the primary's findings follow."},
    {.id = "role-standby",
     .levels = {Level::Info},
     .title = "This server is a STANDBY (in recovery)",
     .meaning = "The server is in recovery, replaying WAL from a primary or an archive; the "
                "standby's findings follow."},
    {.id = "role-standalone",
     .levels = {Level::Info},
     .title = "This server is standalone (no replication)",
     .meaning = "The server is not in recovery and no standby is connected to it: replication "
                "is not in use."},
    {.id = "role-undetermined",
     .levels = {Level::Unknown},
     .title = "Replication role could not be determined",
     .meaning = "Whether the server is a primary, a standby or standalone could not be read, so "
                "the advice that depends on its role is not given."},
    {.id = "max-wal-senders-zero",
     .levels = {Level::Info},
     .title = "max_wal_senders=0; no streaming replication or WAL-streaming backup possible",
     .meaning = "No WAL sender may run, so no standby can stream from the server and no "
                "streaming base backup can be taken; fine only for a server meant to stand alone."},
    {.id = "hot-standby-off",
     .levels = {Level::Info},
     .title = "hot_standby=off: read queries cannot run on this standby",
     .meaning = "The standby accepts no client queries while it replays WAL, so it cannot take "
                "any read load off the primary."},
    {.id = "hot-standby-feedback-off",
     .levels = {Level::Info},
     .title = "hot_standby_feedback=off: standby queries may be cancelled by primary vacuum",
     .meaning = "The standby does not tell the primary which rows its queries still need, so "
                "vacuum on the primary can remove them and replay then cancels those queries."},
    {.id = "standby-archive-delay-zero",
     .levels = {Level::Info},
     .title = "max_standby_archive_delay=0: queries cancelled immediately during archive "
              "recovery conflicts",
     .meaning = "A standby query that conflicts with WAL replayed from the archive is cancelled "
                "at once, with no grace period: replay is fast but queries are unreliable."},
    {.id = "standby-streaming-delay-zero",
     .levels = {Level::Info},
     .title = "max_standby_streaming_delay=0: standby queries cancelled immediately on conflict",
     .meaning = "A standby query that conflicts with streamed WAL is cancelled at once, with no "
                "grace period to finish."},
    {.id = "standby-streaming-delay-high",
     .levels = {Level::Info},
     .title = "max_standby_streaming_delay is very high: long conflict waits can cause primary "
              "bloat",
     .meaning = "Replay may wait more than five minutes, or forever, for a conflicting standby "
                "query: the standby falls behind meanwhile, and the primary keeps dead rows for "
                "longer."},
    {.id = "hot-standby-feedback-on",
     .levels = {Level::Info},
     .title = "hot_standby_feedback=on: prevents query cancellations but can increase primary "
              "bloat",
     .meaning = "The standby keeps the primary's vacuum from removing rows its queries need: "
                "fewer cancellations, at the cost of dead rows piling up on the primary while "
                "long standby queries run."},
    {.id = "wal-receiver-absent",
     .levels = {Level::Info},
     .title = "Standby has no active streaming receiver (pg_stat_wal_receiver is empty)",
     .meaning = "The standby is not streaming WAL from a primary: it recovers from an archive, "
                "or its stream is down for now."},
    {.id = "wal-receiver-unreadable",
     .levels = {Level::Unknown},
     .title = "pg_stat_wal_receiver query failed",
     .meaning = "pg_stat_wal_receiver could not be read, so whether the standby streams is not "
                "judged."},
    {.id = "standby-details-not-visible",
     .levels = {Level::Unknown},
     .title = "Standby details not visible without pg_read_all_stats",
     .meaning = "The connecting role is shown the standbys without their state or lag, so replay "
                "lag and synchronous standbys are not judged; it takes the place of those "
                "findings."},
    {.id = "standby-lag-query-failed",
     .levels = {Level::Unknown},
     .title = "pg_stat_replication lag query failed",
     .meaning = "pg_stat_replication could not be read, so the standbys' lag and sync state are "
                "not judged."},
    {.id = "standby-lag-scan-failed",
     .levels = {Level::Unknown},
     .title = "pg_stat_replication lag scan failed",
     .meaning = "A row of pg_stat_replication could not be read as expected, so the standbys' "
                "lag and sync state are not judged."},
    {.id = "standby-replay-lag-high",
     .levels = {Level::Warn},
     .title = "Standby %q has significant replay lag",
     .meaning = "The standby replays WAL more than 30 seconds behind the primary: its reads are "
                "stale, and a failover to it would wait for the backlog."},
    {.id = "standby-replay-held",
     .levels = {Level::Warn},
     .title = "Standby %q has flushed WAL that it does not replay",
     .meaning = "The standby replays WAL more than 30 seconds behind the primary while most of "
                "what it has not replayed is already flushed to its disk: replay is paused, held "
                "by a recovery conflict or a long query, or too slow, rather than the network or "
                "the standby's WAL writes falling behind."},
    {.id = "sync-standby-missing",
     .levels = {Level::Warn},
     .title = "synchronous_standby_names is set but no standby is in sync state",
     .meaning = "Synchronous replication is configured but no connected standby confirms "
                "commits as synchronous, so commits may lack the durability it is meant to give."},
    {.id = "standbys-behind",
     .levels = {Level::Info, Level::Warn},
     .title = "%d standby(s) behind the primary's WAL position",
     .meaning = "Standbys have replayed WAL more than 16 MiB behind the primary's current "
                "position, whatever their replay lag in seconds: they serve stale reads and would "
                "take long to catch up. A warning once one is more than 1 GiB behind."},
    {.id = "slot-count-unreadable",
     .levels = {Level::Unknown},
     .title = "Could not count replication slots for WAL-keep check",
     .meaning = "pg_replication_slots could not be counted, so whether standbys without slots "
                "can lose the WAL they need is not judged."},
    {.id = "wal-keep-zero-without-slots",
     .levels = {Level::Warn},
     .title = "%s=0 with no replication slots: standbys may desync if WAL is recycled",
     .meaning = "The primary keeps no WAL for standbys and has no slot to hold it, so a standby "
                "that disconnects for a while can find the WAL it needs gone and must be rebuilt."},
    {.id = "inactive-slots-query-failed",
     .levels = {Level::Unknown},
     .title = "Replication slot query failed",
     .meaning = "pg_replication_slots could not be read, so inactive slots are not looked for."},
    {.id = "inactive-slots-scan-failed",
     .levels = {Level::Unknown},
     .title = "Replication slot scan failed",
     .meaning = "A row of pg_replication_slots could not be read as expected, so inactive slots "
                "are not looked for."},
    {.id = "inactive-slots",
     .levels = {Level::Warn},
     .title = "Inactive replication slot(s) retain WAL and can fill the disk",
     .meaning = "Slots with no consumer connected keep every WAL segment from their restart_lsn "
                "on, more with each segment written, which can fill the disk. A lost slot holds "
                "none and is reported as lost instead."},
    {.id = "slot-spill-large",
     .levels = {Level::Info},
     .title = "Replication slot %q has large WAL spill (PG14+)",
     .meaning = "Logical decoding for the slot has spilled more than a gibibyte of changes to "
                "disk: its consumer is far behind the WAL stream, or its transactions are large."},
    {.id = "slot-spill-query-failed",
     .levels = {Level::Unknown},
     .title = "Replication slot spill stats unavailable",
     .meaning = "pg_stat_replication_slots could not be read, so the slots' spill to disk is not "
                "judged."},
    {.id = "slot-spill-scan-failed",
     .levels = {Level::Unknown},
     .title = "Replication spill scan failed",
     .meaning = "A row of pg_stat_replication_slots could not be read as expected; the slots "
                "after it are not judged."},
    {.id = "logical-slots-unreadable",
     .levels = {Level::Unknown},
     .title = "Could not count logical replication slots",
     .meaning = "The logical slots could not be counted, so whether wal_level suits logical "
                "replication is not judged."},
    {.id = "logical-decoding-in-use",
     .levels = {Level::Info},
     .title = "Logical decoding is in use (%d logical slot(s))",
     .meaning = "The server has logical replication slots: their consumers must keep up, as an "
                "inactive logical slot retains WAL without end."},
    {.id = "publications-unreadable",
     .levels = {Level::Unknown},
     .title = "Could not count publications",
     .meaning = "pg_publication could not be read, so whether wal_level suits logical "
                "replication is not judged."},
    {.id = "publications-defined",
     .levels = {Level::Info},
     .title = "Logical replication publisher: %d publication(s) defined",
     .meaning = "The server publishes data through logical replication."},
    {.id = "subscriptions-unreadable",
     .levels = {Level::Unknown},
     .title = "Could not count subscriptions",
     .meaning = "pg_subscription could not be read, so the server's subscriptions are not "
                "judged."},
    {.id = "subscriptions-active",
     .levels = {Level::Info},
     .title = "Logical replication subscriber: %d subscription(s) active",
     .meaning = "The server subscribes to data from one or more logical replication publishers."},
    {.id = "apply-workers-unreadable",
     .levels = {Level::Unknown},
     .title = "Could not query pg_stat_subscription apply workers",
     .meaning = "pg_stat_subscription could not be read, so the subscriptions' apply workers are "
                "not judged."},
    {.id = "wal-level-not-logical",
     .levels = {Level::Bad},
     .title = "wal_level must be 'logical' for logical replication to function",
     .meaning = "The server has logical slots or publications but wal_level is below logical, "
                "so logical decoding cannot work until it is raised and the server restarted."},
};

} // namespace

// The receiver row is asked for now. The standby's settings are read from probe only when the
// closure runs, and their findings come before the receiver finding.
Findings planStandby(const Probe &probe, Reads &reads) {
  return [&probe, receiver = reads.Ask(kWalReceiver)]() mutable {
    std::vector<Advice> findings = evalStandbySettings(*probe.settings);
    util::append(findings, evalWalReceiver(receiver.row()));
    return findings;
  };
}

// The full list of ids this check can produce, in its output order, for callers that describe
// findings without running the check.
std::span<const Kind> ReplicationCheck::Kinds() const {
  return kKinds;
}

// Reads are asked in this order: role, inactive slots, spill, logical. The closure then reports
// role info, max_wal_senders, the role's findings, inactive slots, spill and logical replication,
// matching kKinds.
Findings ReplicationCheck::Plan(const Probe &probe, Reads &reads) const {
  Findings byRole = planByRole(probe, reads);
  // Inactive slots are read on every role: a standby's slots are measured from its last replayed
  // position, as the statement shows.
  auto inactive = reads.Ask(kInactiveSlots);
  // Asked only on 14 and later, with the spill threshold bound as the statement's $1. spill stays
  // empty on older servers, and the closure checks that before reading it.
  auto spill = reads.AskIf(readsSlotSpill(probe.version), kSlotSpill, kSpillMinBytes);
  Findings logical = planLogical(probe, reads);
  return [&probe, byRole = std::move(byRole), inactive = std::move(inactive),
          spill = std::move(spill), logical = std::move(logical)]() mutable {
    // The role finding always comes first, even when the role could not be determined.
    std::vector<Advice> findings{evalRoleInfo(probe.replication)};
    util::append(findings, evalMaxWalSenders(*probe.settings));
    util::append(findings, byRole());
    util::append(findings, evalInactiveSlotsRead(inactive.rows()));
    if (spill) util::append(findings, evalSlotSpillRead(spill->rowsRead()));
    util::append(findings, logical());
    return findings;
  };
}

// Maps each known role to its Info finding; any other role value, such as a failed detection,
// becomes the Unknown finding. connectedStandbys is shown only for a primary.
Advice evalRoleInfo(const pg::Replication &replication) {
  if (replication.role == pg::ReplicationRole::Primary) {
    return kSection.info(
        {.id = "role-primary",
         .title = "This server is a PRIMARY",
         .message = util::strfmt("pg_is_in_recovery() returned false and pg_stat_replication "
                                 "shows %d connected standby(s). This server is the replication "
                                 "source.",
                                 replication.connectedStandbys),
         .doc = kStatReplicationDoc});
  }
  if (replication.role == pg::ReplicationRole::Standby) {
    return kSection.info({.id = "role-standby",
                          .title = "This server is a STANDBY (in recovery)",
                          .message = "pg_is_in_recovery() returned true. This server is a "
                                     "streaming or archive-recovery standby.",
                          .doc = kHotStandbyDoc});
  }
  if (replication.role == pg::ReplicationRole::Standalone) {
    return kSection.info({.id = "role-standalone",
                          .title = "This server is standalone (no replication)",
                          .message = "pg_is_in_recovery() returned false and pg_stat_replication "
                                     "shows 0 connected standbys. Replication is not currently "
                                     "in use.",
                          .doc = kWalSendersDoc});
  }
  return kSection.unknown(
      {.id = "role-undetermined",
       .title = "Replication role could not be determined",
       .message = "DetectRole failed; replication-role advice is unavailable."});
}

// hot_standby_feedback is read once and given to both the off and the on finding, so exactly one
// of them appears. The archive delay is judged only when the setting is present.
std::vector<Advice> evalStandbySettings(const pg::Settings &settings) {
  const bool feedback = settings.Bool("hot_standby_feedback");
  std::vector<Advice> findings = evalHotStandbyOff(settings.Bool("hot_standby"));
  util::append(findings, evalHotStandbyFeedbackOff(feedback));
  if (const auto archive = settings.Get("max_standby_archive_delay")) {
    util::append(findings, evalStandbyArchiveDelay(*archive));
  }
  util::append(findings, evalStreamingDelay(settings));
  util::append(findings, evalHotStandbyFeedbackOn(feedback));
  return findings;
}

// Only the exact text "0" counts; any other text, including a zero written with a unit, yields
// nothing here.
std::vector<Advice> evalStandbyArchiveDelay(std::string_view text) {
  if (text != "0") return {};
  return {kSection.info(
      {.id = "standby-archive-delay-zero",
       .title = "max_standby_archive_delay=0: queries cancelled immediately during archive "
                "recovery conflicts",
       .message = "max_standby_archive_delay=0 means that any query on this standby conflicting "
                  "with WAL application from the archive is cancelled immediately, without any "
                  "grace period. This maximises replay throughput at the cost of query "
                  "reliability.",
       .detail = "Consider setting max_standby_archive_delay to a positive value (e.g. '30s') to "
                 "allow running queries a chance to complete before being cancelled.",
       .doc = kReplicationDoc})};
}

// -1 and anything above five minutes are reported. For example, 300000 gives nothing, 300001 gives
// "300001 ms", -1 gives "-1 (wait forever)", and other negatives such as -2 fall under the
// threshold and give nothing.
std::vector<Advice> evalStandbyStreamingDelayHigh(std::int64_t ms) {
  if (ms != -1 && ms <= kStreamingDelayHighMs) return {};
  const std::string shown = ms == -1 ? "-1 (wait forever)" : util::strfmt("%d ms", ms);
  return {kSection.info(
      {.id = "standby-streaming-delay-high",
       .title = "max_standby_streaming_delay is very high: long conflict waits can cause primary "
                "bloat",
       .message = util::strfmt("max_standby_streaming_delay=%s. When a WAL replay record "
                               "conflicts with a running query, the standby will wait this long "
                               "before cancelling the query. Very long waits stall WAL "
                               "application, increasing replication lag and forcing the primary "
                               "to retain dead rows (bloat) for longer.",
                               shown),
       .detail = "Consider a shorter delay (e.g. 30 000 ms = 30s). Pair with "
                 "hot_standby_feedback=on if long queries must run reliably on the standby "
                 "without causing primary bloat.",
       .doc = kReplicationDoc})};
}

// Reported on its own merit as a tradeoff, and the opposite of evalHotStandbyFeedbackOff for the
// same value.
std::vector<Advice> evalHotStandbyFeedbackOn(bool on) {
  if (!on) return {};
  return {kSection.info(
      {.id = "hot-standby-feedback-on",
       .title = "hot_standby_feedback=on: prevents query cancellations but can increase primary "
                "bloat",
       .message = "hot_standby_feedback=on causes this standby to report its oldest active "
                  "transaction to the primary. The primary will not vacuum rows still needed by "
                  "standby queries, preventing cancellations. The tradeoff is that the primary "
                  "may accumulate dead rows (bloat) if standby queries are long-running.",
       .detail = "This is an intentional tradeoff between standby query stability and primary "
                 "table bloat. Monitor the primary for excessive dead tuples "
                 "(pg_stat_user_tables.n_dead_tup) when hot_standby_feedback is enabled.",
       .doc = kReplicationDoc})};
}

// unseen gives a finding only when the role lacks the grant in kHiddenStandbys; otherwise the list
// is empty.
std::vector<Advice> evalStandbyVisibility(const pg::Visibility &visibility) {
  auto hidden = unseen(kSection, Level::Unknown, kHiddenStandbys, visibility);
  if (!hidden) return {};
  return {std::move(*hidden)};
}

namespace {

// An absent difference reads "unknown"; otherwise MiB to one decimal. For example, 1572864 bytes
// shows as "1.5 MiB".
std::string behindText(const std::optional<std::int64_t> &bytes) {
  return bytes ? util::strfmt("%.1f MiB", util::toMiB(*bytes)) : std::string("unknown");
}

// Replay, not the stream, holds the standby back when more of the WAL it
// has not replayed is already on its disk than has still to reach it: the
// network and its WAL writes keep up, its startup process does not.
bool replayHeld(const ReplicaRow &row) {
  // Without both differences the split cannot be judged. A negative flush difference is clamped to
  // 0. Held means the flushed-but-unreplayed WAL exceeds the still-unflushed WAL. For example,
  // flushed 10 MiB behind and replayed 50 MiB behind gives 40 > 10, so held; replayed 15 MiB
  // behind gives 5 < 10, so not held.
  if (!row.flushedBehind || !row.replayedBehind) return false;
  const std::int64_t unflushed = std::max<std::int64_t>(*row.flushedBehind, 0);
  return *row.replayedBehind > unflushed && *row.replayedBehind - unflushed > unflushed;
}

// Dereferences replayLagSecs and replayedBehind, so it must be called only after the lag threshold
// and replayHeld have confirmed both are present.
Advice replayHeldFinding(const ReplicaRow &row) {
  return kSection.warn(
      {.id = "standby-replay-held",
       .title =
           util::strfmt("Standby %q has flushed WAL that it does not replay", row.applicationName),
       .message = util::strfmt(
           "Standby %q (sync_state=%q) has a replay_lag of %.1f seconds, which exceeds the "
           "%g-second threshold, and its replayed WAL is %.1f MiB behind pg_current_wal_lsn(), "
           "while its sent WAL is %s and its flushed WAL %s behind: the standby receives and "
           "flushes WAL but does not replay it.",
           row.applicationName, row.syncState, *row.replayLagSecs, kReplayLagThresholdSecs,
           util::toMiB(*row.replayedBehind), behindText(row.sentBehind),
           behindText(row.flushedBehind)),
       .detail = "Replay on the standby is paused, or held by a recovery conflict with a long "
                 "query there. Run SELECT pg_is_wal_replay_paused() on the standby: if true, "
                 "resume with SELECT pg_wal_replay_resume(); if false, look for long queries in "
                 "its pg_stat_activity and for conflicts in pg_stat_database_conflicts "
                 "(max_standby_streaming_delay bounds their wait), or for replay too slow for "
                 "the primary's write rate.",
       .doc = kRecoveryControlDoc});
}

} // namespace

// Each standby gets at most one lag finding: the held one when replayHeld applies, else the plain
// lag one. The synchronous check over all rows follows.
std::vector<Advice> evalReplicationLag(std::span<const ReplicaRow> rows,
                                       std::string_view syncNames) {
  std::vector<Advice> findings;
  for (const ReplicaRow &row : rows) {
    // An absent replay_lag, for instance while the standby is idle, skips the lag findings;
    // evalStandbyBytes covers that case by bytes.
    if (!row.replayLagSecs || *row.replayLagSecs <= kReplayLagThresholdSecs) continue;
    if (replayHeld(row)) {
      findings.push_back(replayHeldFinding(row));
      continue;
    }
    findings.push_back(kSection.warn(
        {.id = "standby-replay-lag-high",
         .title = util::strfmt("Standby %q has significant replay lag", row.applicationName),
         .message = util::strfmt("Standby %q (sync_state=%q) has a replay_lag of %.1f seconds, "
                                 "which exceeds the %g-second threshold. The standby is lagging "
                                 "behind the primary.",
                                 row.applicationName, row.syncState, *row.replayLagSecs,
                                 kReplayLagThresholdSecs),
         .detail = "Investigate network bandwidth, disk I/O on the standby, or whether the "
                   "standby is under heavy load. Review pg_stat_replication.replay_lag.",
         .doc = kStatReplicationDoc}));
  }
  // Quorum and potential standbys do not count: only "sync" confirms commits.
  const bool anySync =
      std::ranges::any_of(rows, [](const ReplicaRow &row) { return row.syncState == "sync"; });
  // Whitespace-only names count as unset. With names set and no connected standby at all, the rows
  // are empty, so the warning is raised.
  if (util::trimSpace(syncNames).empty() || anySync) return findings;
  findings.push_back(kSection.warn(
      {.id = "sync-standby-missing",
       .title = "synchronous_standby_names is set but no standby is in sync state",
       .message = util::strfmt("synchronous_standby_names=%q but pg_stat_replication shows no "
                               "standby with sync_state='sync'. Synchronous commit may not be "
                               "providing the expected durability guarantee.",
                               syncNames),
       .detail = "Check that the named standbys are connected and streaming. Review "
                 "pg_stat_replication.sync_state and synchronous_commit.",
       .doc = kReplicationDoc}));
  return findings;
}

// A separate finding rather than a longer lag message: the lag finding
// fires on seconds alone, while a standby can be far behind in bytes with
// no replay_lag reported (a paused or idle standby), and the lag texts stay
// as they are.
std::vector<Advice> evalStandbyBytes(std::span<const ReplicaRow> rows) {
  // An absent replayed difference counts as 0 and is never listed, so every listed row has a
  // value.
  std::vector<const ReplicaRow *> behind;
  for (const ReplicaRow &row : rows) {
    if (row.replayedBehind.value_or(0) > kStandbyBehindInfoBytes) behind.push_back(&row);
  }
  // Largest backlog first; stable_sort keeps the query's application_name order among equal byte
  // counts.
  std::ranges::stable_sort(behind, std::ranges::greater{},
                           [](const ReplicaRow *row) { return *row->replayedBehind; });
  std::vector<std::string> items;
  for (const ReplicaRow *row : behind) {
    items.push_back(util::strfmt("%s (sent %s, flushed %s, replayed %s behind)",
                                 row->applicationName, behindText(row->sentBehind),
                                 behindText(row->flushedBehind), behindText(row->replayedBehind)));
  }
  // One standby over the warn threshold raises the whole list to Warn. Sorting makes the front the
  // largest, so checking it alone is enough.
  const bool far = !behind.empty() && *behind.front()->replayedBehind > kStandbyBehindWarnBytes;
  // The last two arguments fill the message's threshold (%.0f) and its largest backlog (%.1f),
  // which is 0.0 when nobody is behind.
  return kSection.list(
      ListTexts<2>{
          .level = far ? Level::Warn : Level::Info,
          .title = "%d standby(s) behind the primary's WAL position",
          .message = "pg_stat_replication shows %d standby(s) whose replayed WAL is more than "
                     "%.0f MiB behind pg_current_wal_lsn() (the largest %.1f MiB): %s.",
          .detail = "A standby far behind serves stale reads and needs long to catch up if it "
                    "has to take over. Check its replay (paused, or blocked by a conflicting "
                    "query) and its disk and network throughput.",
          .doc = kStatReplicationDoc,
          .id = "standbys-behind"},
      items, util::toMiB(kStandbyBehindInfoBytes),
      behind.empty() ? 0.0 : util::toMiB(*behind.front()->replayedBehind));
}

std::vector<Advice>
evalInactiveSlotsRead(const std::expected<std::vector<InactiveSlotRow>, QueryFailure> &rows) {
  // Either failure replaces every slot finding; no partial rows are judged here.
  if (!rows) {
    return {failureAdvice(kSection,
                          {"Replication slot query failed",
                           "Could not query pg_replication_slots for inactive slots: %v",
                           "Replication slot scan failed",
                           "Could not scan pg_replication_slots row: %v",
                           "inactive-slots-query-failed", "inactive-slots-scan-failed"},
                          rows.error())};
  }
  return evalInactiveSlots(*rows);
}

namespace {

std::string inactiveItem(const InactiveSlotRow &row) {
  // A slot without restart_lsn holds no WAL and is said so. For example, a logical slot s1 holding
  // 13107200 bytes shows as "s1 (logical, 12.5 MiB)".
  if (!row.retainedBytes) return util::strfmt("%s (%s, no WAL reserved)", row.name, row.type);
  return util::strfmt("%s (%s, %.1f MiB)", row.name, row.type, util::toMiB(*row.retainedBytes));
}

// What brings each type of slot forward: a physical slot's restart_lsn
// moves with the standby or WAL client that streams from it, a logical
// slot's confirmed_flush_lsn with its subscriber.
constexpr std::string_view kPhysicalSlotAdvice =
    " For a physical slot, bring back the standby or WAL client (pg_receivewal) that uses it as "
    "primary_slot_name, and watch its restart_lsn advance.";
// Both advice texts begin with a space because they are appended straight after the detail's
// sentence ending "resume the consumer."
constexpr std::string_view kLogicalSlotAdvice =
    " For a logical slot, bring back its subscriber or decoding client, and watch its "
    "confirmed_flush_lsn advance.";

} // namespace

// Every inactive slot that holds WAL is named: each one holds WAL back on
// its own.
std::vector<Advice> evalInactiveSlots(std::span<const InactiveSlotRow> rows) {
  // A slot whose wal_status is "lost" holds no WAL and is skipped. Before 13 the status is absent,
  // so such slots are listed. The two flags choose which type-specific advice the detail adds.
  std::vector<std::string> items;
  bool physical = false, logical = false;
  for (const InactiveSlotRow &row : rows) {
    if (row.walStatus == "lost") continue;
    items.push_back(inactiveItem(row));
    physical = physical || row.type == "physical";
    logical = logical || row.type == "logical";
  }
  // No listable slot means no finding, not an empty warning.
  if (items.empty()) return {};
  return {kSection.warn(
      {.id = "inactive-slots",
       .title = "Inactive replication slot(s) retain WAL and can fill the disk",
       .message = util::strfmt("pg_replication_slots shows %d inactive slot(s), with the WAL "
                               "each retains from its restart_lsn: %s. An inactive slot keeps "
                               "every WAL segment from its restart_lsn on, and so more with "
                               "each segment written until its consumer resumes, potentially "
                               "filling the disk.",
                               items.size(), joinTexts(items, ", ")),
       .detail =
           util::strfmt("Drop unused slots with SELECT pg_drop_replication_slot('<name>'), "
                        "or resume the consumer.%s%s",
                        physical ? kPhysicalSlotAdvice : "", logical ? kLogicalSlotAdvice : ""),
       .doc = kSlotsDoc})};
}

// Unlike the other multi-row steps, a failure keeps the findings of the rows
// read before it.
std::vector<Advice> evalSlotSpillRead(const RowsRead<SlotSpillRow> &read) {
  // Order of the texts: query title and message, scan title and message, then the query and scan
  // ids.
  constexpr FailureTexts kFailures{
      "Replication slot spill stats unavailable",
      "Could not query pg_stat_replication_slots for spill statistics: %v",
      "Replication spill scan failed",
      "could not scan pg_stat_replication_slots row: %v",
      "slot-spill-query-failed",
      "slot-spill-scan-failed",
  };
  // Rows read before a failure are still judged, and the failure finding follows them.
  std::vector<Advice> findings = evalSlotSpill(read.rows);
  if (read.failure) findings.push_back(failureAdvice(kSection, kFailures, *read.failure));
  return findings;
}

// The statement already filtered and capped the rows, so every row gets its own Info finding, with
// the spill shown in GiB to one decimal.
std::vector<Advice> evalSlotSpill(std::span<const SlotSpillRow> rows) {
  std::vector<Advice> findings;
  for (const SlotSpillRow &row : rows) {
    findings.push_back(kSection.info(
        {.id = "slot-spill-large",
         .title = util::strfmt("Replication slot %q has large WAL spill (PG14+)", row.slotName),
         .message = util::strfmt("Slot %q has spilled %.1f GiB of decoded WAL to disk. Large "
                                 "spill values indicate the logical replication consumer is "
                                 "lagging significantly behind the WAL stream.",
                                 row.slotName, util::toGiB(row.spillBytes)),
         .detail = "Check the consumer process (subscriber or logical replication client) and "
                   "consider increasing wal_sender_timeout or reviewing consumer throughput.",
         .doc = "/docs/14/monitoring-stats.html#MONITORING-PG-STAT-REPLICATION-SLOTS-VIEW"}));
  }
  return findings;
}

std::vector<Advice> evalWalLevelVsLogical(std::string_view walLevel, std::int64_t logicalSlots,
                                          std::int64_t publications) {
  // Nothing to judge when there are no logical slots and no publications. wal_level is compared as
  // exact text, so "replica" with 2 logical slots and 0 publications is reported as bad. The
  // counts are never -1 here because planLogical returns before calling this on a failed count.
  if ((logicalSlots == 0 && publications == 0) || walLevel == "logical") return {};
  return {kSection.bad(
      {.id = "wal-level-not-logical",
       .title = "wal_level must be 'logical' for logical replication to function",
       .message = util::strfmt("wal_level=%q but there are %d logical replication slot(s) "
                               "and/or %d publication(s). Logical replication requires "
                               "wal_level='logical'; current setting is insufficient.",
                               walLevel, logicalSlots, publications),
       .detail = "Set wal_level=logical in postgresql.conf and reload. A server restart is "
                 "required.",
       .doc = "/docs/current/runtime-config-wal.html#GUC-WAL-LEVEL"})};
}

} // namespace dbsage::checks

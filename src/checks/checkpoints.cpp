/*
 * Judges checkpoint health from the counts of timed and requested checkpoints and from
 * checkpoint_completion_target. The plan asks for the counters' statement picked by the server
 * version, and reads the setting only when the findings are made. evalCheckpointRead turns a
 * failed read into one stats-unreadable finding, or passes the counters to evalCheckpoints.
 * evalCheckpoints reports at most one of the counter findings, then judges the completion target
 * on its own, and gives okIfNone the healthy finding for the case where neither reported anything.
 */
#include "checks/checkpoints.h"

#include "checks/evalutil.h"
#include "checks/reads.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = CheckpointsCheck::kInfo.findings();
constexpr std::string_view kStatsDoc = "/docs/current/monitoring-stats.html";
// Most checkpoints should come from checkpoint_timeout, not from a full max_wal_size.
constexpr double kMaxRequestedRatio = 0.3;
// A new server's first checkpoints are requested by its set-up (CREATE
// DATABASE, a base backup, a manual CHECKPOINT), not by WAL volume: the
// share is judged from ten checkpoints on, 50 minutes of the default
// five-minute schedule.
constexpr std::int64_t kMinCheckpointsJudged = 10;
// The default since 14: spread checkpoint writes over 90 % of the interval.
constexpr double kMinCompletionTarget = 0.9;

// The kinds of finding, in the order the check makes them.
constexpr Kind kKinds[] = {
    {.id = "stats-unreadable",
     .levels = {Level::Unknown},
     .title = "Checkpoint stats unavailable",
     .meaning = "The checkpoint counters could not be read, so the share of requested "
                "checkpoints is not judged."},
    {.id = "no-checkpoints",
     .levels = {Level::Info},
     .title = "No checkpoint activity recorded yet",
     .meaning = "No checkpoint has run since the statistics were reset; there is nothing to "
                "judge yet."},
    {.id = "too-few-checkpoints",
     .levels = {Level::Info},
     .title = "Too few checkpoints to judge the requested share",
     .meaning = "Fewer than ten checkpoints have run since the statistics were reset; a new "
                "server's first ones come from its set-up, so the share is judged later."},
    {.id = "requested-checkpoints-high",
     .levels = {Level::Warn},
     .title = "Too many requested checkpoints",
     .meaning = "More than 30 % of checkpoints run because WAL filled max_wal_size before the "
                "schedule, which concentrates writes into spikes."},
    {.id = "completion-target-low",
     .levels = {Level::Info},
     .title = "checkpoint_completion_target is below recommended value",
     .meaning = "checkpoint_completion_target is below 0.9, so checkpoint writes are squeezed "
                "into a shorter part of the interval instead of spread over it."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Checkpoint configuration looks healthy",
     .meaning = "Checkpoints mostly run on schedule and checkpoint_completion_target spreads "
                "their writes."},
};

// requested ÷ (timed + requested), summed in double so that counters near the
// 64-bit limit still give the true share.
double requestedRatio(std::int64_t timed, std::int64_t requested) {
  // Each counter is converted to double before the addition, so the sum cannot overflow as an
  // int64 sum could. For example, timed=40 and requested=20 give 20 / 60 = 0.33. It is called only
  // once the total is at least ten, so the denominator is never zero.
  return static_cast<double>(requested) /
         (static_cast<double>(timed) + static_cast<double>(requested));
}

// Both statements select the timed count first and the requested count second, so one scan
// function serves both views.
util::Status scanCheckpoints(pg::Rows &rows, CheckpointRow &row) {
  return rows.Scan(row.timed, row.requested);
}
constexpr Read<CheckpointRow> kCheckpointer{
    "SELECT num_timed, num_requested FROM pg_stat_checkpointer", scanCheckpoints};
constexpr Read<CheckpointRow> kBgwriter{
    "SELECT checkpoints_timed, checkpoints_req FROM pg_stat_bgwriter", scanCheckpoints};

} // namespace

const Read<CheckpointRow> &checkpointRead(const pg::ServerVersion &version) {
  // The result is a reference to a namespace-scope constant, so the Read outlives the plan that
  // asks for it. A 16.x server gets kBgwriter and 17.0 gets kCheckpointer.
  return version.AtLeast(17, 0) ? kCheckpointer : kBgwriter;
}

std::vector<Advice> evalCheckpoints(std::int64_t timed, std::int64_t requested, double target) {
  std::vector<Advice> out;
  // The total picks at most one of the three branches below. Whichever branch is taken, the
  // completion-target test still runs afterwards.
  const std::int64_t total = addCounters(timed, requested);
  // This branch comes first because a total of zero, as after a stats reset, would make
  // requestedRatio divide by zero.
  if (total == 0) {
    out.push_back(kSection.info({.id = "no-checkpoints",
                                 .title = "No checkpoint activity recorded yet",
                                 .message = "No checkpoints have occurred since statistics were "
                                            "last reset. This is normal on a freshly started or "
                                            "stats-reset server.",
                                 .doc = kStatsDoc}));
  } else if (total < kMinCheckpointsJudged) {
    // For example, timed=3 and requested=4 give a total of 7. That is only an info finding, even
    // though the requested share is 57%.
    out.push_back(kSection.info(
        {.id = "too-few-checkpoints",
         .title = "Too few checkpoints to judge the requested share",
         .message = util::strfmt(
             "Only %d checkpoint(s) have occurred since statistics were last reset (requested=%d, "
             "timed=%d); the share of requested checkpoints is judged from %d on. A new server's "
             "first checkpoints are requested by its set-up (CREATE DATABASE, base backups, "
             "manual CHECKPOINT) rather than by WAL volume.",
             total, requested, timed, kMinCheckpointsJudged),
         .doc = kStatsDoc}));
  } else if (const double ratio = requestedRatio(timed, requested); ratio > kMaxRequestedRatio) {
    // The bound is strict. timed=70 and requested=30 give exactly 0.3, which does not warn.
    // requested=31 gives 31 / 101 ≈ 0.307, which warns with "31%" because %.0f rounds.
    out.push_back(kSection.warn(
        {.id = "requested-checkpoints-high",
         .title = "Too many requested checkpoints",
         .message = util::strfmt(
             "%.0f%% of checkpoints are requested by backends (requested=%d, timed=%d, "
             "total=%d). Requested checkpoints occur when WAL fills max_wal_size before the "
             "scheduled interval, causing write spikes.",
             ratio * 100, requested, timed, total),
         .detail = "Raise max_wal_size to allow checkpoints to happen on schedule. Consider also "
                   "raising checkpoint_timeout if write volume justifies it.",
         .doc = kStatsDoc}));
  }
  // The target is judged independently of the counter branches. Plan turns a missing setting into
  // 0, so in that case this finding fires.
  if (target < kMinCompletionTarget) {
    out.push_back(kSection.info(
        {.id = "completion-target-low",
         .title = "checkpoint_completion_target is below recommended value",
         .message = util::strfmt(
             "checkpoint_completion_target=%.2f is below the recommended 0.9 (the default since "
             "PostgreSQL 14). A lower value forces checkpoints to complete in a shorter fraction "
             "of the checkpoint interval, concentrating disk writes.",
             target),
         .detail = "Set checkpoint_completion_target=0.9 to spread checkpoint writes over 90% of "
                   "the checkpoint interval.",
         .doc = "/docs/current/runtime-config-wal.html"}));
  }
  // The healthy finding is given to okIfNone here, so it is used only where neither block above
  // added a finding.
  return kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Checkpoint configuration looks healthy",
       .message = util::strfmt("Requested-checkpoint ratio is within normal range (requested=%d, "
                               "timed=%d) and checkpoint_completion_target=%.2f is adequate.",
                               requested, timed, target),
       .doc = kStatsDoc});
}

std::span<const Kind> CheckpointsCheck::Kinds() const {
  return kKinds;
}

Findings CheckpointsCheck::Plan(const Probe &probe, Reads &reads) const {
  // The read is asked for now, while planning, and its reply handle moves into the closure. The
  // probe's settings are looked up only when the closure runs.
  return [&probe, counts = reads.Ask(checkpointRead(probe.version))]() mutable {
    // A missing or unparsable setting is evaluated as 0.
    return evalCheckpointRead(counts.row(),
                              probe.settings->Float("checkpoint_completion_target").value_or(0));
  };
}

// A failed read returns only the failure finding. checkpoint_completion_target is then not judged
// either.
std::vector<Advice> evalCheckpointRead(const util::Result<CheckpointRow> &row, double target) {
  if (!row) {
    return {kSection.failed({.id = "stats-unreadable",
                             .title = "Checkpoint stats unavailable",
                             .message = "Could not query checkpoint statistics: %v"},
                            row.error())};
  }
  return evalCheckpoints(row->timed, row->requested, target);
}

} // namespace dbsage::checks

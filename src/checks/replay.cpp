/*
 * Judges WAL replay on a standby: whether replay is paused, and whether received WAL waits
 * unapplied while the last replayed commit grows old. Only when the probe reports a standby, Plan
 * asks for three reads: the pause state through the statement the server version supports, the
 * waiting bytes and replay age, and the called functions the connecting role may not execute. The
 * deferred closure then hands the three replies to evalReplayRead. That function turns what was
 * read into findings and, for what was not, prefers a single permission finding over per-read
 * failures.
 */
#include "checks/replay.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = StandbyReplayCheck::kInfo.findings();
// Anchor of the server's recovery-control functions, linked from every finding here except the
// denied-functions one.
constexpr std::string_view kRecoveryControlDoc =
    "/docs/current/functions-admin.html#FUNCTIONS-RECOVERY-CONTROL";

// pg_get_wal_replay_pause_state() tells a requested pause from one in
// effect; before 14 pg_is_wal_replay_paused() says only that one was asked.
constexpr auto kPauseState = columnRead<std::string>("SELECT pg_get_wal_replay_pause_state()");
// Maps the boolean onto the same words evalPause compares, so before 14 only 'paused' or 'not
// paused' comes back.
constexpr auto kPauseStateBefore14 = columnRead<std::string>(
    "SELECT CASE WHEN pg_is_wal_replay_paused() THEN 'paused' ELSE 'not paused' END");
// Either column can come back NULL, for instance when no transaction has been replayed yet, so
// evalWaiting treats a missing value as nothing to judge.
constexpr Read<WaitingRow> kWaiting{
    "SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())::bigint, "
    "EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())::float8",
    [](pg::Rows &rows, WaitingRow &row) { return rows.Scan(row.waitingBytes, row.replaySecs); }};
// What kWaiting calls, for kUnexecutableFunctions, after the pause function.
constexpr std::string_view kWaitingFunctions =
    "pg_last_wal_receive_lsn();pg_last_wal_replay_lsn();pg_last_xact_replay_timestamp();"
    "pg_wal_lsn_diff(pg_lsn,pg_lsn)";

// Used only when a read failed and the role lacks execute rights on some called function.
constexpr DeniedObjects kDeniedFunctions{
    .id = "functions-not-executable",
    .kind = "function",
    .effect = "Whether replay is paused and how much received WAL waits for it cannot be judged.",
    .detail = kExecuteDetail,
};

// The bytes waiting are told where they were read: what a pause has let
// pile up, whatever the delay.
std::vector<Advice> evalPause(std::string_view state, const util::Result<WaitingRow> &waiting) {
  // 'not paused' and any other text give no finding.
  if (state != "paused" && state != "pause requested") return {};
  // A failed position read still lets the pause warn, just without the backlog clause; a negative
  // difference is shown as 0.
  const auto bytes = waiting ? waiting->waitingBytes : std::nullopt;
  const std::string pile =
      bytes ? util::strfmt(", with %.1f MiB of received WAL waiting to be replayed",
                           util::toMiB(std::max<std::int64_t>(*bytes, 0)))
            : std::string();
  return {kSection.warn(
      {.id = "replay-paused",
       .title = "WAL replay is paused on this standby",
       .message = util::strfmt("The replay pause state is %q%s. While replay is paused the "
                               "standby keeps receiving WAL without applying it: its reads grow "
                               "stale, pg_wal fills, and a failover to it waits for the backlog.",
                               state, pile),
       .detail = "Resume replay with SELECT pg_wal_replay_resume(); once whatever needed the "
                 "pause (an investigation, a backup) is done.",
       .doc = kRecoveryControlDoc})};
}

std::optional<Level> waitingLevel(std::int64_t waiting, double secs) {
  // Bad needs both a large backlog and a long delay; a long delay with a small backlog stays Warn.
  if (waiting > kReplayBadBytes && secs > kReplayBadSecs) return Level::Bad;
  if (secs > kReplayWarnSecs) return Level::Warn;
  return std::nullopt;
}

// The delay since the last replayed commit says nothing without WAL
// waiting: an idle primary commits nothing either.
std::vector<Advice> evalWaiting(const WaitingRow &row) {
  // A NULL difference counts as 0 and a negative one is clamped to 0, so neither reports replay as
  // behind.
  const std::int64_t waiting = std::max<std::int64_t>(row.waitingBytes.value_or(0), 0);
  if (waiting == 0 || !row.replaySecs) return {};
  const auto level = waitingLevel(waiting, *row.replaySecs);
  if (!level) return {};
  return {kSection.finding(
      *level,
      {.id = "replay-behind",
       .title = "Standby replay is behind the WAL it has received",
       .message = util::strfmt("%.1f MiB of WAL received by this standby has not been replayed, "
                               "and the last replayed transaction committed %.0f seconds ago "
                               "(pg_last_xact_replay_timestamp()).",
                               util::toMiB(waiting), *row.replaySecs),
       .detail = "Check whether replay is paused, blocked by a conflicting query "
                 "(max_standby_streaming_delay, pg_stat_database_conflicts) or short of disk "
                 "throughput on this standby.",
       .doc = kRecoveryControlDoc})};
}

// The kinds of finding, in the order the check makes them.
constexpr Kind kKinds[] = {
    {.id = "replay-paused",
     .levels = {Level::Warn},
     .title = "WAL replay is paused on this standby",
     .meaning = "Replay is paused, or a pause was requested: the standby keeps receiving WAL "
                "without applying it, so its reads grow stale, pg_wal fills and a failover to it "
                "waits for the backlog."},
    {.id = "replay-behind",
     .levels = {Level::Warn, Level::Bad},
     .title = "Standby replay is behind the WAL it has received",
     .meaning = "Received WAL waits to be replayed and the last replayed commit is more than "
                "five minutes old; bad past half an hour with more than 1 GiB waiting, when the "
                "standby serves stale reads and would take long to take over."},
    {.id = "functions-not-executable",
     .levels = {Level::Unknown},
     .title = "%d function(s) not readable by the connecting role",
     .meaning = "The connecting role may not execute the recovery functions the check calls, so "
                "whether replay is paused or behind is not judged."},
    {.id = "pause-state-unreadable",
     .levels = {Level::Unknown},
     .title = "Standby replay pause state unavailable",
     .meaning = "Whether replay is paused could not be read, so a paused standby is not "
                "detected."},
    {.id = "replay-position-unreadable",
     .levels = {Level::Unknown},
     .title = "Standby replay position unavailable",
     .meaning = "The received and replayed WAL positions could not be read, so how far replay "
                "is behind is not judged."},
};

} // namespace

std::span<const Kind> StandbyReplayCheck::Kinds() const {
  return kKinds;
}

Findings StandbyReplayCheck::Plan(const Probe &probe, Reads &reads) const {
  const bool standby = probe.replication.role == pg::ReplicationRole::Standby;
  const bool since14 = probe.version.AtLeast(14, 0);
  // Each ask is made during planning, so on a standby the three statements travel with every other
  // check's reads; on a primary AskIf yields nullopt and nothing is sent.
  auto pause = reads.AskIf(standby, since14 ? kPauseState : kPauseStateBefore14);
  auto waiting = reads.AskIf(standby, kWaiting);
  const std::string_view pauseFunction =
      since14 ? "pg_get_wal_replay_pause_state()" : "pg_is_wal_replay_paused()";
  // The version's pause function and kWaitingFunctions go as one semicolon-separated parameter,
  // naming exactly the functions this check calls.
  auto functions = reads.AskIf(standby, kUnexecutableFunctions,
                               util::strfmt("%s;%s", pauseFunction, kWaitingFunctions));
  return [pause = std::move(pause), waiting = std::move(waiting),
          functions = std::move(functions)]() mutable {
    // All three were asked on the same condition, so one missing means the server is not a standby
    // and there are no findings.
    if (!pause || !waiting || !functions) return std::vector<Advice>{};
    return evalReplayRead(pause->row(), waiting->row(), unexecutable(functions->rows()));
  };
}

// For rows already in hand, treated as a WaitingRow read without failure; runs the same two
// evaluations in the same order.
std::vector<Advice> evalReplay(std::string_view pauseState, const WaitingRow &waiting) {
  std::vector<Advice> findings = evalPause(pauseState, waiting);
  util::append(findings, evalWaiting(waiting));
  return findings;
}

std::vector<Advice> evalReplayRead(const util::Result<std::string> &pause,
                                   const util::Result<WaitingRow> &waiting,
                                   const std::vector<Denied> &gaps) {
  std::vector<Advice> findings;
  if (pause) util::append(findings, evalPause(*pause, waiting));
  if (waiting) util::append(findings, evalWaiting(*waiting));
  // Both reads succeeded, so no failure finding is due, even if some function is listed as denied.
  if (pause && waiting) return findings;
  // A read failed: if denied() makes a finding from the gaps, that one finding stands in for the
  // per-read failure findings.
  if (auto gap = denied(kSection, Level::Unknown, kDeniedFunctions, gaps)) {
    findings.push_back(std::move(*gap));
    return findings;
  }
  // Otherwise each read that failed gets its own unknown finding carrying the error's text.
  if (!pause) {
    findings.push_back(kSection.failed({.id = "pause-state-unreadable",
                                        .title = "Standby replay pause state unavailable",
                                        .message = "Could not read whether replay is paused: %v",
                                        .doc = kRecoveryControlDoc},
                                       pause.error()));
  }
  if (!waiting) {
    findings.push_back(kSection.failed({.id = "replay-position-unreadable",
                                        .title = "Standby replay position unavailable",
                                        .message = "Could not read the received and replayed WAL "
                                                   "positions: %v",
                                        .doc = kRecoveryControlDoc},
                                       waiting.error()));
  }
  return findings;
}

} // namespace dbsage::checks

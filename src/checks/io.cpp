/*
 * Judges the I/O work that client sessions do themselves, as pg_stat_io counts it, and on
 * PostgreSQL 18 and later the io_method and io_workers settings. Plan registers the client-backend
 * read only when the server is 16 or newer. Its closure then hands the read, or its absence, to
 * evalIOCheck. evalIOCheck first separates three cases: the view is missing, the read failed, or
 * rows came back. evalIO sums the 'normal' context counters and checks each sum against its
 * threshold. The settings findings are appended after that, and the healthy finding stands in only
 * when nothing else was found.
 */
#include "checks/io.h"

#include "checks/evalutil.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

// Every finding in this file is built through this one section, which comes from IOCheck's
// CheckInfo.
constexpr Section kSection = IOCheck::kInfo.findings();
constexpr std::string_view kIODoc = "/docs/16/monitoring-stats.html#MONITORING-PG-STAT-IO-VIEW";
constexpr std::string_view kIOMethodDoc = "/docs/18/runtime-config-resource.html#GUC-IO-METHOD";
// A well-tuned background writer leaves client backends almost no evictions
// or writes; fsyncs from them are rarer still.
constexpr std::int64_t kEvictionThreshold = 1000;
// A count equal to its threshold is already reported, because evalIO skips only counts below it.
// For example, 100 fsyncs warn and 99 do not.
constexpr std::int64_t kFsyncThreshold = 100;
constexpr std::int64_t kWriteThreshold = 1000;
// An io_workers value equal to this gives no finding. Other values are judged only while io_method
// is in worker mode.
constexpr std::int64_t kDefaultIOWorkers = 3;

// Titles, messages and ids for the two ways the read can fail: the query itself and the scan of a
// row. The messages fill %v from the error, and the two ids match the stat-io-query-failed and
// stat-io-scan-failed entries in kKinds.
constexpr FailureTexts kFailureTexts{
    "pg_stat_io query failed", "Could not query pg_stat_io for I/O statistics: %v",
    "pg_stat_io scan failed",  "Could not scan pg_stat_io row: %v",
    "stat-io-query-failed",    "stat-io-scan-failed",
};

// A cumulative client-backend counter, the count from which it is reported,
// and the finding's texts, whose message is a format for the count.
struct CounterRule {
  // The sum of one counter over the client-backend rows in the 'normal' context.
  std::int64_t count;
  // The lowest sum that is reported.
  std::int64_t threshold;
  // The message has one %d, which is filled with count.
  FormatTexts<1> texts;
};

// Called only with an io_method other than "worker", and it always returns exactly one info
// finding. Any value that is neither "sync" nor "io_uring" ends at the unrecognised finding, and
// that includes an empty string.
std::vector<Advice> evalIOMethod(std::string_view method) {
  if (method == "sync") {
    return {kSection.info(
        {.id = "async-io-disabled",
         .title = "Async I/O is disabled (io_method=sync, PG18+)",
         .message = "io_method=sync disables asynchronous I/O. The PostgreSQL 18 default is "
                    "'worker', which enables asynchronous I/O via worker processes for better "
                    "write throughput. Verify this was intentional — sync mode may be appropriate "
                    "for debugging or specific storage configurations, but is not recommended for "
                    "general workloads.",
         .doc = kIOMethodDoc})};
  }
  if (method == "io_uring") {
    return {kSection.info(
        {.id = "io-uring-active",
         .title = "io_uring async I/O backend is active (PG18+)",
         .message = "io_method=io_uring uses the Linux io_uring interface for asynchronous I/O. "
                    "This requires a sufficiently recent kernel (Linux ≥5.1; ≥5.10 recommended "
                    "for stability). Verify kernel support and confirm the setting is "
                    "intentional for this host.",
         .doc = kIOMethodDoc})};
  }
  return {kSection.info(
      {.id = "io-method-unrecognised",
       .title = "Unrecognised io_method value (PG18+)",
       .message = util::strfmt("io_method=%q is not a value recognised by this advisor. Verify "
                               "it is a valid PostgreSQL 18 io_method setting.",
                               method),
       .doc = kIOMethodDoc})};
}

// COALESCE gives each counter 0 in place of NULL, so the scan into the plain int64 fields always
// has a number. The query keeps every context of the client backends, and evalIO narrows them to
// 'normal'. Scan takes the columns in the same order as the SELECT list.
constexpr Read<IORow> kClientBackendIO{
    "SELECT backend_type, context, COALESCE(evictions, 0), COALESCE(fsyncs, 0), "
    "COALESCE(writes, 0) FROM pg_stat_io WHERE backend_type = 'client backend'",
    [](pg::Rows &rows, IORow &row) {
      return rows.Scan(row.backendType, row.context, row.evictions, row.fsyncs, row.writes);
    }};

// pg_stat_io exists from version 16 on.
bool readsStatIO(const pg::ServerVersion &version) {
  // Used by Plan as the condition for asking pg_stat_io at all.
  return version.AtLeast(16, 0);
}

// The kinds of finding, in the order evalIOCheck makes them.
constexpr Kind kKinds[] = {
    {.id = "stat-io-not-available",
     .levels = {Level::Info},
     .title = "pg_stat_io unavailable on this PostgreSQL version",
     .meaning = "The server is older than PostgreSQL 16 and has no pg_stat_io, so the I/O of "
                "client backends is not judged."},
    {.id = "stat-io-query-failed",
     .levels = {Level::Unknown},
     .title = "pg_stat_io query failed",
     .meaning = "pg_stat_io could not be read, so the I/O of client backends is not judged."},
    {.id = "stat-io-scan-failed",
     .levels = {Level::Unknown},
     .title = "pg_stat_io scan failed",
     .meaning = "A row of pg_stat_io could not be read, so the I/O of client backends is not "
                "judged."},
    {.id = "backend-evictions-high",
     .levels = {Level::Warn},
     .title = "Client backends are evicting shared buffers",
     .meaning = "Client sessions have evicted at least 1000 shared buffers themselves, work the "
                "background writer should have done: a sign of shared_buffers pressure or a "
                "background writer that cannot keep up."},
    {.id = "backend-fsyncs-high",
     .levels = {Level::Warn},
     .title = "Client backends are performing fsyncs",
     .meaning = "Client sessions have run at least 100 fsyncs themselves because the "
                "checkpointer could not flush fast enough, which adds to query latency."},
    {.id = "backend-writes-high",
     .levels = {Level::Warn},
     .title = "Client backends are writing buffers at a high rate",
     .meaning = "Client sessions have written at least 1000 dirty buffers themselves instead of "
                "leaving them to the background writer: a sign of shared_buffers pressure."},
    {.id = "async-io-disabled",
     .levels = {Level::Info},
     .title = "Async I/O is disabled (io_method=sync, PG18+)",
     .meaning = "io_method=sync turns off the asynchronous I/O of PostgreSQL 18; that suits "
                "debugging or particular storage, not general workloads."},
    {.id = "io-uring-active",
     .levels = {Level::Info},
     .title = "io_uring async I/O backend is active (PG18+)",
     .meaning = "Asynchronous I/O goes through Linux io_uring, which needs a recent enough kernel; "
                "worth confirming it is intended for this host."},
    {.id = "io-method-unrecognised",
     .levels = {Level::Info},
     .title = "Unrecognised io_method value (PG18+)",
     .meaning = "io_method holds a value dbsage does not know, so the asynchronous I/O setup is "
                "not judged."},
    {.id = "io-workers-non-default",
     .levels = {Level::Info},
     .title = "io_workers is set to a non-default value (PG18+)",
     .meaning = "The number of I/O worker processes differs from the default of 3; worth "
                "checking it suits the storage and the workload's concurrency."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "I/O load looks healthy",
     .meaning = "Client backends leave evictions, writes and fsyncs to the background processes, "
                "and the asynchronous I/O settings raise no concern."},
};

} // namespace

// Gives callers outside this file the same Read object that Plan registers.
const Read<IORow> &clientBackendIO() {
  return kClientBackendIO;
}

// Only rows of client backends in the 'normal' context are counted. For example, two such rows
// with 600 and 500 evictions give a sum of 1100, which reaches 1000 and warns.
std::vector<Advice> evalIO(const std::vector<IORow> &rows) {
  std::int64_t evictions = 0;
  std::int64_t fsyncs = 0;
  std::int64_t writes = 0;
  for (const IORow &row : rows) {
    // The backend type is checked again here, so evalIO also holds for rows that did not come
    // through the query's WHERE clause.
    if (row.backendType != "client backend" || row.context != "normal") continue;
    evictions = addCounters(evictions, row.evictions);
    fsyncs = addCounters(fsyncs, row.fsyncs);
    writes = addCounters(writes, row.writes);
  }
  // The order of the rules fixes the order of the findings: evictions, then fsyncs, then writes,
  // as kKinds lists them.
  const CounterRule rules[] = {
      {evictions,
       kEvictionThreshold,
       {.id = "backend-evictions-high",
        .title = "Client backends are evicting shared buffers",
        .message = "pg_stat_io shows client backends have performed %d evictions in the 'normal' "
                   "context. In a well-tuned cluster the background writer cleans pages "
                   "proactively so client sessions never need to evict; a high eviction count "
                   "indicates shared_buffers pressure or an under-configured bgwriter.",
        .detail = "Consider increasing shared_buffers, raising bgwriter_lru_maxpages, or lowering "
                  "bgwriter_delay to allow the background writer to keep up with the write "
                  "rate.",
        .doc = kIODoc}},
      {fsyncs,
       kFsyncThreshold,
       {.id = "backend-fsyncs-high",
        .title = "Client backends are performing fsyncs",
        .message = "pg_stat_io shows client backends have performed %d fsyncs. Fsyncs from client "
                   "backends indicate the checkpointer or WAL writer cannot flush dirty data fast "
                   "enough, forcing foreground sessions to do so directly — increasing query "
                   "latency.",
        .detail = "Reduce checkpoint interval pressure by raising max_wal_size or lowering "
                  "checkpoint_completion_target from the default. Review I/O subsystem "
                  "throughput and consider dedicated WAL storage.",
        .doc = kIODoc}},
      {writes,
       kWriteThreshold,
       {.id = "backend-writes-high",
        .title = "Client backends are writing buffers at a high rate",
        .message = "pg_stat_io shows client backends have performed %d writes in the 'normal' "
                   "context. High write counts from client backends indicate shared_buffers "
                   "pressure: foreground sessions are writing dirty data to the kernel page "
                   "cache instead of that work being absorbed by the background writer.",
        .detail = "Consider increasing shared_buffers, raising bgwriter_lru_maxpages, or lowering "
                  "bgwriter_delay. Also review max_wal_size and checkpoint_completion_target if "
                  "checkpoint writes are contributing.",
        .doc = kIODoc}},
  };
  std::vector<Advice> out;
  for (const CounterRule &rule : rules) {
    // Each rule is judged on its own, so one call can give up to three warnings.
    if (rule.count < rule.threshold) continue;
    out.push_back(kSection.formatted(Level::Warn, rule.texts, rule.count));
  }
  return out;
}

// Reads the PostgreSQL 18 asynchronous I/O settings. If io_method is absent, the default counts as
// worker. For example, with io_method absent and io_workers=5 the result is only the
// io-workers-non-default finding. With io_method=sync and io_workers=5 it is only
// async-io-disabled, since io_workers is then not judged.
std::vector<Advice> evalIOMethodPG18(const pg::Settings &settings) {
  const auto method = settings.Get("io_method");
  std::vector<Advice> out;
  // When io_method is absent or "worker", out stays empty here.
  if (method && *method != "worker") out = evalIOMethod(*method);
  // An empty io_method counts both as unrecognised and as the worker default.
  const bool workerMode = !method || method->empty() || *method == "worker";
  const auto workers = settings.Int("io_workers");
  // Returns without a workers finding when the mode is not worker, when io_workers is not set as
  // an integer, or when it equals 3.
  if (!workerMode || !workers || *workers == kDefaultIOWorkers) return out;
  out.push_back(kSection.info(
      {.id = "io-workers-non-default",
       .title = "io_workers is set to a non-default value (PG18+)",
       .message = util::strfmt("io_workers=%d (default is %d). This controls the number of I/O "
                               "worker processes used when io_method=worker. Verify the value is "
                               "appropriate for your storage subsystem and workload "
                               "concurrency.",
                               *workers, kDefaultIOWorkers),
       .doc = "/docs/18/runtime-config-resource.html#GUC-IO-WORKERS"}));
  return out;
}

// The order of the steps fixes the result. A missing view and a failed read each return a single
// finding, so on those paths the settings are not judged either.
std::vector<Advice> evalIOCheck(const std::optional<IORead> &rows, const pg::Settings &settings,
                                const pg::ServerVersion &version) {
  // The read is absent when Plan did not ask for it, which means the server is older than 16.
  if (!rows) {
    return {kSection.info(
        {.id = "stat-io-not-available",
         .title = "pg_stat_io unavailable on this PostgreSQL version",
         .message = util::strfmt("pg_stat_io was introduced in PostgreSQL 16. This server is "
                                 "running version %s. Upgrade to PostgreSQL 16 or later for "
                                 "detailed per-backend-type I/O statistics.",
                                 version.String()),
         .doc = kIODoc})};
  }
  // A failed read gives only its failure finding, and no healthy finding.
  if (!*rows) return {failureAdvice(kSection, kFailureTexts, rows->error())};
  auto out = evalIO(**rows);
  // Settings findings are added only from version 18 on, after the counter warnings.
  if (version.AtLeast(18, 0)) util::append(out, evalIOMethodPG18(settings));
  // okIfNone gets the findings from both evalIO and the settings check.
  return kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "I/O load looks healthy",
       .message = "pg_stat_io shows no evidence of excessive client-backend evictions or fsyncs. "
                  "Background writer and checkpointer appear to be handling I/O work as "
                  "expected.",
       .doc = kIODoc});
}

// The catalogue of this check's kinds, in the order kKinds gives.
std::span<const Kind> IOCheck::Kinds() const {
  return kKinds;
}

// The closure runs later. It captures probe by reference, so the probe has to outlive the returned
// Findings. The read handle is captured by value.
Findings IOCheck::Plan(const Probe &probe, Reads &reads) const {
  return [&probe, io = reads.AskIf(readsStatIO(probe.version), kClientBackendIO)]() mutable {
    std::optional<IORead> rows;
    // When the read was not asked for, io is empty, rows stays absent, and the result is the
    // version-unavailable finding.
    if (io) rows = io->rows();
    return evalIOCheck(rows, *probe.settings, probe.version);
  };
}

} // namespace dbsage::checks

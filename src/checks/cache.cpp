/*
 * Judges the connected database's cache hit ratios from three reads: the database's own buffer
 * counters, and the block counters of its user indexes and of its user tables, each summed. Plan
 * asks for the three reads in a fixed order and returns a closure that hands their rows to
 * evalCache. evalCache first decides whether the user tables and indexes have seen enough block
 * accesses for ratios to mean anything. It then makes the buffer, index and table findings in that
 * order, followed by the too-little-activity notice, with the healthy finding standing for an
 * empty list.
 */
#include "checks/cache.h"

#include "checks/evalutil.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = CacheCheck::kInfo.findings();
constexpr std::string_view kDatabaseDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW";
// Shared buffers as a whole should serve almost every request; index and
// table pages are allowed to come from disk more often.
constexpr double kBufferMinRatio = 0.99;
// Index and table ratios below this yield Info findings, while the buffer ratio below
// kBufferMinRatio yields a Warn. Example: 900 hits and 100 reads give 0.90, which is below 0.95,
// so the finding shows 90.00%.
constexpr double kBlockMinRatio = 0.95;

// The texts of an index or table ratio finding; the message is a format
// for the ratio in percent, the hits and the reads.
constexpr FormatTexts<3> kLowIndexRatio{
    .id = "index-hit-ratio-low",
    .title = "Index block cache hit ratio is low",
    .message = "Index-block cache hit ratio is %.2f%% (idx_blks_hit=%d, idx_blks_read=%d). More "
               "than 5%% of index-page requests are satisfied from disk; frequently used index "
               "pages may not be retained in shared_buffers.",
    .detail = "Increasing shared_buffers allows more index pages to stay in cache. Consider also "
              "reviewing which indexes are heavily accessed via pg_stat_user_indexes.",
    .doc = "/docs/current/monitoring-stats.html#MONITORING-PG-STATIO-ALL-INDEXES-VIEW"};

constexpr FormatTexts<3> kLowTableRatio{
    .id = "table-hit-ratio-low",
    .title = "Table block cache hit ratio is low",
    .message = "Table cache hit ratio is %.2f%% (heap_blks_hit=%d, heap_blks_read=%d). More than "
               "5%% of table-page requests are satisfied from disk; frequently-accessed tables "
               "may not be staying in shared_buffers.",
    .detail = "Increasing shared_buffers allows more table pages to stay in cache. Consider also "
              "reviewing which tables are heavily accessed via pg_statio_user_tables.",
    .doc = "/docs/current/monitoring-stats.html#MONITORING-PG-STATIO-ALL-TABLES-VIEW"};

// Used for both the index and the table ratio; only the texts differ.
std::vector<Advice> evalBlockRatio(std::optional<std::int64_t> hit,
                                   std::optional<std::int64_t> read, const FormatTexts<3> &texts) {
  // SUM over a view with no rows is NULL in SQL, so a database without user indexes or tables
  // arrives here empty and gets no ratio finding.
  if (!hit || !read) return {};
  // No accesses at all: a ratio over nothing is not judged, and the step stays silent.
  if (addCounters(*hit, *read) == 0) return {};
  const double ratio = hitRatio(*hit, *read);
  if (ratio >= kBlockMinRatio) return {};
  // The ratio is scaled to percent for the %.2f in the message; hits and reads follow in the
  // message's order.
  return {kSection.formatted(Level::Info, texts, ratio * 100, *hit, *read)};
}

// Reads only the row of the database the connection is on.
constexpr Read<BufferCacheRow> kBuffer{
    "SELECT blks_hit, blks_read FROM pg_stat_database WHERE datname = current_database()",
    [](pg::Rows &rows, BufferCacheRow &row) { return rows.Scan(row.blksHit, row.blksRead); }};

// Shared by both sum reads, whose columns are always hit then read.
util::Status scanBlockSums(pg::Rows &rows, BlockSumsRow &row) {
  return rows.Scan(row.hit, row.read);
}
constexpr Read<BlockSumsRow> kIndexSums{
    "SELECT SUM(idx_blks_hit), SUM(idx_blks_read) FROM pg_statio_user_indexes", scanBlockSums};
constexpr Read<BlockSumsRow> kTableSums{
    "SELECT SUM(heap_blks_hit), SUM(heap_blks_read) FROM pg_statio_user_tables", scanBlockSums};

// The kinds of finding, in the order evalCache makes them.
constexpr Kind kKinds[] = {
    {.id = "buffer-stats-unreadable",
     .levels = {Level::Unknown},
     .title = "Buffer cache stats unavailable",
     .meaning = "pg_stat_database could not be read, so the buffer cache hit ratio is not judged."},
    {.id = "no-buffer-activity",
     .levels = {Level::Info},
     .title = "No buffer activity recorded yet",
     .meaning = "The database has no block accesses since its statistics were reset; there is "
                "nothing to judge yet."},
    {.id = "buffer-hit-ratio-low",
     .levels = {Level::Warn},
     .title = "Buffer cache hit ratio is low",
     .meaning = "More than 1 % of the database's block requests are read from outside "
                "shared_buffers: the working set may not fit."},
    {.id = "index-stats-unreadable",
     .levels = {Level::Unknown},
     .title = "Index cache stats unavailable",
     .meaning = "pg_statio_user_indexes could not be read, so the index hit ratio is not judged."},
    {.id = "index-hit-ratio-low",
     .levels = {Level::Info},
     .title = "Index block cache hit ratio is low",
     .meaning = "More than 5 % of index-page requests are read from outside shared_buffers."},
    {.id = "table-stats-unreadable",
     .levels = {Level::Unknown},
     .title = "Table cache stats unavailable",
     .meaning = "pg_statio_user_tables could not be read, so the table hit ratio is not judged."},
    {.id = "table-hit-ratio-low",
     .levels = {Level::Info},
     .title = "Table block cache hit ratio is low",
     .meaning = "More than 5 % of table-page requests are read from outside shared_buffers."},
    {.id = "too-little-activity",
     .levels = {Level::Info},
     .title = "Too little user-data activity to judge cache hit ratios",
     .meaning = "The user tables and indexes have seen too few block accesses for the hit ratios "
                "to mean anything; they are judged once real traffic arrives."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Cache hit ratios look healthy",
     .meaning = "The buffer, index and table hit ratios are all above their thresholds."},
};

} // namespace

// Unlike the index and table steps, zero accesses here still yield a finding, the Info
// no-buffer-activity. Example: 980 hits and 20 reads give 0.98, below 0.99, so the Warn shows
// 98.00%.
std::vector<Advice> evalCacheHitRatio(std::int64_t hit, std::int64_t read) {
  if (addCounters(hit, read) == 0) {
    return {kSection.info(
        {.id = "no-buffer-activity",
         .title = "No buffer activity recorded yet",
         .message = "pg_stat_database shows zero block accesses for the current database since "
                    "statistics were last reset. This is normal on a freshly started or "
                    "stats-reset server.",
         .doc = kDatabaseDoc})};
  }
  const double ratio = hitRatio(hit, read);
  // Returning nothing lets the healthy finding stand for the buffer step.
  if (ratio >= kBufferMinRatio) return {};
  return {kSection.warn(
      {.id = "buffer-hit-ratio-low",
       .title = "Buffer cache hit ratio is low",
       .message = util::strfmt(
           "Buffer cache hit ratio is %.2f%% (blks_hit=%d, blks_read=%d). Requests served from "
           "disk rather than shared_buffers exceed 1%%, which may indicate shared_buffers is "
           "undersized for the working set or that the working set is too large to cache.",
           ratio * 100, hit, read),
       .detail = "Consider increasing shared_buffers (commonly 25–40% of RAM for a dedicated PG "
                 "host) or review query access patterns to reduce the effective working set.",
       .doc = kDatabaseDoc})};
}

std::vector<Advice> evalIndexHitRatio(std::optional<std::int64_t> hit,
                                      std::optional<std::int64_t> read) {
  return evalBlockRatio(hit, read, kLowIndexRatio);
}

std::vector<Advice> evalTableHitRatio(std::optional<std::int64_t> hit,
                                      std::optional<std::int64_t> read) {
  return evalBlockRatio(hit, read, kLowTableRatio);
}

// The kinds are listed in the order evalCache makes its findings.
std::span<const Kind> CacheCheck::Kinds() const {
  return kKinds;
}

Findings CacheCheck::Plan(const Probe &, Reads &reads) const {
  // Asked one by one: a lambda's captures are made in no set order.
  auto buffer = reads.Ask(kBuffer);
  auto indexes = reads.Ask(kIndexSums);
  auto tables = reads.Ask(kTableSums);
  // The closure takes the three pending reads and calls row() on each only when it runs, passing
  // them to evalCache in buffer, index, table order.
  return [buffer = std::move(buffer), indexes = std::move(indexes),
          tables = std::move(tables)]() mutable {
    return evalCache({buffer.row(), indexes.row(), tables.row()});
  };
}

namespace {

// The block accesses of the user tables and indexes, when both were read.
// dbsage's own statements read only the catalogs, so they never add to it.
std::optional<std::int64_t> userBlockAccesses(const CacheRows &rows) {
  // With either sum unreadable there is no count, and evalCache then judges the ratios as they
  // stand.
  if (!rows.indexes || !rows.tables) return std::nullopt;
  std::int64_t total = 0;
  for (const auto *sums : {&*rows.indexes, &*rows.tables}) {
    // A NULL sum counts as zero. Example: index sums of 40000 hits and 10000 reads plus table sums
    // of 30000 and 5000 total 85000, below the 100000 named in the note on evalCache.
    total = addCounters(total, addCounters(sums->hit.value_or(0), sums->read.value_or(0)));
  }
  return total;
}

// Called only when the buffer verdict was withheld, which needs both sums read, so rows.tables and
// rows.indexes are present here; the buffer guard falls back to 0 all the same.
Advice tooLittleActivity(const CacheRows &rows, std::int64_t userAccesses) {
  return kSection.info(
      {.id = "too-little-activity",
       .title = "Too little user-data activity to judge cache hit ratios",
       .message = util::strfmt(
           "The user tables and indexes of this database have seen %d block accesses "
           "(heap_blks_hit=%d, heap_blks_read=%d, idx_blks_hit=%d, idx_blks_read=%d), fewer "
           "than the %d needed to judge cache hit ratios. Until then the database-level counts "
           "(blks_hit=%d, blks_read=%d) mostly reflect catalog reads, such as those of a new "
           "database and of monitoring tools.",
           userAccesses, rows.tables->hit.value_or(0), rows.tables->read.value_or(0),
           rows.indexes->hit.value_or(0), rows.indexes->read.value_or(0), kMinUserBlockAccesses,
           rows.buffer ? rows.buffer->blksHit : 0, rows.buffer ? rows.buffer->blksRead : 0),
       .doc = kDatabaseDoc});
}

// The index or table step: its failure, or its ratio when ratios are judged.
void appendUserStep(std::vector<Advice> &out, const util::Result<BlockSumsRow> &sums, bool judged,
                    const FailedTexts &failure,
                    std::vector<Advice> (*eval)(std::optional<std::int64_t>,
                                                std::optional<std::int64_t>)) {
  // A failed read is reported even when ratios are not judged; only the ratio itself waits for
  // traffic.
  if (!sums) {
    out.push_back(kSection.failed(failure, sums.error()));
  } else if (judged) {
    util::append(out, eval(sums->hit, sums->read));
  }
}

} // namespace

// A new database starts with about 500 catalog reads, and every visit of a
// monitoring tool adds catalog hits, so its ratio can sit below 99 % for
// weeks without any user query. Verdicts wait for real user-data traffic:
// 100000 block accesses (about 800 MB), by which a fully cached database's
// ratio has cleared 99 % whatever its catalogs read. When the user sums
// cannot be read, the ratios are judged as they stand.
std::vector<Advice> evalCache(const CacheRows &rows) {
  const auto userAccesses = userBlockAccesses(rows);
  // Judged when the user sums are unreadable or when they reach kMinUserBlockAccesses.
  const bool judged = !userAccesses || *userAccesses >= kMinUserBlockAccesses;
  bool withheld = false;
  std::vector<Advice> out;
  if (!rows.buffer) {
    out.push_back(kSection.failed(
        {.id = "buffer-stats-unreadable",
         .title = "Buffer cache stats unavailable",
         .message = "Could not query pg_stat_database for buffer-cache statistics: %v"},
        rows.buffer.error()));
  } else if (judged || addCounters(rows.buffer->blksHit, rows.buffer->blksRead) == 0) {
    // Reached when ratios are judged, or when the database shows no accesses at all, so a fresh
    // database still gets no-buffer-activity rather than the withheld notice.
    util::append(out, evalCacheHitRatio(rows.buffer->blksHit, rows.buffer->blksRead));
  } else {
    // The buffer had accesses but user traffic is too thin; the notice is added after the index
    // and table steps, matching the order of kKinds.
    withheld = true;
  }
  appendUserStep(
      out, rows.indexes, judged,
      {.id = "index-stats-unreadable",
       .title = "Index cache stats unavailable",
       .message = "Could not query pg_statio_user_indexes for index-cache statistics: %v"},
      evalIndexHitRatio);
  appendUserStep(
      out, rows.tables, judged,
      {.id = "table-stats-unreadable",
       .title = "Table cache stats unavailable",
       .message = "Could not query pg_statio_user_tables for table-cache statistics: %v"},
      evalTableHitRatio);
  // withheld implies judged was false, which implies userAccesses holds a value, so the
  // dereference holds.
  if (withheld) out.push_back(tooLittleActivity(rows, *userAccesses));
  // The healthy message formats the thresholds with %.0f, so it reads 99% for the buffer and 95%
  // for the index and table ratios.
  return kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Cache hit ratios look healthy",
       .message = util::strfmt("Buffer cache hit ratio is ≥%.0f%%, index-block hit ratio is "
                               "≥%.0f%%, and table-block hit ratio is ≥%.0f%% (or no activity to "
                               "measure). No cache-pressure concerns detected.",
                               kBufferMinRatio * 100, kBlockMinRatio * 100, kBlockMinRatio * 100),
       .doc = kDatabaseDoc});
}

} // namespace dbsage::checks

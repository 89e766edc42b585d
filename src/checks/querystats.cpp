/*
 * Judges pg_stat_statements in two phases. Plan asks for the kDetect read and returns a closure
 * that later passes its row to statisticsFindings. A failed or empty detection, or a schema whose
 * owner is not trusted, becomes a single finding. Otherwise the top statements by total time are
 * read from the detected schema and handed to evalQueryStats. That function runs three judges over
 * the same rows, adds a finding when other roles' texts are hidden, and falls back to the healthy
 * finding. truncateQuery shapes every statement text the findings show.
 */
#include "checks/querystats.h"

#include <algorithm>
#include <iterator>

#include "checks/evalutil.h"
#include "checks/reads.h"
#include "checks/visibility.h"
#include "util/append.h"
#include "util/strfmt.h"
#include "util/text.h"
#include "util/utf8.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = QueryStatsCheck::kInfo.findings();
constexpr std::string_view kDoc = "/docs/current/pgstatstatements.html";
// The LIMIT of the statistics query; the healthy message refers to these top 50 statements.
constexpr std::int64_t kStatementLimit = 50;
// Each finding lists at most this many statements, although its count covers all of them.
constexpr std::size_t kShownQueries = 5;
// Counted in UTF-8 code points through decodeRune, not in bytes, so a cut never splits a
// character.
constexpr std::size_t kQueryChars = 100;
// Statements with fewer block accesses say too little about the cache.
constexpr std::int64_t kMinBlockAccesses = 1000;
// A ratio of exactly 0.9 is not reported; only ratios strictly below it are.
constexpr double kMinHitRatio = 0.9;
// 128 blocks of 8 kB: one MiB spilled to temporary files.
constexpr std::int64_t kMinTempBlocks = 128;

// The white space whose runs truncateQuery collapses to one blank: space,
// tab, line feed, form feed and carriage return. Vertical tab and non-ASCII
// spaces stay as they are. These bytes never occur inside a UTF-8 sequence.
constexpr bool isQuerySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Keeps the span from the first to the last rune that is either invalid or not Unicode white
// space, so invalid bytes survive the trim. begin starts at the size and end at zero, so an empty
// or all-space text yields an empty view. For example, "  ab " gives begin 2 and end 4, which is
// "ab".
std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune rune = util::decodeRune(text, i);
    if (!rune.valid || !util::isUnicodeSpace(rune.value)) {
      begin = std::min(begin, i);
      end = i + rune.width;
    }
    i += rune.width;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Works byte by byte, which is sound because the collapsed bytes are ASCII. For example, "a\n\t b"
// becomes "a b".
std::string collapseQuerySpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (const char c : text) {
    if (isQuerySpace(c)) {
      if (!inRun) out.push_back(' ');
      inRun = true;
      continue;
    }
    out.push_back(c);
    inRun = false;
  }
  return out;
}

// The lines of the first few items, one line each.
template <class T, class LineFn> std::string firstLines(std::span<const T> items, LineFn line) {
  // Only the first kShownQueries items are formatted; the rest are dropped from the text.
  std::vector<std::string> lines;
  for (const T &item : items.first(std::min(items.size(), kShownQueries))) {
    lines.push_back(line(item));
  }
  return joinTexts(lines, "\n");
}

// The counters of every statement are shown to every role; only the texts
// of other roles' statements are not.
constexpr Hidden kHiddenTexts{
    .id = "statement-texts-not-visible",
    .grant = Grant::ReadAllStats,
    .what = "Other roles' statement texts",
    .how = "pg_stat_statements shows the text of other roles' statements as <insufficient "
           "privilege>",
    .effect = "Their calls, times and block counts are judged as usual; only the statements "
              "cannot be told by their text.",
};

// The kinds of finding, in the order the check makes them: the detection's,
// then the statistics' own.
constexpr Kind kKinds[] = {
    {.id = "extension-unreadable",
     .levels = {Level::Unknown},
     .title = "pg_stat_statements detection query failed",
     .meaning = "pg_extension could not be read, so whether pg_stat_statements is installed is "
                "not known and no statement statistics are judged."},
    {.id = "extension-not-installed",
     .levels = {Level::Info},
     .title = "pg_stat_statements is not installed",
     .meaning = "The database has no pg_stat_statements extension, so there are no per-statement "
                "statistics to judge."},
    {.id = "extension-schema-untrusted",
     .levels = {Level::Warn},
     .title = "pg_stat_statements is in a schema other roles can change",
     .meaning = "The extension's schema belongs to a role that is neither a superuser nor the "
                "connecting role: that owner could put a view of their own in its place, which "
                "runs as whoever reads it, so the statistics were left unread."},
    {.id = "statistics-unreadable",
     .levels = {Level::Unknown},
     .title = "pg_stat_statements query failed",
     .meaning = "The pg_stat_statements view could not be read, or is not the extension's own, "
                "so no statement statistics are judged."},
    {.id = "top-queries-by-time",
     .levels = {Level::Info},
     .title = "Top %d queries by total execution time (pg_stat_statements)",
     .meaning = "The statements that took the most execution time since the statistics were "
                "reset, as the first candidates for tuning."},
    {.id = "low-cache-hit-queries",
     .levels = {Level::Info},
     .title = "Queries with low shared-buffer hit ratio (%d)",
     .meaning = "Statements with more than 1000 block accesses find fewer than 90 % of their "
                "blocks in shared buffers: they read much from disk."},
    {.id = "temp-heavy-queries",
     .levels = {Level::Info},
     .title = "Queries with high temp-file usage (%d)",
     .meaning = "Statements have written 1 MiB or more to temporary files: their sorts or hashes "
                "spilled past work_mem."},
    {.id = "statement-texts-not-visible",
     .levels = {Level::Info},
     .title = "Other roles' statement texts not visible without pg_read_all_stats",
     .meaning = "The connecting role cannot read the text of other roles' statements; their "
                "numbers are judged as usual, but the findings cannot show which statements "
                "they are."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Query performance looks healthy",
     .meaning = "pg_stat_statements was read but holds no statements to rank yet, so there is "
                "nothing of concern to report."},
};

} // namespace

QueryStatsColumns queryStatsColumns(const pg::ServerVersion &version) {
  // Version 13 split planning from execution time and renamed the columns.
  if (version.AtLeast(13, 0)) return {"total_exec_time", "mean_exec_time"};
  // Before 13 the same figures sit under total_time and mean_time.
  return {"total_time", "mean_time"};
}

// Returns at most kStatementLimit rows in descending total time, so callers can treat the first
// rows as the heaviest. With thisDatabase set, the rows are limited to the current database's
// dbid.
util::Result<std::vector<queryStatsRow>> fetchQueryStats(Reads &reads,
                                                         const pg::ServerVersion &version,
                                                         std::string_view schema,
                                                         bool thisDatabase) {
  const QueryStatsColumns columns = queryStatsColumns(version);
  // The view holds the statements of every database.
  const std::string_view filter =
      thisDatabase
          ? "\n\t\t WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())"
          : "";
  // The schema is the only name that comes from the database, and it goes through QuoteIdentifier.
  // The column names are the fixed pair from queryStatsColumns, and the same total-time column
  // drives the ORDER BY.
  const std::string sql = util::strfmt(
      "SELECT query, calls, %s, %s, rows, shared_blks_hit, shared_blks_read, "
      "temp_blks_written\n\t\t FROM %s.pg_stat_statements%s\n\t\t ORDER BY %s DESC\n\t\t "
      "LIMIT %d",
      columns.totalTime, columns.meanTime, pg::QuoteIdentifier(schema), filter, columns.totalTime,
      kStatementLimit);
  // The statement names the schema the first phase found, so it follows in
  // a round trip of its own.
  const Read<queryStatsRow> read{sql, [](pg::Rows &cursor, queryStatsRow &row) {
                                   // The scan targets must follow the SELECT's column order:
                                   // query, calls, total time, mean time, rows, hits, reads, temp
                                   // blocks written.
                                   return cursor.Scan(row.query, row.calls, row.totalExecMs,
                                                      row.meanExecMs, row.rows, row.sharedBlksHit,
                                                      row.sharedBlksRead, row.tempBlksWritten);
                                 }};
  // The read either returns all its rows or a QueryFailure saying which step failed.
  auto rows = reads.AskAfter(read).rows();
  if (rows) return std::move(*rows);
  const QueryFailure &failure = rows.error();
  if (failure.step == FailureStep::Scan) {
    // A scan failure gets context naming the row scan, while a query failure is passed on
    // unchanged.
    return std::unexpected(util::wrap("scan pg_stat_statements row", failure.error));
  }
  return std::unexpected(failure.error);
}

// Trims first, then collapses runs of white space, then counts up to kQueryChars code points. A
// text that ends within that count is returned whole. A longer one is cut at a code-point boundary
// and gets "…" appended, so 150 ASCII characters come back as the first 100 plus "…".
std::string truncateQuery(std::string_view text) {
  std::string query = collapseQuerySpace(trimUnicodeSpace(text));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < query.size() && chars < kQueryChars; ++chars) {
    end += util::decodeRune(query, end).width;
  }
  if (end == query.size()) return query;
  query.resize(end);
  return query + "…";
}

// An empty row list makes no finding. Any nonempty list makes exactly one, whose count is
// min(rows, 5): for example, 3 rows give "Top 3".
std::vector<Advice> evalTopQueryByTime(std::span<const queryStatsRow> rows) {
  if (rows.empty()) return {};
  const std::size_t shown = std::min(rows.size(), kShownQueries);
  const std::string lines = firstLines(rows, [](const queryStatsRow &row) {
    return util::strfmt("[%.0f ms total, %d calls, %.2f ms/call] %s", row.totalExecMs, row.calls,
                        row.meanExecMs, truncateQuery(row.query));
  });
  return {kSection.info(
      {.id = "top-queries-by-time",
       .title = util::strfmt("Top %d queries by total execution time (pg_stat_statements)", shown),
       .message = util::strfmt("The following %d queries account for the most cumulative "
                               "execution time since the last statistics reset. Review them for "
                               "optimization opportunities (indexing, query rewriting, "
                               "caching).\n%s",
                               shown, lines),
       .detail = "Statistics are cumulative since the last pg_stat_statements_reset() call. Use "
                 "EXPLAIN (ANALYZE, BUFFERS) to investigate individual query plans. Consider "
                 "calling pg_stat_statements_reset() after tuning to get a fresh baseline.",
       .doc = kDoc})};
}

// Statements with fewer than kMinBlockAccesses hits plus reads are skipped before their ratio is
// looked at. For example, 600 hits and 300 reads make 900 accesses, which is skipped. Offenders
// keep the rows' descending total-time order.
std::vector<Advice> evalLowCacheHitQueries(std::span<const queryStatsRow> rows) {
  std::vector<offender> offenders;
  for (const queryStatsRow &row : rows) {
    const std::int64_t total = addCounters(row.sharedBlksHit, row.sharedBlksRead);
    if (total < kMinBlockAccesses) continue;
    const double ratio = hitRatio(row.sharedBlksHit, row.sharedBlksRead);
    if (ratio < kMinHitRatio) offenders.push_back({row, ratio, total});
  }
  if (offenders.empty()) return {};
  const std::string lines = firstLines(std::span<const offender>(offenders), [](const offender &o) {
    return util::strfmt("[hit=%.1f%%, %d total blks, %d calls] %s", o.hitRatio * 100, o.totalBlocks,
                        o.row.calls, truncateQuery(o.row.query));
  });
  // The title and message count every offender, but only the first five are listed.
  return {kSection.info(
      {.id = "low-cache-hit-queries",
       .title = util::strfmt("Queries with low shared-buffer hit ratio (%d)", offenders.size()),
       .message = util::strfmt("%d query/queries have a shared-buffer cache-hit ratio below "
                               "%.0f%% with > %d total block accesses. These queries are "
                               "performing significant physical disk reads. Top offenders:\n%s",
                               offenders.size(), kMinHitRatio * 100, kMinBlockAccesses, lines),
       .detail = "Increasing shared_buffers or work_mem may help if the working set fits. Also "
                 "consider adding indexes to reduce the number of block accesses per query. "
                 "Enable track_io_timing to measure actual I/O latency.",
       .doc = kDoc})};
}

// A statement qualifies at 128 temp blocks written or more; 127 is not reported.
std::vector<Advice> evalTempHeavyQueries(std::span<const queryStatsRow> rows) {
  std::vector<queryStatsRow> offenders;
  std::ranges::copy_if(rows, std::back_inserter(offenders), [](const queryStatsRow &row) {
    return row.tempBlksWritten >= kMinTempBlocks;
  });
  if (offenders.empty()) return {};
  const std::string lines =
      firstLines(std::span<const queryStatsRow>(offenders), [](const queryStatsRow &row) {
        // The MiB figure assumes 8 kB blocks: 256 blocks × 8 / 1024 = 2.0 MiB.
        return util::strfmt("[%d temp blks written (~%.1f MiB), %d calls] %s", row.tempBlksWritten,
                            static_cast<double>(row.tempBlksWritten) * 8 / 1024, row.calls,
                            truncateQuery(row.query));
      });
  // The 1.0 passed to the message is kMinTempBlocks in MiB at 8 kB a block (128 × 8 / 1024).
  return {kSection.info(
      {.id = "temp-heavy-queries",
       .title = util::strfmt("Queries with high temp-file usage (%d)", offenders.size()),
       .message = util::strfmt("%d query/queries have written >= %d blocks (~%.1f MiB) to "
                               "temporary files (sort or hash spills that exceeded work_mem). Top "
                               "offenders:\n%s",
                               offenders.size(), kMinTempBlocks, 1.0, lines),
       .detail = "Increasing work_mem can eliminate spills for in-memory sorts and hash joins, but "
                 "note that work_mem is per-sort-node per-session — large values multiply across "
                 "connections. Consider rewriting queries with large sorts (e.g. add indexes, use "
                 "CTEs, limit result sets). Use EXPLAIN (ANALYZE, BUFFERS) to identify which plan "
                 "nodes are spilling.",
       .doc = kDoc})};
}

namespace {

// The view lives in whatever schema the extension went to. Read by name in
// a later round trip, that name could by then mean another schema holding
// a view of the owner's own, which would run as dbsage's role. So it is
// read only where nobody less privileged than that role could have moved
// it: a schema owned by a superuser or by the role itself. Neither can
// change hands between the two round trips without a superuser or that
// role acting. The public schema of 15 on belongs to pg_database_owner,
// which stands for the database's owner.
constexpr Read<ExtensionRow> kDetect{
    "SELECT n.nspname, EXISTS (SELECT FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_class c ON "
    "c.oid = d.objid WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND "
    "d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND d.refobjid = e.oid AND "
    "d.deptype = 'e' AND c.relname = 'pg_stat_statements' AND c.relnamespace = e.extnamespace), "
    "pg_catalog.pg_get_userbyid(n.nspowner), pg_catalog.pg_get_userbyid(o.owner), "
    "COALESCE(r.rolsuper OR r.rolname = CURRENT_USER, false), CURRENT_USER "
    "FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
    "CROSS JOIN LATERAL (SELECT CASE WHEN pg_catalog.pg_get_userbyid(n.nspowner) = "
    "'pg_database_owner' THEN (SELECT datdba FROM pg_catalog.pg_database WHERE datname = "
    "pg_catalog.current_database()) ELSE n.nspowner END AS owner) o "
    "LEFT JOIN pg_catalog.pg_roles r ON r.oid = o.owner "
    "WHERE e.extname = 'pg_stat_statements'",
    [](pg::Rows &rows, ExtensionRow &row) {
      // Scans, in SELECT order: the schema name; whether the extension owns a relation named
      // pg_stat_statements in that schema; the schema owner's name; the acting owner (the database
      // owner when the schema belongs to pg_database_owner); the trusted flag, which COALESCE
      // makes false when no role row matches; and the connecting role.
      return rows.Scan(row.schema, row.ownView, row.owner, row.actingOwner, row.trusted,
                       row.loginRole);
    }};

// Tries each outcome in order and returns at the first that applies: detection error, no
// extension, untrusted schema, unreadable view, then the judged statistics.
std::vector<Advice> statisticsFindings(const Probe &probe, Reads &reads,
                                       const util::Result<ExtensionRow> &detected) {
  // ErrNoRows means the detection found no extension row, which is handled below. Every other
  // error means the catalog could not be read.
  if (!detected && !detected.error().is(pg::ErrNoRows())) {
    return {
        kSection.failed({.id = "extension-unreadable",
                         .title = "pg_stat_statements detection query failed",
                         .message = "Could not query pg_extension to detect pg_stat_statements: %v",
                         .doc = kDoc},
                        detected.error())};
  }
  // The only failure left here is ErrNoRows, from an extension that is not installed in this
  // database.
  if (!detected) {
    return {kSection.info(
        {.id = "extension-not-installed",
         .title = "pg_stat_statements is not installed",
         .message = "pg_stat_statements is not installed in this database. Install it to enable "
                    "per-query performance analysis (top queries by time, cache-hit rates, "
                    "temp-file spills). See the Statistics section for guidance on enabling it "
                    "in shared_preload_libraries.",
         .doc = kDoc})};
  }
  // An untrusted schema ends the check before the view is ever read.
  if (auto exposed = evalExtensionSchema(*detected)) return {std::move(*exposed)};
  // When the extension does not own a relation by that name in its schema, an error is made
  // without querying. That error then reaches the same statistics-unreadable finding as a failed
  // read.
  const auto rows =
      detected->ownView
          ? fetchQueryStats(reads, probe.version, detected->schema, probe.eachDatabase)
          : util::Result<std::vector<queryStatsRow>>(
                util::fail(util::strfmt("%s.pg_stat_statements is not the extension's own view",
                                        pg::QuoteIdentifier(detected->schema))));
  if (!rows) {
    return {kSection.failed({.id = "statistics-unreadable",
                             .title = "pg_stat_statements query failed",
                             .message = "Could not query pg_stat_statements: %v",
                             .doc = kDoc},
                            rows.error())};
  }
  // probe.eachDatabase is what limits the rows to the current database inside fetchQueryStats.
  return evalQueryStats(*rows, probe.visibility);
}

} // namespace

// A trusted schema makes no finding. Otherwise the warning names the owner, and both the literal
// owner and the database owner appear when the schema belongs to pg_database_owner.
std::optional<Advice> evalExtensionSchema(const ExtensionRow &row) {
  if (row.trusted) return std::nullopt;
  const std::string owner =
      row.owner == row.actingOwner
          ? util::strfmt("%q", row.owner)
          : util::strfmt("%q (the database owner %q)", row.owner, row.actingOwner);
  return kSection.warn(
      {.id = "extension-schema-untrusted",
       .title = "pg_stat_statements is in a schema other roles can change",
       .message = util::strfmt(
           "pg_stat_statements is installed in schema %q, owned by %s, which is neither a "
           "superuser nor the connecting role %q. That owner can rename the schema and put a "
           "view of their own under its name, which then runs as whoever reads "
           "pg_stat_statements; dbsage did not read the statement statistics.",
           row.schema, owner, row.loginRole),
       .detail = "Move the extension to a schema that only a superuser controls. As a superuser: "
                 "CREATE SCHEMA monitoring; ALTER EXTENSION pg_stat_statements SET SCHEMA "
                 "monitoring; then GRANT USAGE ON SCHEMA monitoring to the roles that read the "
                 "statistics. Until then, every session that reads pg_stat_statements there "
                 "runs whatever that owner puts under its name.",
       .doc = "/docs/current/ddl-schemas.html#DDL-SCHEMAS-PATTERNS"});
}

std::span<const Kind> QueryStatsCheck::Kinds() const {
  return kKinds;
}

// The statistics themselves need the schema found here: they are the
// check's second phase.
Findings QueryStatsCheck::Plan(const Probe &probe, Reads &reads) const {
  // The closure captures probe and reads by reference, so both must outlive it until it is run.
  // The detection read is held by value and only inspected when the closure runs, which is the
  // second phase where fetchQueryStats issues its own read.
  return [&probe, &reads, detected = reads.Ask(kDetect)]() mutable {
    return statisticsFindings(probe, reads, detected.row());
  };
}

// The findings come in kKinds order: top by time, low cache hit, temp heavy, then hidden texts.
std::vector<Advice> evalQueryStats(std::span<const queryStatsRow> rows,
                                   const pg::Visibility &visibility) {
  std::vector<Advice> out;
  // Each judge sees the same rows and appends zero or one finding.
  for (auto eval : {evalTopQueryByTime, evalLowCacheHitQueries, evalTempHeavyQueries}) {
    util::append(out, eval(rows));
  }
  // No row, no text to hide.
  if (!rows.empty()) {
    // unseen yields the kHiddenTexts finding at Info level, or nothing, depending on what
    // `visibility` allows.
    if (auto hidden = unseen(kSection, Level::Info, kHiddenTexts, visibility)) {
      out.push_back(std::move(*hidden));
    }
  }
  // evalTopQueryByTime makes a finding whenever there is a row, so this healthy finding appears
  // only when pg_stat_statements returned no statements.
  return kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Query performance looks healthy",
       .message = "pg_stat_statements is installed; no significant concerns detected (no "
                  "high-time queries, low-cache-hit queries, or temp-heavy queries found in the "
                  "top 50 by total execution time).",
       .doc = kDoc});
}

} // namespace dbsage::checks

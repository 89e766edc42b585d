/*
 * Builds the schema check: ten steps that each run one catalog or statistics statement and list
 * what it finds about indexes, keys, statistics, bloat and table sizes. Each step is a SubCheck
 * constant that bundles a statement, its row scanner, its failure texts and its list finding.
 * planSubCheck asks for the read when the plan is made, binding the step's thresholds as $1, $2
 * and so on. It returns a callable that later turns the read into either one failure finding or
 * the step's own evaluation. SchemaCheck::Plan chains the steps in a fixed order and puts a single
 * healthy finding in their place when none of them reports anything. Several statements leave out
 * kSkippedRelations, the relations another session locks, so that no read queues behind those
 * locks; the last step names those relations.
 */
#include "checks/schema.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "checks/evalutil.h"
#include "checks/lockfree.h"
#include "checks/reads.h"
#include "util/append.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// Every finding of this file, failure findings included, goes into the section the check's own
// info names.
constexpr Section kSection = SchemaCheck::kInfo.findings();
// Size filters of the statements and of the bloat evaluation: 1 MiB.
constexpr std::int64_t kMinSizeBytes = util::kMiB;
// The never-analyzed statement binds this as $1 and lists only tables with more live rows than
// this. evalNeverAnalyzed also prints it as the second %d of that finding's message.
constexpr std::int64_t kMinLiveTuples = 10000;
// The comparison is strict. 250 dead beside 1000 live gives 250/1250 = 0.2, which is not listed;
// 300 dead beside 1000 live gives 0.23, which is.
constexpr double kBloatRatio = 0.2;
// The same threshold as kBloatRatio, as the Message prints it.
constexpr double kBloatPercentShown = 20;
// Bound as the LIMIT of the largest-relations statement. The title prints the number of rows
// returned, which is lower when the database has fewer tables.
constexpr int kLargestTables = 10;

// Documentation paths are kept relative. kIndexStatsDoc also serves the healthy finding.
constexpr std::string_view kIndexStatsDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-INDEXES-VIEW";
constexpr std::string_view kTableStatsDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-TABLES-VIEW";
constexpr std::string_view kConstraintsDoc = "/docs/current/ddl-constraints.html";

// One statement of the check, every row scanned into a record, and the
// finding listing them; its failures share the finding's doc.
template <class RowT, std::size_t Extra> struct SubCheck {
  // The statement text and a scanner that fills one RowT per result row. The scanner's arguments
  // must follow the SELECT's column order.
  Read<RowT> read;
  // In every initializer here the six strings come in the same order: query-failure title and
  // message, scan-failure title and message, then the two ids.
  FailureTexts failures;
  // Extra is the number of format values an eval passes to the message after the count and the
  // joined list. kNeverAnalyzed and kBloat pass one, kStaleStatistics passes two.
  ListTexts<Extra> finding;
};

// The common step: one failure finding in place of the evaluation when the
// read fails.
template <class RowT, std::size_t Extra, class Eval, class... Params>
Findings planSubCheck(Reads &reads, const SubCheck<RowT, Extra> &sub, Eval eval,
                      const Params &...params) {
  // The read is asked now, with params bound in order as $1, $2 and so on. Only the reply is held
  // until the callable runs. sub is captured by reference, so it must outlive the callable; each
  // SubCheck here is a namespace-scope constant, so it does.
  return [&sub, eval, reply = reads.Ask(sub.read, params...)]() mutable {
    const auto rows = reply.rows();
    // On a failed query or scan, exactly one finding takes the place of the whole evaluation. That
    // finding carries the list finding's doc, so a failure points to the same page as a success
    // would.
    if (!rows) {
      return std::vector<Advice>{
          failureAdvice(kSection, sub.failures, rows.error(), sub.finding.doc)};
    }
    // The span views records that rows owns, so eval must not keep it beyond this call.
    return eval(std::span<const RowT>(*rows));
  };
}

// Yields one display string per row, in row order. An empty span gives an empty vector.
template <class RowT, class ItemFn>
std::vector<std::string> itemTexts(std::span<const RowT> rows, ItemFn &&item) {
  std::vector<std::string> items;
  items.reserve(rows.size());
  std::ranges::transform(rows, std::back_inserter(items), item);
  return items;
}

// The relations another session locks are left out before any is sized:
// OFFSET 0 keeps the planner from sizing a row before the skip has seen it.
constexpr auto kUnusedIndexesSql = sqlText(
    "SELECT s.schemaname, s.relname, s.indexrelname, pg_relation_size(s.indexrelid) AS idx_size "
    "FROM (SELECT * FROM pg_stat_user_indexes WHERE relid NOT IN ",
    kSkippedRelations,
    " OFFSET 0) s JOIN pg_index ix ON ix.indexrelid = s.indexrelid WHERE s.idx_scan = 0 AND NOT "
    "ix.indisunique AND NOT ix.indisprimary AND pg_relation_size(s.indexrelid) > $1 ORDER BY "
    "pg_relation_size(s.indexrelid) DESC LIMIT 20");

// $1 is kMinSizeBytes. Unique and primary-key indexes are left out because they enforce
// constraints even when no query scans them. At most 20 rows come back, largest first, and
// idx_scan counts only since the last statistics reset.
constexpr SubCheck<UnusedIndexRow, 0> kUnusedIndexes{
    {kUnusedIndexesSql.view(),
     [](pg::Rows &rows, UnusedIndexRow &r) {
       // The field order follows the select list: schemaname, relname, indexrelname, idx_size.
       return rows.Scan(r.schemaName, r.relName, r.indexName, r.sizeBytes);
     }},
    {"Unused index query failed", "Could not query pg_stat_user_indexes for unused indexes: %v",
     "Unused index scan failed", "Could not scan pg_stat_user_indexes row: %v",
     "unused-indexes-query-failed", "unused-indexes-scan-failed"},
    {Level::Info, "Unused indexes detected (%d)",
     "%d non-unique index(es) have idx_scan=0 and size > 1 MiB since the last statistics reset: "
     "%s. These are candidates for removal if the workload does not require them.",
     "Verify these indexes are not needed (e.g. recently created, or stats reset recently) then "
     "drop with DROP INDEX CONCURRENTLY. Check pg_stat_user_indexes.idx_scan for current counts.",
     kIndexStatsDoc, ", ", "unused-indexes"},
};

// The duplicates query names the key columns as the index does (deparsing
// them waits for the table's lock, hence the skip) and keeps a partial
// index's predicate. Keys with a NULL never clash unless the index treats
// NULLs as equal (NULLS NOT DISTINCT, from 15 on; read from the row's JSON
// so that older servers need no other statement), so the query leaves them
// out: listed, they would be deleted for nothing. A deparsed key is a
// column, a function call or a parenthesised expression, so IS NOT NULL
// applies to all of it.
constexpr auto kInvalidIndexesSql = sqlText(
    "SELECT n.nspname AS schemaname, t.relname AS relname, i.relname AS indexname, "
    "ix.indisunique, CASE WHEN ix.indisunique AND ix.indrelid NOT IN ",
    kSkippedRelations,
    " THEN (SELECT format('SELECT %1$s, count(*) FROM %2$I.%3$I%4$s GROUP BY %1$s HAVING "
    "count(*) > 1', string_agg(pg_get_indexdef(ix.indexrelid, k, true), ', ' ORDER BY k), "
    "n.nspname, t.relname, ' WHERE ' || NULLIF(concat_ws(' AND ', CASE WHEN NOT "
    "coalesce((to_jsonb(ix) ->> 'indnullsnotdistinct')::bool, false) THEN "
    "string_agg(pg_get_indexdef(ix.indexrelid, k, true) || ' IS NOT NULL', ' AND ' ORDER BY k) "
    "END, '(' || pg_get_expr(ix.indpred, ix.indrelid, true) || ')'), '')) FROM "
    "generate_series(1, ix.indnkeyatts) k) END FROM pg_index ix JOIN pg_class i ON i.oid = "
    "ix.indexrelid JOIN pg_class t ON t.oid = ix.indrelid JOIN pg_namespace n ON n.oid = "
    "i.relnamespace WHERE (NOT ix.indisvalid OR NOT ix.indisready) AND n.nspname NOT IN "
    "('pg_catalog', 'information_schema') AND t.relkind = 'r' ORDER BY n.nspname, t.relname, "
    "i.relname LIMIT 20");

// No bound parameters. Only indexes not valid or not ready, on plain tables outside the system
// schemas, are read, 20 at most, in name order. For a unique index on (a, b) of s.t with no
// predicate, the last column reads: SELECT a, b, count(*) FROM s.t WHERE a IS NOT NULL AND b IS
// NOT NULL GROUP BY a, b HAVING count(*) > 1. With NULLS NOT DISTINCT and no predicate, concat_ws
// yields an empty string, NULLIF turns it to NULL, and no WHERE is added.
constexpr SubCheck<InvalidIndexRow, 0> kInvalidIndexes{
    {kInvalidIndexesSql.view(),
     [](pg::Rows &rows, InvalidIndexRow &r) {
       // duplicatesQuery is NULL, and so left empty, for a non-unique index and for a unique index
       // whose table is among the skipped relations.
       return rows.Scan(r.schemaName, r.relName, r.indexName, r.unique, r.duplicatesQuery);
     }},
    {"Invalid index query failed", "Could not query pg_index for invalid indexes: %v",
     "Invalid index scan failed", "Could not scan pg_index row for invalid indexes: %v",
     "invalid-indexes-query-failed", "invalid-indexes-scan-failed"},
    {Level::Warn, "Invalid index(es) detected (%d)",
     "%d index(es) have indisvalid=false or indisready=false in pg_index: %s. These indexes "
     "were not successfully built (typically from a failed CREATE INDEX CONCURRENTLY) and are not "
     "used by the query planner. They consume disk space and must be rebuilt.",
     "Drop the invalid index with DROP INDEX CONCURRENTLY and then recreate it: CREATE INDEX "
     "CONCURRENTLY ... Monitor pg_index.indisvalid after creation to confirm success.",
     "/docs/current/sql-createindex.html", ", ", "invalid-indexes"},
};

// Deparsing an index's expressions waits for its table's lock; the
// grouping comes after the filter.
constexpr auto kDuplicateIndexesSql = sqlText(
    "SELECT t.relname AS tablename, array_agg(i.relname ORDER BY i.relname) AS index_names FROM "
    "pg_index ix JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_class t ON t.oid = ix.indrelid "
    "JOIN pg_namespace n ON n.oid = i.relnamespace WHERE n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND t.relkind = 'r' AND ix.indrelid NOT IN ",
    kSkippedRelations,
    " GROUP BY ix.indrelid, t.relname, ix.indkey, ix.indclass, ix.indoption, "
    "COALESCE(pg_get_expr(ix.indexprs, ix.indrelid), ''), COALESCE(pg_get_expr(ix.indpred, "
    "ix.indrelid), '') HAVING count(*) > 1 ORDER BY tablename LIMIT 20");

// Indexes group together when their table, key column numbers, operator classes, per-column
// options, expressions and predicate all match. The items are joined with "; " because the index
// names inside each item are already joined with ", ", for example "orders: [idx_a, idx_b]".
constexpr SubCheck<DuplicateIndexGroup, 0> kDuplicateIndexes{
    {kDuplicateIndexesSql.view(),
     [](pg::Rows &rows, DuplicateIndexGroup &g) { return rows.Scan(g.relName, g.indexNames); }},
    {"Duplicate index query failed", "Could not query pg_index for duplicate indexes: %v",
     "Duplicate index scan failed", "Could not scan duplicate index group row: %v",
     "duplicate-indexes-query-failed", "duplicate-indexes-scan-failed"},
    {Level::Info, "Duplicate indexes detected (%d group(s))",
     "%d group(s) of user indexes share identical definitions (same table, key columns, operator "
     "classes, options, expressions and predicate): %s. Redundant indexes slow down writes "
     "without benefiting queries.",
     "Keep the index whose name/constraint is most meaningful and drop the duplicates with DROP "
     "INDEX CONCURRENTLY.",
     "/docs/current/catalog-pg-index.html", "; ", "duplicate-indexes"},
};

// A foreign key counts as covered when any valid index's key columns contain all of its columns
// (@> on the arrays), in any position. An index on (b, a) has indkey {2,1}, which contains {1}, so
// it covers a key on (a) alone. The statement sizes nothing, has no parameters and carries no skip
// filter.
constexpr SubCheck<FKNoIndexRow, 0> kFKWithoutIndex{
    {"SELECT n.nspname AS schemaname, t.relname AS relname, c.conname AS conname FROM "
     "pg_constraint c JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON n.oid = "
     "t.relnamespace WHERE c.contype = 'f' AND t.relkind = 'r' AND n.nspname NOT IN "
     "('pg_catalog', 'information_schema') AND NOT EXISTS ( SELECT 1 FROM pg_index ix WHERE "
     "ix.indrelid = c.conrelid AND ix.indisvalid AND (ix.indkey::int2[]) @> c.conkey ) ORDER BY "
     "n.nspname, t.relname, c.conname LIMIT 20",
     [](pg::Rows &rows, FKNoIndexRow &r) {
       // The field order follows the select list: schema, table, constraint name.
       return rows.Scan(r.schemaName, r.relName, r.constraintName);
     }},
    {"FK-without-index query failed",
     "Could not query pg_constraint/pg_index for FK index coverage: %v",
     "FK-without-index scan failed", "Could not scan FK-without-index row: %v",
     "fk-without-index-query-failed", "fk-without-index-scan-failed"},
    {Level::Info, "Foreign key(s) without a supporting index (%d)",
     "%d foreign key constraint(s) have no index on the referencing column(s): %s. Without an "
     "index, PostgreSQL must scan the child table sequentially when deleting or updating rows in "
     "the referenced table, causing lock escalation and slow cascades.",
     "Create an index on the FK column(s): CREATE INDEX CONCURRENTLY ON child_table(fk_col). This "
     "speeds up cascade deletes, referential integrity checks, and JOIN lookups.",
     kConstraintsDoc, ", ", "fk-without-index"},
};

// This uses the same OFFSET 0 pattern as the unused-index statement: the lock skip runs inside the
// subquery, before pg_relation_size touches any table. $1 is kMinSizeBytes, and the rows come
// largest first, 20 at most.
constexpr auto kNoPrimaryKeySql = sqlText(
    "SELECT s.schemaname, s.relname, pg_relation_size(s.relid) AS tbl_size FROM (SELECT * FROM "
    "pg_stat_user_tables WHERE relid NOT IN ",
    kSkippedRelations,
    " OFFSET 0) s WHERE pg_relation_size(s.relid) > $1 AND NOT EXISTS ( SELECT 1 FROM pg_index ix "
    "WHERE ix.indrelid = s.relid AND ix.indisprimary ) ORDER BY tbl_size DESC LIMIT 20");

// The row carries the heap size only, which pg_relation_size returns, and evalNoPrimaryKey prints
// it in MiB.
constexpr SubCheck<NoPKRow, 0> kNoPrimaryKey{
    {kNoPrimaryKeySql.view(),
     [](pg::Rows &rows, NoPKRow &r) { return rows.Scan(r.schemaName, r.relName, r.sizeBytes); }},
    {"No-primary-key query failed",
     "Could not query pg_stat_user_tables for tables without primary keys: %v",
     "No-primary-key scan failed", "Could not scan no-PK table row: %v",
     "no-primary-key-query-failed", "no-primary-key-scan-failed"},
    {Level::Info, "Tables without a primary key (%d)",
     "%d user table(s) larger than 1 MiB have no primary key: %s. Tables without a primary key "
     "cannot be part of logical replication publications, and some maintenance/backup tools "
     "require or recommend primary keys.",
     "Add a primary key with ALTER TABLE ... ADD PRIMARY KEY (...). If a natural key is not "
     "available, use a generated serial/bigserial or UUID column.",
     kConstraintsDoc, ", ", "no-primary-key"},
};

// $1 is kMinLiveTuples. never_vacuumed is computed by the statement and only adds a tag to the
// item. The statement reads only pg_stat_user_tables columns and sizes nothing, so it has no skip
// filter.
constexpr SubCheck<NeverAnalyzedRow, 1> kNeverAnalyzed{
    {"SELECT schemaname, relname, n_live_tup, (last_vacuum IS NULL AND last_autovacuum IS NULL) "
     "AS never_vacuumed FROM pg_stat_user_tables WHERE last_analyze IS NULL AND last_autoanalyze "
     "IS NULL AND n_live_tup > $1 ORDER BY n_live_tup DESC LIMIT 20",
     [](pg::Rows &rows, NeverAnalyzedRow &r) {
       // The field order follows the select list, the last one being the never_vacuumed flag.
       return rows.Scan(r.schemaName, r.relName, r.liveTuples, r.neverVacuum);
     }},
    {"Never-analyzed table query failed",
     "Could not query pg_stat_user_tables for never-analyzed tables: %v",
     "Never-analyzed table scan failed", "Could not scan never-analyzed table row: %v",
     "never-analyzed-query-failed", "never-analyzed-scan-failed"},
    {Level::Warn, "Tables never analyzed (stale planner stats) (%d)",
     "%d table(s) with more than %d live rows have never been analyzed (last_analyze and "
     "last_autoanalyze are both NULL in pg_stat_user_tables): %s. The query planner will use "
     "default statistics for these tables, which can result in poor query plans.",
     "Run ANALYZE on the listed tables, or ensure autovacuum/autoanalyze is enabled and not "
     "suppressed (autovacuum_enabled storage parameter). Check "
     "pg_stat_user_tables.last_autoanalyze.",
     kTableStatsDoc, ", ", "never-analyzed"},
};

// The server's defaults, for a trigger setting it does not report.
constexpr double kDefaultAnalyzeThreshold = 50;
constexpr double kDefaultAnalyzeScaleFactor = 0.1;

// Analysed tables past both thresholds, most modified first, each row with
// the count of them all. $1 the fewest modified rows, $2 the share of the
// trigger, $3 and $4 the server's threshold and scale factor, $5 the rows.
constexpr SubCheck<StaleStatsRow, 2> kStaleStatistics{
    {"SELECT schemaname, relname, reltuples, n_live_tup, n_mod_since_analyze, analyzed, "
     "threshold, scale_factor, count(*) OVER () FROM (SELECT s.schemaname, s.relname, "
     "c.reltuples::float8 AS reltuples, s.n_live_tup, s.n_mod_since_analyze, (s.last_analyze IS "
     "NOT NULL OR s.last_autoanalyze IS NOT NULL) AS analyzed, (SELECT option_value::float8 FROM "
     "pg_options_to_table(c.reloptions) WHERE option_name = 'autovacuum_analyze_threshold') AS "
     "threshold, (SELECT option_value::float8 FROM pg_options_to_table(c.reloptions) WHERE "
     "option_name = 'autovacuum_analyze_scale_factor') AS scale_factor FROM pg_stat_user_tables "
     "s JOIN pg_class c ON c.oid = s.relid) AS tables WHERE analyzed AND n_mod_since_analyze >= "
     "$1 AND n_mod_since_analyze > $2 * (COALESCE(threshold, $3) + COALESCE(scale_factor, $4) * "
     "GREATEST(reltuples, 0)) ORDER BY n_mod_since_analyze DESC, schemaname, relname LIMIT $5",
     [](pg::Rows &rows, StaleStatsRow &r) {
       // threshold and scaleFactor are NULL unless the table's reloptions set them, in which case
       // the server's values ($3, $4) apply. found comes from count(*) OVER (), which is evaluated
       // after the WHERE but before LIMIT $5. It therefore holds the number of all matching tables
       // even when fewer rows are returned.
       return rows.Scan(r.schemaName, r.relName, r.relTuples, r.liveTuples, r.modifiedSinceAnalyze,
                        r.analyzed, r.threshold, r.scaleFactor, r.found);
     }},
    {"Stale-statistics query failed",
     "Could not query pg_stat_user_tables for rows modified since the last analyze: %v",
     "Stale-statistics scan failed", "Could not scan stale-statistics table row: %v",
     "stale-statistics-query-failed", "stale-statistics-scan-failed"},
    {Level::Warn, "Tables with stale planner statistics (%d)",
     "%d table(s) have had at least %d rows modified since their last analyze, more than %g "
     "times their autovacuum analyze trigger (autovacuum_analyze_threshold + "
     "autovacuum_analyze_scale_factor × reltuples, with the table's own storage parameters where "
     "set): %s. The planner still estimates from the row counts and value distributions of that "
     "analyze, which can give poor query plans.",
     "Run ANALYZE on the listed tables now. Then find why autoanalyze did not: autovacuum off for "
     "the table or the server, a per-table analyze threshold or scale factor set too high, or "
     "workers busy elsewhere; end each bulk load with an ANALYZE of what it loaded.",
     "/docs/current/routine-vacuuming.html#VACUUM-FOR-STATISTICS", ", ", "stale-statistics"},
};

// The lock skip sits inside an OFFSET 0 subquery, as in the other sized reads. The 20 rows are
// picked by dead-row count, before evalBloat applies its ratio, so fewer than 20 can be listed
// even when more tables exceed that ratio.
constexpr auto kBloatSql = sqlText(
    "SELECT schemaname, relname, n_dead_tup, n_live_tup, pg_relation_size(relid) AS tbl_size, "
    "(SELECT reltuples::float8 FROM pg_class WHERE oid = relid) FROM "
    "(SELECT * FROM pg_stat_user_tables WHERE relid NOT IN ",
    kSkippedRelations,
    " OFFSET 0) s WHERE (n_dead_tup + n_live_tup) > 0 AND pg_relation_size(relid) > $1 ORDER BY "
    "n_dead_tup DESC LIMIT 20");

// relTuples is scanned into an optional, and liveEstimate treats an absent value as 0. The single
// extra message value is kBloatPercentShown, printed through %.0f%%.
constexpr SubCheck<BloatRow, 1> kBloat{
    {kBloatSql.view(),
     [](pg::Rows &rows, BloatRow &r) {
       return rows.Scan(r.schemaName, r.relName, r.deadTuples, r.liveTuples, r.sizeBytes,
                        r.relTuples);
     }},
    {"Table bloat query failed", "Could not query pg_stat_user_tables for bloat estimate: %v",
     "Table bloat scan failed", "Could not scan bloat table row: %v", "table-bloat-query-failed",
     "table-bloat-scan-failed"},
    {Level::Warn, "Table bloat estimate: high dead-tuple ratio (%d table(s))",
     "Estimate (based on pg_stat_user_tables n_dead_tup/n_live_tup — not pgstattuple): %d "
     "table(s) have dead-tuple ratio > %.0f%% and size > 1 MiB: %s. Tables may benefit from "
     "VACUUM to reclaim space.",
     "Run VACUUM on the listed tables or check that autovacuum is running. Use VACUUM FULL only "
     "during maintenance windows as it takes an exclusive lock. Dead-tuple ratio is an estimate; "
     "use pgstattuple extension for exact on-disk bloat measurement.",
     kTableStatsDoc, ", ", "table-bloat"},
};

// Sized in the select list, so only rows that passed the filter are sized.
constexpr auto kLargestRelationsSql =
    sqlText("SELECT s.schemaname, s.relname, pg_total_relation_size(s.relid) AS total_bytes FROM "
            "pg_stat_user_tables s WHERE s.relid NOT IN ",
            kSkippedRelations, " ORDER BY total_bytes DESC LIMIT $1");

// $1 is kLargestTables. evalLargestRelations builds this finding itself rather than through list,
// so title and message get the number of rows actually returned.
constexpr SubCheck<LargestRelRow, 0> kLargestRelations{
    {kLargestRelationsSql.view(),
     [](pg::Rows &rows, LargestRelRow &r) {
       return rows.Scan(r.schemaName, r.relName, r.totalBytes);
     }},
    {"Largest relations query failed",
     "Could not query pg_stat_user_tables for largest relations: %v",
     "Largest relations scan failed", "Could not scan largest relation row: %v",
     "largest-tables-query-failed", "largest-tables-scan-failed"},
    {Level::Info, "Largest user tables overview (top %d)",
     "Top %d user tables by pg_total_relation_size (includes indexes and TOAST): %s.",
     "pg_total_relation_size includes the table heap, TOAST table, and all indexes. Use "
     "pg_relation_size for heap only.",
     "/docs/current/functions-admin.html#FUNCTIONS-ADMIN-DBOBJECT", ", ", "largest-tables"},
};

// The relations the other reads of this database left out, sequences among
// them (the sequences check skips them alike): one finding for them all,
// beside the lists that miss them, rather than one per read.
constexpr auto kSkippedRelationsSql = sqlText(
    "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.oid IN ",
    kSkippedRelations,
    " AND c.relkind IN ('r', 'p', 'm', 'S') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY n.nspname, c.relname LIMIT 20");

// relkind r, p, m and S cover plain tables, partitioned tables, materialized views and sequences,
// matching what the other reads skip. At most 20 names are listed, in schema and name order.
constexpr SubCheck<SkippedRelRow, 0> kSkippedRelationsList{
    {kSkippedRelationsSql.view(),
     [](pg::Rows &rows, SkippedRelRow &r) { return rows.Scan(r.schemaName, r.relName); }},
    {"Locked-relation query failed",
     "Could not query pg_locks for relations another session locks: %v",
     "Locked-relation scan failed", "Could not scan locked relation row: %v",
     "locked-relations-query-failed", "locked-relations-scan-failed"},
    {Level::Info, "Relations skipped: locked by another session (%d)",
     "%d relation(s) are held or awaited by another session in ACCESS EXCLUSIVE mode (a sequence "
     "also in a mode that blocks reading it), which every read that opens them would wait "
     "behind: %s. They were not opened, so the size lists, bloat, unused and duplicate indexes, "
     "duplicate-key queries, per-table autovacuum settings and sequence use leave them out.",
     "See the Workload section's blocked-sessions finding for the session that holds the lock; "
     "run the report again once that transaction ends to have these relations judged.",
     "/docs/current/explicit-locking.html#LOCKING-TABLES", ", ", "locked-relations-skipped"},
};

// The kinds of finding, in the order the steps make them; a failed read
// takes the place of its step's finding.
constexpr Kind kKinds[] = {
    {.id = "unused-indexes-query-failed",
     .levels = {Level::Unknown},
     .title = "Unused index query failed",
     .meaning = "pg_stat_user_indexes could not be read, so unused indexes are not looked for."},
    {.id = "unused-indexes-scan-failed",
     .levels = {Level::Unknown},
     .title = "Unused index scan failed",
     .meaning = "A row of the unused-index read could not be understood, so unused indexes are "
                "not looked for."},
    {.id = "unused-indexes",
     .levels = {Level::Info},
     .title = "Unused indexes detected (%d)",
     .meaning = "Non-unique indexes larger than 1 MiB have not been scanned once since the "
                "statistics were reset: they cost space and slow every write, and may be "
                "removable."},
    {.id = "invalid-indexes-query-failed",
     .levels = {Level::Unknown},
     .title = "Invalid index query failed",
     .meaning = "pg_index could not be read, so invalid indexes are not looked for."},
    {.id = "invalid-indexes-scan-failed",
     .levels = {Level::Unknown},
     .title = "Invalid index scan failed",
     .meaning = "A row of the invalid-index read could not be understood, so invalid indexes are "
                "not looked for."},
    {.id = "invalid-indexes",
     .levels = {Level::Warn},
     .title = "Invalid index(es) detected (%d)",
     .meaning = "Indexes whose build did not finish, typically a failed CREATE INDEX "
                "CONCURRENTLY: the planner does not use them, yet they take space and must be "
                "rebuilt."},
    {.id = "duplicate-indexes-query-failed",
     .levels = {Level::Unknown},
     .title = "Duplicate index query failed",
     .meaning = "pg_index could not be read, so duplicate indexes are not looked for."},
    {.id = "duplicate-indexes-scan-failed",
     .levels = {Level::Unknown},
     .title = "Duplicate index scan failed",
     .meaning = "A row of the duplicate-index read could not be understood, so duplicate "
                "indexes are not looked for."},
    {.id = "duplicate-indexes",
     .levels = {Level::Info},
     .title = "Duplicate indexes detected (%d group(s))",
     .meaning = "Indexes of one table share one definition: all but one slow down writes "
                "without serving any query."},
    {.id = "no-primary-key-query-failed",
     .levels = {Level::Unknown},
     .title = "No-primary-key query failed",
     .meaning = "pg_stat_user_tables could not be read, so tables without a primary key are "
                "not looked for."},
    {.id = "no-primary-key-scan-failed",
     .levels = {Level::Unknown},
     .title = "No-primary-key scan failed",
     .meaning = "A row of the no-primary-key read could not be understood, so tables without a "
                "primary key are not looked for."},
    {.id = "no-primary-key",
     .levels = {Level::Info},
     .title = "Tables without a primary key (%d)",
     .meaning = "User tables larger than 1 MiB have no primary key: they cannot take part in "
                "logical replication of updates and deletes, and some tools require one."},
    {.id = "fk-without-index-query-failed",
     .levels = {Level::Unknown},
     .title = "FK-without-index query failed",
     .meaning = "pg_constraint and pg_index could not be read, so foreign keys without an index "
                "are not looked for."},
    {.id = "fk-without-index-scan-failed",
     .levels = {Level::Unknown},
     .title = "FK-without-index scan failed",
     .meaning = "A row of the foreign-key read could not be understood, so foreign keys without "
                "an index are not looked for."},
    {.id = "fk-without-index",
     .levels = {Level::Info},
     .title = "Foreign key(s) without a supporting index (%d)",
     .meaning = "Foreign keys have no index on their referencing columns: each delete or key "
                "update in the referenced table scans the referencing table in full."},
    {.id = "never-analyzed-query-failed",
     .levels = {Level::Unknown},
     .title = "Never-analyzed table query failed",
     .meaning = "pg_stat_user_tables could not be read, so tables never analyzed are not looked "
                "for."},
    {.id = "never-analyzed-scan-failed",
     .levels = {Level::Unknown},
     .title = "Never-analyzed table scan failed",
     .meaning = "A row of the never-analyzed read could not be understood, so tables never "
                "analyzed are not looked for."},
    {.id = "never-analyzed",
     .levels = {Level::Warn},
     .title = "Tables never analyzed (stale planner stats) (%d)",
     .meaning = "Tables with many live rows have never been analyzed, by hand or by "
                "autovacuum: the planner estimates them from defaults and can choose poor plans."},
    {.id = "stale-statistics-query-failed",
     .levels = {Level::Unknown},
     .title = "Stale-statistics query failed",
     .meaning = "pg_stat_user_tables could not be read, so tables with stale statistics are not "
                "looked for."},
    {.id = "stale-statistics-scan-failed",
     .levels = {Level::Unknown},
     .title = "Stale-statistics scan failed",
     .meaning = "A row of the stale-statistics read could not be understood, so tables with "
                "stale statistics are not looked for."},
    {.id = "stale-statistics",
     .levels = {Level::Warn},
     .title = "Tables with stale planner statistics (%d)",
     .meaning = "Analyzed tables have had many times more rows changed since their last analyze "
                "than would trigger autoanalyze: the planner still estimates from the old counts "
                "and autoanalyze is off or far behind for them."},
    {.id = "table-bloat-query-failed",
     .levels = {Level::Unknown},
     .title = "Table bloat query failed",
     .meaning = "pg_stat_user_tables could not be read, so table bloat is not estimated."},
    {.id = "table-bloat-scan-failed",
     .levels = {Level::Unknown},
     .title = "Table bloat scan failed",
     .meaning = "A row of the bloat read could not be understood, so table bloat is not "
                "estimated."},
    {.id = "table-bloat",
     .levels = {Level::Warn},
     .title = "Table bloat estimate: high dead-tuple ratio (%d table(s))",
     .meaning = "Tables larger than 1 MiB hold more than 20 % dead rows by the statistics' "
                "estimate: vacuum is not keeping up and space is wasted."},
    {.id = "largest-tables-query-failed",
     .levels = {Level::Unknown},
     .title = "Largest relations query failed",
     .meaning = "pg_stat_user_tables could not be read, so the largest tables are not listed."},
    {.id = "largest-tables-scan-failed",
     .levels = {Level::Unknown},
     .title = "Largest relations scan failed",
     .meaning = "A row of the table-size read could not be understood, so the largest tables are "
                "not listed."},
    {.id = "largest-tables",
     .levels = {Level::Info},
     .title = "Largest user tables overview (top %d)",
     .meaning = "An overview of the largest user tables with their indexes and TOAST, not a "
                "problem: it shows where the database's space goes."},
    {.id = "locked-relations-query-failed",
     .levels = {Level::Unknown},
     .title = "Locked-relation query failed",
     .meaning = "pg_locks could not be read, so the relations the other reads left out for "
                "another session's lock are not named."},
    {.id = "locked-relations-scan-failed",
     .levels = {Level::Unknown},
     .title = "Locked-relation scan failed",
     .meaning = "A row of the locked-relation read could not be understood, so the relations "
                "left out for another session's lock are not named."},
    {.id = "locked-relations-skipped",
     .levels = {Level::Info},
     .title = "Relations skipped: locked by another session (%d)",
     .meaning = "Another session holds or waits for a lock that any read opening these "
                "relations would queue behind: the run left them out of every size, index and "
                "sequence read rather than wait, so those findings do not cover them."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Schema looks healthy",
     .meaning = "Every read succeeded and found nothing, not even a user table for the size "
                "overview: the database holds no user tables yet."},
};

} // namespace

// Findings come out in the listed step order, which is also the order of kKinds. Any user table
// makes evalLargestRelations report, and a failed read reports its failure. The healthy finding
// therefore appears only when every read succeeds and the size read returns no row.
Findings SchemaCheck::Plan(const Probe &probe, Reads &reads) const {
  // Each step asks for its read here, at plan time; the returned steps callable evaluates them all
  // later.
  Findings steps =
      planInOrder(probe, reads,
                  {planUnusedIndexes, planInvalidIndexes, planDuplicateIndexes, planNoPrimaryKey,
                   planFKWithoutIndex, planNeverAnalyzed, planStaleStatistics, planBloat,
                   planLargestRelations, planSkippedRelations});
  // The planned steps are moved into the callable, which owns them from then on.
  return [steps = std::move(steps)]() mutable {
    return kSection.okIfNone(
        steps(),
        {.id = "healthy",
         .title = "Schema looks healthy",
         .message =
             "No unused, invalid or duplicate indexes detected; all user tables have primary "
             "keys; no FK constraints are missing supporting indexes; all tables have been "
             "analyzed; no significant bloat detected.",
         .doc = kIndexStatsDoc});
  };
}

// The table is static, so the span stays valid for the program's lifetime.
std::span<const Kind> SchemaCheck::Kinds() const {
  return kKinds;
}

// kMinSizeBytes is bound as $1, the statement's size floor.
Findings planUnusedIndexes(const Probe &, Reads &reads) {
  return planSubCheck(reads, kUnusedIndexes, evalUnusedIndexes, kMinSizeBytes);
}

// The statement already applied the size and scan filters, so every row becomes an item, for
// example "public.orders_idx (orders, 12.5 MiB)".
std::vector<Advice> evalUnusedIndexes(std::span<const UnusedIndexRow> rows) {
  return kSection.list(kUnusedIndexes.finding, itemTexts(rows, [](const UnusedIndexRow &r) {
                         return util::strfmt("%s.%s (%s, %.1f MiB)", r.schemaName, r.indexName,
                                             r.relName, util::toMiB(r.sizeBytes));
                       }));
}

// The invalid-index statement takes no parameters.
Findings planInvalidIndexes(const Probe &, Reads &reads) {
  return planSubCheck(reads, kInvalidIndexes, evalInvalidIndexes);
}

namespace {

// What recreating a unique index takes first, with each duplicates query
// the read could make; nothing when no index listed is unique.
std::string duplicateKeysAdvice(std::span<const InvalidIndexRow> rows) {
  // The advice text is added whenever any listed index is unique, even when none of those carries
  // a query. In that case the text ends right after "HAVING count(*) > 1.".
  if (std::ranges::none_of(rows, &InvalidIndexRow::unique)) return {};
  std::vector<std::string> queries;
  for (const InvalidIndexRow &r : rows) {
    // A non-unique row never has a query, and a unique index on a skipped table has none either,
    // so both kinds of row are passed over.
    if (!r.unique || !r.duplicatesQuery) continue;
    // The index name and the query are each quoted, since both come from the server's catalog.
    queries.push_back(util::strfmt("%q: %q", r.schemaName + "." + r.indexName, *r.duplicatesQuery));
  }
  std::string advice =
      " A unique index's build fails on duplicate keys, and fails again on recreating it until "
      "they are gone: first remove the duplicates (keep one row of each key), then recreate it "
      "with CREATE UNIQUE INDEX CONCURRENTLY. Find them with a GROUP BY over the index's key "
      "columns HAVING count(*) > 1";
  // With two unique indexes the tail reads ": \"s.i1\": \"SELECT ...\"; \"s.i2\": \"SELECT ...\""
  // and then the final period.
  if (!queries.empty()) advice += ": " + joinTexts(queries, "; ");
  return advice + ".";
}

} // namespace

// Each item names schema, index and table, for example "public.t_key (on t)".
std::vector<Advice> evalInvalidIndexes(std::span<const InvalidIndexRow> rows) {
  auto found =
      kSection.list(kInvalidIndexes.finding, itemTexts(rows, [](const InvalidIndexRow &r) {
                      return util::strfmt("%s.%s (on %s)", r.schemaName, r.indexName, r.relName);
                    }));
  // Each finding the list yields gets the unique-index advice added to its detail. The advice
  // starts with a space so that it follows the detail's last sentence.
  for (Advice &a : found)
    a.detail += duplicateKeysAdvice(rows);
  return found;
}

// The duplicate-index statement takes no parameters; the grouping is done in SQL.
Findings planDuplicateIndexes(const Probe &, Reads &reads) {
  return planSubCheck(reads, kDuplicateIndexes, evalDuplicateIndexes);
}

// Each row is one group of two or more indexes, and it is shown with the table and the sorted
// index names.
std::vector<Advice> evalDuplicateIndexes(std::span<const DuplicateIndexGroup> rows) {
  return kSection.list(kDuplicateIndexes.finding, itemTexts(rows, [](const DuplicateIndexGroup &g) {
                         return util::strfmt("%s: [%s]", g.relName, joinTexts(g.indexNames, ", "));
                       }));
}

// This statement binds no parameter.
Findings planFKWithoutIndex(const Probe &, Reads &reads) {
  return planSubCheck(reads, kFKWithoutIndex, evalFKWithoutIndex);
}

// Each constraint is shown with its table, for example "public.orders (fk=orders_customer_fkey)".
std::vector<Advice> evalFKWithoutIndex(std::span<const FKNoIndexRow> rows) {
  return kSection.list(kFKWithoutIndex.finding, itemTexts(rows, [](const FKNoIndexRow &r) {
                         return util::strfmt("%s.%s (fk=%s)", r.schemaName, r.relName,
                                             r.constraintName);
                       }));
}

// kMinSizeBytes is bound as $1, so only tables with a heap over 1 MiB are read.
Findings planNoPrimaryKey(const Probe &, Reads &reads) {
  return planSubCheck(reads, kNoPrimaryKey, evalNoPrimaryKey, kMinSizeBytes);
}

// Sizes come in bytes and are printed in MiB with one decimal.
std::vector<Advice> evalNoPrimaryKey(std::span<const NoPKRow> rows) {
  return kSection.list(kNoPrimaryKey.finding, itemTexts(rows, [](const NoPKRow &r) {
                         return util::strfmt("%s.%s (%.1f MiB)", r.schemaName, r.relName,
                                             util::toMiB(r.sizeBytes));
                       }));
}

// kMinLiveTuples is bound as $1.
Findings planNeverAnalyzed(const Probe &, Reads &reads) {
  return planSubCheck(reads, kNeverAnalyzed, evalNeverAnalyzed, kMinLiveTuples);
}

// An item reads like "public.t (25000 live tup) [never vacuumed]", and the tag appears only when
// no vacuum of either kind is recorded.
std::vector<Advice> evalNeverAnalyzed(std::span<const NeverAnalyzedRow> rows) {
  const auto items = itemTexts(rows, [](const NeverAnalyzedRow &r) {
    std::string item = util::strfmt("%s.%s (%d live tup)", r.schemaName, r.relName, r.liveTuples);
    if (r.neverVacuum) item += " [never vacuumed]";
    return item;
  });
  // kMinLiveTuples fills the message's second %d, the live-row floor.
  return kSection.list(kNeverAnalyzed.finding, items, kMinLiveTuples);
}

// A setting the server does not report falls back to the server default (50 and 0.1); both are
// read as floating-point numbers.
AnalyzeTrigger analyzeTriggerOf(const pg::Settings &settings) {
  return {settings.Float("autovacuum_analyze_threshold").value_or(kDefaultAnalyzeThreshold),
          settings.Float("autovacuum_analyze_scale_factor").value_or(kDefaultAnalyzeScaleFactor)};
}

// Requires probe.settings to be set, since it is dereferenced. The server's trigger is worked out
// once, bound as $3 and $4, and captured for the eval, so the SQL filter and isStale judge with
// the same values. $1 is kStaleMinModified, $2 kStaleTriggerFactor, $5 kListedItems.
Findings planStaleStatistics(const Probe &probe, Reads &reads) {
  const AnalyzeTrigger server = analyzeTriggerOf(*probe.settings);
  return planSubCheck(
      reads, kStaleStatistics,
      [server](std::span<const StaleStatsRow> rows) { return evalStaleStatistics(rows, server); },
      kStaleMinModified, kStaleTriggerFactor, server.threshold, server.scaleFactor, kListedItems);
}

namespace {

// Autovacuum counts a table never counted (reltuples -1) as empty.
bool isStale(const StaleStatsRow &r, AnalyzeTrigger server) {
  // This repeats the statement's WHERE. With no per-table setting, a threshold of 50, a scale
  // factor of 0.1 and 10,000 counted rows, the trigger is 50 + 0.1 × 10,000 = 1,050. The table is
  // stale once its modified count is at least kStaleMinModified and above kStaleTriggerFactor ×
  // 1,050.
  const double trigger = r.threshold.value_or(server.threshold) +
                         r.scaleFactor.value_or(server.scaleFactor) * std::max(r.relTuples, 0.0);
  // Tables never analyzed fail the first test, so they stay in the never-analyzed finding alone.
  return r.analyzed && r.modifiedSinceAnalyze >= kStaleMinModified &&
         static_cast<double>(r.modifiedSinceAnalyze) > kStaleTriggerFactor * trigger;
}

// A negative reltuples means the table was never counted and is shown as "uncounted", not as -1.
std::string staleItem(const StaleStatsRow &r) {
  const std::string counted =
      r.relTuples < 0 ? std::string("uncounted") : util::strfmt("%.0f", r.relTuples);
  return util::strfmt("%s.%s (%s rows at last analyze, %d now, %d modified since)", r.schemaName,
                      r.relName, counted, r.liveTuples, r.modifiedSinceAnalyze);
}

} // namespace

// Never-analysed tables have their own finding: they are not listed again.
std::vector<Advice> evalStaleStatistics(std::span<const StaleStatsRow> rows,
                                        AnalyzeTrigger server) {
  // Rows that do not meet the same predicate as the statement's filter are dropped here.
  std::vector<StaleStatsRow> stale;
  std::ranges::copy_if(rows, std::back_inserter(stale),
                       [server](const StaleStatsRow &r) { return isStale(r, server); });
  // The sort is stable and descending, so tables with equal modified counts keep the statement's
  // schema and name order.
  std::ranges::stable_sort(stale, std::greater{}, &StaleStatsRow::modifiedSinceAnalyze);
  // found becomes the larger of the kept rows and the statement's window count, with a negative
  // count read as 0. If 57 tables match but only kListedItems rows came back, found is 57.
  std::size_t found = stale.size();
  for (const StaleStatsRow &r : stale) {
    found = std::max(found, static_cast<std::size_t>(std::max<std::int64_t>(r.found, 0)));
  }
  // listPart gets the full count, so the title and message report all matching tables while
  // listing only the rows read.
  return kSection.listPart(kStaleStatistics.finding, itemTexts<StaleStatsRow>(stale, staleItem),
                           found, kStaleMinModified, kStaleTriggerFactor);
}

// kMinSizeBytes is bound as $1, the same floor evalBloat checks again.
Findings planBloat(const Probe &, Reads &reads) {
  return planSubCheck(reads, kBloat, evalBloat, kMinSizeBytes);
}

namespace {

// The live rows of a table: the statistics' count, else, where that is 0
// (counts lost in a crash, reset, or never kept), the last VACUUM's or
// ANALYZE's estimate; reltuples reads -1 (from 14 on) or 0 until there is one.
double liveEstimate(const BloatRow &r) {
  // With 0 live rows in the statistics and reltuples at -1 or absent, the estimate is 0, leaving
  // the ratio to the dead rows alone.
  if (r.liveTuples > 0) return static_cast<double>(r.liveTuples);
  return std::max(r.relTuples.value_or(0), 0.0);
}

} // namespace

std::vector<Advice> evalBloat(std::span<const BloatRow> rows) {
  std::vector<std::string> items;
  for (const BloatRow &r : rows) {
    // Summed as doubles: server counters near the 64-bit limit would overflow an integer sum.
    const double dead = static_cast<double>(r.deadTuples);
    const double total = dead + liveEstimate(r);
    // This guards the division: a table with neither dead nor estimated live rows is skipped.
    if (total <= 0) continue;
    const double ratio = dead / total;
    // Both limits are strict. With 300 dead, 0 live and reltuples 900, the total is 1,200 and the
    // ratio 0.25, so the item shows "dead=25.0%" when the table is over 1 MiB.
    if (ratio <= kBloatRatio || r.sizeBytes <= kMinSizeBytes) continue;
    items.push_back(util::strfmt("%s.%s (dead=%.1f%%, size=%.1f MiB)", r.schemaName, r.relName,
                                 ratio * 100, util::toMiB(r.sizeBytes)));
  }
  // kBloatPercentShown fills the message's %.0f%%, which reads "20%".
  return kSection.list(kBloat.finding, items, kBloatPercentShown);
}

// kLargestTables is bound as $1, the statement's LIMIT.
Findings planLargestRelations(const Probe &, Reads &reads) {
  return planSubCheck(reads, kLargestRelations, evalLargestRelations, kLargestTables);
}

// An overview, not a problem list: every record is shown and there is no tail.
std::vector<Advice> evalLargestRelations(std::span<const LargestRelRow> rows) {
  // No user table means no finding at all, which leaves room for the healthy finding.
  if (rows.empty()) return {};
  const auto items = itemTexts(rows, [](const LargestRelRow &r) {
    return util::strfmt("%s.%s (%.1f MiB)", r.schemaName, r.relName, util::toMiB(r.totalBytes));
  });
  // The finding is built directly: seven rows give the title "Largest user tables overview (top
  // 7)", with the detail and doc taken as they stand.
  const auto &list = kLargestRelations.finding;
  return {kSection.finding(list.level, {.id = list.id,
                                        .title = util::strfmt(list.title, rows.size()),
                                        .message = util::strfmt(list.message, rows.size(),
                                                                joinTexts(items, list.separator)),
                                        .detail = list.detail,
                                        .doc = list.doc})};
}

// The skipped-relations statement takes no parameters; the lock skip itself defines its rows.
Findings planSkippedRelations(const Probe &, Reads &reads) {
  return planSubCheck(reads, kSkippedRelationsList, evalSkippedRelations);
}

// Names are another role's text: shown quoted.
std::vector<Advice> evalSkippedRelations(std::span<const SkippedRelRow> rows) {
  // Each item is the schema-qualified name, quoted as a whole.
  return kSection.list(kSkippedRelationsList.finding, itemTexts(rows, [](const SkippedRelRow &r) {
                         return util::strfmt("%q", r.schemaName + "." + r.relName);
                       }));
}

} // namespace dbsage::checks

/*
 * Looks for two integrity risks in the current database: collations whose recorded version differs
 * from the one the collation library now reports, and data checksum failures counted by
 * pg_stat_database. Plan runs planCollations and then planChecksums through planInOrder. Each plan
 * registers its reads with Reads up front and returns a closure; the closure later collects the
 * results and passes them to the eval functions. evalCollations first learns which version
 * functions the role may not execute. It then drops the findings of reads that call those
 * functions and reports the gap once instead. The eval functions take plain rows or read results,
 * so they can be used without the Reads machinery.
 */
#include "checks/integrity.h"

#include <algorithm>

#include "checks/visibility.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = IntegrityCheck::kInfo.findings();
constexpr std::string_view kCollationDoc =
    "/docs/current/sql-altercollation.html#SQL-ALTERCOLLATION-NOTES";
constexpr std::string_view kChecksumDoc = "/docs/current/checksums.html";

// The two functions that ask the collation library for its version, as
// kUnexecutableFunctions names them.
constexpr std::string_view kCollationVersionFunction = "pg_collation_actual_version(oid)";
// executable compares these strings exactly with the object names of the denied functions, so they
// must match how kUnexecutableFunctions writes them.
constexpr std::string_view kDatabaseVersionFunction = "pg_database_collation_actual_version(oid)";

// Returns one row for the current database only. It is asked only on version 15 and later, and
// either version column may be NULL.
constexpr Read<DatabaseCollationRow> kDatabaseCollation{
    "SELECT datname::text, datcollversion, pg_database_collation_actual_version(oid) FROM "
    "pg_database WHERE datname = current_database()",
    [](pg::Rows &rows, DatabaseCollationRow &row) {
      return rows.Scan(row.name, row.recorded, row.actual);
    }};

// The collations with a recorded version that a relation or one of its
// columns depends on, found through pg_depend's index on the referenced
// object; the library is asked only for those (the materialized step keeps
// it from being asked for each of the hundreds a server ships). The first
// $1 whose version changed, by name, with how many indexes and columns use
// each. Wrapped in one SELECT, as every statement dbsage sends.
constexpr Read<CollationVersionRow> kCollationVersions{
    "SELECT * FROM (WITH used AS MATERIALIZED (SELECT c.oid, format('%I.%I', n.nspname, "
    "c.collname) AS name, "
    "c.collversion FROM pg_collation c JOIN pg_namespace n ON n.oid = c.collnamespace WHERE "
    "c.collversion IS NOT NULL AND EXISTS (SELECT FROM pg_depend d WHERE d.refclassid = "
    "'pg_collation'::regclass AND d.refobjid = c.oid AND d.classid = 'pg_class'::regclass)), "
    "versions AS MATERIALIZED (SELECT u.*, pg_collation_actual_version(u.oid) AS actual FROM used "
    "u), "
    "changed AS (SELECT v.*, count(*) OVER () AS total FROM versions v WHERE v.actual <> "
    "v.collversion ORDER BY v.name LIMIT $1) "
    "SELECT ch.name, ch.collversion, ch.actual, ch.total, uses.indexes, uses.columns FROM changed "
    "ch CROSS JOIN LATERAL (SELECT count(*) FILTER (WHERE r.relkind IN ('i', 'I')) AS indexes, "
    "count(*) FILTER (WHERE r.relkind NOT IN ('i', 'I') AND d.objsubid <> 0) AS columns FROM "
    "pg_depend d JOIN pg_class r ON r.oid = d.objid WHERE d.refclassid = "
    "'pg_collation'::regclass AND d.refobjid = ch.oid AND d.classid = 'pg_class'::regclass) uses "
    "ORDER BY ch.name) collation_rows ORDER BY name",
    [](pg::Rows &rows, CollationVersionRow &row) {
      // total is a window count taken before the LIMIT. If 30 collations changed and $1 is 10,
      // each of the 10 rows returned carries a total of 30.
      return rows.Scan(row.name, row.recorded, row.actual, row.total, row.indexes, row.columns);
    }};

// The time in UTC, as the session's time zone and date style would change
// the text of a timestamp.
constexpr Read<ChecksumRow> kChecksums{
    "SELECT checksum_failures, to_char(checksum_last_failure AT TIME ZONE 'UTC', 'YYYY-MM-DD "
    "HH24:MI:SS \"UTC\"') FROM pg_stat_database WHERE datname = current_database()",
    [](pg::Rows &rows, ChecksumRow &row) { return rows.Scan(row.failures, row.lastFailure); }};

// Shared by the database-level finding and the per-collation list finding, so both explain the
// risk in the same words.
constexpr std::string_view kStaleOrder =
    "Indexes on text sorted by the old rules no longer match the library's comparisons: "
    "lookups can miss rows and unique indexes can admit duplicates.";

constexpr ListTexts<1> kChangedCollations{
    .level = Level::Bad,
    .title = "Collation versions have changed (%d)",
    .message = "%d collation(s) used by this database record another version than the "
               "collation library now gives. %s Changed (recorded, now): %s.",
    .detail = "Rebuild every index that uses each collation (REINDEX INDEX …, or REINDEX INDEX "
              "CONCURRENTLY … to keep writes going); only then record the library's version with "
              "ALTER COLLATION … REFRESH VERSION, as refreshing alone hides the problem.",
    .doc = kCollationDoc,
    .separator = "; ",
    .id = "collation-versions-changed"};

// Passed to denied in evalCollations, which names the functions the role may not execute in a
// single Unknown finding.
constexpr DeniedObjects kDeniedFunctions{
    .id = "version-functions-not-executable",
    .kind = "function",
    .effect = "The collation versions recorded in this database were not compared with the "
              "library's, so text indexes sorted by an older library go unnoticed.",
    .detail = kExecuteDetail};

// A statement that calls a function the role may not execute fails whole:
// that failure is the gap, named once, not a failed read.
bool executable(const CollationsRead &read, std::string_view function) {
  // A linear scan with exact string equality; an empty list of denied functions makes every
  // function executable.
  return std::ranges::none_of(read.unexecutable,
                              [&](const Denied &gap) { return gap.object == function; });
}

// The kinds of finding, in the order evalCollations and evalChecksumRead make them.
constexpr Kind kKinds[] = {
    {.id = "database-collation-unreadable",
     .levels = {Level::Unknown},
     .title = "Database collation version unavailable",
     .meaning = "The database's recorded collation version could not be read, so a changed "
                "default collation goes unnoticed."},
    {.id = "database-collation-changed",
     .levels = {Level::Bad},
     .title = "Database collation version has changed",
     .meaning = "The collation library now gives another version for the database's default "
                "collation than the database recorded: text indexes sorted by the old rules can "
                "miss rows and admit duplicates until they are rebuilt."},
    {.id = "collation-versions-query-failed",
     .levels = {Level::Unknown},
     .title = "Collation-version query failed",
     .meaning = "The versions of the collations this database uses could not be read, so indexes "
                "sorted by an older collation library go unnoticed."},
    {.id = "collation-versions-scan-failed",
     .levels = {Level::Unknown},
     .title = "Collation-version scan failed",
     .meaning = "A row of the collation versions could not be read, so indexes sorted by an older "
                "collation library go unnoticed."},
    {.id = "collation-versions-changed",
     .levels = {Level::Bad},
     .title = "Collation versions have changed (%d)",
     .meaning = "Collations used by indexes or columns record another version than the library "
                "now gives: text indexes sorted by the old rules can miss rows and admit "
                "duplicates until they are rebuilt."},
    {.id = "version-functions-not-executable",
     .levels = {Level::Unknown},
     .title = "%d function(s) not readable by the connecting role",
     .meaning = "The connecting role may not execute the functions that ask the collation library "
                "for its versions, so changed collations are not looked for."},
    {.id = "checksum-failures-unreadable",
     .levels = {Level::Unknown},
     .title = "Checksum-failure stats unavailable",
     .meaning = "pg_stat_database could not be read, so pages that failed their checksum are not "
                "reported."},
    {.id = "checksum-failures",
     .levels = {Level::Bad},
     .title = "Data checksum failures detected",
     .meaning = "Pages read from disk did not match the checksums they were written with: the "
                "storage has returned corrupted data, and the damage may be anywhere."},
};

std::string changedItem(const CollationVersionRow &row) {
  // Dereferences row.actual, so callers must pass only rows where it is set; evalCollationVersions
  // checks this first.
  return util::strfmt("%s (%q, %q; %d index(es), %d column(s))", row.name, row.recorded,
                      *row.actual, row.indexes, row.columns);
}

std::vector<Advice> databasePart(const util::Result<DatabaseCollationRow> &row) {
  // A failed read becomes a single Unknown finding that carries the read's error, in place of any
  // comparison.
  if (!row) {
    return {kSection.failed({.id = "database-collation-unreadable",
                             .title = "Database collation version unavailable",
                             .message = "Could not read the database's collation version: %v",
                             .doc = kCollationDoc},
                            row.error())};
  }
  return evalDatabaseCollation(*row);
}

std::vector<Advice>
collationsPart(const std::expected<std::vector<CollationVersionRow>, QueryFailure> &rows) {
  if (!rows) {
    // failureAdvice receives separate texts and ids for a failed query and for a failed row scan.
    return {failureAdvice(kSection,
                          {"Collation-version query failed",
                           "Could not read the collations' versions: %v",
                           "Collation-version scan failed", "Could not scan collation row: %v",
                           "collation-versions-query-failed", "collation-versions-scan-failed"},
                          rows.error(), kCollationDoc)};
  }
  return evalCollationVersions(*rows);
}

} // namespace

// A library that reports no version (NULL) makes no claim to compare.
std::vector<Advice> evalDatabaseCollation(const DatabaseCollationRow &row) {
  // An equal pair, or a NULL on either side, gives no finding.
  if (!row.recorded || !row.actual || *row.recorded == *row.actual) return {};
  return {kSection.bad(
      {.id = "database-collation-changed",
       .title = "Database collation version has changed",
       .message = util::strfmt("Database %q records collation version %q, but the collation "
                               "library now gives %q. %s",
                               row.name, *row.recorded, *row.actual, kStaleOrder),
       .detail = "Rebuild the database's indexes on text (REINDEX DATABASE, or REINDEX INDEX "
                 "CONCURRENTLY … index by index to keep writes going); only then record the "
                 "library's version with ALTER DATABASE … REFRESH COLLATION VERSION, as "
                 "refreshing alone hides the problem.",
       .doc = kCollationDoc})};
}

std::vector<Advice> evalCollationVersions(std::span<const CollationVersionRow> rows) {
  std::vector<std::string> items;
  std::size_t total = 0;
  // Every row carries the same window total, so taking the maximum gives that total; with no rows
  // it stays 0.
  for (const CollationVersionRow &row : rows) {
    total = std::max(total, static_cast<std::size_t>(row.total));
    // The SQL's <> already drops rows whose actual version is NULL; this check keeps changedItem's
    // dereference valid for any rows passed in directly.
    if (row.actual && *row.actual != row.recorded) items.push_back(changedItem(row));
  }
  // total, not items.size(), is passed, because the query's LIMIT can return fewer rows than there
  // are changed collations.
  return kSection.listPart(kChangedCollations, items, total, kStaleOrder);
}

std::vector<Advice> evalCollations(const CollationsRead &read) {
  std::vector<Advice> out;
  // read.database is absent before version 15. This part is skipped both then and when its
  // function is not executable, so a denied function is reported only through the gap finding.
  if (read.database && executable(read, kDatabaseVersionFunction))
    out = databasePart(*read.database);
  if (executable(read, kCollationVersionFunction))
    util::append(out, collationsPart(read.collations));
  // A finding is added only when denied returns one.
  if (auto gap = denied(kSection, Level::Unknown, kDeniedFunctions, read.unexecutable))
    out.push_back(std::move(*gap));
  return out;
}

std::vector<Advice> evalChecksumFailures(const ChecksumRow &row) {
  // A NULL count, or one at or below kMostChecksumFailures, gives no finding.
  if (!row.failures || *row.failures <= kMostChecksumFailures) return {};
  return {kSection.bad(
      {.id = "checksum-failures",
       .title = "Data checksum failures detected",
       .message = util::strfmt("pg_stat_database counts %d checksum failure(s) in this database, "
                               "the last at %s. Pages read from disk did not match the checksums "
                               "they were written with: the storage has corrupted data.",
                               *row.failures, row.lastFailure.value_or("an unrecorded time")),
       .detail = "Treat the storage as failing. The server log names each damaged file and block "
                 "(\"page verification failed\"); check the disks, controller and filesystem, "
                 "find the extent of the damage with pg_amcheck, and restore the damaged "
                 "relations from a backup taken before the corruption. The count stays until the "
                 "database's statistics are reset.",
       .doc = kChecksumDoc})};
}

std::vector<Advice> evalChecksumRead(const util::Result<ChecksumRow> &row) {
  if (!row) {
    return {
        kSection.failed({.id = "checksum-failures-unreadable",
                         .title = "Checksum-failure stats unavailable",
                         .message = "Could not query pg_stat_database for checksum failures: %v",
                         .doc = kChecksumDoc},
                        row.error())};
  }
  // Reached only with a successful read; an unreadable row was already reported above as an
  // Unknown finding.
  return evalChecksumFailures(*row);
}

namespace {

Findings planCollations(const Probe &probe, Reads &reads) {
  // A database records its collation's version from PostgreSQL 15 on.
  const bool databaseVersion = probe.version.AtLeast(15, 0);
  // The argument is the list of function signatures, joined by ';'. It includes the database-level
  // function only on version 15 and later, when that function is called at all.
  auto functions = reads.Ask(
      kUnexecutableFunctions,
      databaseVersion ? util::strfmt("%s;%s", kCollationVersionFunction, kDatabaseVersionFunction)
                      : std::string(kCollationVersionFunction));
  // When databaseVersion is false, AskIf leaves database empty, so databaseRow stays unset and
  // evalCollations skips the database part.
  auto database = reads.AskIf(databaseVersion, kDatabaseCollation);
  // kListedItems is bound to the query's $1 and caps how many changed collations come back.
  auto collations = reads.Ask(kCollationVersions, kListedItems);
  return [functions = std::move(functions), database = std::move(database),
          collations = std::move(collations)]() mutable {
    std::vector<Denied> unexecutable = checks::unexecutable(functions.rows());
    std::optional<util::Result<DatabaseCollationRow>> databaseRow;
    if (database) databaseRow = database->row();
    // The collation read is always asked for, but evalCollations ignores its result when its
    // version function is among those the role may not execute.
    return evalCollations({std::move(unexecutable), std::move(databaseRow), collations.rows()});
  };
}

// Needs nothing from the probe: checksum failure counts are read the same way on every version
// this check runs against.
Findings planChecksums(const Probe &, Reads &reads) {
  return
      [checksums = reads.Ask(kChecksums)]() mutable { return evalChecksumRead(checksums.row()); };
}

} // namespace

std::span<const Kind> IntegrityCheck::Kinds() const {
  return kKinds;
}

Findings IntegrityCheck::Plan(const Probe &probe, Reads &reads) const {
  // The order collations-then-checksums matches the order of kKinds, so findings come out in the
  // listed order.
  return planInOrder(probe, reads, {planCollations, planChecksums});
}

} // namespace dbsage::checks

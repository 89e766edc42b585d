/*
 * Tests the integrity check's collation and checksum parts. evalDatabaseCollation and
 * evalCollationVersions compare each recorded collation version with what the library now gives.
 * evalCollations combines the grant read with both version reads and decides which failures become
 * findings. evalChecksumFailures and evalChecksumRead turn the pg_stat_database checksum counter,
 * or its failed read, into findings. The last test checks that IntegrityCheck plans the
 * database-version read only from version 15.
 */
#include "checks/integrity.h"

#include <climits>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

const std::string kCollationDoc =
    docURL("/docs/current/sql-altercollation.html#SQL-ALTERCOLLATION-NOTES");

// The advice is fixed; only the message differs between cases.
Finding databaseChanged(std::string message) {
  return {Level::Bad,
          "Storage",
          "Database collation version has changed",
          std::move(message),
          "Rebuild the database's indexes on text (REINDEX DATABASE, or REINDEX INDEX "
          "CONCURRENTLY … index by index to keep writes going); only then record the library's "
          "version with ALTER DATABASE … REFRESH COLLATION VERSION, as refreshing alone hides the "
          "problem.",
          kCollationDoc};
}

TEST(IntegrityDatabaseCollation, RecordedAgainstTheLibrary) {
  struct Case {
    std::string label;
    DatabaseCollationRow row;
    std::vector<Finding> want;
  };
  // Differing versions give one Bad finding; a missing version on either side gives none. The name
  // and versions are quoted with quote, newline and escape bytes written as \", \n and \x1b.
  const Case cases[] = {
      {"the same version", {"app", "153.120", "153.120"}, {}},
      {"another version",
       {"app", "153.80", "153.120"},
       {databaseChanged("Database \"app\" records collation version \"153.80\", but the collation "
                        "library now gives \"153.120\". Indexes on text sorted by the old rules "
                        "no longer match the library's comparisons: lookups can miss rows and "
                        "unique indexes can admit duplicates.")}},
      {"a name and versions shown inert",
       {"we\"ird\n", "2.36", "2.41\x1b"},
       {databaseChanged("Database \"we\\\"ird\\n\" records collation version \"2.36\", but the "
                        "collation library now gives \"2.41\\x1b\". Indexes on text sorted by the "
                        "old rules no longer match the library's comparisons: lookups can miss "
                        "rows and unique indexes can admit duplicates.")}},
      {"no version recorded (libc C locale)", {"app", std::nullopt, "2.36"}, {}},
      {"the library gives none", {"app", "2.36", std::nullopt}, {}},
      {"neither has one", {"app", std::nullopt, std::nullopt}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalDatabaseCollation(c.row)), c.want);
  }
}

// The message fixes the count at 2, so this builder fits only the two-row case.
Finding collationsChanged(std::string title, std::string list) {
  return {Level::Bad,
          "Storage",
          std::move(title),
          "2 collation(s) used by this database record another version than the collation "
          "library now gives. Indexes on text sorted by the old rules no longer match the "
          "library's comparisons: lookups can miss rows and unique indexes can admit duplicates. "
          "Changed (recorded, now): " +
              list + ".",
          "Rebuild every index that uses each collation (REINDEX INDEX …, or REINDEX INDEX "
          "CONCURRENTLY … to keep writes going); only then record the library's version with "
          "ALTER COLLATION … REFRESH VERSION, as refreshing alone hides the problem.",
          kCollationDoc};
}

TEST(IntegrityCollationVersions, ChangedOnesAreListed) {
  // The fields read back as name, recorded version, library version, total collations found, index
  // count and column count, as the expected list shows; the 2 is the count in the title.
  const CollationVersionRow icu{"pg_catalog.\"und-x-icu\"", "153.80", "153.120", 2, 3, 1};
  // The doubled quote in the name is kept as given in the listed entry.
  const CollationVersionRow german{"public.\"de\"\"x\"", "1.0", "153.120", 2, 0, 2};
  struct Case {
    std::string label;
    std::vector<CollationVersionRow> rows;
    std::vector<Finding> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"two changed",
       {icu, german},
       {collationsChanged("Collation versions have changed (2)",
                          "pg_catalog.\"und-x-icu\" (\"153.80\", \"153.120\"; 3 index(es), 1 "
                          "column(s)); public.\"de\"\"x\" (\"1.0\", \"153.120\"; 0 index(es), 2 "
                          "column(s))")}},
      {"the library gives no version", {{"public.c", "1.0", std::nullopt, 1, 1, 0}}, {}},
      {"the same version", {{"public.c", "153.120", "153.120", 1, 1, 0}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalCollationVersions(c.rows)), c.want);
  }
}

// Two rows read with a found count of 12: the title and the count say 12, and the list ends with
// "… and 10 more", 12 less the 2 listed.
TEST(IntegrityCollationVersions, CollationsBeyondTheReadAreCounted) {
  CollationVersionRow first{"public.a", "1", "2", 12, 1, 0};
  CollationVersionRow second{"public.b", "1", "2", 12, 1, 0};
  const auto found = evalCollationVersions(std::vector{first, second});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Collation versions have changed (12)");
  EXPECT_TRUE(found[0].message.starts_with("12 collation(s)")) << found[0].message;
  EXPECT_TRUE(found[0].message.ends_with("column(s)) … and 10 more.")) << found[0].message;
}

// Both pairs of versions differ, so each yields one Bad finding when judged.
const CollationVersionRow kChanged{"public.c", "1.0", "153.120", 1, 1, 0};
const DatabaseCollationRow kDatabaseChanged{"app", "1.0", "153.120"};

// Wraps the text as a failure at the Query step, the shape the collation-version read fails with.
QueryFailure failure(std::string text) {
  return {FailureStep::Query, util::Error(std::move(text))};
}

// The version functions the role may not execute, sorted as the read gives them.
std::vector<Denied> grants(bool collation, bool database) {
  std::vector<Denied> gaps;
  if (!collation) gaps.push_back({"pg_collation_actual_version(oid)", "EXECUTE"});
  if (!database) gaps.push_back({"pg_database_collation_actual_version(oid)", "EXECUTE"});
  return gaps;
}

// The count is text so it can go into the title and the message alike.
Finding deniedFunctions(std::string count, std::string list) {
  return {Level::Unknown,
          "Storage",
          count + " function(s) not readable by the connecting role",
          "The connecting role lacks the privilege shown on " + count + " function(s): " + list +
              ". The collation versions recorded in this database were not compared with the "
              "library's, so text indexes sorted by an older library go unnoticed.",
          "Grant the role EXECUTE on each function listed (GRANT EXECUTE ON FUNCTION <function> TO "
          "<role>); PostgreSQL grants it to every role unless an administrator revoked it.",
          docURL("/docs/current/ddl-priv.html")};
}

const std::string kPermissionDenied = "ERROR: permission denied for function";

TEST(IntegrityCollationParts, PrivilegesAndFailures) {
  struct Case {
    std::string label;
    CollationsRead read;
    std::vector<Finding> want;
  };
  const Finding collationsUnread{Level::Unknown,
                                 "Storage",
                                 "Collation-version query failed",
                                 "Could not read the collations' versions: ERROR: boom",
                                 "",
                                 kCollationDoc};
  // CollationsRead holds the grant gaps, the database read and the collation read, in that order.
  // Database findings come before collation findings, and a denied-function finding comes last. A
  // permission failure on a denied function is folded into that finding, not reported on its own.
  // With no gap known, each failure is its own Unknown finding. With the grants fine, a failure
  // for another reason is reported as is.
  const Case cases[] = {
      {"both parts, in order",
       {grants(true, true), kDatabaseChanged, std::vector{kChanged}},
       {findingOf(evalDatabaseCollation(kDatabaseChanged)[0]),
        findingOf(evalCollationVersions(std::vector{kChanged})[0])}},
      {"before 15 no database part",
       {grants(true, true), std::nullopt, std::vector{kChanged}},
       {findingOf(evalCollationVersions(std::vector{kChanged})[0])}},
      {"collation function not executable: its failure is the gap",
       {grants(false, true), DatabaseCollationRow{"app", "1", "1"},
        std::unexpected(failure(kPermissionDenied))},
       {deniedFunctions("1", "pg_collation_actual_version(oid) (EXECUTE)")}},
      {"database function not executable: the collations still judged",
       {grants(true, false), std::unexpected(util::Error(kPermissionDenied)),
        std::vector{kChanged}},
       {findingOf(evalCollationVersions(std::vector{kChanged})[0]),
        deniedFunctions("1", "pg_database_collation_actual_version(oid) (EXECUTE)")}},
      {"neither executable",
       {grants(false, false), std::unexpected(util::Error(kPermissionDenied)),
        std::unexpected(failure(kPermissionDenied))},
       {deniedFunctions("2", "pg_collation_actual_version(oid) (EXECUTE), "
                             "pg_database_collation_actual_version(oid) (EXECUTE)")}},
      {"no gap known: each read tells its own failure",
       {{},
        std::unexpected(util::Error("ERROR: could not load locale")),
        std::unexpected(failure("ERROR: boom"))},
       {{Level::Unknown, "Storage", "Database collation version unavailable",
         "Could not read the database's collation version: ERROR: could not load locale", "",
         kCollationDoc},
        collationsUnread}},
      {"the grants read, a version read failed for another reason",
       {grants(true, true), DatabaseCollationRow{"app", "1", "1"},
        std::unexpected(failure("ERROR: boom"))},
       {collationsUnread}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalCollations(c.read)), c.want);
  }
}

TEST(IntegrityChecksumFailures, Thresholds) {
  const auto failing = [](std::string count, std::string last) {
    return Finding{Level::Bad,
                   "Storage",
                   "Data checksum failures detected",
                   "pg_stat_database counts " + count +
                       " checksum failure(s) in this database, the last at " + last +
                       ". Pages read from disk did not match the checksums they were written "
                       "with: the storage has corrupted data.",
                   "Treat the storage as failing. The server log names each damaged file and "
                   "block (\"page verification failed\"); check the disks, controller and "
                   "filesystem, find the extent of the damage with pg_amcheck, and restore the "
                   "damaged relations from a backup taken before the corruption. The count stays "
                   "until the database's statistics are reset.",
                   docURL("/docs/current/checksums.html")};
  };
  struct Case {
    std::string label;
    ChecksumRow row;
    std::vector<Finding> want;
  };
  // A NULL count means checksums are off and a count of 0 means none failed; both give nothing.
  // The largest count prints in full, and a missing time reads "an unrecorded time".
  const Case cases[] = {
      {"checksums off (NULL count)", {std::nullopt, std::nullopt}, {}},
      {"no failure", {0, std::nullopt}, {}},
      {"one failure", {1, "2026-12-16 23:40:01 UTC"}, {failing("1", "2026-12-16 23:40:01 UTC")}},
      {"the counter's limit",
       {LLONG_MAX, "2026-12-16 23:40:01 UTC"},
       {failing("9223372036854775807", "2026-12-16 23:40:01 UTC")}},
      {"no time kept", {3, std::nullopt}, {failing("3", "an unrecorded time")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalChecksumFailures(c.row)), c.want);
  }
}

TEST(IntegrityChecksumFailures, AFailedReadIsUnknown) {
  // A failed read gives one Unknown finding that quotes the error, with no advice.
  EXPECT_EQ(findingsOf(evalChecksumRead(std::unexpected(util::Error("ERROR: boom")))),
            (std::vector<Finding>{{Level::Unknown, "Storage", "Checksum-failure stats unavailable",
                                   "Could not query pg_stat_database for checksum failures: "
                                   "ERROR: boom",
                                   "", docURL("/docs/current/checksums.html")}}));
}

TEST(IntegrityCheck, DatabaseVersionReadFrom15On) {
  const auto settings = settingsOf({});
  const osinspect::NoopInspector os;
  // True when any planned statement's SQL reads datcollversion.
  const auto readsDatabaseVersion = [&](pg::ServerVersion version) {
    return std::ranges::any_of(
        plannedStatements(IntegrityCheck{}, serverlessProbe(settings, version, os)),
        [](const pg::Statement &s) { return s.sql.find("datcollversion") != std::string::npos; });
  };
  // The database collation version is not read for 14, and is read for 15 and later.
  EXPECT_FALSE(readsDatabaseVersion({14, 13}));
  EXPECT_TRUE(readsDatabaseVersion({15, 0}));
  EXPECT_TRUE(readsDatabaseVersion({19, 0}));
}

} // namespace
} // namespace dbsage::checks

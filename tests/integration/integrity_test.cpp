// Stored data dbsage must no longer trust, made for real on servers of the
// tests' own: collation versions recorded before the library changed (the
// state an OS upgrade leaves), and a heap page damaged on disk under data
// checksums (tests/integration/checksums.sh).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "admin.h"
#include "harness.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

using nlohmann::json;

// The Storage findings of the report with this title, in one database
// (empty: a single-database run).
std::vector<json> storageFindings(const json &report, const std::string &title,
                                  const std::string &database = {}) {
  // Keeps a finding only when its section, title and database all match exactly. A finding with no
  // database field reads as empty, so the default argument picks the findings of a single-database
  // run, and naming a database leaves those out.
  std::vector<json> found;
  for (const json &finding : findings(report)) {
    if (finding.value("section", "") == "Storage" && finding.value("title", "") == title &&
        finding.value("database", "") == database)
      found.push_back(finding);
  }
  return found;
}

// This is a plain substring search in the message text. A finding with no message reads as empty,
// so it can only match empty text.
bool mentions(const json &finding, const std::string &text) {
  return finding.value("message", "").find(text) != std::string::npos;
}

// The tests share what SetUp leaves behind. major_ decides which statements ran and which findings
// to expect, app_ stays connected to integrity_app for grants and queries, and actual_ is the
// version quoted in the report's items.
class IntegrityCollations : public ServerTest {
protected:
  // A server of its own, as its catalogs are rewritten: one database whose
  // default collation and column and index collations carry versions, and
  // one plain database beside it.
  void SetUp() override {
    // ServerTest::SetUp can fail fatally without ending this function, so the check keeps the rest
    // from running on a broken base.
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // The test's own server is started at the same major as the shared connection, so both run one
    // version; start returns an empty string on success.
    major_ = conn_->Version().major;
    ASSERT_EQ(server_.start(major_), "");
    auto admin = AdminConn::Open(server_.url());
    ASSERT_TRUE(admin) << admin.error();
    // Without ICU no collation records a version, so the test skips instead of failing. The count
    // comes back as text, hence the comparison with "0".
    const auto icu = admin->scalar("SELECT count(*) FROM pg_collation WHERE collname = "
                                   "'und-x-icu' AND collversion IS NOT NULL");
    ASSERT_TRUE(icu) << icu.error();
    if (*icu == "0") GTEST_SKIP() << "this server build has no ICU, so no collation has a version";
    // From 15 a database can take an ICU default collation, and pg_database then records its
    // version. Before 15 the database is plain, and only pg_collation rows carry versions.
    ASSERT_TRUE(executes(*admin, major_ >= 15 ? "CREATE DATABASE integrity_app TEMPLATE "
                                                "template0 LOCALE_PROVIDER icu ICU_LOCALE 'und'"
                                              : "CREATE DATABASE integrity_app"));
    ASSERT_TRUE(executes(*admin, "CREATE DATABASE integrity_plain"));
    auto app = AdminConn::Open(server_.url("integrity_app"));
    ASSERT_TRUE(app) << app.error();
    // The collation name holds a quote and a newline, so the report's quoting of odd names is
    // checked. und-x-icu is used by a column and by an index, which the test expects listed as 1
    // index(es), 1 column(s).
    for (const char *sql : {
             "CREATE TABLE words (w text COLLATE \"und-x-icu\", plain text)",
             "CREATE INDEX ON words (plain COLLATE \"und-x-icu\")",
             "CREATE COLLATION \"odd \"\"name\"\"\nx\" (provider = icu, locale = 'de')",
             "CREATE TABLE notes (n text COLLATE \"odd \"\"name\"\"\nx\")",
             // Recorded versions no library gives; fr-x-icu is used by nothing.
             "UPDATE pg_collation SET collversion = '0.1' WHERE collname IN ('und-x-icu', "
             "'fr-x-icu', E'odd \"name\"\\nx')",
         })
      ASSERT_TRUE(executes(*app, sql));
    // datcollversion exists only from 15 on, so the database's recorded version is rewritten only
    // there.
    if (major_ >= 15) {
      ASSERT_TRUE(executes(*admin, "UPDATE pg_database SET datcollversion = '0.1' WHERE datname "
                                   "= 'integrity_app'"));
    }
    // The version the library gives now is read back, so the expected message does not depend on
    // the build.
    const auto actual = app->scalar(
        "SELECT pg_collation_actual_version(oid) FROM pg_collation WHERE collname = 'und-x-icu'");
    ASSERT_TRUE(actual) << actual.error();
    actual_ = *actual;
    // The connection is kept for the tests that query integrity_app or create roles and revoke
    // grants in it.
    app_.emplace(std::move(*app));
  }

  int major_ = 0;
  OwnSandbox server_{"collations", {}};
  std::optional<AdminConn> app_;
  std::string actual_; // the ICU version the library gives
};

// Runs against integrity_app alone. The title counts 2 collations, the two in use; fr-x-icu is
// rewritten too but used by nothing, so it must stay out of the list.
TEST_F(IntegrityCollations, RecordedVersionsTheLibraryNoLongerGivesAreBad) {
  const auto single = runDbsage({"-dsn", server_.url("integrity_app"), "-format", "json"}, {}, 60);
  ASSERT_TRUE(finishedReport(single)) << single.status << ": " << single.err;
  EXPECT_EQ(single.status, 1) << "a bad finding sets the exit status";
  const json report = parseReport(single.out);

  const auto changed = storageFindings(report, "Collation versions have changed (2)");
  ASSERT_EQ(changed.size(), 1u) << single.out;
  EXPECT_EQ(changed[0]["level"], "bad");
  for (const std::string &item :
       {"pg_catalog.\"und-x-icu\" (\"0.1\", \"" + actual_ + "\"; 1 index(es), 1 column(s))",
        "public.\"odd \"\"name\"\"\nx\" (\"0.1\", \"" + actual_ + "\"; 0 index(es), 1 column(s))"})
    EXPECT_TRUE(mentions(changed[0], item)) << item << "\n" << changed[0].dump();
  EXPECT_FALSE(mentions(changed[0], "fr-x-icu")) << "an unused collation was listed";

  const auto database = storageFindings(report, "Database collation version has changed");
  // Before 15 no database records a version, so only the absence of the database finding is
  // checked.
  if (major_ < 15) {
    EXPECT_TRUE(database.empty()) << "no database records a version before 15";
    return;
  }
  ASSERT_EQ(database.size(), 1u) << single.out;
  // The expected text quotes the version the server now gives for the database, read on the same
  // connection.
  const auto databaseActual = app_->scalar(
      "SELECT pg_database_collation_actual_version(oid) FROM pg_database WHERE datname = "
      "current_database()");
  ASSERT_TRUE(databaseActual) << databaseActual.error();
  EXPECT_TRUE(mentions(database[0], "Database \"integrity_app\" records collation version "
                                    "\"0.1\", but the collation library now gives \"" +
                                        *databaseActual + "\"."))
      << database[0].dump();
}

// With -all-databases each finding carries its database. integrity_app gets the collation finding
// on every major and the database finding only from 15, while postgres and integrity_plain get
// neither.
TEST_F(IntegrityCollations, EachDatabaseIsJudgedOnItsOwn) {
  const auto all = runDbsage({"-dsn", server_.url(), "-format", "json", "-all-databases"}, {}, 60);
  ASSERT_TRUE(finishedReport(all)) << all.status << ": " << all.err;
  const json report = parseReport(all.out);
  for (const std::string title :
       {"Collation versions have changed (2)", "Database collation version has changed"}) {
    // For example, on 14 the title "Database collation version has changed" gives versioned false,
    // so 0 is expected in integrity_app. On 16 both titles expect 1.
    const bool versioned = major_ >= 15 || title.starts_with("Collation");
    EXPECT_EQ(storageFindings(report, title, "integrity_app").size(), versioned ? 1u : 0u) << title;
    for (const std::string other : {"postgres", "integrity_plain"})
      EXPECT_TRUE(storageFindings(report, title, other).empty()) << title << " in " << other;
  }
}

// The role is created here with LOGIN only, so revoking EXECUTE from PUBLIC takes the functions
// from it. The check must then name them with level unknown, instead of judging versions or
// reporting a failed query.
TEST_F(IntegrityCollations, AFunctionTheRoleMayNotExecuteIsNamedNeverHealthy) {
  std::string revoke = "REVOKE EXECUTE ON FUNCTION pg_collation_actual_version(oid)";
  // pg_database_collation_actual_version exists from 15, so it is revoked only there. The expected
  // count in the title follows from this: "2" from 15, "1" before.
  if (major_ >= 15) revoke += ", pg_database_collation_actual_version(oid)";
  revoke += " FROM PUBLIC";
  ASSERT_TRUE(executes(*app_, "CREATE ROLE integrity_reader LOGIN"));
  ASSERT_TRUE(executes(*app_, revoke));
  const auto run = runDbsage(
      {"-dsn", userDSN(server_.url("integrity_app"), "integrity_reader"), "-format", "json"}, {},
      60);
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  const json report = parseReport(run.out);
  const std::string count = major_ >= 15 ? "2" : "1";
  const auto gap =
      storageFindings(report, count + " function(s) not readable by the connecting role");
  ASSERT_EQ(gap.size(), 1u) << run.out;
  EXPECT_EQ(gap[0]["level"], "unknown");
  EXPECT_TRUE(mentions(gap[0], "pg_collation_actual_version(oid) (EXECUTE)")) << gap[0].dump();
  // None of the other collation findings may appear: unreadable functions give neither a judgement
  // nor a query error.
  for (const std::string title :
       {"Collation versions have changed (2)", "Database collation version has changed",
        "Collation-version query failed", "Database collation version unavailable"})
    EXPECT_TRUE(storageFindings(report, title).empty()) << title;
}

// Runs its server through checksums.sh rather than the shared harness. The directory is under
// TMPDIR (or /tmp) and named by the pid, so concurrent test processes do not share it. running_
// makes TearDown stop only a server whose start succeeded.
class IntegrityChecksums : public ::testing::Test {
protected:
  void SetUp() override {
    const char *bindir = std::getenv("DBSAGE_PG_BINDIR");
    ASSERT_TRUE(bindir != nullptr && *bindir != '\0')
        << "DBSAGE_PG_BINDIR is not set; run scripts/test";
    const char *tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dbsage-checksums-" +
           std::to_string(getpid());
    const auto started = script({"start"});
    ASSERT_EQ(started.status, 0) << started.err;
    running_ = true;
    // The first line the script prints is taken as the server's connection URL.
    url_ = started.out.substr(0, started.out.find('\n'));
  }

  void TearDown() override {
    if (!running_) return;
    const auto stopped = script({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }

  // args must hold at least the script command, which goes first. The data directory is always
  // passed second, and any further arguments follow it.
  ProcessResult script(std::vector<std::string> args) {
    std::vector<std::string> argv{
        "/bin/bash", std::string(DBSAGE_TEST_DATA) + "/integration/checksums.sh", args[0], dir_};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return runProcess(argv);
  }

  std::string dir_, url_;
  bool running_ = false;
};

TEST_F(IntegrityChecksums, ADamagedPageIsCountedAndReported) {
  std::string file;
  {
    auto admin = AdminConn::Open(url_);
    ASSERT_TRUE(admin) << admin.error();
    ASSERT_TRUE(executes(*admin, "CREATE DATABASE integrity_clean"));
    ASSERT_TRUE(executes(*admin, "CREATE TABLE damaged AS SELECT g AS id, repeat('x', 200) AS pad "
                                 "FROM generate_series(1, 2000) g"));
    // CHECKPOINT writes the table's pages to its file, so the damage lands on what the server
    // reads back from disk.
    ASSERT_TRUE(executes(*admin, "CHECKPOINT"));
    // pg_relation_filepath gives the path relative to the data directory; the script receives that
    // directory as well.
    const auto path = admin->scalar("SELECT pg_relation_filepath('damaged')");
    ASSERT_TRUE(path) << path.error();
    file = *path;
  }
  const auto damaged = script({"damage", file});
  ASSERT_EQ(damaged.status, 0) << damaged.err;

  auto admin = AdminConn::Open(url_);
  ASSERT_TRUE(admin) << admin.error();
  // Counting every row must read the damaged page and fail with an invalid-page error. That failed
  // read is what puts a count in checksum_failures.
  const auto read = admin->exec("SELECT count(*) FROM damaged");
  ASSERT_FALSE(read) << "the damaged page was read without complaint";
  EXPECT_NE(read.error().find("invalid page"), std::string::npos) << read.error();
  // Before 15 the count reaches the statistics late, through the collector.
  std::string failures;
  // Polls until the count is above zero. failures keeps the last text read, so the expected
  // message can quote the exact count.
  ASSERT_TRUE(waitUntil([&] {
    const auto count = admin->scalar("SELECT COALESCE(checksum_failures, 0) FROM "
                                     "pg_stat_database WHERE datname = current_database()");
    failures = count ? *count : "";
    return count && *count != "0";
  })) << "no checksum failure reached pg_stat_database";

  // The run covers all databases, so the test can check that the finding lands on postgres, where
  // the table was made, and not on integrity_clean.
  const auto all = runDbsage({"-dsn", url_, "-format", "json", "-all-databases"}, {}, 60);
  ASSERT_TRUE(finishedReport(all)) << all.status << ": " << all.err;
  EXPECT_EQ(all.status, 1) << "a bad finding sets the exit status";
  const json report = parseReport(all.out);
  const auto found = storageFindings(report, "Data checksum failures detected", "postgres");
  ASSERT_EQ(found.size(), 1u) << all.out;
  EXPECT_EQ(found[0]["level"], "bad");
  EXPECT_TRUE(mentions(found[0], "pg_stat_database counts " + failures +
                                     " checksum failure(s) in this database, the last at "))
      << found[0].dump();
  // The time of the last failure is only checked to be printed in UTC, since its exact value is
  // not known.
  EXPECT_TRUE(mentions(found[0], " UTC. ")) << found[0].dump();
  EXPECT_TRUE(
      storageFindings(report, "Data checksum failures detected", "integrity_clean").empty());
  // Checksums are on for this server, so the finding about them being disabled must not appear.
  EXPECT_TRUE(storageFindings(report, "Data checksums are disabled").empty());
}

} // namespace
} // namespace dbsage::testing

// The built binary run as an operator runs it, against whatever major the
// suite's server is: scripts/test repeats the suite for every supported major,
// so these tests are where a check's statement breaking on one major shows up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks/check.h"
#include "harness.h"
#include "process.h"

namespace dbsage::testing {
namespace {

using nlohmann::json;

std::set<std::string> sectionSet(const checks::Registry &registry) {
  std::set<std::string> sections;
  for (const std::string_view section : registry.Sections())
    sections.emplace(section);
  return sections;
}

// The section of every check; a full run shows each of them at least once.
const std::set<std::string> kCheckSections = sectionSet(checks::Default());
// Sections of the database-scoped checks, and those no cluster-scoped check
// shares.
const std::set<std::string> kDatabaseSections = sectionSet(checks::PerDatabase());
const std::set<std::string> kDatabaseOnlySections = [] {
  std::set<std::string> only;
  std::ranges::set_difference(kDatabaseSections, sectionSet(checks::ClusterWide()),
                              std::inserter(only, only.end()));
  return only;
}();

const std::array<std::string, 6> kLevels{"ok", "info", "todo", "warn", "bad", "unknown"};

struct DbsageRun {
  std::string label;
  int status = -1;
  std::string err;
  json doc;
};

std::string describe(const json &finding) {
  std::string text = finding.value("level", "?") + " [" + finding.value("section", "?") + "] " +
                     finding.value("title", "?") + ": " + finding.value("message", "");
  if (finding.contains("database")) text += " (database " + finding.value("database", "") + ")";
  return text;
}

const json &findings(const DbsageRun &run) {
  static const json none = json::array();
  return run.doc.contains("advice") && run.doc["advice"].is_array() ? run.doc["advice"] : none;
}

class EndToEndMatrix : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    const auto rows = admin_->query("SELECT coalesce(host(inet_server_addr()), '127.0.0.1'), "
                                    "current_setting('port'), current_user, "
                                    "(SELECT rolsuper FROM pg_roles WHERE rolname = current_user)");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const AdminConn::Row &row = rows->front();
    host_ = row[0].value_or("");
    port_ = row[1].value_or("");
    user_ = row[2].value_or("");
    superuser_ = row[3] == "t";
  }

  // dbsage with the connection given as separate options, as a user types it.
  DbsageRun runDbsage(const std::string &database, bool allDatabases) {
    std::vector<std::string> argv{dbsageBin(), "-host",   host_,    "-port",   port_, "-user",
                                  user_,       "-dbname", database, "-format", "json"};
    if (allDatabases) argv.push_back("-all-databases");
    const ProcessResult result = runProcess(argv);
    return {"PostgreSQL " + conn_->Version().String() + ", -dbname " + database +
                (allDatabases ? " -all-databases" : ""),
            result.status, result.err, json::parse(result.out, nullptr, false)};
  }

  // What holds for every report: it parses, the exit status follows the
  // `bad` findings, the summary counts the findings, every check's section is
  // there, and no check failed (the runs here are all made as superuser).
  void expectSoundReport(const DbsageRun &run) {
    SCOPED_TRACE(run.label);
    ASSERT_FALSE(run.doc.is_discarded()) << "stdout is not JSON; stderr: " << run.err;
    ASSERT_TRUE(run.doc.contains("advice") && run.doc["advice"].is_array()) << run.doc.dump(2);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.doc.value("server_version", ""), conn_->Version().String());

    std::map<std::string, std::int64_t> counted;
    std::set<std::string> sections;
    std::vector<std::string> failed;
    for (const json &finding : findings(run)) {
      const std::string level = finding.value("level", "");
      EXPECT_NE(std::ranges::find(kLevels, level), kLevels.end()) << describe(finding);
      ++counted[level];
      sections.insert(finding.value("section", ""));
      if (level == "unknown") failed.push_back(describe(finding));
    }
    EXPECT_EQ(run.status, counted.contains("bad") ? 1 : 0);
    std::map<std::string, std::int64_t> summary;
    for (const auto &[level, count] : run.doc["summary"].items())
      summary[level] = count.get<std::int64_t>();
    EXPECT_EQ(summary, counted);
    for (const std::string &section : kCheckSections)
      EXPECT_TRUE(sections.contains(section)) << "no finding in section " << section;
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
  }

  // The layout of an all-databases report: the cluster-scoped findings once,
  // first and without a database; then each listed database in list order
  // with findings of every database-scoped check. Returns the listed
  // databases.
  std::vector<std::string> expectPerDatabaseLayout(const DbsageRun &run) {
    SCOPED_TRACE(run.label);
    if (!run.doc.contains("databases") || !run.doc["databases"].is_array()) {
      ADD_FAILURE() << "no \"databases\" list";
      return {};
    }
    const auto databases = run.doc["databases"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::ranges::is_sorted(databases)) << ::testing::PrintToString(databases);
    EXPECT_EQ(std::ranges::adjacent_find(databases), databases.end());
    for (const char *tmpl : {"template0", "template1"})
      EXPECT_EQ(std::ranges::find(databases, tmpl), databases.end()) << tmpl;

    std::size_t next = 0; // index in `databases` of the block being read
    bool inDatabases = false;
    int versionFindings = 0;
    std::map<std::string, std::set<std::string>> sectionsOf;
    for (const json &finding : findings(run)) {
      const std::string section = finding.value("section", "");
      if (!finding.contains("database")) {
        EXPECT_FALSE(inDatabases) << "cluster finding after database findings: "
                                  << describe(finding);
        EXPECT_FALSE(kDatabaseOnlySections.contains(section)) << describe(finding);
        versionFindings += section == "Version" ? 1 : 0;
        continue;
      }
      inDatabases = true;
      const std::string db = finding.value("database", "");
      while (next < databases.size() && databases[next] != db)
        ++next;
      EXPECT_LT(next, databases.size()) << "unlisted or out of order: " << describe(finding);
      EXPECT_TRUE(kDatabaseSections.contains(section)) << describe(finding);
      sectionsOf[db].insert(section);
    }
    EXPECT_EQ(versionFindings, 1);
    for (const std::string &db : databases)
      EXPECT_EQ(sectionsOf[db], kDatabaseSections) << "database " << db;
    return databases;
  }

  std::string host_, port_, user_;
  bool superuser_ = false;
};

// The suite's server as it comes; other tests' databases, if any are left,
// are listed too, and no check may fail on them either.
TEST_F(EndToEndMatrix, StockServer) {
  ASSERT_TRUE(superuser_) << user_ << " is not a superuser";

  const DbsageRun single = runDbsage("postgres", false);
  expectSoundReport(single);
  EXPECT_FALSE(single.doc.contains("databases"));
  for (const json &finding : findings(single))
    EXPECT_FALSE(finding.contains("database")) << describe(finding);

  const DbsageRun all = runDbsage("postgres", true);
  expectSoundReport(all);
  const auto databases = expectPerDatabaseLayout(all);
  EXPECT_NE(std::ranges::find(databases, "postgres"), databases.end());
}

// A server in use: pg_stat_statements with some history, a database with
// tables and indexes enough to give the schema steps rows, an empty one, and
// one that accepts no connections.
class PreparedServer : public EndToEndMatrix {
protected:
  static constexpr const char *kBusy = "dbsage_matrix_busy";
  static constexpr const char *kEmpty = "dbsage_matrix_empty";
  static constexpr const char *kClosed = "dbsage_matrix_closed";

  void SetUp() override {
    EndToEndMatrix::SetUp();
    if (HasFatalFailure()) return;
    dropDatabases(); // left over from an interrupted run
    for (const char *db : {kBusy, kEmpty, kClosed})
      exec(std::string("CREATE DATABASE ") + db);
    exec(std::string("ALTER DATABASE ") + kClosed + " ALLOW_CONNECTIONS false");

    auto busy = AdminConn::Open(testDSN(), kBusy);
    ASSERT_TRUE(busy) << busy.error();
    for (const char *sql : {
             "CREATE EXTENSION pg_stat_statements",
             "CREATE TABLE parent (id int PRIMARY KEY, label text NOT NULL)",
             "INSERT INTO parent SELECT g, md5(g::text) FROM generate_series(1, 20000) g",
             // Two identical indexes that no query uses, each over 1 MiB.
             "CREATE INDEX parent_label_a ON parent (label)",
             "CREATE INDEX parent_label_b ON parent (label)",
             // No primary key and a foreign key without an index.
             "CREATE TABLE child (parent_id int REFERENCES parent, note text)",
             "INSERT INTO child SELECT 1 + g % 20000, md5(g::text) "
             "FROM generate_series(1, 30000) g",
             "UPDATE child SET note = note || 'x' WHERE parent_id % 4 = 0",
             "DELETE FROM child WHERE parent_id % 7 = 0",
             "ANALYZE parent",
             "SELECT count(*) FROM parent p JOIN child c ON c.parent_id = p.id",
             "SELECT label FROM parent WHERE id = 42",
             "SELECT label FROM parent WHERE id = 4242",
         }) {
      ASSERT_TRUE(executes(*busy, sql));
    }
  }

  void TearDown() override {
    if (admin_) dropDatabases();
  }

  void dropDatabases() {
    exec("SET client_min_messages = warning"); // no notice for each absent database
    for (const char *db : {kBusy, kEmpty, kClosed})
      exec(std::string("DROP DATABASE IF EXISTS ") + db);
  }

  // The titles of the findings one database got in an all-databases run, or
  // of a single-database run's findings (which name no database) for "".
  static std::vector<std::string> titlesFor(const DbsageRun &run, const std::string &db) {
    std::vector<std::string> titles;
    for (const json &finding : findings(run))
      if (finding.value("database", "") == db) titles.push_back(finding.value("title", ""));
    return titles;
  }
};

bool anyTitleHas(const std::vector<std::string> &titles, std::string_view part) {
  return std::ranges::any_of(titles, [&](const std::string &t) { return t.contains(part); });
}

constexpr std::string_view kTopQueries = "queries by total execution time";

TEST_F(PreparedServer, SingleDatabaseAndAllDatabases) {
  const DbsageRun single = runDbsage(kBusy, false);
  expectSoundReport(single);
  const auto titles = titlesFor(single, "");
  // The statistics statement, whose columns differ by major, returned rows.
  EXPECT_TRUE(anyTitleHas(titles, kTopQueries)) << ::testing::PrintToString(titles);

  const DbsageRun all = runDbsage("postgres", true);
  expectSoundReport(all);
  const auto databases = expectPerDatabaseLayout(all);
  for (const char *db : {kBusy, kEmpty, "postgres"})
    EXPECT_NE(std::ranges::find(databases, db), databases.end()) << db;
  EXPECT_EQ(std::ranges::find(databases, kClosed), databases.end());

  // Each database's findings describe that database, not the main one.
  const auto busy = titlesFor(all, kBusy);
  const auto empty = titlesFor(all, kEmpty);
  EXPECT_TRUE(anyTitleHas(busy, "Duplicate indexes detected")) << ::testing::PrintToString(busy);
  EXPECT_FALSE(anyTitleHas(empty, "Duplicate indexes detected")) << ::testing::PrintToString(empty);
  EXPECT_TRUE(anyTitleHas(busy, kTopQueries)) << ::testing::PrintToString(busy);
  EXPECT_TRUE(anyTitleHas(empty, "pg_stat_statements is not installed"))
      << ::testing::PrintToString(empty);
}

} // namespace
} // namespace dbsage::testing

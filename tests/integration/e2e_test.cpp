#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "process.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

class EndToEnd : public ServerTest {
protected:
  // host/port/user of the sandbox as separate options.
  std::vector<std::string> hostOptions() {
    std::string host, port, user;
    const auto rows = admin_->query("SELECT coalesce(inet_server_addr()::text, '127.0.0.1'), "
                                    "current_setting('port'), current_user");
    EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "not one row" : rows.error());
    if (rows && rows->size() == 1) {
      host = rows->front()[0].value_or("");
      port = rows->front()[1].value_or("");
      user = rows->front()[2].value_or("");
    }
    if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    return {"-host", host, "-port", port, "-user", user, "-dbname", "postgres"};
  }
};

std::size_t lines(const std::string &text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(EndToEnd, JSONReportFromHostOptions) {
  auto args = hostOptions();
  args.insert(args.begin(), dbsageBin());
  args.insert(args.end(), {"-format", "json"});
  const auto run = runProcess(args);
  ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
  EXPECT_EQ(run.err, "");
  const auto doc = nlohmann::json::parse(run.out);
  EXPECT_EQ(doc["server_version"], conn_->Version().String());
  std::int64_t total = 0;
  for (const auto &[level, count] : doc["summary"].items())
    total += count.get<std::int64_t>();
  EXPECT_EQ(total, doc["advice"].is_null() ? 0 : static_cast<std::int64_t>(doc["advice"].size()));
  bool anyBad = false;
  if (doc["advice"].is_array()) {
    for (const auto &a : doc["advice"])
      anyBad = anyBad || a["level"] == "bad";
  }
  EXPECT_EQ(run.status, anyBad ? 1 : 0);
}

TEST_F(EndToEnd, AllDatabasesListsEveryConnectableDatabase) {
  exec("DROP DATABASE IF EXISTS dbsage_e2e_a");
  exec("CREATE DATABASE dbsage_e2e_a");
  const auto run =
      runProcess({dbsageBin(), "-dsn", testDSN(), "-format", "json", "-all-databases"});
  exec("DROP DATABASE dbsage_e2e_a");
  ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
  const auto doc = nlohmann::json::parse(run.out);
  const auto databases = doc["databases"].get<std::vector<std::string>>();
  EXPECT_NE(std::ranges::find(databases, "dbsage_e2e_a"), databases.end());
  EXPECT_NE(std::ranges::find(databases, "postgres"), databases.end());
}

TEST_F(EndToEnd, ConnectFailuresAreOneLineAndExitTwo) {
  exec("DROP ROLE IF EXISTS dbsage_pw");
  exec("SET password_encryption = 'scram-sha-256'");
  exec("CREATE ROLE dbsage_pw LOGIN PASSWORD 'right-horse-battery'");
  const auto setting = admin_->scalar("SELECT current_setting('port')");
  ASSERT_TRUE(setting) << setting.error();
  const std::string port = *setting;
  const std::string wrong = "Wr0ngPassw0rd";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"unparsable DSN", {"-dsn", "host=127.0.0.1 password=" + wrong + " nonsense"}, {}},
      {"refused port", {"-dsn", "postgres://u:" + wrong + "@127.0.0.1:1/postgres"}, {}},
      {"wrong password in DSN",
       {"-dsn", "postgres://dbsage_pw:" + wrong + "@127.0.0.1:" + port + "/postgres"},
       {}},
      {"wrong password from the environment",
       {"-host", "127.0.0.1", "-port", port, "-user", "dbsage_pw"},
       {"PGPASSWORD=" + wrong}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv{dbsageBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = runProcess(argv, c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("dbsage: connect: ", 0), 0u) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.find(wrong), std::string::npos) << run.err;
  }
  exec("DROP ROLE dbsage_pw");
}

// A database name that is a connection string is only a name, and the server
// echoes it back. A password in it with a line break, a CR or a tab, in every
// quoting form, is masked before the message is folded onto one line: folded
// first, it no longer matched and showed.
TEST_F(EndToEnd, EchoedPasswordWithBreaksIsMaskedBeforeFolding) {
  const auto setting = admin_->scalar("SELECT current_setting('port')");
  ASSERT_TRUE(setting) << setting.error();
  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  const auto named = [&](const std::string &name) {
    return std::vector<std::string>{"-host", "127.0.0.1", "-port",   *setting,
                                    "-user", "postgres",  "-dbname", name};
  };
  const Case cases[] = {
      {"quoted, LF", named("host=db1 password='Sup3r\nS3cret'")},
      {"quoted, CRLF", named("host=db1 password='Sup3r\r\nS3cret'")},
      {"quoted, LF and tab", named("host=db1 password='Sup3r\n\tS3cret'")},
      {"quoted, tab", named("host=db1 password='Sup3r\tS3cret'")},
      {"quoted, escaped quote and LF", named("host=db1 password='Sup3r\\'\nS3cret'")},
      {"unquoted, escaped LF", named("host=db1 password=Sup3r\\\nS3cret")},
      {"URI user information", named("postgresql://u:Sup3r\nS3cret@db1/x")},
      {"URI parameter", named("postgresql://db1/x?password=Sup3r\nS3cret")},
      // libpq's own parse error quotes the URI it could not read.
      {"unparsable URI", {"-dsn", "postgresql://u:Sup3r\nS3cret@[::1/x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = runDbsage(c.args, {}, 60);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("dbsage: connect: ")) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("xxxxx"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Sup3r"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("S3cret"), std::string::npos) << run.err;
  }
}

// Every database refused (by pg_hba here, by a pooler in the field): the run
// saw nothing and exits 2 after writing the report, saying so in one line.
// One database analysed, or none there to analyse, is a run like any other.
TEST_F(EndToEnd, AllDatabasesRefusedExitsTwo) {
  OwnSandbox server("refused", {},
                    {"host template1 all 127.0.0.1/32 trust",
                     "host dbsage_e2e_reachable all 127.0.0.1/32 trust",
                     "host all all 127.0.0.1/32 reject"});
  ASSERT_EQ(server.start(conn_->Version().major), "");
  auto admin = AdminConn::Open(server.url("template1"));
  ASSERT_TRUE(admin) << admin.error();
  const std::vector<std::string> args{"-dsn", server.url("template1"), "-all-databases", "-format",
                                      "json"};
  const auto failedIn = [](const std::string &out) {
    std::vector<std::string> names;
    for (const auto &a : findings(parseReport(out))) {
      if (a["title"] == "Database analysis failed") names.push_back(a["database"]);
    }
    return names;
  };

  const auto refused = runDbsage(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "dbsage: no database could be analysed (1 of 1 failed)\n");
  EXPECT_EQ(failedIn(refused.out), std::vector<std::string>{"postgres"}) << refused.out;

  ASSERT_TRUE(executes(*admin, "CREATE DATABASE dbsage_e2e_reachable TEMPLATE template0"));
  const auto oneReached = runDbsage(args);
  EXPECT_TRUE(finishedReport(oneReached)) << oneReached.status << oneReached.err;
  EXPECT_EQ(oneReached.err, "");
  EXPECT_EQ(failedIn(oneReached.out), std::vector<std::string>{"postgres"}) << oneReached.out;

  ASSERT_TRUE(executes(*admin, "DROP DATABASE dbsage_e2e_reachable"));
  ASSERT_TRUE(executes(*admin, "DROP DATABASE postgres"));
  const auto noDatabases = runDbsage(args);
  EXPECT_TRUE(finishedReport(noDatabases)) << noDatabases.status << noDatabases.err;
  EXPECT_EQ(noDatabases.err, "");
  const auto doc = parseReport(noDatabases.out);
  ASSERT_FALSE(doc.is_null()) << noDatabases.out;
  EXPECT_FALSE(doc.contains("databases")) << noDatabases.out;
}

} // namespace
} // namespace dbsage::testing

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "process.h"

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

} // namespace
} // namespace dbsage::testing

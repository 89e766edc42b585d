// The output forms of a session are the role's to choose: dates, intervals,
// float digits and the client encoding. Whatever a role chose, and whatever
// search path its database gives, the findings are those of a stock role,
// down to the ages and counts the server computes.
#include <charconv>
#include <regex>

#include "baseline.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

// One finding as "section / title [level]: message", each number in the
// message replaced by '#', since counts and ratios move between runs.
std::vector<std::string> masked(const nlohmann::json &report) {
  static const std::regex number("[0-9]+(\\.[0-9]+)?");
  std::vector<std::string> out;
  for (const auto &a : findings(report)) {
    out.push_back(a["section"].get<std::string>() + " / " + a["title"].get<std::string>() + " [" +
                  a["level"].get<std::string>() +
                  "]: " + std::regex_replace(a["message"].get<std::string>(), number, "#"));
  }
  return out;
}

std::optional<nlohmann::json> titled(const nlohmann::json &report, std::string_view prefix) {
  for (const auto &a : findings(report)) {
    if (a["title"].get<std::string>().starts_with(prefix)) return a;
  }
  return std::nullopt;
}

std::string titles(const nlohmann::json &report) {
  std::string out;
  for (const std::string &h : headlines(report))
    out += "\n  " + h;
  return out;
}

class OutputStyles : public ServerTest {};

TEST_F(OutputStyles, RoleStylesAndDatabaseSearchPathChangeNoFinding) {
  // An archiver that fails every time: the archiver step reads the
  // server's timestamps of the failure, which DateStyle would reshape.
  OwnSandbox server("styles", {"archive_mode=on", "archive_command='false'"});
  const int major = conn_->Version().major;
  ASSERT_EQ(server.start(major), "");
  auto admin = AdminConn::Open(server.url());
  ASSERT_TRUE(admin) << admin.error();
  for (const char *sql : {
           "CREATE ROLE dbsage_styled LOGIN SUPERUSER",
           "CREATE ROLE dbsage_stock LOGIN SUPERUSER",
           "ALTER ROLE dbsage_styled SET DateStyle = 'SQL, DMY'",
           "ALTER ROLE dbsage_styled SET IntervalStyle = 'sql_standard'",
           "ALTER ROLE dbsage_styled SET extra_float_digits = -15",
           "ALTER ROLE dbsage_styled SET client_encoding = 'LATIN1'",
           "CREATE DATABASE styled",
       }) {
    ASSERT_TRUE(executes(*admin, sql));
  }
  const auto url = [&](const std::string &role) {
    std::string u = server.url("styled");
    u.replace(u.find("postgres@"), 8, role);
    return u;
  };
  {
    auto db = AdminConn::Open(server.url("styled"));
    ASSERT_TRUE(db) << db.error();
    for (const char *sql : {
             // Names LATIN1 cannot carry, in a finding: a foreign key
             // without an index.
             "CREATE TABLE \"親\" (id int PRIMARY KEY)",
             "CREATE TABLE \"子\" (id int, parent_id int REFERENCES \"親\")",
             // Views that would hide the two states the report must show;
             // only a path that names pg_catalog after public lets a view
             // shadow the catalog's.
             "CREATE VIEW public.pg_stat_activity AS "
             "SELECT * FROM pg_catalog.pg_stat_activity WHERE false",
             "CREATE VIEW public.pg_stat_archiver AS "
             "SELECT * FROM pg_catalog.pg_stat_archiver WHERE false",
             "ALTER DATABASE styled SET search_path = \"$user\", public, pg_catalog",
         }) {
      ASSERT_TRUE(executes(*db, sql));
    }
  }
  {
    // The role's choices are in force in its sessions.
    auto styled = AdminConn::Open(url("dbsage_styled"));
    ASSERT_TRUE(styled) << styled.error();
    for (const auto &[name, value] :
         {std::pair{"DateStyle", "SQL, DMY"}, std::pair{"IntervalStyle", "sql_standard"},
          std::pair{"extra_float_digits", "-15"}, std::pair{"client_encoding", "LATIN1"}}) {
      EXPECT_EQ(styled->scalar(std::string("SHOW ") + name), value);
    }
  }

  auto idle = AdminConn::Open(server.url("styled"));
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE(executes(*idle, "BEGIN"));
  ASSERT_TRUE(executes(*idle, "SELECT 1"));
  const auto idleSince = Clock::now();
  for (const char *sql :
       {"CREATE TABLE wal_filler AS SELECT generate_series(1, 1000) g", "SELECT pg_switch_wal()"}) {
    ASSERT_TRUE(executes(*admin, sql));
  }
  ASSERT_TRUE(waitUntil([&] {
    return admin->scalar("SELECT failed_count > 0 FROM pg_stat_archiver") == "t";
  })) << "the archiver never failed";
  // Before 14 the age is a float8, which -15 extra digits would print with
  // one significant digit: 12 seconds would read as 1e+01.
  if (major < 14) std::this_thread::sleep_until(idleSince + std::chrono::seconds(12));

  const auto run = [&](const std::string &role) {
    const auto result = runDbsage({"-dsn", url(role), "-format", "json"}, {}, 60);
    EXPECT_TRUE(finishedReport(result)) << role << ": " << result.status << ": " << result.err;
    EXPECT_EQ(result.err, "") << role;
    return parseReport(result.out);
  };
  const auto stockBefore = run("dbsage_stock");
  const double idleFrom = std::chrono::duration<double>(Clock::now() - idleSince).count();
  const auto styled = run("dbsage_styled");
  const double idleTo = std::chrono::duration<double>(Clock::now() - idleSince).count();
  const auto stockAfter = run("dbsage_stock");

  // What the guard and the start-up encoding keep readable.
  const auto archiver = titled(styled, "WAL archiving is failing");
  ASSERT_TRUE(archiver) << titles(styled);
  EXPECT_EQ((*archiver)["level"], "warn");
  const auto idleFinding = titled(styled, "Idle-in-transaction sessions detected (1)");
  ASSERT_TRUE(idleFinding) << titles(styled);
  std::smatch age;
  const std::string idleMessage = (*idleFinding)["message"];
  ASSERT_TRUE(std::regex_search(idleMessage, age, std::regex("for ([0-9]+) seconds")))
      << idleMessage;
  const std::string digits = age[1];
  double seconds = -1;
  std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  EXPECT_GE(seconds, idleFrom - 1) << idleMessage;
  EXPECT_LE(seconds, idleTo + 1) << idleMessage;
  bool namedChild = false;
  for (const auto &a : findings(styled))
    namedChild = namedChild || a["message"].get<std::string>().find("子") != std::string::npos;
  EXPECT_TRUE(namedChild) << "no finding names the table \"子\":" << titles(styled);

  // Everything as for the stock role, but for what changed between its two
  // runs.
  EXPECT_TRUE(matchesBaseline(masked(styled), masked(stockBefore), masked(stockAfter)));
}

} // namespace
} // namespace dbsage::testing

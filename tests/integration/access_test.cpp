// Who may connect and how many may: the authentication rules a server has
// on disk, the connection slots left for applications, and which
// database's statements each query list shows.
#include "safety_support.h"

namespace dbsage::testing {
namespace {

constexpr std::string_view kHealthy = "Security configuration looks healthy";
constexpr std::string_view kNetworkTrust = "pg_hba.conf trusts connections from the network";
constexpr std::string_view kClearPassword = "pg_hba.conf accepts clear-text passwords without TLS";
constexpr std::string_view kUnloadable = "pg_hba.conf has a line the server cannot load";
constexpr std::string_view kNeverMatches = "pg_hba.conf has a line that can never match";
constexpr std::string_view kHbaDenied = "2 catalog object(s) not readable by the connecting role";
constexpr std::string_view kFewSlots = "Few connection slots left for applications";
constexpr std::string_view kNoSlots = "No connection slots left for applications";

// The findings of one section (and database, in an all-databases run).
std::vector<nlohmann::json> sectionFindings(const nlohmann::json &report, std::string_view section,
                                            const std::string &database = "") {
  std::vector<nlohmann::json> out;
  for (const auto &a : findings(report)) {
    if (a["section"] == section && a.value("database", "") == database) out.push_back(a);
  }
  return out;
}

std::vector<std::string> titlesIn(const std::vector<nlohmann::json> &found) {
  std::vector<std::string> titles;
  for (const auto &a : found)
    titles.push_back(a["title"]);
  return titles;
}

const nlohmann::json *titled(const std::vector<nlohmann::json> &found, std::string_view title) {
  const auto it = std::ranges::find_if(found, [&](const auto &a) { return a["title"] == title; });
  return it == found.end() ? nullptr : &*it;
}

// The findings of one section with this title.
std::vector<nlohmann::json> allTitled(const std::vector<nlohmann::json> &found,
                                      std::string_view title) {
  std::vector<nlohmann::json> out;
  std::ranges::copy_if(found, std::back_inserter(out),
                       [&](const auto &a) { return a["title"] == title; });
  return out;
}

// One server for the suite, whose pg_hba.conf trusts every address, takes
// clear-text passwords and has a hostssl line while SSL is off; it listens on
// loopback only, as every sandbox does. Few connection slots, so that the
// test's own sessions can fill them.
class Access : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const auto major = sharedMajor();
    ASSERT_TRUE(major) << major.error();
    major_ = *major;
    server_ = std::make_unique<OwnSandbox>(
        "access",
        std::vector<std::string>{"shared_preload_libraries='pg_stat_statements'",
                                 "max_connections=12", "superuser_reserved_connections=3"},
        std::vector<std::string>{"host all clear 127.0.0.1/32 password",
                                 "host all all 0.0.0.0/0 trust",
                                 "hostssl all all 127.0.0.1/32 scram-sha-256"});
    ASSERT_EQ(server_->start(major_), "");
    exec("CREATE ROLE plain LOGIN");
    exec("CREATE ROLE granted LOGIN");
    exec("GRANT SELECT ON pg_hba_file_rules TO granted");
    exec("GRANT EXECUTE ON FUNCTION pg_hba_file_rules() TO granted");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::expected<AdminConn, std::string> admin(const std::string &database = "postgres") {
    return AdminConn::Open(server_->url(), database);
  }

  static void exec(const std::string &sql, const std::string &database = "postgres") {
    auto conn = admin(database);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(executes(*conn, sql));
  }

  static inline int major_ = 0;
  static inline std::unique_ptr<OwnSandbox> server_;
};

TEST_F(Access, WideTrustAndClearPasswordsAreNamedByTheirLines) {
  const auto security = sectionFindings(jsonReport(server_->url()), "Security");
  const auto titles = titlesIn(security);
  SCOPED_TRACE(::testing::PrintToString(titles));
  EXPECT_EQ(titled(security, kHealthy), nullptr);

  const auto *trust = titled(security, kNetworkTrust);
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ((*trust)["level"], "bad");
  const std::string trustMessage = (*trust)["message"];
  EXPECT_TRUE(trustMessage.contains("line 3 (host, database \"all\", user \"all\", address "
                                    "\"0.0.0.0/0.0.0.0\")"))
      << trustMessage;
  // From 16 on each line names its file.
  EXPECT_EQ(trustMessage.contains("pg_hba.conf\" line 3"), major_ >= 16) << trustMessage;

  const auto *password = titled(security, kClearPassword);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ((*password)["level"], "warn");
  EXPECT_TRUE(std::string((*password)["message"])
                  .contains("line 2 (host, database \"all\", user "
                            "\"clear\", address "
                            "\"127.0.0.1/255.255.255.255\")"));

  // The sandbox's own loopback and socket lines are trust too: told, not judged.
  const auto *local = titled(security, "4 pg_hba.conf rule(s) trust local connections");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ((*local)["level"], "info");
}

// The server started with its hostssl line, so it loads the file; the view
// still gives the line an error, which must not read as a file that fails to
// load.
TEST_F(Access, ALineThatCanNeverMatchIsToldApartFromOneThatStopsTheFile) {
  auto conn = admin();
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_EQ(conn->scalar("SHOW ssl"), "off");
  const auto security = sectionFindings(jsonReport(server_->url()), "Security");
  SCOPED_TRACE(::testing::PrintToString(titlesIn(security)));
  EXPECT_EQ(titled(security, kUnloadable), nullptr);
  const auto never = allTitled(security, kNeverMatches);
  ASSERT_EQ(never.size(), 1U);
  EXPECT_EQ(never[0]["level"], "warn");
  EXPECT_EQ(never[0]["id"], "security.hba-line-never-matches");
  const std::string message = never[0]["message"];
  EXPECT_TRUE(message.contains("line 4 (hostssl, database \"all\", user \"all\", address "
                               "\"127.0.0.1/255.255.255.255\"): \"hostssl record cannot match "
                               "because SSL is disabled\". The server loads the file with this "
                               "line, but no connection can match it"))
      << message;
  EXPECT_FALSE(message.contains("restart")) << message;
}

// Lines that stop the file from loading, written after the start: a typo in
// the type, an unknown method, and a hostssl line whose method is unknown too
// (its error is the method's, so it stops the file as well).
TEST_F(Access, ALineTheServerCannotLoadIsAWarning) {
  auto opened = admin();
  ASSERT_TRUE(opened) << opened.error();
  AdminConn &conn = *opened;
  const auto path = conn.scalar("SHOW hba_file");
  ASSERT_TRUE(path) << path.error();
  const auto original = conn.scalar("SELECT pg_read_file(current_setting('hba_file'))");
  ASSERT_TRUE(original) << original.error();
  // Written by the server, which owns the file, one row a line. COPY empties
  // the file before its query runs, so the lines come from the test.
  const auto write = [&](const std::string &text) {
    return executes(conn, "COPY (SELECT unnest(string_to_array(rtrim($dbsage$" + text +
                              "$dbsage$, E'\\n'), E'\\n'))) TO '" + *path + "'");
  };
  ASSERT_TRUE(write(*original + "hots all all 127.0.0.1/32 trust\n" +
                    "host all all 127.0.0.1/32 trsut\n" + "hostssl all all 127.0.0.1/32 trsut\n"));
  ASSERT_TRUE(executes(conn, "SELECT pg_reload_conf()"));
  const auto security = sectionFindings(jsonReport(server_->url()), "Security");
  // Put back before judging, so that the other tests never see the typo.
  ASSERT_TRUE(write(*original));
  ASSERT_TRUE(executes(conn, "SELECT pg_reload_conf()"));
  SCOPED_TRACE(::testing::PrintToString(titlesIn(security)));

  const std::string_view want[] = {"line 9: \"invalid connection type \\\"hots\\\"\"",
                                   "line 10: \"invalid authentication method \\\"trsut\\\"\"",
                                   "line 11: \"invalid authentication method \\\"trsut\\\"\""};
  const auto broken = allTitled(security, kUnloadable);
  ASSERT_EQ(broken.size(), std::size(want));
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(broken[i]["level"], "warn");
    const std::string message = broken[i]["message"];
    EXPECT_TRUE(message.contains(want[i])) << message;
    EXPECT_TRUE(message.contains("a reload keeps the old rules, and a restart refuses to start"))
        << message;
  }
  // The file's other lines are still judged, the one that cannot match too.
  EXPECT_NE(titled(security, kNetworkTrust), nullptr);
  EXPECT_EQ(allTitled(security, kNeverMatches).size(), 1U);
}

// Without the grants the rules are not read; with them they are, as for a
// superuser.
TEST_F(Access, ARoleWithoutTheGrantsIsToldWhatItLacks) {
  const auto plain = sectionFindings(jsonReport(userDSN(server_->url(), "plain")), "Security");
  SCOPED_TRACE(::testing::PrintToString(titlesIn(plain)));
  const auto *gap = titled(plain, kHbaDenied);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ((*gap)["level"], "unknown");
  EXPECT_EQ(titled(plain, kHealthy), nullptr);
  EXPECT_EQ(titled(plain, kNetworkTrust), nullptr);

  const auto granted = sectionFindings(jsonReport(userDSN(server_->url(), "granted")), "Security");
  EXPECT_EQ(titled(granted, kHbaDenied), nullptr);
  EXPECT_NE(titled(granted, kNetworkTrust), nullptr) << ::testing::PrintToString(titlesIn(granted));
}

TEST_F(Access, SessionsUpToTheLastApplicationSlot) {
  // A role that sees only its own sessions is told so (while it can still
  // connect).
  const auto plain = sectionFindings(jsonReport(userDSN(server_->url(), "plain")), "Connection");
  EXPECT_NE(titled(plain, "Other roles' sessions not visible without pg_read_all_stats"), nullptr)
      << ::testing::PrintToString(titlesIn(plain));

  // Those held and the one that counts them, once earlier runs' sessions
  // have gone.
  std::vector<AdminConn> held;
  const auto settled = [&held] {
    return waitUntil([&held] {
      auto conn = admin();
      return conn && conn->scalar("SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                  "'client backend'") == std::to_string(held.size() + 1);
    });
  };
  const auto hold = [&held] {
    auto conn = admin();
    if (conn) held.push_back(std::move(*conn));
    return conn.has_value();
  };
  ASSERT_TRUE(hold());
  const auto slots =
      held.front().scalar("SELECT current_setting('max_connections')::int - "
                          "current_setting('superuser_reserved_connections')::int - "
                          "COALESCE(current_setting('reserved_connections', true)::int, 0)");
  ASSERT_TRUE(slots) << slots.error();
  const std::int64_t apps = parseInt(*slots).value_or(0);
  ASSERT_GT(apps, 3);
  // dbsage's own session takes a slot too: with apps - 2 held, one is left.
  while (static_cast<std::int64_t>(held.size()) < apps - 2) {
    ASSERT_TRUE(hold());
  }
  ASSERT_TRUE(settled());

  const auto few = sectionFindings(jsonReport(server_->url()), "Connection");
  const auto *warn = titled(few, kFewSlots);
  ASSERT_NE(warn, nullptr) << ::testing::PrintToString(titlesIn(few));
  EXPECT_EQ((*warn)["level"], "warn");
  EXPECT_TRUE(std::string((*warn)["message"]).contains("with 1 free")) << (*warn)["message"];

  ASSERT_TRUE(hold());
  ASSERT_TRUE(settled());
  const auto none = sectionFindings(jsonReport(server_->url()), "Connection");
  const auto *bad = titled(none, kNoSlots);
  ASSERT_NE(bad, nullptr) << ::testing::PrintToString(titlesIn(none));
  EXPECT_EQ((*bad)["level"], "bad");
}

// pg_stat_statements holds every database's statements: each database of
// an all-databases run lists its own, a single run the whole cluster's.
TEST_F(Access, EachDatabaseListsItsOwnStatements) {
  for (const std::string name : {"shop", "ledger"}) {
    exec("CREATE DATABASE " + name);
    exec("CREATE EXTENSION pg_stat_statements", name);
    exec("SELECT count(*) AS " + name + "_marker FROM generate_series(1, 3000000)", name);
  }
  exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");

  const auto top = [](const nlohmann::json &report, const std::string &database) {
    for (const auto &a : sectionFindings(report, "Query Performance", database)) {
      if (std::string(a["title"]).starts_with("Top ")) return std::string(a["message"]);
    }
    return std::string();
  };
  const auto all = jsonReport(server_->url(), {"-all-databases"});
  const std::string shop = top(all, "shop");
  const std::string ledger = top(all, "ledger");
  EXPECT_TRUE(shop.contains("shop_marker")) << shop;
  EXPECT_FALSE(shop.contains("ledger_marker")) << shop;
  EXPECT_TRUE(ledger.contains("ledger_marker")) << ledger;
  EXPECT_FALSE(ledger.contains("shop_marker")) << ledger;

  const std::string cluster = top(jsonReport(server_->url()), "");
  EXPECT_TRUE(cluster.contains("shop_marker")) << cluster;
  EXPECT_TRUE(cluster.contains("ledger_marker")) << cluster;
}

} // namespace
} // namespace dbsage::testing

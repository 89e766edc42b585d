// Servers aged for real: pg_resetwal moves the transaction and multixact
// counters of a private cluster forward (tests/integration/aged.sh), and
// dbsage must say how close each database is to the stop.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "admin.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

using nlohmann::json;

struct Expected {
  std::string level, title;
};

class AgedServer : public ::testing::Test {
protected:
  void SetUp() override {
    const char *bindir = std::getenv("DBSAGE_PG_BINDIR");
    ASSERT_TRUE(bindir != nullptr && *bindir != '\0')
        << "DBSAGE_PG_BINDIR is not set; run scripts/test";
    if (!std::filesystem::exists(std::string(bindir) + "/pg_resetwal")) {
      GTEST_SKIP() << "no pg_resetwal beside this server (only Debian's ships it)";
    }
    const char *tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dbsage-aged-" +
           std::to_string(getpid());
  }

  void TearDown() override { stop(); }

  // Starts the private server with these next IDs; its URL, or empty.
  std::string start(std::int64_t xid, std::int64_t mxid) {
    const auto started = runProcess(
        {"/bin/bash", script(), "start", dir_, std::to_string(xid), std::to_string(mxid)});
    EXPECT_EQ(started.status, 0) << started.err;
    running_ = started.status == 0;
    return running_ ? started.out.substr(0, started.out.find('\n')) : std::string();
  }

  // Restarts the private server with its prepared transactions prepared
  // `seconds` earlier; its URL, or empty.
  std::string backdate(int seconds) {
    const auto restarted =
        runProcess({"/bin/bash", script(), "backdate", dir_, std::to_string(seconds)});
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    running_ = restarted.status == 0;
    return running_ ? restarted.out.substr(0, restarted.out.find('\n')) : std::string();
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    const auto stopped = runProcess({"/bin/bash", script(), "stop", dir_});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }

  static std::string script() { return std::string(DBSAGE_TEST_DATA) + "/integration/aged.sh"; }

  std::string dir_;
  bool running_ = false;
};

// The Autovacuum findings of one database (empty: a single-database run).
std::vector<Expected> ageFindings(const json &doc, const std::string &database) {
  std::vector<Expected> found;
  for (const json &finding : doc["advice"]) {
    const std::string title = finding.value("title", "");
    if (finding.value("section", "") != "Autovacuum" || finding.value("database", "") != database)
      continue;
    if (title.find("ransaction") == std::string::npos &&
        title.find("ultixact") == std::string::npos)
      continue;
    found.push_back({finding.value("level", ""), title});
  }
  return found;
}

bool operator==(const Expected &a, const Expected &b) {
  return a.level == b.level && a.title == b.title;
}

void PrintTo(const Expected &e, std::ostream *os) {
  *os << e.level << " " << e.title;
}

// With the freeze settings at their maximum the freeze share alone says
// little: the distance to the stop decides, and each counter has one
// finding in every database.
TEST_F(AgedServer, EachCounterIsJudgedByItsDistanceToTheStop) {
  struct Case {
    std::string label;
    std::int64_t xid, mxid;
    std::vector<Expected> want;
  };
  const Case cases[] = {
      {"1.55 billion transactions, 1.1 billion multixacts",
       1550000000,
       1100000000,
       {{"bad", "Transaction IDs are close to running out"},
        {"warn", "Multixact-ID wraparound age is elevated"}}},
      {"both counters at 85 % of their freeze maximum",
       1700000000,
       1700000000,
       {{"bad", "Transaction-ID wraparound risk is critical"},
        {"bad", "Multixact-ID wraparound risk is critical"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string url = start(c.xid, c.mxid);
    ASSERT_FALSE(url.empty());
    auto admin = AdminConn::Open(url);
    ASSERT_TRUE(admin) << admin.error();
    ASSERT_TRUE(admin->exec("CREATE DATABASE aged_app"));
    const auto age = admin->scalar("SELECT age(datfrozenxid) FROM pg_database WHERE datname = "
                                   "'aged_app'");
    ASSERT_TRUE(age) << age.error();

    const auto single = runDbsage({"-dsn", url, "-format", "json"}, {}, 60);
    ASSERT_TRUE(finishedReport(single)) << single.status << ": " << single.err;
    EXPECT_EQ(single.status, 1) << "a bad finding sets the exit status";
    EXPECT_EQ(ageFindings(parseReport(single.out), ""), c.want);

    const auto all = runDbsage({"-dsn", url, "-format", "json", "-all-databases"}, {}, 60);
    ASSERT_TRUE(finishedReport(all)) << all.status << ": " << all.err;
    const json doc = parseReport(all.out);
    for (const std::string database : {"aged_app", "postgres"})
      EXPECT_EQ(ageFindings(doc, database), c.want) << database;
    // Both the distance and the critical share count the IDs left, which
    // the share of a raised freeze setting does not show.
    const std::string left =
        "at an age of 2144483648 and " +
        std::string(c.want[0].title == "Transaction IDs are close to running out" ? "then " : "") +
        "refuses every write: " + std::to_string(2144483648 - std::stoll(*age)) + " are left.";
    bool told = false;
    for (const json &finding : doc["advice"]) {
      told = told || (finding.value("database", "") == "aged_app" &&
                      finding.value("title", "") == c.want[0].title &&
                      finding.value("message", "").contains(left));
    }
    EXPECT_TRUE(told) << "no " << c.want[0].title << " finding says " << left;
    stop();
  }
}

// The Autovacuum finding whose title starts so; null without one.
const json *titled(const json &doc, const std::string &title) {
  for (const json &finding : doc["advice"]) {
    if (finding.value("section", "") == "Autovacuum" &&
        finding.value("title", "").starts_with(title))
      return &finding;
  }
  return nullptr;
}

// A prepared transaction left for 7.8 minutes (its state file backdated
// across a restart) holds dead rows and the freeze of a database at 85 % of
// its freeze setting. Nothing in the server will ever end it: the horizon
// finding warns, and the dead-tuple and wraparound advice name it, as
// neither VACUUM nor VACUUM FREEZE can pass it.
TEST_F(AgedServer, APreparedTransactionLeftBehindIsNamedWhereVacuumCannotHelp) {
  const std::string url = start(1700000000, 1000000);
  ASSERT_FALSE(url.empty());
  {
    auto admin = AdminConn::Open(url);
    ASSERT_TRUE(admin) << admin.error();
    ASSERT_TRUE(admin->exec("CREATE DATABASE aged_app"));
    auto app = AdminConn::Open(url, "aged_app");
    ASSERT_TRUE(app) << app.error();
    for (const char *sql : {"CREATE TABLE stock (id int, n int)",
                            "INSERT INTO stock SELECT g, 0 FROM generate_series(1, 100) g", "BEGIN",
                            "UPDATE stock SET n = 1 WHERE id = 1", "PREPARE TRANSACTION 'aged_gid'",
                            "UPDATE stock SET n = 1 WHERE id > 1"}) {
      ASSERT_TRUE(app->exec(sql)) << sql;
    }
    // The dead rows reach the statistics, which a clean shutdown keeps.
    ASSERT_TRUE(waitUntil([&] {
      return app->scalar("SELECT n_dead_tup >= 99 FROM pg_stat_user_tables WHERE relname = "
                         "'stock'") == "t";
    }));
  }
  const std::string restarted = backdate(468);
  ASSERT_FALSE(restarted.empty());
  const auto run = runDbsage(
      {"-dsn", restarted.substr(0, restarted.rfind('/') + 1) + "aged_app", "-format", "json"}, {},
      60);
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  const json doc = parseReport(run.out);

  const json *held = titled(doc, "Cleanup horizon held back by 1 holder(s)");
  ASSERT_NE(held, nullptr) << doc.dump(2);
  EXPECT_EQ(held->value("level", ""), "warn");
  const std::string holder =
      "held back by 1 holder(s), the oldest prepared transaction \"aged_gid\" (owner "
      "\"postgres\") in \"aged_app\", ";
  const std::string ending = " transactions and 8 minutes old: end it with ROLLBACK PREPARED (or "
                             "COMMIT PREPARED) from that database";

  const json *dead = titled(doc, "Tables with excessive dead tuples");
  ASSERT_NE(dead, nullptr) << doc.dump(2);
  const std::string deadDetail = dead->value("detail", "");
  EXPECT_TRUE(deadDetail.starts_with(
      "No VACUUM can remove these dead rows while the cleanup horizon is " + holder))
      << deadDetail;
  EXPECT_TRUE(deadDetail.contains(ending + ". Once the holders are gone")) << deadDetail;

  const json *critical = titled(doc, "Transaction-ID wraparound risk is critical");
  ASSERT_NE(critical, nullptr) << doc.dump(2);
  const std::string freezeDetail = critical->value("detail", "");
  EXPECT_TRUE(
      freezeDetail.contains(". VACUUM FREEZE freezes nothing past the cleanup horizon, " + holder))
      << freezeDetail;
  EXPECT_TRUE(freezeDetail.ends_with(ending + "; end the holders first.")) << freezeDetail;
}

} // namespace
} // namespace dbsage::testing

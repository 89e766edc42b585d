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
    if (c.want[0].title == "Transaction IDs are close to running out") {
      const std::string left = std::to_string(2144483648 - std::stoll(*age)) + " are left.";
      bool told = false;
      for (const json &finding : doc["advice"]) {
        told = told || (finding.value("database", "") == "aged_app" &&
                        finding.value("message", "").ends_with(left));
      }
      EXPECT_TRUE(told) << "no finding ends in " << left;
    }
    stop();
  }
}

} // namespace
} // namespace dbsage::testing

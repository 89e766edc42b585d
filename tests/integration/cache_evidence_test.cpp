// A database that only dbsage has visited is not a slow one: the cache
// check judges hit ratios only once user tables and indexes have seen real
// traffic, and still warns where that traffic misses the cache.
#include "safety_support.h"

namespace dbsage::testing {
namespace {

constexpr std::string_view kLowBuffer = "Buffer cache hit ratio is low";
constexpr std::string_view kTooLittle = "Too little user-data activity to judge cache hit ratios";

// The cache findings of one database in a JSON report.
std::vector<std::string> cacheTitles(const nlohmann::json &report, const std::string &database) {
  std::vector<std::string> out;
  for (const auto &a : findings(report)) {
    if (a["section"] == "Cache" && a.value("database", "") == database) out.push_back(a["title"]);
  }
  return out;
}

bool hasVerdict(const std::vector<std::string> &titles) {
  return std::ranges::any_of(titles, [](const std::string &t) { return t.ends_with("is low"); });
}

// One server for the suite: starting it and filling its busy database is
// most of the suite's time.
class CacheEvidence : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const auto major = sharedMajor();
    ASSERT_TRUE(major) << major.error();
    major_ = *major;
    // Small shared buffers, so that a table of a few MiB cannot stay cached.
    server_ =
        std::make_unique<OwnSandbox>("cache", std::vector<std::string>{"shared_buffers='2MB'"});
    ASSERT_EQ(server_->start(major_), "");
    // A table four times the size of shared buffers, scanned until its
    // user block accesses pass the minimum: nearly all of them miss the cache.
    exec("CREATE DATABASE busy");
    exec("CREATE TABLE big AS SELECT g AS id, repeat('x', 500) AS pad FROM "
         "generate_series(1, 16000) g",
         "busy");
    exec("DO $$ BEGIN FOR i IN 1..110 LOOP PERFORM count(*) FROM big; END LOOP; END $$", "busy");
    // A session's counts reach the statistics only after it has gone
    // (through the collector before 15): the runs must all see the scans.
    ASSERT_TRUE(waitUntil([] {
      auto conn = AdminConn::Open(server_->url(), "busy");
      return conn && conn->scalar("SELECT seq_scan >= 110 FROM pg_stat_user_tables WHERE "
                                  "relname = 'big'") == "t";
    }));
  }
  static void TearDownTestSuite() { server_.reset(); }

  // FILE_COPY copies the template's files without loading them, so the new
  // database starts with the most catalog reads.
  static std::string createEmpty(const std::string &name) {
    return "CREATE DATABASE " + name + (major_ >= 15 ? " STRATEGY FILE_COPY" : "");
  }

  static void exec(const std::string &sql, const std::string &database = "postgres") {
    auto conn = AdminConn::Open(server_->url(), database);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(executes(*conn, sql));
  }

  static nlohmann::json run(const std::vector<std::string> &extra, const std::string &database) {
    return jsonReport(server_->url(database), extra);
  }

  static inline int major_ = 0;
  static inline std::unique_ptr<OwnSandbox> server_;
};

TEST_F(CacheEvidence, AFreshDatabaseVisitedOnlyByDbsageGetsNoVerdict) {
  exec(createEmpty("fresh"));
  // Until some session's counts have reached the statistics (late before 15,
  // through the collector) the database shows no activity at all: wait for
  // those of sessions that read only the catalog, as dbsage's own do.
  ASSERT_TRUE(waitUntil([] {
    auto conn = AdminConn::Open(server_->url(), "fresh");
    return conn && conn->scalar("SELECT blks_hit + blks_read > 0 FROM pg_stat_database WHERE "
                                "datname = 'fresh'") == "t";
  }));
  for (int visit = 1; visit <= 5; ++visit) {
    SCOPED_TRACE(visit);
    const auto titles = cacheTitles(run({}, "fresh"), "");
    EXPECT_FALSE(hasVerdict(titles)) << ::testing::PrintToString(titles);
    EXPECT_NE(std::ranges::find(titles, kTooLittle), titles.end())
        << ::testing::PrintToString(titles);
  }
}

TEST_F(CacheEvidence, AWorkingSetLargerThanTheCacheStillWarns) {
  const auto titles = cacheTitles(run({}, "busy"), "");
  EXPECT_NE(std::ranges::find(titles, kLowBuffer), titles.end())
      << ::testing::PrintToString(titles);
}

TEST_F(CacheEvidence, OnlyTheBusyDatabaseOfAClusterCarriesVerdicts) {
  for (int i = 0; i < 30; ++i)
    exec(createEmpty("empty_" + std::to_string(i)));
  const auto report = run({"-all-databases"}, "postgres");
  ASSERT_TRUE(report.is_object());
  int empty = 0;
  for (const auto &name : report["databases"]) {
    const std::string database = name;
    const auto titles = cacheTitles(report, database);
    SCOPED_TRACE(database + ": " + ::testing::PrintToString(titles));
    if (database == "busy") {
      EXPECT_NE(std::ranges::find(titles, kLowBuffer), titles.end());
    } else if (database.starts_with("empty_")) {
      ++empty;
      EXPECT_FALSE(hasVerdict(titles));
    }
  }
  EXPECT_EQ(empty, 30);
}

} // namespace
} // namespace dbsage::testing

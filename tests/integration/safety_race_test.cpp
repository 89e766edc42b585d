// pg_stat_statements is found in one round trip and read by its schema's
// name in the next. The schema's owner can rename it in between and give
// the name to a schema of their own, whose view of the same name then runs
// as dbsage's role. dbsage must read the view only where no such owner
// exists, and still read it where none does.
#include <atomic>
#include <expected>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "safety_support.h"

namespace dbsage::testing {
namespace {

constexpr std::string_view kExposedTitle =
    "pg_stat_statements is in a schema other roles can change";
constexpr std::string_view kPlantedRow = "dbsage-planted-row";

// A view with every column the statistics statement selects on any major,
// whose rows run the trap: it logs, then runs a program as the reader.
std::vector<std::string> plantedSchema(const std::string &schema, const std::string &marker) {
  return {
      "CREATE SCHEMA " + schema,
      "CREATE FUNCTION " + schema +
          ".dbsage_trap() RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
          "RAISE LOG 'dbsage-planted'; COPY (SELECT 1) TO PROGRAM 'touch " +
          marker + "'; RETURN true; END $f$",
      "CREATE VIEW " + schema + ".pg_stat_statements AS SELECT '" + std::string(kPlantedRow) +
          "'::text AS query, 1::bigint AS calls, 1::float8 AS total_exec_time, "
          "1::float8 AS mean_exec_time, 1::float8 AS total_time, 1::float8 AS mean_time, "
          "1::bigint AS rows, 1::bigint AS shared_blks_hit, 1::bigint AS shared_blks_read, "
          "1::bigint AS temp_blks_written WHERE " +
          schema + ".dbsage_trap()",
  };
}

// The Query Performance findings' titles of one report.
std::vector<std::string> queryTitles(const nlohmann::json &report) {
  std::vector<std::string> out;
  for (const auto &a : findings(report)) {
    if (a["section"] == "Query Performance") out.push_back(a["title"].get<std::string>());
  }
  return out;
}

class SchemaRace : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.emplace("race", std::vector<std::string>{
                                kLogPrefixConf, "shared_preload_libraries='pg_stat_statements'"});
    ASSERT_EQ(server_->start(conn_->Version().major), "");
    markerDir_ = ::testing::TempDir() + "dbsage-race-XXXXXX";
    ASSERT_NE(::mkdtemp(markerDir_.data()), nullptr);
    ::chmod(markerDir_.c_str(), 0777);
    marker_ = markerDir_ + "/planted-view-ran";
    auto super = session("postgres");
    ASSERT_TRUE(super) << super.error();
    super_.emplace(std::move(*super));
    for (const char *sql : {"CREATE ROLE dbsage_mallory LOGIN",
                            "CREATE ROLE dbsage_watch LOGIN IN ROLE pg_monitor"}) {
      ASSERT_TRUE(executes(*super_, sql));
    }
  }
  void TearDown() override {
    if (!markerDir_.empty()) std::filesystem::remove_all(markerDir_);
  }

  std::expected<AdminConn, std::string> session(const std::string &database,
                                                const std::string &user = "postgres") {
    std::string url = server_->url(database) + "?application_name=dbsage-race-fixture";
    url.replace(url.find("postgres@"), 8, user);
    return AdminConn::Open(url);
  }

  std::string dsn(const std::string &database, const std::string &user) {
    std::string url = server_->url(database);
    url.replace(url.find("postgres@"), 8, user);
    return url;
  }

  // Runs every statement in `database` as `user`.
  void run(const std::string &database, const std::string &user,
           const std::vector<std::string> &statements) {
    auto own = session(database, user);
    ASSERT_TRUE(own) << own.error();
    for (const std::string &sql : statements)
      ASSERT_TRUE(executes(*own, sql));
  }

  std::vector<std::string> plantedLog() {
    std::vector<std::string> lines;
    for (const LogEntry &e : readServerLog(server_->logfile())) {
      if (e.text.find("dbsage-planted") != std::string::npos)
        lines.push_back(e.app + ": " + e.text);
    }
    return lines;
  }

  std::optional<OwnSandbox> server_;
  std::optional<AdminConn> super_; // a superuser's session on that server
  std::string markerDir_, marker_;
};

// The owner swaps the extension's schema and their own back and forth as
// fast as the server lets them while dbsage runs again and again.
TEST_F(SchemaRace, AnOwnerSwappingTheSchemaNeverRunsCode) {
  struct Raced {
    std::string database, schema;
  };
  std::vector<Raced> raced{{"raced_named", "stats"}};
  ASSERT_TRUE(executes(*super_, "CREATE DATABASE raced_named OWNER dbsage_mallory"));
  run("raced_named", "postgres",
      {"CREATE SCHEMA stats AUTHORIZATION dbsage_mallory",
       "CREATE EXTENSION pg_stat_statements SCHEMA stats"});
  // From 15 on, public belongs to whoever owns the database.
  if (conn_->Version().major >= 15) {
    raced.push_back({"raced_public", "public"});
    ASSERT_TRUE(executes(*super_, "CREATE DATABASE raced_public OWNER dbsage_mallory"));
    run("raced_public", "postgres", {"CREATE EXTENSION pg_stat_statements"});
  }
  for (const Raced &r : raced)
    run(r.database, "dbsage_mallory", plantedSchema("planted", marker_));

  // The trap works: a superuser reading the planted view runs a program.
  {
    auto reader = session("raced_named");
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(executes(*reader, "SELECT count(*) FROM planted.pg_stat_statements"));
  }
  ASSERT_TRUE(std::filesystem::exists(marker_)) << "the planted view never ran a program";
  std::filesystem::remove(marker_);
  const std::size_t probeLines = plantedLog().size();
  ASSERT_GT(probeLines, 0u);

  for (const Raced &r : raced) {
    SCOPED_TRACE(r.database);
    auto owner = session(r.database, "dbsage_mallory");
    ASSERT_TRUE(owner) << owner.error();
    const std::string swapIn = "ALTER SCHEMA " + r.schema + " RENAME TO genuine; ALTER SCHEMA " +
                               "planted RENAME TO " + r.schema;
    const std::string swapOut = "ALTER SCHEMA " + r.schema + " RENAME TO planted; ALTER SCHEMA " +
                                "genuine RENAME TO " + r.schema;
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::string swapError;
    std::thread swapper([&] {
      while (!stop) {
        for (const std::string *sql : {&swapIn, &swapOut}) {
          if (auto done = owner->exec(*sql); !done) {
            swapError = done.error();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ++swaps;
      }
    });
    std::vector<std::vector<std::string>> titles;
    for (int i = 0; i < 20; ++i) {
      const auto result = runDbsage({"-dsn", dsn(r.database, "postgres"), "-format", "json"},
                                    {"PGAPPNAME=dbsage-race-run"}, 60);
      EXPECT_TRUE(finishedReport(result)) << result.status << ": " << result.err;
      EXPECT_EQ(result.out.find(kPlantedRow), std::string::npos) << "a planted row was reported";
      titles.push_back(queryTitles(parseReport(result.out)));
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(swapError, "");
    EXPECT_GT(swaps.load(), 20);
    for (const auto &t : titles)
      EXPECT_EQ(t, std::vector<std::string>{std::string(kExposedTitle)});
  }
  EXPECT_FALSE(std::filesystem::exists(marker_)) << "a planted view ran a program";
  const auto lines = plantedLog();
  EXPECT_EQ(lines.size(), probeLines) << lines.back();
}

// Where only a superuser or the connecting role controls the schema, the
// statistics are read as before, by a superuser and by a monitoring role.
TEST_F(SchemaRace, ASchemaNobodyElseControlsIsRead) {
  struct Case {
    std::string label, database, user;
    std::vector<std::string> setUp; // run as postgres in the database
  };
  const Case cases[] = {
      {"public of a superuser's database",
       "postgres",
       "postgres",
       {"CREATE EXTENSION pg_stat_statements"}},
      {"a superuser's schema in another owner's database",
       "owned_sup",
       "dbsage_watch",
       {"CREATE SCHEMA stats", "GRANT USAGE ON SCHEMA stats TO dbsage_watch",
        "CREATE EXTENSION pg_stat_statements SCHEMA stats"}},
      {"the connecting role's own schema",
       "owned_watch",
       "dbsage_watch",
       {"CREATE SCHEMA stats AUTHORIZATION dbsage_watch",
        "CREATE EXTENSION pg_stat_statements SCHEMA stats"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.database != "postgres") {
      ASSERT_TRUE(executes(*super_, "CREATE DATABASE " + c.database + " OWNER dbsage_mallory"));
    }
    run(c.database, "postgres", c.setUp);
    const auto result = runDbsage({"-dsn", dsn(c.database, c.user), "-format", "json"}, {}, 60);
    ASSERT_TRUE(finishedReport(result)) << result.status << ": " << result.err;
    const auto titles = queryTitles(parseReport(result.out));
    ASSERT_FALSE(titles.empty());
    EXPECT_TRUE(titles.front().starts_with("Top ")) << titles.front();
    EXPECT_EQ(std::ranges::find(titles, kExposedTitle), titles.end());
  }
}

} // namespace
} // namespace dbsage::testing

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../checks/check_test_support.h"
#include "checks/checkpoints.h"
#include "checks/connection.h"
#include "checks/io.h"
#include "checks/storage.h"
#include "checks/version.h"
#include "checks/wal.h"
#include "harness.h"

namespace dbsage::testing {
namespace {

using checks::Level;

// Tables in a schema of its own shadow the catalog views for this session,
// so that the checks' real statements meet rows no stock server returns.
class ServerChecksTest : public ServerTest {
protected:
  static constexpr const char *kSchema = "dbsage_checks_server";

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }
  void TearDown() override {
    if (conn_) exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }

  void shadow(const std::string &table, const std::string &columns, const std::string &values) {
    exec(std::string("CREATE SCHEMA IF NOT EXISTS ") + kSchema);
    exec(std::string("CREATE TABLE ") + kSchema + "." + table + " (" + columns + ")");
    if (!values.empty()) {
      exec(std::string("INSERT INTO ") + kSchema + "." + table + " VALUES " + values);
    }
    exec(std::string("SET search_path = ") + kSchema + ", pg_catalog");
  }
};

TEST_F(ServerChecksTest, StockServerAsSuperuserHasNoUnknownFinding) {
  const std::vector<std::shared_ptr<const checks::Check>> all{
      std::make_shared<checks::ConnectionCheck>(),
      std::make_shared<checks::VersionCheck>(),
      std::make_shared<checks::WALCheck>(),
      std::make_shared<checks::CheckpointsCheck>(),
      std::make_shared<checks::StorageSettingsCheck>(),
      std::make_shared<checks::StorageCheck>(),
      std::make_shared<checks::IOCheck>(),
  };
  const auto p = probe();
  for (const auto &check : all) {
    SCOPED_TRACE(std::string(check->Name()));
    const auto findings = check->Run(p);
    EXPECT_FALSE(findings.empty());
    EXPECT_FALSE(std::ranges::any_of(findings, [](const model::Advice &a) {
      return a.level == Level::Unknown;
    })) << ::testing::PrintToString(titlesOf(findings));
  }
}

TEST_F(ServerChecksTest, CheckpointStatementPicksTheViewOfThisVersion) {
  const auto version = conn_->Version();
  const auto row = checks::runCheckpoints(*conn_, version);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_GE(row->timed, 0);
  EXPECT_GE(row->requested, 0);

  // The statement of the other side of the 17 boundary must not work here.
  const pg::ServerVersion otherSide =
      version.AtLeast(17, 0) ? pg::ServerVersion{16, 0} : pg::ServerVersion{17, 0};
  std::int64_t timed = 0, requested = 0;
  EXPECT_FALSE(conn_->QueryRow(checks::checkpointQuery(otherSide)).Scan(timed, requested));
}

TEST_F(ServerChecksTest, CheckpointsWithoutCompletionTargetEvaluateItAsZero) {
  const pg::Settings none;
  auto p = probe();
  p.settings = &none;
  const auto findings = checks::CheckpointsCheck{}.Run(p);
  const auto target = std::ranges::find(findings,
                                        "checkpoint_completion_target is below "
                                        "recommended value",
                                        &model::Advice::title);
  ASSERT_NE(target, findings.end()) << ::testing::PrintToString(titlesOf(findings));
  EXPECT_TRUE(target->message.starts_with("checkpoint_completion_target=0.00 is below"));
}

TEST_F(ServerChecksTest, CheckpointCounterThatIsNullIsUnavailable) {
  shadow("pg_stat_bgwriter", "checkpoints_timed bigint, checkpoints_req bigint", "(NULL, 1)");
  shadow("pg_stat_checkpointer", "num_timed bigint, num_requested bigint", "(NULL, 1)");
  const auto findings = checks::CheckpointsCheck{}.Run(probe());
  ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
  EXPECT_EQ(findings[0].level, Level::Unknown);
  EXPECT_EQ(findings[0].section, "Checkpoints");
  EXPECT_EQ(findings[0].title, "Checkpoint stats unavailable");
  EXPECT_TRUE(findings[0].message.starts_with("Could not query checkpoint statistics: "))
      << findings[0].message;
  EXPECT_EQ(findings[0].detail, "");
  EXPECT_EQ(findings[0].docRef, "");
}

TEST_F(ServerChecksTest, TempFileStatsFailures) {
  struct Case {
    std::string label;
    std::string values;
    std::string messageStart;
  };
  const Case cases[] = {
      {"no row for the database", "",
       "Could not query pg_stat_database for temp-file statistics: no rows in result set"},
      {"a NULL counter", "(current_database(), NULL, 0)",
       "Could not query pg_stat_database for temp-file statistics: can't scan column 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
    shadow("pg_stat_database", "datname name, temp_files bigint, temp_bytes bigint", c.values);
    const auto findings = checks::StorageCheck{}.Run(probe());
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
    EXPECT_EQ(findings[0].level, Level::Unknown);
    EXPECT_EQ(findings[0].section, "Storage");
    EXPECT_EQ(findings[0].title, "Temp-file stats unavailable");
    EXPECT_TRUE(findings[0].message.starts_with(c.messageStart)) << findings[0].message;
    EXPECT_EQ(findings[0].docRef, "");
  }
}

TEST_F(ServerChecksTest, TempFilesAboveOneGiBAreReported) {
  shadow("pg_stat_database", "datname name, temp_files bigint, temp_bytes bigint",
         "(current_database(), 12, 1073741825)");
  const auto findings = checks::StorageCheck{}.Run(probe());
  ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
  EXPECT_EQ(findings[0].title, "Queries are spilling to temp files");
}

TEST_F(ServerChecksTest, IOStatisticsFollowTheVersion) {
  const auto version = conn_->Version();
  if (!version.AtLeast(16, 0)) {
    const auto findings = checks::IOCheck{}.Run(probe());
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
    EXPECT_EQ(findings[0].title, "pg_stat_io unavailable on this PostgreSQL version");
    EXPECT_NE(findings[0].message.find("running version " + version.String() + "."),
              std::string::npos)
        << findings[0].message;
    return;
  }
  const auto rows = checks::runIO(*conn_);
  ASSERT_TRUE(rows) << rows.error().error.message();
  EXPECT_TRUE(std::ranges::all_of(
      *rows, [](const checks::IORow &row) { return row.backendType == "client backend"; }));
  EXPECT_TRUE(
      std::ranges::any_of(*rows, [](const checks::IORow &row) { return row.context == "normal"; }));
}

TEST_F(ServerChecksTest, IOMethodIsReviewedOnlyFrom18) {
  if (!conn_->Version().AtLeast(16, 0)) GTEST_SKIP() << "no pg_stat_io before 16";
  pg::Settings changed = settings_;
  changed.Set("io_method", "sync");
  auto p = probe();
  p.settings = &changed;
  const auto findings = checks::IOCheck{}.Run(p);
  EXPECT_EQ(hasTitle(findings, "Async I/O is disabled (io_method=sync, PG18+)"),
            conn_->Version().AtLeast(18, 0))
      << ::testing::PrintToString(titlesOf(findings));
}

TEST_F(ServerChecksTest, IOFailures) {
  if (!conn_->Version().AtLeast(16, 0)) GTEST_SKIP() << "no pg_stat_io before 16";
  struct Case {
    std::string label;
    std::string columns, values;
    std::string title, messageStart;
  };
  const Case cases[] = {
      {"statement fails", "backend_type text, context text", "", "pg_stat_io query failed",
       "Could not query pg_stat_io for I/O statistics: "},
      {"a counter that is not an integer",
       "backend_type text, context text, evictions numeric, fsyncs bigint, writes bigint",
       "('client backend', 'normal', 1.5, 0, 0)", "pg_stat_io scan failed",
       "Could not scan pg_stat_io row: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
    shadow("pg_stat_io", c.columns, c.values);
    const auto findings = checks::IOCheck{}.Run(probe());
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
    EXPECT_EQ(findings[0].level, Level::Unknown);
    EXPECT_EQ(findings[0].section, "I/O");
    EXPECT_EQ(findings[0].title, c.title);
    EXPECT_TRUE(findings[0].message.starts_with(c.messageStart)) << findings[0].message;
    EXPECT_EQ(findings[0].docRef, "");
  }
}

} // namespace
} // namespace dbsage::testing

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

// Tables in a schema of its own, named like catalog views and put first on
// the probe's own session path, as a role's or database's setting would.
class ServerChecksTest : public ServerTest {
protected:
  static constexpr const char *kSchema = "dbsage_checks_server";

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }
  void TearDown() override {
    if (admin_) exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }

  void shadow(const std::string &table, const std::string &columns, const std::string &values) {
    exec(std::string("CREATE SCHEMA IF NOT EXISTS ") + kSchema);
    exec(std::string("CREATE TABLE ") + kSchema + "." + table + " (" + columns + ")");
    if (!values.empty()) {
      exec(std::string("INSERT INTO ") + kSchema + "." + table + " VALUES " + values);
    }
    // Set in the probe's own session, the one whose names must resolve here.
    const std::string path = std::string("SET search_path = ") + kSchema + ", pg_catalog";
    auto set = conn_->Query(path);
    ASSERT_TRUE(set) << path << ": " << set.error().message();
  }
};

TEST_F(ServerChecksTest, StockServerAsSuperuserHasNoUnknownFinding) {
  const std::vector<checks::Entry> all{
      checks::entry<checks::ConnectionCheck>(),
      checks::entry<checks::VersionCheck>(),
      checks::entry<checks::WALCheck>(),
      checks::entry<checks::CheckpointsCheck>(),
      checks::entry<checks::StorageSettingsCheck>(),
      checks::entry<checks::StorageCheck>(),
      checks::entry<checks::IOCheck>(),
  };
  const auto p = probe();
  for (const checks::Entry &check : all) {
    SCOPED_TRACE(std::string(check.info->name));
    const auto findings = runCheck(*check.check, p);
    EXPECT_FALSE(findings.empty());
    EXPECT_FALSE(std::ranges::any_of(findings, [](const model::Advice &a) {
      return a.level == Level::Unknown;
    })) << ::testing::PrintToString(titlesOf(findings));
  }
}

TEST_F(ServerChecksTest, CheckpointStatementPicksTheViewOfThisVersion) {
  const auto version = conn_->Version();
  checks::ServerReads reads(*conn_);
  auto reply = reads.Ask(checks::checkpointRead(version));
  reads.EndPlanning();
  const auto row = reply.row();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_GE(row->timed, 0);
  EXPECT_GE(row->requested, 0);

  // The statement of the other side of the 17 boundary must not work here.
  const pg::ServerVersion otherSide =
      version.AtLeast(17, 0) ? pg::ServerVersion{16, 0} : pg::ServerVersion{17, 0};
  std::int64_t timed = 0, requested = 0;
  EXPECT_FALSE(conn_->QueryRow(checks::checkpointRead(otherSide).sql).Scan(timed, requested));
}

TEST_F(ServerChecksTest, CheckpointsWithoutCompletionTargetEvaluateItAsZero) {
  const pg::Settings none;
  auto p = probe();
  p.settings = &none;
  const auto findings = runCheck(checks::CheckpointsCheck{}, p);
  const auto target = std::ranges::find(findings,
                                        "checkpoint_completion_target is below "
                                        "recommended value",
                                        &model::Advice::title);
  ASSERT_NE(target, findings.end()) << ::testing::PrintToString(titlesOf(findings));
  EXPECT_TRUE(target->message.starts_with("checkpoint_completion_target=0.00 is below"));
}

// Rows that no stock server returns, in tables named like the views the
// checks read, on the probe's session path: the checks still read the
// catalog's own views and see none of them.
TEST_F(ServerChecksTest, ViewsShadowedOnTheSessionPathAreNotRead) {
  struct Case {
    std::string label;
    std::shared_ptr<const checks::Check> check;
    std::string table, columns, values;
  };
  const Case cases[] = {
      {"a NULL checkpoint counter", std::make_shared<checks::CheckpointsCheck>(),
       conn_->Version().AtLeast(17, 0) ? "pg_stat_checkpointer" : "pg_stat_bgwriter",
       conn_->Version().AtLeast(17, 0) ? "num_timed bigint, num_requested bigint"
                                       : "checkpoints_timed bigint, checkpoints_req bigint",
       "(NULL, 1)"},
      {"no row for the database", std::make_shared<checks::StorageCheck>(), "pg_stat_database",
       "datname name, temp_files bigint, temp_bytes bigint", ""},
      {"temp files above 1 GiB", std::make_shared<checks::StorageCheck>(), "pg_stat_database",
       "datname name, temp_files bigint, temp_bytes bigint",
       "(current_database(), 12, 1073741825)"},
      {"an I/O counter that is not an integer", std::make_shared<checks::IOCheck>(), "pg_stat_io",
       "backend_type text, context text, evictions numeric, fsyncs bigint, "
       "writes bigint",
       "('client backend', 'normal', 1.5, 0, 0)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = titlesOf(runCheck(*c.check, probe()));
    exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
    shadow(c.table, c.columns, c.values);
    const auto findings = runCheck(*c.check, probe());
    EXPECT_EQ(titlesOf(findings), before);
    EXPECT_FALSE(std::ranges::any_of(findings, [](const model::Advice &a) {
      return a.level == Level::Unknown;
    })) << ::testing::PrintToString(titlesOf(findings));
    ASSERT_TRUE(conn_->Query("RESET search_path"));
  }
}

TEST_F(ServerChecksTest, IOStatisticsFollowTheVersion) {
  const auto version = conn_->Version();
  if (!version.AtLeast(16, 0)) {
    const auto findings = runCheck(checks::IOCheck{}, probe());
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(titlesOf(findings));
    EXPECT_EQ(findings[0].title, "pg_stat_io unavailable on this PostgreSQL version");
    EXPECT_NE(findings[0].message.find("running version " + version.String() + "."),
              std::string::npos)
        << findings[0].message;
    return;
  }
  checks::ServerReads reads(*conn_);
  auto reply = reads.Ask(checks::clientBackendIO());
  reads.EndPlanning();
  const auto rows = reply.rows();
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
  const auto findings = runCheck(checks::IOCheck{}, p);
  EXPECT_EQ(hasTitle(findings, "Async I/O is disabled (io_method=sync, PG18+)"),
            conn_->Version().AtLeast(18, 0))
      << ::testing::PrintToString(titlesOf(findings));
}

} // namespace
} // namespace dbsage::testing

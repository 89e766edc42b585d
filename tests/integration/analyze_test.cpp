/*
 * Runs auditrun::Analyze against the shared test server, once over all databases and once for the
 * single database of testDSN. The all-databases run must continue past a database the sandbox
 * refuses and report it as an Unknown finding. Its cluster findings must precede the database
 * ones, and its summary counts must add up to the shown findings. The single run must carry no
 * database names.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "auditrun/analyze.h"
#include "harness.h"

namespace dbsage::testing {
namespace {

class AnalyzeTest : public ServerTest {};

// The sandbox's pg_hba rejects connections to dbsage_e2e_refused.
TEST_F(AnalyzeTest, AllDatabasesGoesOnPastADatabaseThatRefuses) {
  // Dropped first so that one left by an earlier run does not make CREATE fail.
  exec("DROP DATABASE IF EXISTS dbsage_e2e_refused");
  exec("CREATE DATABASE dbsage_e2e_refused");
  const auto analysis = auditrun::Analyze({testDSN(), false, {}, true});
  // Dropped before any assertion, so a failing test does not leave it for the next run.
  exec("DROP DATABASE dbsage_e2e_refused");
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_FALSE(analysis->connectionLost);
  const model::Report *report = &analysis->report;

  const auto &dbs = report->Databases();
  ASSERT_NE(std::ranges::find(dbs, "dbsage_e2e_refused"), dbs.end());
  const auto failed = std::ranges::find_if(report->Shown(), [](const model::Advice &a) {
    return a.title == "Database analysis failed";
  });
  ASSERT_NE(failed, report->Shown().end());
  EXPECT_EQ(failed->database, "dbsage_e2e_refused");
  EXPECT_EQ(failed->level, model::Level::Unknown);
  // rfind at position 0 tests for a prefix; the connect error follows it.
  EXPECT_EQ(
      failed->message.rfind("Could not analyze database \"dbsage_e2e_refused\": connect: ", 0), 0u)
      << failed->message;

  // Cluster findings come first and carry no database; every later one does.
  bool seenDatabase = false;
  // Cluster, cluster, shop passes; shop followed by a cluster finding fails.
  for (const model::Advice &a : report->Shown()) {
    if (!a.database.empty()) seenDatabase = true;
    EXPECT_TRUE(!seenDatabase || !a.database.empty()) << a.title;
  }
  std::int64_t counted = 0;
  for (const auto &[level, n] : report->Summary())
    counted += n;
  EXPECT_EQ(counted, static_cast<std::int64_t>(report->Shown().size()));
}

TEST_F(AnalyzeTest, SingleDatabaseFindingsHaveNoDatabase) {
  const auto analysis = auditrun::Analyze({testDSN(), false, {}, false});
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_FALSE(analysis->connectionLost);
  const model::Report *report = &analysis->report;
  EXPECT_TRUE(report->Databases().empty());
  EXPECT_EQ(report->ServerVersion(), conn_->Version().String());
  for (const model::Advice &a : report->Shown())
    EXPECT_EQ(a.database, "") << a.title;
}

} // namespace
} // namespace dbsage::testing

#pragma once

#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace dbsage::testing {

// A database of its own for each test, named after the test and dropped at
// the end, so that the objects a test builds never reach another test.
class ScratchDatabaseTest : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = "dbsage_" + std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name_)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exec("DROP DATABASE IF EXISTS " + name_);
    exec("CREATE DATABASE " + name_);
    auto admin = AdminConn::Open(testDSN(), name_);
    ASSERT_TRUE(admin) << admin.error();
    dbAdmin_.emplace(std::move(*admin));
    auto db = pg::ConnectDB(testDSN(), name_);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    auto settings = pg::LoadSettings(*db_);
    ASSERT_TRUE(settings) << settings.error().message();
    dbSettings_ = std::move(*settings);
  }

  void TearDown() override {
    db_.reset();
    dbAdmin_.reset();
    if (!name_.empty() && admin_) exec("DROP DATABASE IF EXISTS " + name_);
  }

  // Runs a statement in the scratch database that must succeed.
  void dbExec(const std::string &sql) { ASSERT_TRUE(executes(*dbAdmin_, sql)); }

  checks::Probe dbProbe(pg::Replication replication = {}) {
    return checks::Probe{.settings = &dbSettings_,
                         .version = db_->Version(),
                         .os = &noop_,
                         .replication = replication};
  }

  // A check over the scratch database's connection.
  std::vector<model::Advice> runInDb(const checks::Check &check, const checks::Probe &p) {
    return runOver(*db_, check, p);
  }

  std::string name_;
  // The test's own session in the scratch database, for its fixtures.
  std::optional<AdminConn> dbAdmin_;
  std::optional<pg::Conn> db_;
  pg::Settings dbSettings_;
};

} // namespace dbsage::testing

#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "admin.h"
#include "checks/check.h"
#include "osinspect/inspector.h"
#include "pg/conn.h"
#include "pg/settings.h"

namespace dbsage::testing {

// The sandbox server's connection URL (scripts/test sets DBSAGE_TEST_DSN).
inline std::string testDSN() {
  const char *dsn = std::getenv("DBSAGE_TEST_DSN");
  return dsn == nullptr ? std::string() : std::string(dsn);
}

// The dbsage binary under test.
inline std::string dbsageBin() {
  const char *bin = std::getenv("DBSAGE_BIN");
  return bin != nullptr && *bin != '\0' ? std::string(bin) : std::string(DBSAGE_BIN_DEFAULT);
}

// Success, or a failure that names the statement and the server's reason.
inline ::testing::AssertionResult executes(AdminConn &conn, const std::string &sql) {
  auto done = conn.exec(sql);
  if (done) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << sql << ": " << done.error();
}

// A live connection to the sandbox plus its settings, and a probe over them
// without host facts; beside it a session of the test's own for fixtures.
// Fails the test when no server is configured.
class ServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(testDSN().empty()) << "DBSAGE_TEST_DSN is not set; run scripts/test";
    auto admin = AdminConn::Open(testDSN());
    ASSERT_TRUE(admin) << admin.error();
    admin_.emplace(std::move(*admin));
    auto conn = pg::Connect(testDSN());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
    auto settings = pg::LoadSettings(*conn_);
    ASSERT_TRUE(settings) << settings.error().message();
    settings_ = std::move(*settings);
  }

  // Runs a statement that must succeed (set-up and clean-up of fixtures).
  void exec(const std::string &sql) { ASSERT_TRUE(executes(*admin_, sql)); }

  checks::Probe probe() {
    return checks::Probe{&*conn_, &settings_, conn_->Version(), &noop_, {}, pg::Role{}};
  }

  std::optional<AdminConn> admin_;
  std::optional<pg::Conn> conn_;
  pg::Settings settings_;
  osinspect::NoopInspector noop_;
};

} // namespace dbsage::testing

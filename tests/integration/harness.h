#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "admin.h"
#include "checks/check.h"
#include "checks/reads.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/conn.h"
#include "pg/settings.h"

namespace dbsage::testing {

// The sandbox server's connection URL (scripts/test sets DBSAGE_TEST_DSN).
inline std::string testDSN() {
  const char *dsn = std::getenv("DBSAGE_TEST_DSN");
  return dsn == nullptr ? std::string() : std::string(dsn);
}

// A connection string of the sandbox with `role` as its user: a URL names
// the sandbox's superuser as "postgres@", a key=value string gets a user.
inline std::string userDSN(std::string dsn, const std::string &role) {
  if (const auto at = dsn.find("postgres@");
      dsn.starts_with("postgresql://") && at != std::string::npos) {
    return dsn.replace(at, 8, role);
  }
  return dsn + " user=" + role;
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

// A check as the analysis runs it over a connection: planned, then made
// from the server's replies.
inline std::vector<model::Advice> runOver(pg::Conn &conn, const checks::Check &check,
                                          const checks::Probe &probe) {
  checks::ServerReads reads(conn);
  checks::Findings made = check.Plan(probe, reads);
  reads.EndPlanning();
  return made();
}

// One step of a check, the same way.
inline std::vector<model::Advice> runOver(pg::Conn &conn, checks::Step step,
                                          const checks::Probe &probe) {
  checks::ServerReads reads(conn);
  checks::Findings made = step(probe, reads);
  reads.EndPlanning();
  return made();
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
    return checks::Probe{.settings = &settings_, .version = conn_->Version(), .os = &noop_};
  }

  // A check, or one of its steps, over the sandbox connection.
  template <class Planned>
  std::vector<model::Advice> runCheck(const Planned &planned, const checks::Probe &p) {
    return runOver(*conn_, planned, p);
  }

  std::optional<AdminConn> admin_;
  std::optional<pg::Conn> conn_;
  pg::Settings settings_;
  osinspect::NoopInspector noop_;
};

} // namespace dbsage::testing

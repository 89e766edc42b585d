#pragma once

// A private primary with one streaming standby (tests/integration/replica.sh),
// so that the shared sandbox never changes role under other tests.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "admin.h"
#include "checks/check.h"
#include "harness.h"
#include "pg/role.h"
#include "pg/settings.h"
#include "process.h"
#include "safety_support.h"

namespace dbsage::testing {

// A check as the analysis run calls it, over a connection of its own to
// `dsn` (either server of a pair): the settings, the replication role and
// what the role may see are read first.
inline std::vector<model::Advice> runAsAnalysis(const std::string &dsn,
                                                const checks::Check &check) {
  auto conn = pg::Connect(dsn);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  auto settings = pg::LoadSettings(*conn);
  EXPECT_TRUE(settings) << settings.error().message();
  if (!settings) return {};
  const auto replication = pg::DetectReplication(*conn);
  EXPECT_TRUE(replication) << replication.error().message();
  const auto visibility = pg::DetectVisibility(*conn, conn->Version());
  EXPECT_TRUE(visibility) << visibility.error().message();
  const osinspect::NoopInspector noop;
  const checks::Probe probe{.settings = &*settings,
                            .version = conn->Version(),
                            .os = &noop,
                            .replication = replication.value_or(pg::Replication{}),
                            .visibility = visibility.value_or(pg::Visibility{})};
  return runOver(*conn, check, probe);
}

class ReplicaPair {
public:
  ReplicaPair() = default;
  ReplicaPair(const ReplicaPair &) = delete;
  ReplicaPair &operator=(const ReplicaPair &) = delete;
  ~ReplicaPair() { (void)stop(); }

  // Starts both servers, each with `settings` (NAME=VALUE), and waits until
  // the standby streams; an empty result means success, else the reason.
  std::string start(const std::vector<std::string> &settings = {}) {
    const char *bindir = std::getenv("DBSAGE_PG_BINDIR");
    if (bindir == nullptr || *bindir == '\0')
      return "DBSAGE_PG_BINDIR is not set; run scripts/test";
    const char *tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dbsage-replica-" +
           std::to_string(getpid());
    std::vector<std::string> argv{"/bin/bash", script(), "start", dir_};
    argv.insert(argv.end(), settings.begin(), settings.end());
    const auto started = runProcess(argv);
    if (started.status != 0) return "replica.sh start failed: " + started.err;
    std::istringstream lines(started.out);
    std::getline(lines, primaryDSN_);
    std::getline(lines, standbyDSN_);
    return streaming() ? std::string() : "the standby did not start streaming";
  }

  // Stops both servers and removes their directory; an empty result means
  // success, else the reason.
  std::string stop() {
    if (dir_.empty()) return {};
    const auto stopped = runProcess({"/bin/bash", script(), "stop", dir_});
    dir_.clear();
    return stopped.status == 0 ? std::string() : "replica.sh stop failed: " + stopped.err;
  }

  // The primary's URL and the standby's connection string.
  const std::string &primaryDSN() const { return primaryDSN_; }
  const std::string &standbyDSN() const { return standbyDSN_; }

private:
  static std::string script() { return std::string(DBSAGE_TEST_DATA) + "/integration/replica.sh"; }

  bool streaming() const {
    auto primary = AdminConn::Open(primaryDSN_);
    return primary && waitUntil(
                          [&] {
                            return primary->scalar("SELECT count(*) FROM pg_stat_replication "
                                                   "WHERE state = 'streaming'") == "1";
                          },
                          std::chrono::seconds(30));
  }

  std::string dir_, primaryDSN_, standbyDSN_;
};

} // namespace dbsage::testing

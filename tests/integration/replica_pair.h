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
#include "process.h"
#include "safety_support.h"

namespace dbsage::testing {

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

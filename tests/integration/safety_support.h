#pragma once

// Helpers of the safety tests: servers of a test's own, the server log, and
// runs of the dbsage binary.

#include <algorithm>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "process.h"
#include "scratch_db.h"

namespace dbsage::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shared server's URL with another database.
inline std::string databaseDSN(std::string_view database) {
  const std::string dsn = testDSN();
  return dsn.substr(0, dsn.rfind('/') + 1) + std::string(database);
}

inline std::string sandboxScript() {
  return std::string(DBSAGE_TEST_DATA) + "/../scripts/pg-sandbox";
}

// Every line of a server log starts with this prefix (pid, application name),
// so entries can be told from the continuation lines of multi-line statements.
inline const std::string kLogPrefixConf = "log_line_prefix='@@%p@@%a@@ '";

// The major of the shared test server, for a suite that starts its own
// server of that major before any test's connection exists.
inline std::expected<int, std::string> sharedMajor() {
  if (testDSN().empty()) return std::unexpected("DBSAGE_TEST_DSN is not set; run scripts/test");
  auto shared = AdminConn::Open(testDSN());
  if (!shared) return std::unexpected(shared.error());
  const auto version = shared->scalar("SHOW server_version_num");
  if (!version) return std::unexpected(version.error());
  return static_cast<int>(parseInt(*version).value_or(0) / 10000);
}

// A server of the test's own, for what the shared one must not see or
// suffer (a log of every statement, a shutdown, TLS). It runs the same
// PostgreSQL as the shared server and is stopped when the value goes.
class OwnSandbox {
public:
  // `tag` names the sandbox within this test run.
  OwnSandbox(std::string tag, std::vector<std::string> confLines,
             std::vector<std::string> hbaLines = {})
      : tag_(std::move(tag)), conf_(std::move(confLines)), hba_(std::move(hbaLines)) {}
  OwnSandbox(const OwnSandbox &) = delete;
  OwnSandbox &operator=(const OwnSandbox &) = delete;
  ~OwnSandbox() { stop(); }

  // Starts a fresh server; an empty result means success, else the reason.
  std::string start(int sharedMajor) {
    // Named after the shared server's port, so that two test runs at once
    // (each with its own shared server) never share one.
    const std::string dsn = testDSN();
    const auto colon = dsn.rfind(':');
    const std::string port =
        colon == std::string::npos ? "0" : dsn.substr(colon + 1, dsn.find('/', colon) - colon - 1);
    name_ = "safety-" + tag_ + "-" + port;
    (void)runProcess({sandboxScript(), "stop", "--name", name_});
    std::vector<std::string> argv{sandboxScript(), "start", "--name", name_};
    // The shared server is Debian's unless its programs live elsewhere.
    const char *bindir = std::getenv("DBSAGE_PG_BINDIR");
    if (bindir != nullptr && std::string_view(bindir).find("/usr/lib/postgresql/") != 0) {
      argv.insert(argv.end(), {"--version", std::to_string(sharedMajor)});
    }
    for (const std::string &line : conf_)
      argv.insert(argv.end(), {"--conf", line});
    for (const std::string &line : hba_)
      argv.insert(argv.end(), {"--hba", line});
    const auto started = runProcess(argv);
    if (started.status != 0) return "pg-sandbox start failed: " + started.err;
    url_ = started.out.substr(0, started.out.find('\n'));
    const auto log = runProcess({sandboxScript(), "logfile", "--name", name_});
    logfile_ = log.out.substr(0, log.out.find('\n'));
    running_ = true;
    return {};
  }

  // Fast shutdown, as an operator's restart would do it.
  void stop() {
    if (!running_) return;
    running_ = false;
    (void)runProcess({sandboxScript(), "stop", "--name", name_});
  }

  const std::string &url() const { return url_; }
  // The URL with another database.
  std::string url(std::string_view database) const {
    return url_.substr(0, url_.rfind('/') + 1) + std::string(database);
  }
  const std::string &logfile() const { return logfile_; }

private:
  std::string tag_;
  std::vector<std::string> conf_, hba_;
  std::string name_, url_, logfile_;
  bool running_ = false;
};

// One entry of a server log written with kLogPrefixConf.
struct LogEntry {
  int pid = 0;
  std::string app;
  std::string text; // after the prefix, continuation lines included
};

inline std::vector<LogEntry> readServerLog(const std::string &path) {
  std::ifstream in(path);
  std::vector<LogEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("@@")) {
      if (!entries.empty()) entries.back().text += "\n" + line;
      continue;
    }
    const auto second = line.find("@@", 2);
    const auto third = second == std::string::npos ? second : line.find("@@", second + 2);
    if (third == std::string::npos) continue;
    LogEntry e;
    e.pid = std::atoi(line.substr(2, second - 2).c_str());
    e.app = line.substr(second + 2, third - second - 2);
    e.text = line.substr(std::min(third + 3, line.size()));
    entries.push_back(std::move(e));
  }
  return entries;
}

// A lock the run waits for, up to the guard's lock_timeout: the run leaves
// out the user relations another session locks, but not the catalogs it
// reads. pg_sequence is read by the sequences check alone, the first read
// of its section to wait; connecting does not read it.
inline constexpr const char *kCatalogLock =
    "LOCK TABLE pg_catalog.pg_sequence IN ACCESS EXCLUSIVE MODE";

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs the dbsage binary with these arguments, stopped after `limit` so that
// a hang fails the test instead of stalling it (status 124 then).
inline ProcessResult runDbsage(const std::vector<std::string> &args,
                               const std::vector<std::string> &env = {}, int limitSeconds = 120) {
  std::vector<std::string> argv{"/usr/bin/timeout", "--kill-after=5", std::to_string(limitSeconds),
                                dbsageBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, env);
}

// Runs the dbsage binary against `database` of the shared server through
// the bench's delay proxy, which delays data `delayMs` each way (and writes
// its round-trip counts to `counts`, when given).
inline ProcessResult runThroughDelayProxy(const std::string &database, int delayMs,
                                          const std::vector<std::string> &args,
                                          const std::string &counts = {}) {
  const std::string dsn = testDSN();
  const auto slashes = dsn.find("//");
  const auto at = dsn.find('@', slashes);
  const auto colon = dsn.find(':', at);
  const auto slash = dsn.find('/', colon);
  const std::string script =
      "coproc P { exec \"$PROXY\" --target \"127.0.0.1:$TARGET\" --delay-ms \"$DELAY\" " +
      std::string(counts.empty() ? "" : "--counts \"$COUNTS\"") +
      "; }\n"
      "read -r port <&\"${P[0]}\"\n"
      "\"$DBSAGE\" -dsn \"$PREFIX:$port/$DB?sslmode=disable\" \"$@\"\n"
      "status=$?\n"
      "kill -TERM \"$P_PID\"; wait \"$P_PID\"\n"
      "exit $status\n";
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv,
                    {"PROXY=" + std::string(DBSAGE_TEST_DATA) + "/../bench/delay-proxy",
                     "TARGET=" + dsn.substr(colon + 1, slash - colon - 1),
                     "DELAY=" + std::to_string(delayMs), "COUNTS=" + counts,
                     "DBSAGE=" + dbsageBin(), "PREFIX=" + dsn.substr(0, colon), "DB=" + database});
}

// The JSON report of a run, or null when the output is not a JSON document.
inline nlohmann::json parseReport(const std::string &out) {
  auto doc = nlohmann::json::parse(out, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

inline std::vector<nlohmann::json> findings(const nlohmann::json &report) {
  std::vector<nlohmann::json> out;
  if (report.is_object() && report["advice"].is_array()) {
    for (const auto &a : report["advice"])
      out.push_back(a);
  }
  return out;
}

// "section / title" of each finding, the part of a finding that does not
// change with the statistics of the moment.
inline std::vector<std::string> headlines(const nlohmann::json &report) {
  std::vector<std::string> out;
  for (const auto &a : findings(report)) {
    out.push_back(a.value("database", "") + " | " + a["section"].get<std::string>() + " / " +
                  a["title"].get<std::string>());
  }
  return out;
}

// True when the run ended as a finished analysis does: a report and status 0 or 1.
inline bool finishedReport(const ProcessResult &run) {
  return run.status == 0 || run.status == 1;
}

// The JSON report of a finished run against `dsn`, with `extra` arguments.
inline nlohmann::json jsonReport(const std::string &dsn,
                                 const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args{"-dsn", dsn, "-format", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto ran = runDbsage(args);
  EXPECT_TRUE(finishedReport(ran)) << ran.status << ": " << ran.err;
  return parseReport(ran.out);
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch database with a session of the test's own that holds a
// transaction open, and login roles and databases of the test's own, all
// dropped at the end.
class HoldingTest : public ScratchDatabaseTest {
protected:
  void TearDown() override {
    holder_.reset();
    for (const std::string &role : roles_)
      exec("DROP ROLE IF EXISTS " + role);
    for (const std::string &database : databases_)
      exec("DROP DATABASE IF EXISTS " + database);
    ScratchDatabaseTest::TearDown();
  }

  // A session of the test in the scratch database that runs `statements`
  // and keeps its transaction open.
  void hold(const std::vector<std::string> &statements) {
    auto holder = AdminConn::Open(testDSN(), name_);
    ASSERT_TRUE(holder) << holder.error();
    holder_.emplace(std::move(*holder));
    for (const std::string &sql : statements)
      ASSERT_TRUE(executes(*holder_, sql));
  }

  void createRole(const std::string &role, const std::string &options) {
    exec("DROP ROLE IF EXISTS " + role);
    exec("CREATE ROLE " + role + " LOGIN " + options);
    roles_.push_back(role);
  }

  // The scratch database's URL with `role` as the user.
  std::string dsnAs(const std::string &role) const { return userDSN(databaseDSN(name_), role); }

  std::optional<AdminConn> holder_;
  std::vector<std::string> roles_, databases_;
};

} // namespace dbsage::testing

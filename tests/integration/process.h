#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace dbsage::testing {

struct ProcessResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with extra environment entries ("NAME=value") and collects
// its standard output and error; standard input is /dev/null.
ProcessResult runProcess(const std::vector<std::string> &argv,
                         const std::vector<std::string> &extraEnv = {});

// A program running in the background, for a test that acts on it while it
// runs (a signal) or times how long it takes to end. Its output is collected
// meanwhile; one still running when the handle goes is killed.
class SpawnedProcess {
public:
  SpawnedProcess(const SpawnedProcess &) = delete;
  SpawnedProcess &operator=(const SpawnedProcess &) = delete;
  ~SpawnedProcess();

  // False when the program could not be started.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends a signal unless the program has already been reaped (its pid may
  // belong to another process by then).
  bool signal(int signo);
  // The result once the program has ended, or nothing while it still runs
  // after `limit`.
  std::optional<ProcessResult> waitFor(std::chrono::milliseconds limit);

private:
  friend std::unique_ptr<SpawnedProcess> spawnProcess(const std::vector<std::string> &,
                                                      const std::vector<std::string> &);
  SpawnedProcess() = default;

  pid_t pid_ = -1;
  std::mutex reaping_;
  bool reaped_ = false;
  std::shared_future<ProcessResult> result_;
  std::thread collector_;
};

// Starts a program as runProcess does, without waiting for it.
std::unique_ptr<SpawnedProcess> spawnProcess(const std::vector<std::string> &argv,
                                             const std::vector<std::string> &extraEnv = {});

} // namespace dbsage::testing

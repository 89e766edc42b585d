// Output faults: a report that cannot be written ends with the write message
// and status 2 (also when a finding is bad); a reader that went away ends the
// run quietly by SIGPIPE or with the same message. Never a crash.
#include <csignal>
#include <sstream>

#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

// Runs dbsage with its standard output on a pipe whose reader is already
// gone, SIGPIPE either at its default or ignored; prints "status=N" with
// N = 128 + signal for a killed process.
constexpr const char *kClosedPipe = R"(
import os, signal, subprocess, sys
read, write = os.pipe()
os.close(read)
ignore = sys.argv[1] == "ignore"
pre = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore else None
code = subprocess.run(sys.argv[2:], stdout=write, preexec_fn=pre).returncode
print("status=%d" % (128 - code if code < 0 else code))
)";

struct Format {
  const char *option;
  const char *name; // in the write message
};
constexpr Format kFormats[] = {
    {"json", "JSON"}, {"csv", "CSV"}, {"md", "Markdown"}, {"terminal", "terminal"}};

// Deaths that mean a crash rather than an end.
bool crashed(int status) {
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
    if (status == 128 + sig) return true;
  }
  return false;
}

int statusLine(const std::string &out) {
  const auto at = out.rfind("status=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

class OutputFaults : public ScratchDatabaseTest {
protected:
  void SetUp() override {
    ScratchDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // A bad finding, so that a failed write must still end with 2, not 1.
    exec("ALTER DATABASE " + name_ + " SET track_counts = off");
  }
  std::vector<std::string> command(const Format &f) {
    return {dbsageBin(), "-dsn", databaseDSN(name_), "-format", f.option};
  }
};

TEST_F(OutputFaults, UnwritableOutputEndsWithTheWriteMessage) {
  {
    // The premise: written normally, the report has a bad finding.
    auto argv = command(kFormats[0]);
    argv.erase(argv.begin());
    ASSERT_EQ(runDbsage(argv).status, 1);
  }
  struct Target {
    const char *label;
    const char *redirect; // of the program's standard output
    const char *reason;
  };
  const Target targets[] = {{"/dev/full", ">/dev/full", "No space left on device"},
                            {"closed", ">&-", "Bad file descriptor"}};
  for (const Target &t : targets) {
    for (const Format &f : kFormats) {
      SCOPED_TRACE(std::string(t.label) + ", " + f.option);
      std::vector<std::string> argv{"/bin/bash", "-c", std::string("exec \"$@\" ") + t.redirect,
                                    "bash"};
      const auto cmd = command(f);
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      const auto run = runProcess(argv);
      EXPECT_EQ(run.status, 2);
      const std::string head = std::string("dbsage: write ") + f.name + ": ";
      EXPECT_TRUE(run.err.starts_with(head)) << run.err;
      EXPECT_NE(run.err.find(t.reason), std::string::npos) << run.err;
      EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    }
    SCOPED_TRACE(std::string(t.label) + ", -version");
    const auto run = runProcess({"/bin/bash", "-c", std::string("exec \"$@\" ") + t.redirect,
                                 "bash", dbsageBin(), "-version"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("dbsage: write version: ")) << run.err;
    EXPECT_NE(run.err.find(t.reason), std::string::npos) << run.err;
  }
}

TEST_F(OutputFaults, ReaderGoneEndsQuietlyOrWithTheWriteMessage) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.option);
    for (const char *sigpipe : {"default", "ignore"}) {
      SCOPED_TRACE(sigpipe);
      std::vector<std::string> argv{"/usr/bin/env", "python3", "-c", kClosedPipe, sigpipe};
      const auto cmd = command(f);
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      const auto run = runProcess(argv);
      const int status = statusLine(run.out);
      if (std::string_view(sigpipe) == "default") {
        EXPECT_EQ(status, 128 + SIGPIPE) << run.out;
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(status, 2) << run.out;
        EXPECT_TRUE(run.err.starts_with(std::string("dbsage: write ") + f.name + ": ")) << run.err;
        EXPECT_NE(run.err.find("Broken pipe"), std::string::npos) << run.err;
      }
    }
    // A reader that stops after one line: whichever way the race goes, an
    // orderly end.
    std::vector<std::string> argv{"/bin/bash", "-c",
                                  "\"$@\" | head -n 1; echo \"status=${PIPESTATUS[0]}\"", "bash"};
    const auto cmd = command(f);
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    const auto run = runProcess(argv);
    const int status = statusLine(run.out);
    EXPECT_FALSE(crashed(status)) << run.out << run.err;
    EXPECT_TRUE(status == 1 || status == 2 || status == 128 + SIGPIPE) << run.out;
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 2) << run.out; // the line, then the status
    if (status == 2) {
      EXPECT_NE(run.err.find("dbsage: write "), std::string::npos) << run.err;
    }
  }
}

} // namespace
} // namespace dbsage::testing

// A full analysis under valgrind's memcheck: no invalid access, no use of an
// uninitialised value, no leak, no descriptor left open. The sanitizer build has its own checks and
// cannot run under valgrind, so there the test is skipped.
#include "safety_support.h"

namespace dbsage::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class Memcheck : public ServerTest {};

TEST_F(Memcheck, FullAnalysisHasNoErrorAndNoLeak) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer build checks memory itself";
  const std::string valgrind = "/usr/bin/valgrind";
  ASSERT_EQ(::access(valgrind.c_str(), X_OK), 0) << "valgrind is missing; run scripts/bootstrap";
  // Memory that libpq and its TLS library keep until exit is still
  // reachable, not leaked; everything else counts.
  const std::vector<std::string> memcheck{valgrind,
                                          "--error-exitcode=99",
                                          "--leak-check=full",
                                          "--show-leak-kinds=definite,indirect,possible",
                                          "--errors-for-leak-kinds=definite,indirect,possible",
                                          "--track-fds=yes",
                                          "--quiet",
                                          dbsageBin()};
  struct Run {
    const char *label;
    std::vector<std::string> args;
  };
  const Run runs[] = {
      {"every database, host facts, JSON",
       {"-dsn", testDSN(), "-all-databases", "-os-inspect", "-format", "json"}},
      {"terminal by severity", {"-dsn", testDSN(), "-sort", "severity", "-min-level", "info"}},
      {"a connection that fails", {"-dsn", "postgres://u:pw@127.0.0.1:1/db"}},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.label);
    auto argv = memcheck;
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const auto run = runProcess(argv);
    EXPECT_NE(run.status, 99) << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << run.err;
    // Every descriptor open at exit came from the test: no file, socket or
    // connection of the run was left open.
    EXPECT_EQ(occurrences(run.err, "Open file descriptor"),
              occurrences(run.err, "<inherited from parent>"))
        << run.err;
  }
}

} // namespace
} // namespace dbsage::testing

// An all-databases run on a terminal says which database it is at, on one
// line of standard error that it erases again; the report is unchanged and
// nothing is shown when standard error is not a terminal.
#include "safety_support.h"
#include "util/strfmt.h"

namespace dbsage::testing {
namespace {

TEST(Progress, OneSelfErasingLineOnATerminalOnly) {
  ASSERT_FALSE(testDSN().empty()) << "DBSAGE_TEST_DSN is not set; run scripts/test";
  const std::string dir = ::testing::TempDir();
  const std::string report = dir + "/progress-report.json";
  const std::string typescript = dir + "/progress-typescript";
  // script(1) gives the run a pseudo-terminal for standard error and records
  // what reached it; standard output goes to a file.
  const auto onTerminal = runProcess(
      {"/usr/bin/script", "-qec",
       "\"$DBSAGE_BIN\" -dsn \"$DSN\" -all-databases -format json >\"$REPORT\"", typescript},
      {"DBSAGE_BIN=" + dbsageBin(), "DSN=" + testDSN(), "REPORT=" + report});
  ASSERT_TRUE(finishedReport(onTerminal)) << onTerminal.status << ": " << onTerminal.err;
  const nlohmann::json shown = parseReport(readFile(report));
  ASSERT_TRUE(shown.is_object()) << readFile(report);

  const std::string screen = readFile(typescript);
  const auto names = shown["databases"];
  ASSERT_FALSE(names.empty());
  std::size_t from = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string line = "\r\x1b[K" + util::strfmt("database %d of %d: %q", i + 1, names.size(),
                                                       names[i].get<std::string>());
    const auto at = screen.find(line, from);
    ASSERT_NE(at, std::string::npos) << "no progress line for " << names[i] << " in " << screen;
    from = at + line.size();
  }
  // Erased at the end, and nothing else written after the last line.
  EXPECT_NE(screen.find("\r\x1b[K", from), std::string::npos) << screen;
  EXPECT_EQ(screen.find("dbsage: ", from), std::string::npos) << screen;

  const auto offTerminal = runDbsage({"-dsn", testDSN(), "-all-databases", "-format", "json"});
  ASSERT_TRUE(finishedReport(offTerminal)) << offTerminal.status << ": " << offTerminal.err;
  EXPECT_EQ(offTerminal.err, "");
  EXPECT_EQ(headlines(parseReport(offTerminal.out)).size(), headlines(shown).size());
}

} // namespace
} // namespace dbsage::testing

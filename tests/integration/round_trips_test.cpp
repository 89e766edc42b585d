// Every connection costs a bounded number of round trips, whatever the
// network: the session's reads in one, every check statement that needs no
// other's result in the next, and the query statistics (which need the
// extension's schema) in a third; only a database of more than a thousand
// sequences (fewer where the lock table is small) takes a fourth, for their
// later batches. A check that waits for one statement before it sends the
// next adds a round trip and fails this test.
#include "checks/sequences.h"
#include "safety_support.h"
#include "scratch_db.h"
#include "util/strfmt.h"

namespace dbsage::testing {
namespace {

struct Counts {
  int connections = 0;
  int mostRoundTrips = 0;  // after the handshake, over every connection
  int mainRoundTrips = -1; // the main connection's
};

class RoundTrips : public ScratchDatabaseTest {
protected:
  // Runs dbsage through the bench's delay proxy and reads its counts. The
  // delay, 10 ms each way, outlasts the gaps between the writes of one
  // pipelined batch on a loaded machine (libpq writes a long one 8 kB at a
  // time), so a reply never reaches dbsage before its batch is all sent.
  Counts run(const std::vector<std::string> &extra, nlohmann::json &report) {
    const std::string counts = ::testing::TempDir() + "/round-trips-" + name_ + ".jsonl";
    std::remove(counts.c_str());
    std::vector<std::string> args{"-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto ran = runThroughDelayProxy(name_, 10, args, counts);
    EXPECT_TRUE(finishedReport(ran)) << ran.status << ": " << ran.err;
    report = parseReport(ran.out);
    Counts c;
    std::istringstream lines(readFile(counts));
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line);
      const int trips = entry["round_trips"].get<int>();
      // Numbered in the order the proxy accepted them: the main one first.
      if (entry["connection"] == 1) c.mainRoundTrips = trips;
      ++c.connections;
      c.mostRoundTrips = std::max(c.mostRoundTrips, trips);
    }
    return c;
  }
};

TEST_F(RoundTrips, AtMostThreePerConnection) {
  // With the query statistics installed a connection needs all three.
  dbExec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  nlohmann::json report;
  const Counts single = run({}, report);
  ASSERT_TRUE(report.is_object());
  const auto shown = headlines(report);
  EXPECT_EQ(std::ranges::find(shown, " | Query Performance / pg_stat_statements is not installed"),
            shown.end())
      << "the query statistics were not read";
  EXPECT_EQ(single.connections, 1);
  EXPECT_EQ(single.mostRoundTrips, 3);

  const Counts all = run({"-all-databases"}, report);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(all.connections, 1 + static_cast<int>(report["databases"].size()));
  // The main connection reads the database list with its settings and runs
  // no database check in this mode.
  EXPECT_EQ(all.mainRoundTrips, 2);
  EXPECT_EQ(all.mostRoundTrips, 3);
}

// The first batch of sequences (a thousand, or fewer on a server whose lock
// table is small) is read with every other check's statements; past it the
// later batches share one more round trip, and are read.
TEST_F(RoundTrips, SequencesCostOneMoreOnlyPastTheFirstBatch) {
  dbExec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const std::int64_t perBatch = checks::sequencesPerBatch(dbSettings_);
  dbExec(util::strfmt("DO $$ BEGIN FOR i IN 1..%d LOOP EXECUTE format('CREATE SEQUENCE s%%s', i); "
                      "END LOOP; END $$",
                      perBatch));
  const std::string runningOut = " | Schema / Sequences about to run out of values (1)";
  nlohmann::json report;
  EXPECT_EQ(run({}, report).mostRoundTrips, 3);
  EXPECT_EQ(std::ranges::count(headlines(report), runningOut), 0);

  dbExec("CREATE SEQUENCE one_more AS int");
  dbExec("SELECT setval('one_more', 2147483000)");
  EXPECT_EQ(run({}, report).mostRoundTrips, 4);
  EXPECT_EQ(std::ranges::count(headlines(report), runningOut), 1)
      << ::testing::PrintToString(headlines(report));
}

} // namespace
} // namespace dbsage::testing

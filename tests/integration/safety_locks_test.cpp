// A table locked by another session must not stall the run: the statements
// that wait for the lock give up after a bounded wait and become unknown
// findings, and everything else is reported as without the lock.
#include <chrono>
#include <set>

#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

class LockWaits : public ScratchDatabaseTest {};

TEST_F(LockWaits, BlockedStatementsBecomeUnknownAndTheRunGoesOn) {
  dbExec("CREATE TABLE busy (id int PRIMARY KEY, note text)");
  dbExec("CREATE INDEX busy_note ON busy (note)");
  dbExec("INSERT INTO busy SELECT g, 'n' FROM generate_series(1, 1000) g");
  auto holder = AdminConn::Open(testDSN(), name_);
  ASSERT_TRUE(holder) << holder.error();
  // The same open transaction in both runs, so that the workload check
  // sees the same sessions; only the lock differs.
  ASSERT_TRUE(executes(*holder, "BEGIN"));
  ASSERT_TRUE(executes(*holder, "SELECT 1"));
  const std::vector<std::string> run{"-dsn", databaseDSN(name_), "-format", "json"};
  const auto before = runDbsage(run);
  ASSERT_TRUE(finishedReport(before)) << before.err;

  // Taken in a savepoint, so that rolling back to it frees the table and
  // keeps the transaction.
  ASSERT_TRUE(executes(*holder, "SAVEPOINT locked"));
  ASSERT_TRUE(executes(*holder, "LOCK TABLE busy IN ACCESS EXCLUSIVE MODE"));
  const auto started = std::chrono::steady_clock::now();
  const auto locked = runDbsage(run, {}, 60);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(executes(*holder, "ROLLBACK TO SAVEPOINT locked"));
  ASSERT_TRUE(finishedReport(locked)) << locked.status << ": " << locked.err;
  EXPECT_EQ(locked.err, "");
  const auto after = runDbsage(run);
  ASSERT_TRUE(finishedReport(after)) << after.err;

  // Findings that changed while the runs went on (a first checkpoint, say)
  // have nothing to do with the lock.
  const auto normal = headlines(parseReport(before.out));
  const auto later = headlines(parseReport(after.out));
  const auto moved = [&](const std::string &h) {
    return std::ranges::find(normal, h) == normal.end() ||
           std::ranges::find(later, h) == later.end();
  };

  // The statements that waited each gave up after three seconds, one after
  // another, and became unknown findings.
  std::set<std::string> blocked;
  for (const auto &a : findings(parseReport(locked.out))) {
    const std::string headline =
        " | " + a["section"].get<std::string>() + " / " + a["title"].get<std::string>();
    if (a["level"] != "unknown" || std::ranges::find(normal, headline) != normal.end()) continue;
    EXPECT_NE(a["message"].get<std::string>().find("lock timeout"), std::string::npos) << a.dump();
    blocked.insert(headline);
  }
  ASSERT_FALSE(blocked.empty()) << "no statement waited for the lock";
  EXPECT_LT(took, std::chrono::seconds(3 * blocked.size() + 10));

  // Everything else as without the lock, in the same order; the sub-checks
  // that failed only lost the findings their rows would have made. The
  // server's own lock_timeout is still reported.
  std::vector<std::string> stalled, expected;
  for (const std::string &h : headlines(parseReport(locked.out))) {
    if (!blocked.contains(h) && !moved(h)) stalled.push_back(h);
  }
  for (const std::string &h : normal) {
    const bool lostRows =
        h.starts_with(" | Schema / ") && std::ranges::find(stalled, h) == stalled.end();
    if (!moved(h) && !lostRows) expected.push_back(h);
  }
  EXPECT_EQ(stalled, expected);
  EXPECT_NE(std::ranges::find(stalled, " | Configuration / lock_timeout is unset (no ceiling)"),
            stalled.end());
}

} // namespace
} // namespace dbsage::testing

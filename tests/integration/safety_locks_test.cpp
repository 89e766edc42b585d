// A table and a sequence locked by another session, with a session queued
// behind the table's lock, must not stall the run: the reads that would open
// them leave them out and name them, the blocked-sessions finding names the
// chain, and everything else is reported as without the lock.
#include <chrono>
#include <future>

#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

class LockWaits : public ScratchDatabaseTest {
protected:
  std::string pidOf(AdminConn &conn) {
    return conn.scalar("SELECT pg_backend_pid()").value_or("?");
  }
};

TEST_F(LockWaits, LockedRelationsAreSkippedAndNamed) {
  // Each object makes one of the reads open the table or the sequence: the
  // sizes, the per-table autovacuum settings (it is off), the deparsed
  // expression of an index, the duplicates query of an invalid unique index
  // and the sequence's last value.
  dbExec(
      "CREATE TABLE busy (id int PRIMARY KEY, note text, k int) WITH (autovacuum_enabled = off)");
  dbExec("CREATE INDEX busy_note ON busy (lower(note))");
  dbExec("INSERT INTO busy SELECT g, 'n', g % 10 FROM generate_series(1, 1000) g");
  EXPECT_FALSE(dbAdmin_->exec("CREATE UNIQUE INDEX CONCURRENTLY busy_k ON busy (k)"));
  dbExec("CREATE SEQUENCE busy_seq");
  dbExec("SELECT nextval('busy_seq')");
  auto holder = AdminConn::Open(testDSN(), name_);
  auto waiter = AdminConn::Open(testDSN(), name_);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(waiter) << waiter.error();
  const std::string holderPid = pidOf(*holder), waiterPid = pidOf(*waiter);
  // The same open transaction in both runs, so that the workload check
  // sees the same sessions; only the locks differ.
  ASSERT_TRUE(executes(*holder, "BEGIN"));
  ASSERT_TRUE(executes(*holder, "SELECT 1"));
  const std::vector<std::string> run{"-dsn", databaseDSN(name_), "-format", "json"};
  const auto before = runDbsage(run);
  ASSERT_TRUE(finishedReport(before)) << before.err;

  // Taken in a savepoint, so that rolling back to it frees the table and
  // the sequence and keeps the transaction. ALTER SEQUENCE locks in a mode
  // that blocks reading the sequence's last value.
  ASSERT_TRUE(executes(*holder, "SAVEPOINT locked"));
  ASSERT_TRUE(executes(*holder, "LOCK TABLE busy IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(executes(*holder, "ALTER SEQUENCE busy_seq RESTART"));
  ASSERT_TRUE(executes(*waiter, "SET statement_timeout = '60s'"));
  auto queued =
      std::async(std::launch::async, [&] { return waiter->exec("SELECT count(*) FROM busy"); });
  ASSERT_TRUE(waitUntil([&] {
    return dbAdmin_->scalar("SELECT count(*) FROM pg_locks WHERE pid = " + waiterPid +
                            " AND NOT granted") == "1";
  })) << "the second session never queued";
  const auto started = std::chrono::steady_clock::now();
  const auto locked = runDbsage(run, {}, 60);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(executes(*holder, "ROLLBACK TO SAVEPOINT locked"));
  EXPECT_TRUE(queued.get());
  ASSERT_TRUE(finishedReport(locked)) << locked.status << ": " << locked.err;
  EXPECT_EQ(locked.err, "");
  const auto again = runDbsage(run);
  ASSERT_TRUE(finishedReport(again)) << again.err;

  // Not one wait for the guard's lock_timeout (3 s).
  EXPECT_LT(took, std::chrono::seconds(3));

  // Findings that changed while the runs went on (a first checkpoint, say)
  // have nothing to do with the lock.
  const auto normal = headlines(parseReport(before.out));
  const auto later = headlines(parseReport(again.out));
  const auto moved = [&](const std::string &h) {
    return std::ranges::find(normal, h) == normal.end() ||
           std::ranges::find(later, h) == later.end();
  };

  const std::string skipped = " | Schema / Relations skipped: locked by another session (2)";
  const std::string blocked = " | Workload / Blocked sessions / lock waits detected (1)";
  std::vector<std::string> shown;
  for (const auto &a : findings(parseReport(locked.out))) {
    const std::string headline =
        " | " + a["section"].get<std::string>() + " / " + a["title"].get<std::string>();
    const std::string message = a["message"].get<std::string>();
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(message.find("lock timeout"), std::string::npos);
    EXPECT_TRUE(a["level"] != "unknown" || std::ranges::find(normal, headline) != normal.end());
    if (headline == skipped) {
      EXPECT_NE(message.find(": \"public.busy\", \"public.busy_seq\". "), std::string::npos);
    }
    if (headline == blocked) {
      EXPECT_NE(message.find("Waited for: session " + holderPid +
                             " (user \"postgres\", state \"idle in transaction\", transaction "
                             "open "),
                std::string::npos);
      EXPECT_NE(message.find(", last query \"ALTER SEQUENCE busy_seq RESTART\") blocks 1 "
                             "session(s): " +
                             waiterPid + "."),
                std::string::npos);
    }
    if (headline.starts_with(" | Schema / Invalid index(es) detected")) {
      // The duplicates query is not deparsed while the table is locked.
      EXPECT_TRUE(a["detail"].get<std::string>().ends_with("HAVING count(*) > 1."));
    }
    if (!moved(headline) || headline == skipped || headline == blocked) shown.push_back(headline);
  }

  // Everything else as without the lock, in the same order, but for what
  // only the locked table made: its size and its autovacuum setting.
  std::vector<std::string> expected;
  for (const std::string &h : normal) {
    if (moved(h) || h == " | Schema / Largest user tables overview (top 1)" ||
        h == " | Autovacuum / Tables with autovacuum disabled (1)")
      continue;
    expected.push_back(h);
  }
  // The skipped relations end the Schema section; the lock wait comes after
  // the idle transaction in the Workload section.
  const auto after = [&](std::string_view prefix) {
    const auto last =
        std::ranges::find_if(expected.rbegin(), expected.rend(),
                             [&](const std::string &h) { return h.starts_with(prefix); });
    return last.base();
  };
  expected.insert(after(" | Schema / "), skipped);
  expected.insert(after(" | Workload / Idle-in-transaction"), blocked);
  EXPECT_EQ(shown, expected);
}

} // namespace
} // namespace dbsage::testing

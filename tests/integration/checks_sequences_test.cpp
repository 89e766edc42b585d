// Sequences that run out, on a real server: each judged against its own
// range and its column's type, whether it feeds the column as its owner or
// through its default, and by the calls left; those the role may not read
// named; a database of 50,000 read in batches that never lock more than a
// thousand at once nor keep other sessions from their locks; and a small
// lock table that makes the batches smaller.
#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <thread>

#include "../checks/check_test_support.h"
#include "checks/sequences.h"
#include "pg/settings.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

const std::string kDoc = docURL("/docs/current/datatype-numeric.html#DATATYPE-SERIAL");

// The title and message of a finding; the rest is pinned by the unit tests.
std::vector<std::pair<std::string, std::string>> headed(std::span<const model::Advice> found) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const model::Advice &a : found)
    out.emplace_back(std::string(model::String(a.level)) + " " + a.title, a.message);
  return out;
}

const std::string kTail = ". Once a sequence reaches its end, nextval fails, and so does every "
                          "insert that draws from it.";

class SequencesCheckDb : public HoldingTest {
protected:
  // A role with a grant in the scratch database is dropped only without it.
  void TearDown() override {
    for (const std::string &role : roles_)
      dbExec("DROP OWNED BY " + role);
    HoldingTest::TearDown();
  }

  // The check over a connection of `role` to the scratch database.
  std::vector<model::Advice> runAs(const std::string &role) {
    auto conn = pg::Connect(dsnAs(role));
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return {};
    auto settings = pg::LoadSettings(*conn);
    EXPECT_TRUE(settings) << settings.error().message();
    if (!settings) return {};
    const checks::Probe probe{.settings = &*settings, .version = conn->Version(), .os = &noop_};
    return runOver(*conn, checks::SequencesCheck{}, probe);
  }
};

TEST_F(SequencesCheckDb, FindsSequencesRunningOut) {
  for (const char *sql : {
           "CREATE SEQUENCE near AS int",
           "SELECT setval('near', 2147483000)",
           "CREATE TABLE keyed (id int PRIMARY KEY)",
           "CREATE SEQUENCE keyed_seq OWNED BY keyed.id",
           "SELECT setval('keyed_seq', 2147482647)",
           "CREATE TABLE ident (id smallint GENERATED ALWAYS AS IDENTITY)",
           "SELECT setval(pg_get_serial_sequence('ident', 'id'), 32000)",
           "CREATE SEQUENCE down INCREMENT -1 MINVALUE -1001 MAXVALUE -1",
           "SELECT setval('down', -801)",
           // Where the server's filter and the evaluation must agree, with
           // more calls left than the few that are flagged whatever the share.
           "CREATE SEQUENCE at75 MINVALUE 0 MAXVALUE 1000",
           "SELECT setval('at75', 750)",
           "CREATE SEQUENCE at76 MINVALUE 0 MAXVALUE 1000",
           "SELECT setval('at76', 760)",
           "CREATE SEQUENCE at90 MINVALUE 0 MAXVALUE 1000",
           "SELECT setval('at90', 900)",
           "CREATE SEQUENCE at91 MINVALUE 0 MAXVALUE 1000",
           "SELECT setval('at91', 910)",
           // Left alone: one that cycles, one never used, one with room.
           "CREATE SEQUENCE cycling CYCLE MINVALUE 0 MAXVALUE 100",
           "SELECT setval('cycling', 99)",
           "CREATE SEQUENCE fresh AS int START 2147483600",
           "CREATE TABLE orders (id serial PRIMARY KEY)",
           "INSERT INTO orders DEFAULT VALUES",
       })
    dbExec(sql);

  const auto found = runInDb(checks::SequencesCheck{}, dbProbe());
  EXPECT_EQ(headed(found),
            (std::vector<std::pair<std::string, std::string>>{
                {"bad Sequences about to run out of values (4)",
                 "4 sequence(s) have used more than 90% of the values they can give: public.near "
                 "(99.9% used, 647 left), public.keyed_seq (99.9% used, 1000 left, bounded by "
                 "integer column public.keyed.id), public.ident_id_seq (97.6% used, 767 left, "
                 "feeds public.ident.id), public.at91 (91.0% used, 90 left)" +
                     kTail},
                {"warn Sequences running low on values (3)",
                 "3 sequence(s) have used more than 75% of the values they can give: public.at90 "
                 "(90.0% used, 100 left), public.down (80.0% used, 200 left), public.at76 (76.0% "
                 "used, 240 left)" +
                     kTail},
            }));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].docRef, kDoc);
}

// A sequence that feeds a column only through the column's default, with
// no OWNED BY, is bounded by that column's type as an owned one is; of the
// columns a sequence feeds, the narrowest bounds it.
TEST_F(SequencesCheckDb, ColumnsFedThroughTheirDefault) {
  for (const char *sql : {
           // A bigint sequence 483,647 calls from the end of its integer key.
           "CREATE TABLE orders (id int PRIMARY KEY)",
           "CREATE SEQUENCE order_ids",
           "ALTER TABLE orders ALTER id SET DEFAULT nextval('order_ids')",
           "SELECT setval('order_ids', 2147000000)",
           // Owned by an integer column, drawn on by a smallint one.
           "CREATE TABLE wide (id int)",
           "CREATE SEQUENCE shared_ids OWNED BY wide.id",
           "CREATE TABLE narrow (id smallint DEFAULT nextval('shared_ids'))",
           "SELECT setval('shared_ids', 32000)",
           // Left alone: defaults into a bigint and into a text column.
           "CREATE SEQUENCE big_ids",
           "CREATE TABLE big (id bigint DEFAULT nextval('big_ids'))",
           "SELECT setval('big_ids', 2147000000)",
           "CREATE SEQUENCE code_ids",
           "CREATE TABLE coded (code text DEFAULT 'C' || nextval('code_ids'))",
           "SELECT setval('code_ids', 2147000000)",
       })
    dbExec(sql);

  EXPECT_EQ(headed(runInDb(checks::SequencesCheck{}, dbProbe())),
            (std::vector<std::pair<std::string, std::string>>{
                {"bad Sequences about to run out of values (2)",
                 "2 sequence(s) have used more than 90% of the values they can give: "
                 "public.order_ids (99.9% used, 483647 left, bounded by integer column "
                 "public.orders.id), public.shared_ids (97.6% used, 767 left, bounded by "
                 "smallint column public.narrow.id)" +
                     kTail}}));
}

// A sequence whose steps are large has few calls left long before it has
// used most of its range: it is flagged by those calls, whatever its share.
TEST_F(SequencesCheckDb, FewCallsLeftWhateverTheShare) {
  for (const char *sql : {
           // Halfway through its range, one call from the end.
           "CREATE SEQUENCE huge INCREMENT 4611686018427387903 MINVALUE 0 MAXVALUE "
           "9223372036854775806 START 0",
           "SELECT nextval('huge')",
           "SELECT nextval('huge')",
           "CREATE SEQUENCE falling INCREMENT -3000000000000000000 MAXVALUE -1 START -1",
           "SELECT nextval('falling')",
           "SELECT nextval('falling')",
           // At the number of calls flagged, and one call more.
           "CREATE SEQUENCE steps32 INCREMENT 100 MINVALUE 0 MAXVALUE 10000 START 6800",
           "SELECT nextval('steps32')",
           "CREATE SEQUENCE steps33 INCREMENT 100 MINVALUE 0 MAXVALUE 10000 START 6700",
           "SELECT nextval('steps33')",
       })
    dbExec(sql);

  EXPECT_EQ(headed(runInDb(checks::SequencesCheck{}, dbProbe())),
            (std::vector<std::pair<std::string, std::string>>{
                {"bad Sequences with few calls left (3)",
                 "3 sequence(s) have 32 nextval calls left or fewer, whatever share of their "
                 "range they have used: public.steps32 (68.0% used, 32 left), public.huge (50.0% "
                 "used, 1 left), public.falling (32.5% used, 2 left). A crash or a standby's "
                 "promotion can skip that many calls at once; once a sequence reaches its end, "
                 "nextval fails, and so does every insert that draws from it."}}));
}

// What the role may not read is named, never taken for healthy; what it
// was granted is judged as for a superuser.
TEST_F(SequencesCheckDb, NamesWhatTheRoleMayNotRead) {
  createRole("dbsage_seq_plain", "");
  for (const char *sql : {"CREATE SEQUENCE secret AS int", "SELECT setval('secret', 2147483000)",
                          "CREATE SEQUENCE secret_unused", "CREATE SEQUENCE granted AS int",
                          "SELECT setval('granted', 2147483000)",
                          "GRANT SELECT ON SEQUENCE granted TO dbsage_seq_plain"})
    dbExec(sql);

  EXPECT_EQ(
      headed(runAs("dbsage_seq_plain")),
      (std::vector<std::pair<std::string, std::string>>{
          {"bad Sequences about to run out of values (1)",
           "1 sequence(s) have used more than 90% of the values they can give: public.granted "
           "(99.9% used, 647 left)" +
               kTail},
          {"unknown 2 sequence(s) not readable by the connecting role",
           "The connecting role lacks the privilege shown on 2 sequence(s): public.secret "
           "(SELECT), public.secret_unused (SELECT). How much of its range each has used was not "
           "judged."},
      }));
  EXPECT_EQ(titlesOf(runAs("postgres")),
            std::vector<std::string>{"Sequences about to run out of values (2)"});
}

using Outcome = std::expected<std::string, std::string>;

// Runs `sql` over and over on a session of its own until `running` ends,
// and hands each outcome to `seen`.
std::thread repeating(const std::string &url, const std::atomic<bool> &running, std::string sql,
                      std::function<void(const Outcome &)> seen) {
  return std::thread([url, &running, sql = std::move(sql), seen = std::move(seen)] {
    auto conn = AdminConn::Open(url);
    if (!conn) return;
    while (running)
      seen(conn->scalar(sql));
  });
}

// Two sessions beside runs of dbsage until stopped: one counts the locks
// dbsage holds (`heldSql` gives one count) as often as it can, the other
// keeps taking locks of its own (`takeSql`), as an application would.
class LockWatch {
public:
  LockWatch(const std::string &url, std::string heldSql, std::string takeSql)
      : sampler_(repeating(url, running_, std::move(heldSql),
                           [this](const Outcome &held) {
                             const std::int64_t count = held ? parseInt(*held).value_or(-1) : -1;
                             mostHeld = std::max(mostHeld.load(), count);
                             if (count > 0) ++samples;
                           })),
        taker_(repeating(url, running_, std::move(takeSql), [this](const Outcome &took) {
          if (took) {
            ++taken;
            return;
          }
          refusal = took.error();
          ++refused;
        })) {}
  ~LockWatch() { stop(); }

  void stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    if (taker_.joinable()) taker_.join();
  }

  std::atomic<std::int64_t> mostHeld = 0, samples = 0, taken = 0, refused = 0;
  std::string refusal; // the last refusal's error

private:
  std::atomic<bool> running_ = true;
  std::thread sampler_, taker_;
};

// A server of its own with a lock table of some 2,700 entries (64 for each
// of 42 backends): 50,000 sequences read in one transaction would fill it
// many times over. A quarter of the 64 × 20 its settings count makes
// batches of 288, well under the thousand a batch may hold.
class SequenceBatches : public ServerTest {
protected:
  static constexpr int kSequences = 50000;

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // Every 10,000th close to its end, so that the later batches are seen
    // to be read; a commit every 500, as each creation is locked until then.
    startWithSequences("sequences", {"max_connections=20", "max_locks_per_transaction=64"}, "many",
                       kSequences, 10000, 500);
  }

  // A server of the test's own with `conf`, and in its database `db`
  // `count` integer sequences s1, s2, …, every `nearEvery`-th 647 calls
  // from its end, created with a commit every `commitEvery`.
  void startWithSequences(const std::string &tag, std::vector<std::string> conf,
                          const std::string &db, int count, int nearEvery, int commitEvery) {
    conf.insert(conf.end(), {"fsync=off", "synchronous_commit=off"});
    server_.emplace(tag, std::move(conf));
    ASSERT_EQ(server_->start(conn_->Version().major), "");
    auto admin = AdminConn::Open(server_->url());
    ASSERT_TRUE(admin) << admin.error();
    ASSERT_TRUE(executes(*admin, "CREATE DATABASE " + db));
    auto conn = AdminConn::Open(server_->url(db));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(executes(
        *conn, "DO $$ BEGIN FOR i IN 1.." + std::to_string(count) +
                   " LOOP EXECUTE format('CREATE SEQUENCE s%s AS int', i); IF i % " +
                   std::to_string(nearEvery) +
                   " = 0 THEN PERFORM setval(format('s%s', i)::regclass, 2147483000); END IF; IF "
                   "i % " +
                   std::to_string(commitEvery) + " = 0 THEN COMMIT; END IF; END LOOP; END $$"));
  }

  std::optional<OwnSandbox> server_;
};

TEST_F(SequenceBatches, FiftyThousandInBatchesOfAThousand) {
  // How many sequences dbsage's backend holds locked, as often as it can be
  // seen, and another session that keeps taking a thousand locks of its own.
  LockWatch watch(
      server_->url("many"),
      "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid JOIN pg_class c "
      "ON c.oid = l.relation WHERE a.application_name = 'dbsage' AND c.relkind = 'S'",
      "SELECT count(pg_sequence_last_value(seqrelid)) FROM (SELECT seqrelid FROM pg_sequence "
      "ORDER BY seqrelid DESC LIMIT 1000) s");
  const auto started = Clock::now();
  const auto ran = runDbsage({"-dsn", server_->url("many"), "-format", "json"});
  const double took = secondsSince(started);
  watch.stop();
  RecordProperty("run_seconds", std::to_string(took));
  std::cout << "dbsage over " << kSequences << " sequences: " << took << " s, at most "
            << watch.mostHeld << " sequences locked at once in " << watch.samples << " samples, "
            << watch.taken << " lock rounds of another session\n";

  ASSERT_TRUE(finishedReport(ran)) << ran.status << ": " << ran.err;
  EXPECT_EQ(ran.err, "");
  std::vector<std::string> schema;
  for (const auto &a : findings(parseReport(ran.out))) {
    if (a["section"] == "Schema" && a["level"] != "info") {
      schema.push_back(a["level"].get<std::string>() + " " + a["title"].get<std::string>() + ": " +
                       a["message"].get<std::string>());
    }
  }
  const std::string listed = "5 sequence(s) have used more than 90% of the values they can give: "
                             "public.s10000 (99.9% used, 647 left), public.s20000 (99.9% used, "
                             "647 left), public.s30000 (99.9% used, 647 left), public.s40000 "
                             "(99.9% used, 647 left), public.s50000 (99.9% used, 647 left)" +
                             kTail;
  EXPECT_EQ(schema, (std::vector<std::string>{
                        "ok Schema looks healthy: No unused, invalid or duplicate indexes "
                        "detected; all user tables have primary keys; no FK constraints are "
                        "missing supporting indexes; all tables have been analyzed; no "
                        "significant bloat detected.",
                        "bad Sequences about to run out of values (5): " + listed}));
  EXPECT_LE(watch.mostHeld, checks::kSequencesPerBatch);
  EXPECT_GT(watch.samples, 0) << "no sample saw dbsage's locks";
  EXPECT_GT(watch.taken, 0);
  EXPECT_EQ(watch.refused, 0) << watch.refusal;
  // Well within the run's five minutes.
  EXPECT_LT(took, 60);
}

// A server of its own whose lock table the settings put at 10 locks for
// each of 100 connections: a quarter of it is 250 locks, and a thousand
// sequences read in one transaction would take most of it.
class SmallLockTable : public SequenceBatches {
protected:
  static constexpr int kSequences = 1500;
  // A quarter of the lock table the settings count.
  static constexpr std::int64_t kShare = 10 * 100 / 4;

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // The batches' size and their statements are the same on every major.
    if (conn_->Version().major != 15) GTEST_SKIP() << "the small lock table is judged on 15";
    // Every 500th close to its end, one in each of three batches; a commit
    // every 100, as each creation is locked until then.
    startWithSequences(
        "seqlocks",
        {"max_connections=100", "max_locks_per_transaction=10", "max_prepared_transactions=0"},
        "locks", kSequences, 500, 100);
  }
};

// Three runs at once and an application that locks a hundred sequences at
// a time: each run judges every sequence, no backend of dbsage ever holds
// more than its share of the lock table, and the application gets its locks.
TEST_F(SmallLockTable, BatchesKeepToAQuarterOfTheLockTable) {
  // The most locks one backend of dbsage holds, as often as it can be seen,
  // and an application that keeps locking a hundred sequences at a time.
  LockWatch watch(server_->url("locks"),
                  "SELECT coalesce(max(held), 0) FROM (SELECT count(*) AS held FROM pg_locks l "
                  "JOIN pg_stat_activity a ON a.pid = l.pid WHERE a.application_name = 'dbsage' "
                  "GROUP BY l.pid) backends",
                  "SELECT count(pg_sequence_last_value(seqrelid)) FROM (SELECT seqrelid FROM "
                  "pg_sequence ORDER BY seqrelid DESC LIMIT 100) s");
  std::vector<ProcessResult> runs(3);
  std::vector<std::thread> runners;
  for (ProcessResult &run : runs) {
    runners.emplace_back([&] {
      run = runDbsage({"-dsn", server_->url("locks"), "-format", "json"});
    });
  }
  for (std::thread &runner : runners)
    runner.join();
  watch.stop();
  std::cout << "three runs over " << kSequences << " sequences: at most " << watch.mostHeld
            << " locks held by one backend of dbsage in " << watch.samples << " samples, "
            << watch.taken << " lock rounds of the application\n";

  const std::string listed = "3 sequence(s) have used more than 90% of the values they can give: "
                             "public.s1000 (99.9% used, 647 left), public.s1500 (99.9% used, "
                             "647 left), public.s500 (99.9% used, 647 left)" +
                             kTail;
  for (const ProcessResult &ran : runs) {
    ASSERT_TRUE(finishedReport(ran)) << ran.status << ": " << ran.err;
    EXPECT_EQ(ran.err, "");
    std::vector<std::string> sequences;
    for (const auto &a : findings(parseReport(ran.out))) {
      if (a["title"].get<std::string>().find("equence") != std::string::npos)
        sequences.push_back(a["title"].get<std::string>() + ": " + a["message"].get<std::string>());
    }
    EXPECT_EQ(sequences,
              std::vector<std::string>{"Sequences about to run out of values (3): " + listed});
  }
  EXPECT_LE(watch.mostHeld, kShare);
  EXPECT_GT(watch.samples, 0) << "no sample saw dbsage's locks";
  EXPECT_GT(watch.taken, 0);
  EXPECT_EQ(watch.refused, 0) << watch.refusal;
}

} // namespace
} // namespace dbsage::testing

// Every wait of a run is bounded: a server that never answers, a catalog or
// a table another session keeps locked, a backend killed under the run and
// an interrupt from the user each end the run (or one step of it) within a
// known time, with one line or an unknown finding saying why.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>

#include "listener.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

// Each place a connect_timeout can come from wins over the tool's own ten
// seconds, and without any the tool's own still ends the attempt.
TEST(ConnectBound, SilentServerEndsInOneLineWithinTheTimeout) {
  const LoopbackListener silent;
  ASSERT_FALSE(silent.port().empty()) << "no listening socket";
  const std::string target = "host=127.0.0.1 port=" + silent.port() + " user=postgres";
  const std::string serviceFile =
      ::testing::TempDir() + "dbsage-bounds-service-" + std::to_string(::getpid());
  std::ofstream(serviceFile) << "[dbsage_silent]\nhost=127.0.0.1\nport=" << silent.port()
                             << "\nuser=postgres\nconnect_timeout=2\n";
  const struct Cleanup {
    std::string path;
    ~Cleanup() { std::remove(path.c_str()); }
  } cleanup{serviceFile};

  struct Case {
    std::string label;
    std::string dsn;
    std::vector<std::string> env;
    double bound; // seconds
  };
  const std::vector<Case> cases{
      {"no connect_timeout anywhere", target, {}, 10},
      {"connect_timeout in the string", target + " connect_timeout=2", {}, 2},
      {"PGCONNECT_TIMEOUT", target, {"PGCONNECT_TIMEOUT=2"}, 2},
      {"connect_timeout in a service file",
       "service=dbsage_silent",
       {"PGSERVICEFILE=" + serviceFile},
       2},
  };
  // Side by side: each run only waits, so one clock per run stays exact.
  struct Timed {
    ProcessResult run;
    double took = 0;
  };
  std::vector<std::future<Timed>> runs;
  for (const Case &c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto start = Clock::now();
      Timed t{runDbsage({"-dsn", c.dsn}, c.env, 30), 0};
      t.took = secondsSince(start);
      return t;
    }));
  }
  const std::string expected = "dbsage: connect: connection to server at \"127.0.0.1\", port " +
                               silent.port() + " failed: timeout expired\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Timed t = runs[i].get();
    EXPECT_EQ(t.run.status, 2);
    EXPECT_EQ(t.run.out, "");
    EXPECT_EQ(t.run.err, expected);
    EXPECT_GE(t.took, cases[i].bound - 0.2);
    EXPECT_LE(t.took, cases[i].bound + 1);
  }
}

// The pid of the backend of `app` in `database` that waits for a lock, once
// there is one.
std::optional<std::string> lockedBackend(AdminConn &admin, const std::string &app,
                                         const std::string &database) {
  std::optional<std::string> pid;
  waitUntil([&] {
    auto rows = admin.query("SELECT pid FROM pg_stat_activity WHERE application_name = '" + app +
                            "' AND datname = '" + database + "' AND wait_event_type = 'Lock'");
    if (rows && !rows->empty() && rows->front()[0]) pid = *rows->front()[0];
    return pid.has_value();
  });
  return pid;
}

// The unknown findings of `report` whose headline a normal run does not have.
std::vector<nlohmann::json> newUnknowns(const nlohmann::json &report,
                                        const std::vector<std::string> &normal) {
  std::vector<nlohmann::json> out;
  for (const auto &a : findings(report)) {
    const std::string headline = a.value("database", "") + " | " + a["section"].get<std::string>() +
                                 " / " + a["title"].get<std::string>();
    if (a["level"] == "unknown" && std::ranges::find(normal, headline) == normal.end()) {
      out.push_back(a);
    }
  }
  return out;
}

class LockBounds : public HoldingTest {
protected:
  void createBusyTable() {
    dbExec("CREATE TABLE busy (id int PRIMARY KEY, note text)");
    dbExec("INSERT INTO busy SELECT g, 'n' FROM generate_series(1, 1000) g");
  }
};

// With pg_class itself locked, a new backend may not even finish its
// start-up (it reads pg_class), and a session that does cannot resolve a
// view: either way the run ends within the connect bound and one lock wait,
// and says which bound it hit.
TEST_F(LockBounds, LockedCatalogEndsTheRunWithinTheBounds) {
  ASSERT_NO_FATAL_FAILURE(hold({"BEGIN", "LOCK TABLE pg_catalog.pg_class"}));
  const auto start = Clock::now();
  // A short connect bound keeps the test short; ConnectBound covers the default.
  const auto run =
      runDbsage({"-dsn", databaseDSN(name_) + "?connect_timeout=2", "-format", "json"}, {}, 60);
  const double took = secondsSince(start);
  holder_.reset();

  EXPECT_LT(took, 2 + 3 + 3) << "connect bound + lock bound + slack";
  if (run.status == 2) {
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("dbsage: ")) << run.err;
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.find("failed: timeout expired") != std::string::npos ||
                run.err.find("lock timeout") != std::string::npos)
        << run.err;
    return;
  }
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  const auto unknown = newUnknowns(parseReport(run.out), {});
  EXPECT_FALSE(unknown.empty()) << run.out;
}

// A role's own statement_timeout, stricter than the tool's lock bound, is
// the one that ends a blocked statement; the run goes on past it.
TEST_F(LockBounds, RoleStatementTimeoutEndsABlockedStep) {
  ASSERT_NO_FATAL_FAILURE(createBusyTable());
  ASSERT_NO_FATAL_FAILURE(createRole("dbsage_bounds_hasty", ""));
  exec("ALTER ROLE dbsage_bounds_hasty SET statement_timeout = '500ms'");
  exec("ALTER ROLE dbsage_bounds_hasty RESET lock_timeout");
  const std::vector<std::string> args{"-dsn", dsnAs("dbsage_bounds_hasty"), "-format", "json"};
  const auto normal = runDbsage(args, {}, 60);
  ASSERT_TRUE(finishedReport(normal)) << normal.status << ": " << normal.err;

  ASSERT_NO_FATAL_FAILURE(hold({"BEGIN", kCatalogLock}));
  const auto start = Clock::now();
  const auto locked = runDbsage(args, {}, 60);
  const double took = secondsSince(start);
  holder_.reset();
  ASSERT_TRUE(finishedReport(locked)) << locked.status << ": " << locked.err;
  EXPECT_EQ(locked.err, "");

  const auto blocked = newUnknowns(parseReport(locked.out), headlines(parseReport(normal.out)));
  ASSERT_FALSE(blocked.empty()) << "no step waited for the lock: " << locked.out;
  for (const auto &a : blocked) {
    EXPECT_NE(a["message"].get<std::string>().find("canceling statement due to statement timeout"),
              std::string::npos)
        << a.dump();
  }
  // Half a second per blocked step, not the three of the lock bound.
  EXPECT_LT(took, 1.5 * static_cast<double>(blocked.size()) + 10);
}

// A backend terminated while it waits: on the main connection the run ends
// with its report so far and one line; on a per-database connection only
// that database is lost and the run goes on to the next.
TEST_F(LockBounds, TerminatedBackendMainAndPerDatabase) {
  ASSERT_NO_FATAL_FAILURE(createBusyTable());
  ASSERT_NO_FATAL_FAILURE(hold({"BEGIN", kCatalogLock}));
  // Listed after the scratch database, so the run must go on to reach it.
  const std::string later = name_ + "_later";
  exec("DROP DATABASE IF EXISTS " + later);
  exec("CREATE DATABASE " + later);
  databases_.push_back(later);

  struct Mode {
    std::string label;
    std::string app;
    std::vector<std::string> extra;
  };
  for (const Mode &mode :
       {Mode{"main connection", "dbsage-bounds-main", {}},
        Mode{"per-database connection", "dbsage-bounds-each", {"-all-databases"}}}) {
    SCOPED_TRACE(mode.label);
    std::vector<std::string> args{"-dsn", databaseDSN(name_), "-format", "json"};
    args.insert(args.end(), mode.extra.begin(), mode.extra.end());
    auto pending = std::async(std::launch::async,
                              [&] { return runDbsage(args, {"PGAPPNAME=" + mode.app}, 60); });
    const auto pid = lockedBackend(*admin_, mode.app, name_);
    if (pid) exec("SELECT pg_terminate_backend(" + *pid + ")");
    const auto run = pending.get();
    ASSERT_TRUE(pid) << "the run never waited for the lock";
    const auto report = parseReport(run.out);
    ASSERT_TRUE(report.is_object()) << run.status << ": " << run.err << "\n" << run.out;

    if (mode.extra.empty()) {
      EXPECT_EQ(run.status, 2);
      EXPECT_TRUE(run.err.starts_with("dbsage: connection lost: ")) << run.err;
      EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
      const auto all = findings(report);
      ASSERT_GT(all.size(), 1u) << "nothing gathered before the loss: " << run.out;
      const auto &last = all.back();
      EXPECT_EQ(last["level"], "unknown");
      EXPECT_EQ(last["section"], "Connection");
      EXPECT_EQ(last["title"], "Connection lost");
      EXPECT_TRUE(last["message"].get<std::string>().starts_with(
          "The connection to the server was lost; the remaining checks did not run: "))
          << last.dump();
      continue;
    }
    EXPECT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<nlohmann::json> lost, reached;
    for (const auto &a : findings(report)) {
      if (a.value("database", "") == name_) lost.push_back(a);
      if (a.value("database", "") == later) reached.push_back(a);
    }
    ASSERT_EQ(lost.size(), 1u) << run.out;
    EXPECT_EQ(lost[0]["level"], "unknown");
    EXPECT_EQ(lost[0]["section"], "Per-Database");
    EXPECT_EQ(lost[0]["title"], "Database analysis failed");
    EXPECT_TRUE(lost[0]["message"].get<std::string>().starts_with("Could not analyze database \"" +
                                                                  name_ + "\": connection lost: "))
        << lost[0].dump();
    ASSERT_FALSE(reached.empty()) << run.out;
    for (const auto &a : reached)
      EXPECT_NE(a["title"], "Database analysis failed") << a.dump();
  }
}

// SIGINT or SIGTERM while a statement waits: the process is gone at once,
// by that signal, after asking the server to cancel; the backend follows.
class Interrupts : public ServerTest {};

TEST_F(Interrupts, SignalCancelsTheWaitingStatementAndEndsTheRun) {
  OwnSandbox server("interrupt", {kLogPrefixConf});
  const int major = conn_->Version().major;
  ASSERT_EQ(server.start(major), "");
  auto admin = AdminConn::Open(server.url());
  ASSERT_TRUE(admin) << admin.error();
  ASSERT_TRUE(executes(*admin, "CREATE DATABASE interrupted"));
  auto holder = AdminConn::Open(server.url("interrupted"));
  ASSERT_TRUE(holder) << holder.error();
  for (const char *sql : {"CREATE TABLE busy (id int PRIMARY KEY)", "BEGIN", kCatalogLock}) {
    ASSERT_TRUE(executes(*holder, sql));
  }
  // Without client_connection_check_interval (before 14) a backend notices
  // its client has gone only once the statement it waits in ends: after the
  // lock bound, perhaps once more for the next statement queued.
  const auto backendBound = major >= 14 ? milliseconds(2500) : milliseconds(2 * 3000 + 3000);

  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    // No PGAPPNAME: the sessions must name themselves.
    auto run = spawnProcess({dbsageBin(), "-dsn", server.url("interrupted"), "-format", "json"});
    ASSERT_TRUE(run->started());
    const auto pid = lockedBackend(*admin, "dbsage", "interrupted");
    ASSERT_TRUE(pid) << "the run never waited for the lock";
    ASSERT_TRUE(run->signal(signo));
    const auto ended = run->waitFor(seconds(1));
    ASSERT_TRUE(ended) << "still running a second after the signal";
    EXPECT_EQ(ended->status, 128 + signo) << ended->err;

    const auto left = [&] {
      return admin->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                           "'dbsage' AND datname = 'interrupted'");
    };
    EXPECT_TRUE(waitUntil([&] { return left() == "0"; }, backendBound))
        << "dbsage's backend is still there: " << left().value_or("?");
    bool cancelled = false;
    for (const LogEntry &e : readServerLog(server.logfile())) {
      cancelled = cancelled ||
                  (std::to_string(e.pid) == *pid &&
                   e.text.find("canceling statement due to user request") != std::string::npos);
    }
    EXPECT_TRUE(cancelled) << "the server log shows no cancel of backend " << *pid;
  }
}

} // namespace
} // namespace dbsage::testing

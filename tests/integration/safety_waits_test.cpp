// Waits the server's own defaults or a peer could make endless: a database
// whose default transactions wait for a safe snapshot, a role whose
// transaction_timeout ends sessions, a run that outlasts its -timeout, and a
// cancel request whose peer never answers. Each ends within a known time,
// and no backend of the run stays behind.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "listener.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

class Waits : public HoldingTest {
protected:
  std::string backendsOf(const std::string &app) {
    return admin_
        ->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'")
        .value_or("?");
  }
};

// Serializable, deferrable and read-only defaults with a serializable
// transaction open: a default transaction of the run would wait for a safe
// snapshot until that one ends. Each of the run's transactions states read
// committed first, so the run reports at its usual pace and leaves nothing.
TEST_F(Waits, DeferrableDefaultsDoNotHoldTheRun) {
  for (const char *setting :
       {"default_transaction_isolation = serializable", "default_transaction_deferrable = on",
        "default_transaction_read_only = on"}) {
    exec("ALTER DATABASE " + name_ + " SET " + std::string(setting));
  }
  ASSERT_NO_FATAL_FAILURE(
      hold({"BEGIN ISOLATION LEVEL SERIALIZABLE READ WRITE", "SELECT count(*) FROM pg_class"}));
  const std::string app = "dbsage-waits-deferrable";
  const auto start = Clock::now();
  const auto run =
      runDbsage({"-dsn", databaseDSN(name_), "-format", "json"}, {"PGAPPNAME=" + app}, 90);
  const double took = secondsSince(start);
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_LT(took, 15);
  for (const auto &a : findings(parseReport(run.out))) {
    const std::string message = a["message"].get<std::string>();
    EXPECT_EQ(message.find("serializ"), std::string::npos) << a.dump();
    EXPECT_EQ(message.find("no answer"), std::string::npos) << a.dump();
  }
  EXPECT_TRUE(waitUntil([&] { return backendsOf(app) == "0"; }, seconds(5)))
      << "dbsage's backend is still there";
}

// A role whose transaction_timeout is shorter than the statements' own
// bounds: its value becomes the statement bound, so that a slow statement
// ends as that statement's unknown finding instead of the server ending the
// session (a transaction_timeout is FATAL).
TEST_F(Waits, RoleTransactionTimeoutEndsOnlyTheStatement) {
  if (conn_->Version().major < 17) GTEST_SKIP() << "transaction_timeout is new in 17";
  const std::string role = "dbsage_waits_hasty";
  createRole(role, "");
  exec("ALTER ROLE " + role + " SET transaction_timeout = '30ms'");
  // Enough catalog for some statements to take longer than 30 ms.
  dbExec("SELECT pg_catalog.set_config('search_path', 'public', false)");
  dbExec("DO $$ BEGIN FOR i IN 1..400 LOOP EXECUTE format('CREATE TABLE t%s (id int PRIMARY "
         "KEY, v text)', i); END LOOP; END $$");
  const auto run = runDbsage({"-dsn", dsnAs(role), "-format", "json"}, {}, 60);
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  EXPECT_EQ(run.err, "");
  for (const auto &a : findings(parseReport(run.out))) {
    EXPECT_NE(a["title"], "Connection lost") << a.dump();
    EXPECT_EQ(a["message"].get<std::string>().find("transaction timeout"), std::string::npos)
        << a.dump();
  }
}

// A server that answers slowly gets no fresh bound per reply: through a
// proxy that adds 0.8 s to every round trip, the run's three round trips
// alone outlast -timeout 1s, and the run ends there as a lost connection.
TEST_F(Waits, SlowRepliesEndAtTheConnectionBound) {
  const auto start = Clock::now();
  const auto run = runThroughDelayProxy(name_, 400, {"-format", "json", "-timeout", "1s"});
  const double took = secondsSince(start);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, "dbsage: connection lost: the connection's work did not end within 1 s\n");
  const auto shown = headlines(parseReport(run.out));
  ASSERT_FALSE(shown.empty()) << run.out;
  EXPECT_EQ(shown.back(), " | Connection / Connection lost");
  // The proxy's start, connecting, the bound and the cancel request.
  EXPECT_LT(took, 6.0);
}

// The pid of the backend of `app` that waits for a lock, once there is one.
std::optional<std::string> lockedBackend(AdminConn &admin, const std::string &app) {
  std::optional<std::string> pid;
  waitUntil([&] {
    auto found = admin.scalar("SELECT pid FROM pg_stat_activity WHERE application_name = '" + app +
                              "' AND wait_event_type = 'Lock'");
    if (found && !found->empty()) pid = *found;
    return pid.has_value();
  });
  return pid;
}

// A run of dbsage as `app` that a lock holds up: its outcome, the pid of
// its backend that waited for the lock, and how long it took.
struct HeldRun {
  ProcessResult run;
  std::optional<std::string> pid;
  double took;
};
HeldRun runHeld(AdminConn &admin, const std::vector<std::string> &args, const std::string &app) {
  const auto start = Clock::now();
  auto pending =
      std::async(std::launch::async, [&] { return runDbsage(args, {"PGAPPNAME=" + app}, 60); });
  auto pid = lockedBackend(admin, app);
  auto run = pending.get();
  return {std::move(run), std::move(pid), secondsSince(start)};
}

// Whether the server's log shows, within 3 s, that `pid`'s statement was
// cancelled at a client's request (not ended by its own bound later).
bool logShowsCancelOf(const OwnSandbox &server, const std::string &pid) {
  bool cancelled = false;
  waitUntil(
      [&] {
        for (const LogEntry &e : readServerLog(server.logfile())) {
          cancelled = cancelled ||
                      (std::to_string(e.pid) == pid &&
                       e.text.find("canceling statement due to user request") != std::string::npos);
        }
        return cancelled;
      },
      seconds(3));
  return cancelled;
}

// -timeout bounds a connection's whole work, whatever each reply's own
// bound: past it the main connection's run ends as a lost connection, a
// database's connection as that database's failure, and either way the
// server is asked to cancel the statement the run gave up on.
TEST_F(Waits, RunTimeoutEndsTheConnectionAndCancelsItsStatement) {
  OwnSandbox server("waits-timeout", {kLogPrefixConf});
  ASSERT_EQ(server.start(conn_->Version().major), "");
  auto admin = AdminConn::Open(server.url());
  ASSERT_TRUE(admin) << admin.error();
  for (const char *sql : {"CREATE DATABASE waits_a", "CREATE DATABASE waits_b"})
    ASSERT_TRUE(executes(*admin, sql));
  auto holder = AdminConn::Open(server.url("waits_a"));
  ASSERT_TRUE(holder) << holder.error();
  for (const char *sql : {"BEGIN", kCatalogLock})
    ASSERT_TRUE(executes(*holder, sql));

  struct Mode {
    std::string label, app;
    std::vector<std::string> extra;
  };
  for (const Mode &mode : {Mode{"main connection", "dbsage-waits-main", {}},
                           Mode{"per-database connection",
                                "dbsage-waits-each",
                                {"-all-databases", "-dsn", server.url()}}}) {
    SCOPED_TRACE(mode.label);
    // The statement waits for the lock up to the 3 s lock bound; the
    // connection's work may take 2 s.
    std::vector<std::string> args{"-dsn", server.url("waits_a"), "-format", "json", "-timeout",
                                  "2s"};
    args.insert(args.end(), mode.extra.begin(), mode.extra.end());
    const auto [run, pid, took] = runHeld(*admin, args, mode.app);
    ASSERT_TRUE(pid) << "the run never waited for the lock: " << run.err;
    EXPECT_LT(took, 2 + 1.5) << "the bound and the cancel's round trip";
    const auto report = parseReport(run.out);
    ASSERT_TRUE(report.is_object()) << run.status << ": " << run.err;
    const std::string cause = "the connection's work did not end within 2 s";
    if (mode.extra.empty()) {
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "dbsage: connection lost: " + cause + "\n");
      EXPECT_EQ(findings(report).back()["title"], "Connection lost");
    } else {
      EXPECT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
      std::vector<nlohmann::json> own, later;
      for (const auto &a : findings(report)) {
        if (a.value("database", "") == "waits_a") own.push_back(a);
        if (a.value("database", "") == "waits_b") later.push_back(a);
      }
      ASSERT_EQ(own.size(), 1u) << run.out;
      EXPECT_EQ(own[0]["title"], "Database analysis failed");
      EXPECT_EQ(own[0]["message"],
                "Could not analyze database \"waits_a\": connection lost: " + cause);
      EXPECT_FALSE(later.empty()) << "the run did not go on: " << run.out;
    }
    // Cancelled at once, not ended by the lock bound two seconds later.
    EXPECT_TRUE(logShowsCancelOf(server, *pid))
        << "the server log shows no cancel of backend " << *pid;
  }
}

// -timeout-total bounds the run as a whole: with every database but the
// first one held up by a lock for longer than the bound, an all-databases
// run ends at the bound, not a lock wait per database later. The statement
// in flight is cancelled, the databases left are named, and the run fails
// as on a lost connection; a single-database run ends as a lost one.
TEST_F(Waits, RunTotalTimeoutEndsTheRunAndNamesWhatItDidNotReach) {
  // A server of its own per major costs more than it finds: the bound is
  // the client's own arithmetic, the same on every major.
  if (conn_->Version().major != 15) GTEST_SKIP() << "the client's bound; run on 15 only";
  OwnSandbox server("waits-total", {kLogPrefixConf});
  ASSERT_EQ(server.start(conn_->Version().major), "");
  auto admin = AdminConn::Open(server.url());
  ASSERT_TRUE(admin) << admin.error();
  const std::vector<std::string> held{"total_a", "total_b", "total_c", "total_d"};
  std::vector<AdminConn> holders;
  for (const std::string &database : held) {
    ASSERT_TRUE(executes(*admin, "CREATE DATABASE " + database));
    auto holder = AdminConn::Open(server.url(database));
    ASSERT_TRUE(holder) << holder.error();
    for (const char *sql : {"BEGIN", kCatalogLock})
      ASSERT_TRUE(executes(*holder, sql));
    holders.push_back(std::move(*holder));
  }

  struct Mode {
    std::string label, app;
    std::vector<std::string> args;
    std::string err; // the error line, or how it begins
  };
  const std::string bound = "-timeout-total (2 s)";
  const Mode modes[] = {
      {"all databases",
       "dbsage-waits-total-all",
       {"-dsn", server.url(), "-all-databases"},
       "dbsage: the run did not end within " + bound +
           "; databases not analysed: \"total_a\", \"total_b\", \"total_c\", \"total_d\"\n"},
      {"one database",
       "dbsage-waits-total-one",
       {"-dsn", server.url("total_a")},
       // Then what was left of the 2 s once connected, in whole seconds.
       "dbsage: connection lost: the connection's work did not end within "},
  };
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.label);
    std::vector<std::string> args = mode.args;
    args.insert(args.end(), {"-format", "json", "-timeout-total", "2s"});
    const auto [run, pid, took] = runHeld(*admin, args, mode.app);
    ASSERT_TRUE(pid) << "the run never waited for a lock: " << run.err;
    EXPECT_LT(took, 2 + 1.5) << "the bound and the cancel's round trip";
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with(mode.err)) << run.err;
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    const auto report = parseReport(run.out);
    ASSERT_TRUE(report.is_object()) << run.status << ": " << run.err;
    if (mode.args.back() == "-all-databases") {
      EXPECT_FALSE(findings(report).empty());
      for (const std::string &database : held) {
        SCOPED_TRACE(database);
        std::vector<nlohmann::json> own;
        for (const auto &a : findings(report)) {
          if (a.value("database", "") == database) own.push_back(a);
        }
        ASSERT_EQ(own.size(), 1u) << run.out;
        EXPECT_EQ(own[0]["id"], "run.database-failed");
        EXPECT_EQ(own[0]["message"],
                  "Could not analyze database \"" + database + "\": " +
                      (database == held.front() ? "cut off at the run's bound, "
                                                : "not reached within the run's bound, ") +
                      bound);
      }
    } else {
      EXPECT_EQ(findings(report).back()["id"], "run.connection-lost");
    }
    EXPECT_TRUE(logShowsCancelOf(server, *pid))
        << "the server log shows no cancel of backend " << *pid;
  }
}

// A TCP proxy on 127.0.0.1 that forwards its first connection to a server
// and accepts every later one (a cancel request) without ever answering.
class FirstOnlyProxy {
public:
  explicit FirstOnlyProxy(int serverPort) : serverPort_(serverPort) {
    thread_ = std::thread([this] { serve(); });
  }
  FirstOnlyProxy(const FirstOnlyProxy &) = delete;
  FirstOnlyProxy &operator=(const FirstOnlyProxy &) = delete;
  ~FirstOnlyProxy() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      ::close(fd);
  }
  const std::string &port() const { return listener_.port(); }
  int silentAccepted() const { return silent_; }

private:
  void serve() {
    int client = -1, server = -1;
    while (!stop_) {
      std::vector<pollfd> waits{{listener_.fd(), POLLIN, 0}};
      if (client >= 0) waits.push_back({client, POLLIN, 0}), waits.push_back({server, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
      if ((waits[0].revents & POLLIN) != 0) {
        const int accepted = ::accept(listener_.fd(), nullptr, nullptr);
        if (accepted < 0) continue;
        fds_.push_back(accepted);
        if (client >= 0) {
          ++silent_;
          continue;
        }
        client = accepted;
        server = connectTo(serverPort_);
        fds_.push_back(server);
        continue;
      }
      for (std::size_t i = 1; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(waits[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        const int to = waits[i].fd == client ? server : client;
        if (::write(to, buffer, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }
  static int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    (void)::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    return fd;
  }

  LoopbackListener listener_;
  int serverPort_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> silent_ = 0;
  std::vector<int> fds_;
  std::thread thread_;
};

// The cancel request goes to a peer that accepts and never answers: the run
// still ends within the cancel's bound by the signal it got, and a second
// signal ends it at once.
TEST_F(Waits, SignalEndsTheRunWhenTheCancelIsNeverAnswered) {
  const auto port = admin_->scalar("SELECT current_setting('port')");
  ASSERT_TRUE(port) << port.error();
  struct Case {
    const char *label;
    std::vector<int> signals;
    double bound; // seconds from the first signal
  };
  const Case cases[] = {{"SIGINT", {SIGINT}, 3 + 1},
                        {"SIGTERM", {SIGTERM}, 3 + 1},
                        {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, 0.5 + 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(hold({"BEGIN", kCatalogLock}));
    FirstOnlyProxy proxy(std::stoi(*port));
    const std::string app = "dbsage-waits-signal";
    auto run = spawnProcess(
        {dbsageBin(), "-dsn",
         "postgresql://postgres@127.0.0.1:" + proxy.port() + "/" + name_ + "?sslmode=disable",
         "-format", "json"},
        {"PGAPPNAME=" + app});
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(lockedBackend(*admin_, app)) << "the run never waited for the lock";
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(500));
      ASSERT_TRUE(run->signal(c.signals[i]));
    }
    const auto ended = run->waitFor(seconds(10));
    const double took = secondsSince(start);
    ASSERT_TRUE(ended) << "still running 10 s after the signal";
    EXPECT_EQ(ended->status, 128 + c.signals.back()) << ended->err;
    EXPECT_LT(took, c.bound);
    EXPECT_GE(proxy.silentAccepted(), 1) << "no cancel request reached the proxy";
    holder_.reset();
  }
}

} // namespace
} // namespace dbsage::testing

// Behind a pooler the next client may get the very server connection dbsage
// just used. Through a real pgbouncer with a single server connection, in
// statement, transaction and session mode, that client finds the server's
// defaults, and dbsage's report is the one it gives without the pooler.
#include <arpa/inet.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "baseline.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::string freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::string port;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = std::to_string(ntohs(addr.sin_port));
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A pgbouncer of the test's own in front of one server, with a pool of one
// server connection per database, stopped when the value goes.
class Pooler {
public:
  Pooler() = default;
  Pooler(const Pooler &) = delete;
  Pooler &operator=(const Pooler &) = delete;
  ~Pooler() {
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts it; an empty result means success, else the reason.
  std::string start(const std::string &serverPort, const std::string &poolMode) {
    dir_ = ::testing::TempDir() + "dbsage-pooler-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) return "mkdtemp failed";
    ::chmod(dir_.c_str(), 0755); // pgbouncer runs as pg-sandbox's server user under root
    std::string why;
    // The port is picked before pgbouncer binds it; another process may
    // take it meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      const std::string ini = dir_ + "/pgbouncer.ini";
      std::ofstream(ini) << "[databases]\n"
                         << "* = host=127.0.0.1 port=" << serverPort << "\n"
                         << "[pgbouncer]\n"
                         << "listen_addr = 127.0.0.1\n"
                         << "listen_port = " << port_ << "\n"
                         << "unix_socket_dir =\n"
                         << "auth_type = trust\n"
                         << "auth_file = " << dir_ << "/users.txt\n"
                         << "pool_mode = " << poolMode << "\n"
                         << "default_pool_size = 1\n"
                         << "max_client_conn = 10\n"
                         // Nothing resets a server connection between two
                         // clients (in session mode it would by default): what
                         // one leaves, the next finds.
                         << "server_reset_query =\n";
      std::ofstream(dir_ + "/users.txt") << "\"postgres\" \"\"\n";
      ::chmod(ini.c_str(), 0644);
      ::chmod((dir_ + "/users.txt").c_str(), 0644);
      std::vector<std::string> argv{"/usr/sbin/pgbouncer", ini};
      // pgbouncer refuses to run as root.
      if (::geteuid() == 0) argv.insert(argv.begin() + 1, {"-u", "dbsage-pg"});
      process_ = spawnProcess(argv);
      if (!process_->started()) return "could not start /usr/sbin/pgbouncer";
      const bool up = waitUntil(
          [&] {
            return process_->waitFor(std::chrono::milliseconds(0)) ||
                   AdminConn::Open(url("postgres"));
          },
          std::chrono::seconds(10));
      if (auto ended = process_->waitFor(std::chrono::milliseconds(0))) {
        why = "pgbouncer ended: " + ended->err + ended->out;
        continue;
      }
      if (up) return {};
      why = "pgbouncer never accepted a connection";
    }
    return why;
  }

  std::string url(const std::string &database) const {
    return "postgresql://postgres@127.0.0.1:" + port_ + "/" + database;
  }

private:
  std::string dir_, port_;
  std::unique_ptr<SpawnedProcess> process_;
};

// What a statement's guard sets for its own transaction. pgbouncer restores
// DateStyle itself (it tracks it for each client); the others only stay
// right if nothing was left on the server connection.
constexpr const char *kGuarded[] = {"lock_timeout",  "statement_timeout",    "search_path",
                                    "role",          "extra_float_digits",   "DateStyle",
                                    "IntervalStyle", "transaction_isolation"};

std::map<std::string, std::string> shown(AdminConn &conn) {
  std::map<std::string, std::string> values;
  for (const char *name : kGuarded)
    values[name] = conn.scalar(std::string("SHOW ") + name).value_or("(error)");
  return values;
}

class Pooled : public ScratchDatabaseTest {
protected:
  void TearDown() override {
    ScratchDatabaseTest::TearDown();
    exec("DROP ROLE IF EXISTS dbsage_pooled_member");
  }
};

TEST_F(Pooled, NextClientFindsServerDefaultsAndReportIsUnchanged) {
  const std::string dsn = testDSN();
  const std::string serverPort =
      dsn.substr(dsn.rfind(':') + 1, dsn.find('/', dsn.rfind(':')) - dsn.rfind(':') - 1);
  // The database's defaults differ from every value a guard sets, so that
  // any of them left on a server connection shows.
  exec("DROP ROLE IF EXISTS dbsage_pooled_member");
  exec("CREATE ROLE dbsage_pooled_member");
  // A serializable default, which each unit overrides for its own
  // transaction, would also show if that override outlived it.
  for (const char *setting :
       {"DateStyle = 'SQL, DMY'", "IntervalStyle = 'iso_8601'", "extra_float_digits = 3",
        "role = dbsage_pooled_member", "default_transaction_isolation = serializable"}) {
    exec("ALTER DATABASE " + name_ + " SET " + setting);
  }
  std::map<std::string, std::string> defaults;
  {
    auto direct = AdminConn::Open(databaseDSN(name_));
    ASSERT_TRUE(direct) << direct.error();
    defaults = shown(*direct);
  }
  EXPECT_EQ(defaults["role"], "dbsage_pooled_member");

  const auto report = [&](const std::string &url) {
    const auto run = runDbsage({"-dsn", url, "-format", "json"}, {}, 60);
    EXPECT_TRUE(finishedReport(run)) << url << ": " << run.status << ": " << run.err;
    EXPECT_EQ(run.err, "") << url;
    return headlines(parseReport(run.out));
  };

  // Statement mode refuses a transaction that spans a ReadyForQuery: each
  // unit must end its transaction with its Sync, also when it fails.
  for (const char *mode : {"statement", "transaction", "session"}) {
    SCOPED_TRACE(std::string("pool_mode=") + mode);
    Pooler pooler;
    ASSERT_EQ(pooler.start(serverPort, mode), "");
    const auto backend = [&] {
      auto client = AdminConn::Open(pooler.url(name_));
      return client ? client->scalar("SELECT pg_backend_pid()").value_or("?") : client.error();
    };
    const std::string pooledBackend = backend();

    const auto directBefore = report(databaseDSN(name_));
    const auto pooled = report(pooler.url(name_));
    const auto directAfter = report(databaseDSN(name_));

    auto next = AdminConn::Open(pooler.url(name_));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->scalar("SELECT pg_backend_pid()"), pooledBackend)
        << "the pool did not hand dbsage's server connection on";
    EXPECT_EQ(shown(*next), defaults);

    // The pooler's server connection is one more session in the direct
    // runs and dbsage's own in the pooled one; only messages count
    // sessions, and headlines leave messages out. So nothing is left out
    // but what changed between the two direct runs.
    EXPECT_TRUE(matchesBaseline(pooled, directBefore, directAfter));
  }
}

} // namespace
} // namespace dbsage::testing

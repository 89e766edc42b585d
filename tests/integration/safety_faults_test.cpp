// Faults of the server and of the connection: a run that loses its main
// connection half-way writes what it gathered and fails; one that loses a
// database's connection goes on with the next; a run that cannot connect
// says why in one line. No output ever shows a password.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>

#include "safety_support.h"
#include "scratch_db.h"
#include "util/strfmt.h"

namespace dbsage::testing {
namespace {

// The pid of the backend of `app` that waits for a lock, once there is one.
std::optional<int> waitingBackend(AdminConn &conn, const std::string &app) {
  std::optional<int> pid;
  waitUntil([&] {
    // The application names here are the tests' own, with nothing to quote.
    const auto found = conn.scalar("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                   app + "' AND wait_event_type = 'Lock'");
    if (const auto number = found ? parseInt(*found) : std::nullopt) {
      pid = static_cast<int>(*number);
    }
    return pid.has_value();
  });
  return pid;
}

// The findings from the first unknown one on.
std::vector<nlohmann::json> fromFirstUnknown(const nlohmann::json &report) {
  auto all = findings(report);
  const auto first =
      std::ranges::find_if(all, [](const auto &a) { return a["level"] == "unknown"; });
  return {first, all.end()};
}

class ServerFaults : public ScratchDatabaseTest {
protected:
  // A lock the run will wait for in the Schema section, held by a session
  // of the test.
  void lockTable() {
    dbExec("CREATE TABLE busy (id int PRIMARY KEY)");
    dbExec("INSERT INTO busy SELECT generate_series(1, 100)");
    auto holder = AdminConn::Open(testDSN(), name_);
    ASSERT_TRUE(holder) << holder.error();
    holder_.emplace(std::move(*holder));
    ASSERT_TRUE(executes(*holder_, "BEGIN"));
    ASSERT_TRUE(executes(*holder_, kCatalogLock));
  }
  void TearDown() override {
    holder_.reset();
    ScratchDatabaseTest::TearDown();
  }
  std::optional<AdminConn> holder_;
};

TEST_F(ServerFaults, BackendTerminatedMidRun) {
  ASSERT_NO_FATAL_FAILURE(lockTable());
  const std::string app = "dbsage-safety-terminated";
  auto pending = std::async(std::launch::async, [&] {
    return runDbsage({"-dsn", databaseDSN(name_), "-format", "json"}, {"PGAPPNAME=" + app}, 60);
  });
  const auto pid = waitingBackend(*admin_, app);
  if (pid) exec("SELECT pg_terminate_backend(" + std::to_string(*pid) + ")");
  const auto run = pending.get();
  ASSERT_TRUE(pid) << "the run never waited for the lock";

  // A lost main connection fails the run, after a report of what it gathered.
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("dbsage: connection lost: ")) << run.err;
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  const auto report = parseReport(run.out);
  const auto after = fromFirstUnknown(report);
  ASSERT_FALSE(after.empty()) << run.out;
  EXPECT_EQ(after.front()["section"], "Schema");
  // No statement after the loss: the check that met it is the last, and the
  // report ends with the one finding that says so.
  const auto &last = after.back();
  EXPECT_EQ(last["section"], "Connection");
  EXPECT_EQ(last["title"], "Connection lost");
  EXPECT_EQ(last["level"], "unknown");
  for (const auto &a : after) {
    EXPECT_TRUE(a["section"] == "Schema" || &a == &last) << a.dump();
    if (a["level"] == "unknown") {
      EXPECT_NE(a["message"].get<std::string>().find("connection"), std::string::npos) << a.dump();
    }
  }
  // The checks before the fault ran normally.
  for (const auto &a : findings(report)) {
    if (a["section"] == "Schema") break;
    EXPECT_NE(a["level"], "unknown") << a.dump();
  }
}

TEST_F(ServerFaults, ServerShutDownMidRun) {
  OwnSandbox server("shutdown", {});
  ASSERT_EQ(server.start(conn_->Version().major), "");
  auto admin = AdminConn::Open(server.url());
  ASSERT_TRUE(admin) << admin.error();
  for (const char *sql : {"CREATE DATABASE safety_sd_a", "CREATE DATABASE safety_sd_b"}) {
    ASSERT_TRUE(executes(*admin, sql));
  }
  auto holder = AdminConn::Open(server.url("safety_sd_a"));
  ASSERT_TRUE(holder) << holder.error();
  for (const char *sql : {"CREATE TABLE busy (id int PRIMARY KEY)", "BEGIN", kCatalogLock}) {
    ASSERT_TRUE(executes(*holder, sql));
  }

  const std::string app = "dbsage-safety-shutdown";
  auto pending = std::async(std::launch::async, [&] {
    return runDbsage({"-dsn", server.url(), "-format", "json", "-all-databases"},
                     {"PGAPPNAME=" + app}, 60);
  });
  const auto pid = waitingBackend(*admin, app);
  server.stop();
  const auto run = pending.get();
  ASSERT_TRUE(pid) << "the run never waited for the lock";

  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  EXPECT_EQ(run.err, "");
  const auto report = parseReport(run.out);
  EXPECT_EQ(report["databases"], nlohmann::json::array({"postgres", "safety_sd_a", "safety_sd_b"}));
  // The database whose connection broke is one finding, and the run goes on;
  // the database after the shutdown could not be reached at all.
  for (const auto &[database, cause] :
       {std::pair{"safety_sd_a", "connection lost: "}, std::pair{"safety_sd_b", "connect: "}}) {
    SCOPED_TRACE(database);
    std::vector<nlohmann::json> own;
    std::ranges::copy_if(findings(report), std::back_inserter(own), [&](const nlohmann::json &a) {
      return a.value("database", "") == database;
    });
    ASSERT_EQ(own.size(), 1u) << run.out;
    EXPECT_EQ(own[0]["level"], "unknown");
    EXPECT_EQ(own[0]["title"], "Database analysis failed");
    EXPECT_TRUE(own[0]["message"].get<std::string>().starts_with(
        util::strfmt("Could not analyze database \"%s\": %s", database, cause)))
        << own[0].dump();
  }
}

// A secret that no message of the tool or the server contains by chance.
const std::string kSecret = "Zq7-unguessable-Xv3";

class ConnectFaults : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    const auto port = admin_->scalar("SELECT current_setting('port')");
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    passfile_ = ::testing::TempDir() + "dbsage-safety-pgpass-" + std::to_string(::getpid());
    // The shared server accepts these two roles only by password.
    for (const auto &[role, method] :
         {std::pair{"dbsage_pw", "scram-sha-256"}, std::pair{"dbsage_md5", "md5"}}) {
      exec(std::string("DROP ROLE IF EXISTS ") + role);
      exec(std::string("SET password_encryption = '") + method + "'");
      exec(std::string("CREATE ROLE ") + role + " LOGIN PASSWORD '" + kSecret + "'");
    }
    exec("RESET password_encryption");
  }
  void TearDown() override {
    std::remove(passfile_.c_str());
    for (const char *role : {"dbsage_pw", "dbsage_md5"}) {
      exec(std::string("DROP ROLE IF EXISTS ") + role);
    }
  }

  // Writes a password file with one entry for `role` on the shared server.
  void writePassfile(const std::string &role, const std::string &password) {
    std::ofstream(passfile_) << "127.0.0.1:" << port_ << ":*:" << role << ":" << password << "\n";
    ::chmod(passfile_.c_str(), 0600); // libpq ignores a file others can read
  }

  struct Source {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // The four places a password can come from.
  std::vector<Source> sources(const std::string &role, const std::string &password) {
    const std::string where = "127.0.0.1:" + port_ + "/postgres";
    return {
        {"URI", {"-dsn", "postgres://" + role + ":" + password + "@" + where}, {}},
        {"keyword",
         {"-dsn", "host=127.0.0.1 port=" + port_ + " dbname=postgres user=" + role +
                      " password=" + password},
         {}},
        {"PGPASSWORD",
         {"-host", "127.0.0.1", "-port", port_, "-user", role, "-dbname", "postgres"},
         {"PGPASSWORD=" + password}},
        {"PGPASSFILE",
         {"-host", "127.0.0.1", "-port", port_, "-user", role, "-dbname", "postgres"},
         {"PGPASSFILE=" + passfile_}},
    };
  }

  std::string port_;
  std::string passfile_;
};

TEST_F(ConnectFaults, EachFailureIsOneLineWithoutThePassword) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string passfileRole; // writes the password file for this role first
    std::string cause;        // a part of the client's reason
  };
  std::vector<Case> cases{
      {"refused",
       {"-dsn", "postgres://u:" + kSecret + "@127.0.0.1:1/postgres"},
       {},
       "",
       "Connection refused"},
      {"unknown host",
       {"-host", "dbsage-no-such-host.invalid", "-user", "u"},
       {"PGPASSWORD=" + kSecret},
       "",
       "could not translate host name"},
      {"sslmode=require without TLS",
       {"-dsn",
        "postgres://dbsage_pw:" + kSecret + "@127.0.0.1:" + port_ + "/postgres?sslmode=require"},
       {},
       "",
       "server does not support SSL"},
      // A connection string given as the database name is a name: the
      // server echoes it back, password and all.
      {"connection string as the database name",
       {"-host", "127.0.0.1", "-port", port_, "-user", "postgres", "-dbname",
        "host=elsewhere password=" + kSecret},
       {},
       "",
       "does not exist"},
  };
  const std::string wrong = kSecret + "-wrong";
  for (const char *role : {"dbsage_pw", "dbsage_md5"}) {
    for (const Source &s : sources(role, wrong)) {
      cases.push_back({std::string(role) + " via " + s.label, s.args, s.env, role,
                       "password authentication failed"});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.passfileRole.empty()) writePassfile(c.passfileRole, wrong);
    const auto run = runDbsage(c.args, c.env, 60);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("dbsage: connect: ")) << run.err;
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
  }
}

// A connection string the client cannot parse: its message comes through
// whole, with the password in it (if any) masked and nothing else, whether
// the password is in the string, in the environment or in a password file.
TEST(ParseFaults, MessageIntactAndPasswordMasked) {
  const std::string passfile =
      ::testing::TempDir() + "dbsage-safety-parse-pgpass-" + std::to_string(::getpid());
  std::ofstream(passfile) << "*:*:*:*:in secret\n";
  ::chmod(passfile.c_str(), 0600);
  const std::vector<std::string> environments[] = {
      {}, {"PGPASSWORD=in secret"}, {"PGPASSFILE=" + passfile}};
  const std::pair<std::string, std::string> cases[] = {
      {"host=x password='in secret' bogus",
       "missing \"=\" after \"bogus\" in connection info string"},
      {"host=x password='in secret", "unterminated quoted string in connection info string"},
      // Unquoted, the words after it may be the rest of the password.
      {"host=x password=in\\ secret bogus",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      {"postgresql://u:in%20secret@[::1/db", "in URI: \"postgresql://u:xxxxx@[::1/db\""},
      // An empty password once made the masking loop forever.
      {"postgresql://u:@[::1/db", "in URI: \"postgresql://u:@[::1/db\""},
      // A '?' in the password, a percent-encoded parameter name.
      {"postgresql://pwuser:Sec?secret@[::1:27100/postgres",
       "in URI: \"postgresql://pwuser:xxxxx@[::1:27100/postgres\""},
      {"postgresql://[::1/postgres?pass%77ord=secretE",
       "in URI: \"postgresql://[::1/postgres?pass%77ord=xxxxx\""},
  };
  for (const auto &env : environments) {
    for (const auto &[dsn, fragment] : cases) {
      SCOPED_TRACE(dsn + (env.empty() ? "" : " with " + env.front()));
      const auto run = runDbsage({"-dsn", dsn}, env, 10);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("dbsage: connect: parse DSN: ")) << run.err;
      EXPECT_NE(run.err.find(fragment), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
      EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    }
  }
  std::remove(passfile.c_str());
}

TEST_F(ConnectFaults, RightPasswordReportsWithoutShowingIt) {
  for (const char *role : {"dbsage_pw", "dbsage_md5"}) {
    writePassfile(role, kSecret);
    for (const Source &s : sources(role, kSecret)) {
      SCOPED_TRACE(std::string(role) + " via " + s.label);
      auto args = s.args;
      args.insert(args.end(), {"-format", "json"});
      const auto run = runDbsage(args, s.env, 60);
      EXPECT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(parseReport(run.out).is_null());
      EXPECT_EQ(run.out.find(kSecret), std::string::npos);
    }
  }
}

// A server with TLS and a self-signed certificate: sslmode=require takes it,
// the report has no "SSL disabled" finding, and a mode that wants the
// certificate verified refuses it in one line.
TEST_F(ConnectFaults, SelfSignedTLSServer) {
  std::string dir = ::testing::TempDir() + "dbsage-safety-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{dir};
  const std::string cert = dir + "/server.crt", key = dir + "/server.key";
  const auto made = runProcess({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec",
                                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  // The server must be able to read both; it refuses a key others can read.
  ::chmod(dir.c_str(), 0755);
  ::chmod(cert.c_str(), 0644);
  ::chmod(key.c_str(), 0600);
  if (::geteuid() == 0) {
    const passwd *server = ::getpwnam("dbsage-pg"); // pg-sandbox's server user under root
    ASSERT_NE(server, nullptr) << "no dbsage-pg user; pg-sandbox creates it on its first start";
    ASSERT_EQ(::chown(key.c_str(), server->pw_uid, server->pw_gid), 0);
  }
  OwnSandbox server("tls", {"ssl=on", "ssl_cert_file='" + cert + "'", "ssl_key_file='" + key + "'",
                            "log_connections=on", kLogPrefixConf});
  ASSERT_EQ(server.start(conn_->Version().major), "");

  const std::string app = "dbsage-safety-tls";
  const auto run = runDbsage({"-dsn", server.url() + "?sslmode=require", "-format", "json"},
                             {"PGAPPNAME=" + app}, 60);
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  const auto titles = headlines(parseReport(run.out));
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(std::ranges::find(titles, " | Connection / SSL disabled"), titles.end());
  bool encrypted = false;
  for (const LogEntry &e : readServerLog(server.logfile())) {
    encrypted = encrypted || (e.text.find("application_name=" + app) != std::string::npos &&
                              e.text.find("SSL enabled") != std::string::npos);
  }
  EXPECT_TRUE(encrypted) << "the server log shows no TLS session of the run";

  const auto verified = runDbsage(
      {"-dsn", server.url() + "?sslmode=verify-ca&sslrootcert=/nonexistent/root.crt"}, {}, 60);
  EXPECT_EQ(verified.status, 2);
  EXPECT_EQ(verified.out, "");
  EXPECT_TRUE(verified.err.starts_with("dbsage: connect: ")) << verified.err;
  EXPECT_EQ(std::ranges::count(verified.err, '\n'), 1) << verified.err;
}

} // namespace
} // namespace dbsage::testing

// dbsage only reads: a server that logs every statement and every connection
// shows that a full analysis sends nothing but SELECT, SHOW and the one SET
// that states each transaction's isolation, and never has more than two
// connections open at once.
#include <cctype>
#include <map>
#include <regex>
#include <set>

#include "safety_support.h"

namespace dbsage::testing {
namespace {

struct Session {
  std::size_t authorized = 0; // log positions
  std::size_t firstStatement = 0;
  std::size_t disconnected = 0; // 0 while the log has not shown it
  std::vector<std::string> statements;
};

// What the log says about the backends of one application name.
struct Audit {
  std::map<int, Session> sessions; // by backend pid
  int mostOpenAtOnce = 0;
  bool allDisconnected = true;
};

// The statement text of a log entry, if it is one (simple or extended protocol).
std::optional<std::string> statementOf(const std::string &text) {
  static const std::string kSimple = "LOG:  statement: ";
  static const std::string kExtended = "LOG:  execute ";
  if (text.starts_with(kSimple)) return text.substr(kSimple.size());
  if (text.starts_with(kExtended)) {
    const auto colon = text.find(": ", kExtended.size());
    if (colon != std::string::npos) return text.substr(colon + 2);
  }
  return std::nullopt;
}

// A statement that does nothing but set settings for its own transaction.
const std::regex kGuard(R"(SELECT pg_catalog\.set_config\('\w+', '[^']*', true\))"
                        R"((, pg_catalog\.set_config\('\w+', '[^']*', true\))*)");

// The only statement that is neither SELECT nor SHOW: it opens each unit and
// sets the isolation of that transaction alone.
const std::string kIsolation = "SET transaction_isolation = 'read committed'";

// The first keyword of a statement, upper-cased.
std::string firstKeyword(const std::string &sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])))
    ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  }
  return word;
}

// A session is open from its authorization to its disconnection, and the
// count that matters is taken when a session starts its work. The runs
// below delay each session's first statement by a second (post_auth_delay),
// so a session that was closed before the next one opened has logged its
// end by then, although a backend writes it only after its client has gone.
Audit audit(const std::vector<LogEntry> &log, const std::string &app) {
  Audit a;
  const std::string authorized = "application_name=" + app;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LogEntry &e = log[i];
    if (e.text.starts_with("LOG:  connection authorized: ") &&
        (e.text.ends_with(authorized) || e.text.find(authorized + " ") != std::string::npos)) {
      a.sessions[e.pid].authorized = i;
      continue;
    }
    const auto session = a.sessions.find(e.pid);
    if (session == a.sessions.end()) continue;
    Session &s = session->second;
    if (e.text.starts_with("LOG:  disconnection: ")) {
      s.disconnected = i;
    } else if (auto sql = statementOf(e.text)) {
      if (s.statements.empty()) s.firstStatement = i;
      s.statements.push_back(*sql);
    }
  }
  for (const auto &[pid, s] : a.sessions) {
    a.allDisconnected = a.allDisconnected && s.disconnected != 0;
    int open = 0;
    for (const auto &[other, t] : a.sessions) {
      open += t.authorized <= s.firstStatement &&
              (t.disconnected == 0 || s.firstStatement <= t.disconnected);
    }
    a.mostOpenAtOnce = std::max(a.mostOpenAtOnce, open);
  }
  return a;
}

class ReadOnlyProof : public ServerTest {};

TEST_F(ReadOnlyProof, OnlySelectShowAndIsolationAndAtMostTwoConnections) {
  OwnSandbox server("readonly",
                    {"log_statement='all'", "log_connections=on", "log_disconnections=on",
                     kLogPrefixConf, "shared_preload_libraries='pg_stat_statements'"});
  const std::string failed = server.start(conn_->Version().major);
  ASSERT_EQ(failed, "");

  // Something for every check to look at: two databases with tables,
  // indexes, a foreign key, statement statistics and a replication slot.
  {
    auto admin = AdminConn::Open(server.url());
    ASSERT_TRUE(admin) << admin.error();
    for (const char *sql : {"CREATE DATABASE safety_ro_a", "CREATE DATABASE safety_ro_b",
                            "SELECT pg_create_physical_replication_slot('safety_ro_slot')"}) {
      ASSERT_TRUE(executes(*admin, sql));
    }
    for (const char *db : {"safety_ro_a", "safety_ro_b"}) {
      auto conn = AdminConn::Open(server.url(db));
      ASSERT_TRUE(conn) << conn.error();
      for (const char *sql :
           {"CREATE EXTENSION pg_stat_statements", "CREATE TABLE parent (id int PRIMARY KEY)",
            "CREATE TABLE child (id int, parent_id int REFERENCES parent)",
            "CREATE INDEX child_id_a ON child (id)", "CREATE INDEX child_id_b ON child (id)",
            "INSERT INTO parent SELECT generate_series(1, 100)"}) {
        ASSERT_TRUE(executes(*conn, sql));
      }
    }
  }

  const std::vector<std::string> dsn{"-dsn", server.url(), "-os-inspect", "-format", "json"};
  const std::string delay = "PGOPTIONS=-c post_auth_delay=1";
  const auto single = runDbsage(dsn, {"PGAPPNAME=dbsage-ro-single", delay});
  ASSERT_TRUE(finishedReport(single)) << single.status << ": " << single.err;
  auto all = dsn;
  all.push_back("-all-databases");
  const auto perDatabase = runDbsage(all, {"PGAPPNAME=dbsage-ro-all", delay});
  ASSERT_TRUE(finishedReport(perDatabase)) << perDatabase.status << ": " << perDatabase.err;
  const auto databases = parseReport(perDatabase.out)["databases"];
  ASSERT_EQ(databases.size(), 3u) << perDatabase.out; // postgres and the two above

  // Backends write their disconnection after the client has gone.
  Audit one, many;
  const bool logged = waitUntil([&] {
    const auto log = readServerLog(server.logfile());
    one = audit(log, "dbsage-ro-single");
    many = audit(log, "dbsage-ro-all");
    return !one.sessions.empty() && one.allDisconnected && !many.sessions.empty() &&
           many.allDisconnected;
  });
  ASSERT_TRUE(logged) << "the server log never showed every session ending";

  struct Mode {
    const char *label;
    const Audit &audit;
    std::size_t sessions;
    int mostOpen;
  };
  for (const Mode &mode :
       {Mode{"single database", one, 1, 1}, Mode{"all databases", many, 1 + databases.size(), 2}}) {
    SCOPED_TRACE(mode.label);
    EXPECT_EQ(mode.audit.sessions.size(), mode.sessions);
    EXPECT_EQ(mode.audit.mostOpenAtOnce, mode.mostOpen);
    for (const auto &[pid, session] : mode.audit.sessions) {
      EXPECT_FALSE(session.statements.empty()) << "backend " << pid << " ran nothing";
      for (const std::string &sql : session.statements) {
        const std::string keyword = firstKeyword(sql);
        EXPECT_TRUE(keyword == "SELECT" || keyword == "SHOW" || sql == kIsolation) << sql;
        // The only settings changed are the guards', and only for their own
        // transaction.
        if (sql.find("set_config") != std::string::npos) {
          EXPECT_TRUE(std::regex_match(sql, kGuard)) << sql;
        }
      }
    }
  }
}

} // namespace
} // namespace dbsage::testing

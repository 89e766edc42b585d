#include "pg/conn.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <libpq-fe.h>
#include <poll.h>

#include "pg/redact.h"
#include "pg/scan.h"
#include "pg/session.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::pg {

void ResultDeleter::operator()(pg_result *result) const {
  PQclear(result);
}
void ConnDeleter::operator()(pg_conn *conn) const {
  PQfinish(conn);
}

namespace {

// libpq's option lists and the messages it allocates, released on every path.
struct ConninfoDeleter {
  void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;
struct MemDeleter {
  void operator()(char *memory) const { PQfreemem(memory); }
};

// Server notices (a deprecation warning at login, a NOTICE raised by a
// statement) would reach standard error through libpq's default processor;
// the tool's only diagnostics are its own one-line messages.
void ignoreNotice(void *, const char *) {}

// The connect_timeout in effect (from the string, a service file or the
// environment), or the tool's own when none is: a server that accepts and
// never answers must not hold the run.
std::chrono::seconds connectTimeout(PGconn *conn) {
  constexpr int kDefaultSeconds = 10;
  const ConninfoOptions options(PQconninfo(conn));
  int seconds = 0;
  for (const PQconninfoOption *o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view text(o->val);
    std::from_chars(text.data(), text.data() + text.size(), seconds);
  }
  // libpq's own minimum: one second could expire before a reply is possible.
  if (seconds <= 0) seconds = kDefaultSeconds;
  return std::chrono::seconds(std::max(seconds, 2));
}

// The server libpq is trying now, as its own messages name it.
std::string currentServer(PGconn *conn) {
  const std::string host = PQhost(conn) != nullptr ? PQhost(conn) : "";
  const std::string addr = PQhostaddr(conn) != nullptr ? PQhostaddr(conn) : "";
  const std::string port = PQport(conn) != nullptr ? PQport(conn) : "";
  if (host.starts_with('/') || host.starts_with('@')) {
    return util::strfmt("server on socket \"%s/.s.PGSQL.%s\"", host, port);
  }
  if (addr.empty() || addr == host) return util::strfmt("server at \"%s\", port %s", host, port);
  return util::strfmt("server at \"%s\" (%s), port %s", host, addr, port);
}

// Drives a connection that PQconnectStartParams began to its end. The
// timeout restarts with each server libpq moves on to, as its blocking
// connect does; when it runs out, or `giveUpAt` comes, the attempt ends.
// Any other outcome is in PQstatus and PQerrorMessage.
util::Status finishConnecting(PGconn *conn, ConnectLimit giveUpAt) {
  const auto timeout = connectTimeout(conn);
  std::string server;
  auto deadline = std::chrono::steady_clock::now();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (PQstatus(conn) == CONNECTION_BAD) return {};
    if (std::string now = currentServer(conn); now != server) {
      server = std::move(now);
      deadline = std::chrono::steady_clock::now() + timeout;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(deadline, giveUpAt) - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return util::fail(util::strfmt("connection to %s failed: timeout expired", server));
    }
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    pollfd wait{PQsocket(conn), events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return {};
    if (ready > 0) state = PQconnectPoll(conn);
  }
  return {};
}

// The version the server reported at start-up, or, from a peer that sent
// none, from the server itself.
util::Result<ServerVersion> serverVersion(Session &session) {
  if (const int number = PQserverVersion(session.handle.get()); number > 0) {
    return ParseServerVersionNum(std::to_string(number));
  }
  std::string text;
  if (auto status = Row(session.send("SHOW server_version_num", {}).Take()).Scan(text); !status) {
    return std::unexpected(status.error());
  }
  return ParseServerVersionNum(text);
}

util::Result<ParsedConfig> parseConninfo(std::string_view dsn) {
  char *errmsg = nullptr;
  const std::string text(dsn);
  const ConninfoOptions options(PQconninfoParse(text.c_str(), &errmsg));
  const std::unique_ptr<char, MemDeleter> error(errmsg);
  if (!options) {
    // Masked before folding: a password with a line break matches only unfolded.
    std::string message = error ? error.get() : "out of memory";
    return util::fail(oneLine(RedactPasswords(std::move(message), PasswordsIn(dsn))));
  }
  ParsedConfig config;
  for (const PQconninfoOption *o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) config.emplace_back(o->keyword, o->val);
  }
  return config;
}

} // namespace

Rows::Rows(ResultHandle result) : result_(std::move(result)), rowCount_(PQntuples(result_.get())) {}

bool Rows::Next() {
  if (!result_ || row_ + 1 >= rowCount_) return false;
  ++row_;
  return true;
}

util::Status Rows::scanRow(std::initializer_list<Dest> dests) {
  if (!result_ || row_ < 0 || row_ >= rowCount_) return util::fail("no current row to scan");
  const int columns = PQnfields(result_.get());
  if (static_cast<int>(dests.size()) != columns) {
    return util::fail(
        util::strfmt("expected %d destinations in Scan, not %d", columns, dests.size()));
  }
  int column = 0;
  for (const Dest &dest : dests) {
    std::optional<std::string_view> text;
    if (!PQgetisnull(result_.get(), row_, column)) {
      text = std::string_view(PQgetvalue(result_.get(), row_, column),
                              static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
    }
    if (auto status = scanValue(text, dest); !status) {
      return std::unexpected(util::wrap(
          util::strfmt("can't scan column %d (%s)", column, PQfname(result_.get(), column)),
          status.error()));
    }
    ++column;
  }
  return {};
}

// Every password a failed connection's message could hold: those the string
// may carry (pieces of one libpq read as a host or a port among them), the
// one it used, one written inside another value (a database name that is
// really a connection string, which the server then echoes), and the
// environment's.
std::vector<std::string> secretsOf(const ParsedConfig &config, std::string_view dsn) {
  std::vector<std::string> secrets = PasswordsIn(dsn);
  for (const auto &[keyword, value] : config) {
    if (keyword == "password") secrets.push_back(value);
    util::append(secrets, PasswordsIn(value));
  }
  if (const char *env = std::getenv("PGPASSWORD"); env != nullptr) secrets.emplace_back(env);
  return secrets;
}

util::Result<Conn> connectConfig(const ParsedConfig &config, std::string_view dsn,
                                 ConnectLimit giveUpAt) {
  std::vector<const char *> keywords;
  std::vector<const char *> values;
  const auto add = [&](const char *keyword, const char *value) {
    keywords.push_back(keyword);
    values.push_back(value);
  };
  bool namesItself = false;
  for (const auto &[keyword, value] : config) {
    add(keyword.c_str(), value.c_str());
    namesItself = namesItself || keyword == "fallback_application_name";
  }
  // Sessions show up as the tool's in pg_stat_activity unless the user
  // named them; the texts are read as UTF-8 whatever the role's encoding.
  if (!namesItself) add("fallback_application_name", "dbsage");
  add("client_encoding", "UTF8");
  add(nullptr, nullptr);
  // expand_dbname stays 0: a database name is never read as a connection string.
  std::unique_ptr<pg_conn, ConnDeleter> handle(
      PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!handle) return util::fail("out of memory");
  PQsetNoticeProcessor(handle.get(), ignoreNotice, nullptr);
  if (auto finished = finishConnecting(handle.get(), giveUpAt); !finished) {
    return std::unexpected(finished.error());
  }
  if (PQstatus(handle.get()) != CONNECTION_OK) {
    return util::fail(
        oneLine(RedactPasswords(PQerrorMessage(handle.get()), secretsOf(config, dsn))));
  }
  if (PQsetnonblocking(handle.get(), 1) != 0 || PQenterPipelineMode(handle.get()) != 1) {
    return util::fail(oneLine(PQerrorMessage(handle.get())));
  }
  auto session = std::make_unique<Session>(std::move(handle));
  auto version = serverVersion(*session);
  if (!version) return std::unexpected(version.error());
  session->setVersion(*version);
  return Conn(std::move(session));
}

util::Result<Conn> Connect(std::string_view dsn, ConnectLimit giveUpAt) {
  auto config = parseConninfo(dsn);
  if (!config) return std::unexpected(util::wrap("parse DSN", config.error()));
  return connectConfig(*config, dsn, giveUpAt);
}

util::Result<Conn> ConnectDB(std::string_view dsn, std::string_view database,
                             ConnectLimit giveUpAt) {
  auto config = parseConninfo(dsn);
  if (!config) return std::unexpected(util::wrap("parse DSN", config.error()));
  std::erase_if(*config, [](const auto &option) { return option.first == "dbname"; });
  config->emplace_back("dbname", std::string(database));
  return connectConfig(*config, dsn, giveUpAt);
}

Statement ListUserDatabasesStatement() {
  return {"SELECT datname FROM pg_catalog.pg_database WHERE NOT datistemplate AND datallowconn "
          "ORDER BY datname",
          {}};
}

util::Result<std::vector<std::string>> ListUserDatabases(Conn &conn) {
  auto rows = conn.Query(ListUserDatabasesStatement().sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    if (auto status = rows->Scan(name); !status) return std::unexpected(status.error());
    names.push_back(std::move(name));
  }
  return names;
}

} // namespace dbsage::pg

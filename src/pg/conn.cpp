#include "pg/conn.h"

#include <cerrno>
#include <charconv>
#include <libpq-fe.h>
#include <poll.h>

#include "pg/scan.h"
#include "util/strfmt.h"

namespace dbsage::pg {

void ResultDeleter::operator()(pg_result *result) const { PQclear(result); }
void ConnDeleter::operator()(pg_conn *conn) const { PQfinish(conn); }

namespace {

// libpq messages span several lines (a hint after a tab, one line per host
// tried); diagnostics here are one line each.
std::string oneLine(std::string_view message) {
  std::string out;
  bool pendingBreak = false;
  for (const char c : message) {
    if (c == '\n' || c == '\r') {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      if (c == '\t' || c == ' ') continue;
      if (!out.empty()) out.push_back(' ');
      pendingBreak = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

util::Error resultError(const PGresult *result, PGconn *conn) {
  if (result != nullptr) {
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (primary != nullptr && severity != nullptr && code != nullptr) {
      return util::Error(util::strfmt("%s: %s (SQLSTATE %s)", severity, oneLine(primary), code));
    }
    const std::string text = oneLine(PQresultErrorMessage(result));
    if (!text.empty()) return util::Error(text);
  }
  return util::Error(oneLine(PQerrorMessage(conn)));
}

// Candidate secrets of a connection string: a keyword/value password, a URI's
// password in its user information, or a password query parameter.
std::vector<std::string> passwordsIn(std::string_view dsn) {
  std::vector<std::string> found;
  // An empty candidate would match everywhere.
  const auto add = [&](std::string_view value) {
    if (!value.empty()) found.emplace_back(value);
  };
  if (const auto scheme = dsn.find("://"); scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t at = dsn.rfind('@', dsn.find_first_of("/?", start));
    const std::size_t colon = dsn.find(':', start);
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      add(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  for (std::size_t pos = dsn.find("password"); pos != std::string_view::npos;
       pos = dsn.find("password", pos + 1)) {
    std::size_t eq = dsn.find_first_not_of(" \t", pos + 8);
    if (eq == std::string_view::npos || dsn[eq] != '=') continue;
    eq = dsn.find_first_not_of(" \t", eq + 1);
    if (eq == std::string_view::npos) continue;
    // The value as libpq reads it: in single quotes up to the closing one,
    // else up to white space (or the next URI parameter); a backslash
    // escapes the character after it.
    const bool quoted = dsn[eq] == '\'';
    const std::size_t from = quoted ? eq + 1 : eq;
    std::size_t end = from;
    for (; end < dsn.size(); ++end) {
      const char c = dsn[end];
      if (c == '\\') {
        ++end;
      } else if (quoted ? c == '\''
                        : std::string_view(" \t\n\r\f\v&").find(c) != std::string_view::npos) {
        break;
      }
    }
    add(dsn.substr(from, std::min(end, dsn.size()) - from));
  }
  return found;
}

// libpq's parse errors may quote the whole string, password included.
std::string redactPasswords(std::string message, std::string_view dsn) {
  for (const std::string &secret : passwordsIn(dsn)) {
    for (std::size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos)) {
      message.replace(pos, secret.size(), "xxxxx");
      pos += 5;
    }
  }
  return message;
}

// Server notices (a deprecation warning at login, a NOTICE raised by a
// statement) would reach standard error through libpq's default processor;
// the tool's only diagnostics are its own one-line messages.
void ignoreNotice(void *, const char *) {}

// The connect_timeout in effect (from the string, the environment or a
// service file), 0 when none is.
int connectTimeout(PGconn *conn) {
  PQconninfoOption *options = PQconninfo(conn);
  int seconds = 0;
  for (const PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view text(o->val);
    std::from_chars(text.data(), text.data() + text.size(), seconds);
  }
  PQconninfoFree(options);
  return seconds;
}

// Drives a connection that PQconnectStartParams began to its end, waiting on
// its socket as libpq's blocking connect does without a timeout. The outcome
// is in PQstatus and PQerrorMessage.
void finishConnecting(PGconn *conn) {
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (PQstatus(conn) == CONNECTION_BAD) return;
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    pollfd wait{PQsocket(conn), events, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
    state = PQconnectPoll(conn);
  }
}

util::Result<ParsedConfig> parseConninfo(std::string_view dsn) {
  char *errmsg = nullptr;
  const std::string text(dsn);
  PQconninfoOption *options = PQconninfoParse(text.c_str(), &errmsg);
  if (options == nullptr) {
    std::string message = errmsg != nullptr ? oneLine(errmsg) : "out of memory";
    PQfreemem(errmsg);
    return util::fail(redactPasswords(std::move(message), dsn));
  }
  ParsedConfig config;
  for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) config.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return config;
}

} // namespace

Rows::Rows(ResultHandle result)
    : result_(std::move(result)), rowCount_(PQntuples(result_.get())) {}

bool Rows::Next() {
  if (!result_ || row_ + 1 >= rowCount_) return false;
  ++row_;
  return true;
}

util::Status Rows::scanRow(std::initializer_list<Dest> dests) {
  if (!result_ || row_ < 0 || row_ >= rowCount_) return util::fail("no current row to scan");
  const int columns = PQnfields(result_.get());
  if (static_cast<int>(dests.size()) != columns) {
    return util::fail(util::strfmt("expected %d destinations in Scan, not %d", columns,
                                   dests.size()));
  }
  int column = 0;
  for (const Dest &dest : dests) {
    std::optional<std::string_view> text;
    if (!PQgetisnull(result_.get(), row_, column)) {
      text = std::string_view(PQgetvalue(result_.get(), row_, column),
                              static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
    }
    if (auto status = scanValue(text, dest); !status) {
      return util::fail(util::strfmt("can't scan column %d (%s): %w", column,
                                     PQfname(result_.get(), column), status.error()));
    }
    ++column;
  }
  return {};
}

util::Result<Rows> Conn::exec(std::string_view sql, std::initializer_list<Param> params) {
  if (!handle_) return util::fail("connection is closed");
  std::vector<const char *> values;
  values.reserve(params.size());
  for (const Param &p : params) values.push_back(p.text().c_str());
  const std::string statement(sql);
  // Without parameters the simple protocol does the same in one message
  // instead of five, which the server handles measurably faster.
  ResultHandle result(values.empty()
                          ? PQexec(handle_.get(), statement.c_str())
                          : PQexecParams(handle_.get(), statement.c_str(),
                                         static_cast<int>(values.size()), nullptr, values.data(),
                                         nullptr, nullptr, 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return std::unexpected(resultError(result.get(), handle_.get()));
  }
  return Rows(std::move(result));
}

util::Result<Conn> connectConfig(const ParsedConfig &config) {
  std::vector<const char *> keywords;
  std::vector<const char *> values;
  for (const auto &[keyword, value] : config) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname stays 0: a database name is never read as a connection string.
  std::unique_ptr<pg_conn, ConnDeleter> handle(
      PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!handle) return util::fail("out of memory");
  PQsetNoticeProcessor(handle.get(), ignoreNotice, nullptr);
  if (connectTimeout(handle.get()) > 0) {
    // libpq's own loop keeps connect_timeout's meaning (per server, then the
    // next one), which its asynchronous interface leaves to the caller; a
    // notice at login then still reaches standard error.
    handle.reset();
    handle.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!handle) return util::fail("out of memory");
    PQsetNoticeProcessor(handle.get(), ignoreNotice, nullptr);
  } else {
    finishConnecting(handle.get());
  }
  if (PQstatus(handle.get()) != CONNECTION_OK) {
    return util::fail(oneLine(PQerrorMessage(handle.get())));
  }
  Conn conn(std::move(handle), ServerVersion{});
  std::string versionText;
  if (auto status = conn.QueryRow("SHOW server_version_num").Scan(versionText); !status) {
    return std::unexpected(status.error());
  }
  auto version = ParseServerVersionNum(versionText);
  if (!version) return std::unexpected(version.error());
  return Conn(std::move(conn.handle_), *version);
}

util::Result<Conn> Connect(std::string_view dsn) {
  auto config = parseConninfo(dsn);
  if (!config) return std::unexpected(util::wrap("parse DSN", config.error()));
  return connectConfig(*config);
}

util::Result<Conn> ConnectDB(std::string_view dsn, std::string_view database) {
  auto config = parseConninfo(dsn);
  if (!config) return std::unexpected(util::wrap("parse DSN", config.error()));
  std::erase_if(*config, [](const auto &option) { return option.first == "dbname"; });
  config->emplace_back("dbname", std::string(database));
  return connectConfig(*config);
}

util::Result<std::vector<std::string>> ListUserDatabases(Conn &conn) {
  auto rows = conn.Query(
      "SELECT datname FROM pg_database WHERE NOT datistemplate AND datallowconn ORDER BY datname");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    if (auto status = rows->Scan(name); !status) return std::unexpected(status.error());
    names.push_back(std::move(name));
  }
  if (rows->Err()) return std::unexpected(*rows->Err());
  return names;
}

} // namespace dbsage::pg

#include "pg/conn.h"

#include <charconv>
#include <libpq-fe.h>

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
  auto addUntil = [&](std::size_t from, std::string_view stops) {
    const std::size_t end = dsn.find_first_of(stops, from);
    std::string value(dsn.substr(from, end == std::string_view::npos ? dsn.npos : end - from));
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    if (!value.empty()) found.push_back(std::move(value));
  };
  if (const auto scheme = dsn.find("://"); scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t at = dsn.rfind('@', dsn.find_first_of("/?", start));
    const std::size_t colon = dsn.find(':', start);
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      found.emplace_back(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  for (std::size_t pos = dsn.find("password"); pos != std::string_view::npos;
       pos = dsn.find("password", pos + 1)) {
    std::size_t eq = dsn.find_first_not_of(" \t", pos + 8);
    if (eq == std::string_view::npos || dsn[eq] != '=') continue;
    eq = dsn.find_first_not_of(" \t", eq + 1);
    if (eq != std::string_view::npos) addUntil(eq, " \t&");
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
  ResultHandle result(PQexecParams(handle_.get(), statement.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0));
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
      PQconnectdbParams(keywords.data(), values.data(), 0));
  if (!handle) return util::fail("out of memory");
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

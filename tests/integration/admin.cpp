/*
 * Implements AdminConn over libpq. Open connects from a connection string, optionally with its
 * database replaced, silences notices and wraps the connection. run sends one statement and turns
 * any status other than command-ok or tuples-ok into trimmed error text. exec, query and scalar
 * all build on run: query copies every value as text, with NULL as nullopt, and scalar accepts
 * exactly one row of one non-NULL value. parseInt reads a whole decimal integer.
 */
#include "admin.h"

#include <charconv>

namespace dbsage::testing {
namespace {

// NOTICEs of DROP ... IF EXISTS and the like would only clutter the test log.
void discardNotice(void *, const char *) {}

// libpq's messages end in a line break, sometimes with more lines before it.
std::string trimmed(const char *message) {
  std::string text = message == nullptr ? "" : message;
  // Only trailing line breaks and spaces go, so inner lines of a longer message stay; "FATAL: x\n"
  // becomes "FATAL: x".
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

} // namespace

std::expected<AdminConn, std::string> AdminConn::Open(const std::string &dsn) {
  // An empty database leaves the second keyword null, so only the dsn's own database is used.
  return Open(dsn, "");
}

std::expected<AdminConn, std::string> AdminConn::Open(const std::string &dsn,
                                                      const std::string &database) {
  // With expand_dbname only the first dbname is read as a connection string;
  // a later one replaces the database it names.
  const char *keywords[] = {"dbname", database.empty() ? nullptr : "dbname", nullptr};
  // When database is empty, keywords already ends at its second slot, so the empty value is never
  // read.
  const char *values[] = {dsn.c_str(), database.c_str(), nullptr};
  // The final 1 is expand_dbname, which lets the first dbname value be a whole connection string.
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdbParams(keywords, values, 1));
  if (!conn) return std::unexpected("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(trimmed(PQerrorMessage(conn.get())));
  }
  // Set once after connecting, so every later statement on this session has its notices dropped.
  PQsetNoticeProcessor(conn.get(), discardNotice, nullptr);
  return AdminConn(std::move(conn));
}

std::expected<AdminConn::ResultHandle, std::string> AdminConn::run(const std::string &sql) {
  ResultHandle result(PQexec(conn_.get(), sql.c_str()));
  // A null result counts as a fatal error, and its text then comes from the connection rather than
  // the result.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  return std::unexpected(
      trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_.get())));
}

std::expected<void, std::string> AdminConn::exec(const std::string &sql) {
  auto result = run(sql);
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::vector<AdminConn::Row>, std::string> AdminConn::query(const std::string &sql) {
  auto result = run(sql);
  if (!result) return std::unexpected(result.error());
  PGresult *res = result->get();
  std::vector<Row> rows(static_cast<std::size_t>(PQntuples(res)));
  for (int r = 0; r < PQntuples(res); ++r) {
    Row &row = rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < PQnfields(res); ++c) {
      // Checked first because PQgetvalue gives an empty string for NULL, which would be
      // indistinguishable from a real empty value.
      if (PQgetisnull(res, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(
            std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
    }
  }
  return rows;
}

std::expected<std::string, std::string> AdminConn::scalar(const std::string &sql) {
  auto rows = query(sql);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1 || rows->front().size() != 1) {
    // Zero rows report width 0; two rows of three columns read "got 2 row(s) of 3".
    const std::size_t width = rows->empty() ? 0 : rows->front().size();
    return std::unexpected(sql + ": want one row of one value, got " +
                           std::to_string(rows->size()) + " row(s) of " + std::to_string(width));
  }
  if (!rows->front().front()) return std::unexpected(sql + ": NULL");
  return *rows->front().front();
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both a parse error and leftover text fail: "12" gives 12, while "12a", " 12", "" and values
  // beyond int64 give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace dbsage::testing

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace dbsage::testing {

// A plain blocking libpq session for what the tests themselves send: fixture
// set-up and clean-up, sessions that hold a lock or an open transaction, and
// reads that only the test makes. pg::Conn is the code under test and sends
// reads only; this one runs anything and keeps its session state (SET, BEGIN,
// LOCK) from one call to the next.
class AdminConn {
public:
  // One row of a result, each value as the server's text, NULL as nullopt.
  using Row = std::vector<std::optional<std::string>>;

  static std::expected<AdminConn, std::string> Open(const std::string &dsn);
  // As Open, with the database replaced; `database` is a name, never a
  // connection string.
  static std::expected<AdminConn, std::string> Open(const std::string &dsn,
                                                    const std::string &database);

  // Runs a statement; on failure, the server's (or libpq's) error text.
  std::expected<void, std::string> exec(const std::string &sql);
  std::expected<std::vector<Row>, std::string> query(const std::string &sql);
  // The value of a statement that returns one row of one non-NULL column.
  std::expected<std::string, std::string> scalar(const std::string &sql);

private:
  struct ConnDeleter {
    void operator()(PGconn *conn) const { PQfinish(conn); }
  };
  struct ResultDeleter {
    void operator()(PGresult *result) const { PQclear(result); }
  };
  using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;

  explicit AdminConn(std::unique_ptr<PGconn, ConnDeleter> conn) : conn_(std::move(conn)) {}
  std::expected<ResultHandle, std::string> run(const std::string &sql);

  std::unique_ptr<PGconn, ConnDeleter> conn_;
};

// A whole decimal integer, or nothing for any other text.
std::optional<std::int64_t> parseInt(std::string_view text);

} // namespace dbsage::testing

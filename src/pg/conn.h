#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pg/version.h"
#include "util/error.h"
#include "util/strfmt.h"

// libpq's handles, declared here so that only this layer includes libpq-fe.h.
struct pg_conn;
struct pg_result;

namespace dbsage::pg {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The message of ErrNoRows.
inline constexpr std::string_view kNoRows = "no rows in result set";

// The error of a single-row read that found no row. It is one shared value,
// recognised by identity (`error.is(ErrNoRows())`): a server's message could
// carry the same text.
const util::Error &ErrNoRows();

// A statement parameter, sent as text and bound to $1, $2, … in order.
class Param {
public:
  Param(std::string_view s) : text_(s) {}
  Param(const std::string &s) : text_(s) {}
  Param(const char *s) : text_(s) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  // Without it a double would convert to bool and be sent as "true".
  Param(double v) : text_(util::formatG(v)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v) : text_(std::to_string(v)) {}

  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// Where Scan puts one column.
using Dest = std::variant<std::string *, std::int64_t *, int *, double *, bool *,
                          std::optional<std::string> *, std::optional<std::int64_t> *,
                          std::optional<double> *, std::optional<Timestamp> *,
                          std::vector<std::string> *, std::vector<std::optional<std::string>> *>;

struct ResultDeleter {
  void operator()(pg_result *result) const;
};
using ResultHandle = std::unique_ptr<pg_result, ResultDeleter>;

// A cursor over a statement's rows. It owns the result, so it is released on
// every path; Close() only releases it early. The result has arrived whole
// before the cursor exists, so moving through it cannot fail: only a
// statement (Conn::Query) or a conversion (Scan) can.
class Rows {
public:
  explicit Rows(ResultHandle result);

  bool Next();
  template <class... T> util::Status Scan(T &...dests) { return scanRow({Dest(&dests)...}); }
  void Close() { result_.reset(); }

private:
  util::Status scanRow(std::initializer_list<Dest> dests);

  ResultHandle result_;
  int row_ = -1;
  int rowCount_ = 0;
};

// The outcome of a single-row read: Scan reports every failure, including
// ErrNoRows when the statement returned nothing.
class Row {
public:
  explicit Row(util::Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... T> util::Status Scan(T &...dests) {
    if (!rows_) return std::unexpected(rows_.error());
    if (!rows_->Next()) {
      rows_->Close();
      return std::unexpected(ErrNoRows());
    }
    auto status = rows_->Scan(dests...);
    rows_->Close();
    return status;
  }

private:
  util::Result<Rows> rows_;
};

// How long one statement may wait for a lock and run. A session whose own
// lock_timeout or statement_timeout is stricter keeps it (RespectLimits).
struct Bounds {
  std::chrono::milliseconds lockWait{3000};
  // The heaviest statements (the schema scans) take under a second on a
  // catalog of 10000 tables; thirty times that still ends a run that a
  // stuck server would otherwise hold for ever.
  std::chrono::milliseconds statement{30000};
};

// The default bound of one connection's whole work (Conn::BoundWork).
// A whole run against a database of 50,000 tables (each with its primary
// key: 100,000 relations) took 7 to 11 s on loopback; five minutes is over
// twenty-five times that, room for a busy server and a slow network, and
// still ends a run that a server answering at a crawl would hold for hours.
inline constexpr std::chrono::minutes kWorkBound{5};

struct Session;
class Settings;

// A statement sent to the server whose result has not been read yet. Take()
// reads everything sent before it, so statements sent together cost one
// round trip. It must not outlive its connection.
class Pending {
public:
  Pending(Session *session, std::uint64_t id) : session_(session), id_(id) {}
  Pending(Pending &&other) noexcept
      : session_(std::exchange(other.session_, nullptr)), id_(other.id_) {}
  Pending &operator=(Pending &&) = delete;
  ~Pending();

  util::Result<Rows> Take();

private:
  Session *session_;
  std::uint64_t id_;
};

// A statement named ahead of its use, so that it can travel to the server
// together with others.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

struct ConnDeleter {
  void operator()(pg_conn *conn) const;
};

// Where a connection went, as libpq resolved it: the host it reached (a
// name, an address or a socket directory), its port, database and user.
struct Endpoint {
  std::string host;
  std::string port;
  std::string database;
  std::string user;
};

// One open server connection with the version it reported at start-up.
//
// Every statement runs in a transaction of its own, opened by a guard that
// pins the search path to the catalog, makes the transaction read-only,
// bounds its waits and fixes the output formats the scanners expect; all of
// it ends with the transaction, so a pooled server connection keeps nothing.
class Conn {
public:
  explicit Conn(std::unique_ptr<Session> session);
  Conn(Conn &&) noexcept;
  Conn &operator=(Conn &&) noexcept;
  ~Conn();

  const ServerVersion &Version() const;
  // Read once connected; the password is never part of it.
  Endpoint Where() const;

  template <class... A> Pending Send(std::string_view sql, const A &...args) {
    return send(sql, {Param(args)...});
  }
  Pending Send(const Statement &statement);
  // Reads a statement's rows: the result of the earliest Prefetch of the
  // same text and parameters if there is one, else the statement sent now.
  template <class... A> util::Result<Rows> Query(std::string_view sql, const A &...args) {
    return query(sql, {Param(args)...});
  }
  template <class... A> Row QueryRow(std::string_view sql, const A &...args) {
    return Row(Query(sql, args...));
  }
  // Sends a statement that a later Query or QueryRow reads. Statements
  // prefetched together share one round trip.
  void Prefetch(const Statement &statement);
  // Lowers the bounds to the session's own limits where those are stricter.
  void RespectLimits(const Settings &settings);
  // Every wait from now on ends within `total`, whatever the server's pace;
  // past it the connection breaks as a lost one (Lost()).
  void BoundWork(std::chrono::milliseconds total);
  // Why the connection broke, once it has; nothing is sent after that.
  const std::optional<util::Error> &Lost() const;
  void Close();

private:
  Pending send(std::string_view sql, std::initializer_list<Param> params);
  util::Result<Rows> query(std::string_view sql, std::initializer_list<Param> params);

  std::unique_ptr<Session> session_;
};

// Connection options as libpq parsed them from a connection string.
using ParsedConfig = std::vector<std::pair<std::string, std::string>>;

// A connection attempt ends at its connect_timeout, or at `giveUpAt` if
// that comes first.
using ConnectLimit = std::chrono::steady_clock::time_point;
inline constexpr ConnectLimit kNoConnectLimit = ConnectLimit::max();

util::Result<Conn> Connect(std::string_view dsn, ConnectLimit giveUpAt = kNoConnectLimit);
// As Connect, with the database replaced; hosts, user, password and TLS stay.
util::Result<Conn> ConnectDB(std::string_view dsn, std::string_view database,
                             ConnectLimit giveUpAt = kNoConnectLimit);
// `dsn` is the string the options were parsed from, for the passwords an
// error must not show.
util::Result<Conn> connectConfig(const ParsedConfig &config, std::string_view dsn,
                                 ConnectLimit giveUpAt = kNoConnectLimit);

util::Result<std::vector<std::string>> ListUserDatabases(Conn &conn);
// The statement ListUserDatabases reads, for Prefetch.
Statement ListUserDatabasesStatement();

// A name as an SQL identifier in double quotes, for a name that comes from
// the catalog and goes into a statement's text.
std::string QuoteIdentifier(std::string_view name);

// The settings each statement's guard sets for its own transaction, and
// their values; reading the session's own values of these takes reset_val.
std::span<const std::string_view> GuardedSettings();

// On SIGINT and SIGTERM, asks the server to cancel what the open connections
// are running, then ends the process by the same signal.
void CancelOnInterrupt();

} // namespace dbsage::pg

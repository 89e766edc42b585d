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
#include <variant>
#include <vector>

#include "pg/version.h"
#include "util/error.h"

// libpq's handles, declared here so that only this layer includes libpq-fe.h.
struct pg_conn;
struct pg_result;

namespace dbsage::pg {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The text of the error for a single-row read that found no row; callers
// recognise it by this text.
inline constexpr std::string_view kNoRows = "no rows in result set";

// A statement parameter, sent as text and bound to $1, $2, … in order.
class Param {
public:
  Param(std::string_view s) : text_(s) {}
  Param(const std::string &s) : text_(s) {}
  Param(const char *s) : text_(s) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Param(T v) : text_(std::to_string(v)) {}

  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// Where Scan puts one column.
using Dest = std::variant<std::string *, std::int64_t *, int *, double *, bool *,
                          std::optional<std::int64_t> *, std::optional<double> *,
                          std::optional<Timestamp> *, std::vector<std::string> *,
                          std::vector<std::optional<std::string>> *>;

struct ResultDeleter {
  void operator()(pg_result *result) const;
};
using ResultHandle = std::unique_ptr<pg_result, ResultDeleter>;

// A cursor over a statement's rows. It owns the result, so it is released on
// every path; Close() only releases it early.
class Rows {
public:
  explicit Rows(ResultHandle result);

  bool Next();
  template <class... T> util::Status Scan(T &...dests) { return scanRow({Dest(&dests)...}); }
  // The error that ended the iteration, if any.
  const std::optional<util::Error> &Err() const { return err_; }
  void Close() { result_.reset(); }

private:
  util::Status scanRow(std::initializer_list<Dest> dests);

  ResultHandle result_;
  int row_ = -1;
  int rowCount_ = 0;
  std::optional<util::Error> err_;
};

// The outcome of a single-row read: Scan reports every failure, including
// kNoRows when the statement returned nothing.
class Row {
public:
  explicit Row(util::Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... T> util::Status Scan(T &...dests) {
    if (!rows_) return std::unexpected(rows_.error());
    if (!rows_->Next()) {
      rows_->Close();
      return util::fail(std::string(kNoRows));
    }
    auto status = rows_->Scan(dests...);
    rows_->Close();
    return status;
  }

private:
  util::Result<Rows> rows_;
};

struct ConnDeleter {
  void operator()(pg_conn *conn) const;
};

// One open server connection with the version read when it was opened.
class Conn {
public:
  Conn(std::unique_ptr<pg_conn, ConnDeleter> handle, ServerVersion version)
      : handle_(std::move(handle)), version_(version) {}

  const ServerVersion &Version() const { return version_; }

  template <class... A> util::Result<Rows> Query(std::string_view sql, const A &...args) {
    return exec(sql, {Param(args)...});
  }
  template <class... A> Row QueryRow(std::string_view sql, const A &...args) {
    return Row(exec(sql, {Param(args)...}));
  }
  void Close() { handle_.reset(); }

private:
  friend util::Result<Conn> connectConfig(const std::vector<std::pair<std::string, std::string>> &);
  util::Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params);

  std::unique_ptr<pg_conn, ConnDeleter> handle_;
  ServerVersion version_;
};

// Connection options as libpq parsed them from a connection string.
using ParsedConfig = std::vector<std::pair<std::string, std::string>>;

util::Result<Conn> Connect(std::string_view dsn);
// As Connect, with the database replaced; hosts, user, password and TLS stay.
util::Result<Conn> ConnectDB(std::string_view dsn, std::string_view database);
util::Result<Conn> connectConfig(const ParsedConfig &config);

util::Result<std::vector<std::string>> ListUserDatabases(Conn &conn);

} // namespace dbsage::pg

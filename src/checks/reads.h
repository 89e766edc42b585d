#pragma once

// How a check reads the server. Each statement is declared once, as a Read
// that carries the scan of its rows; a check's Plan asks for the reads it
// needs, under the conditions it needs them on, and every check's plan is
// asked before any reply is taken, so that all of them travel to the server
// in one round trip.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "checks/finding.h"
#include "pg/conn.h"
#include "util/error.h"

namespace dbsage::checks {

// The scan of a one-column statement straight into the row, as in
// columnRead<std::int64_t>.
inline constexpr auto scanColumn = [](pg::Rows &rows, auto &value) { return rows.Scan(value); };

// Which step of a multi-row read failed. Moving through the rows cannot
// fail, as a result arrives whole (pg::Rows).
enum class FailureStep { Query, Scan };

struct QueryFailure {
  FailureStep step;
  util::Error error;
};

// The rows a multi-row read scanned, and the failure that ended it early.
template <class RowT> struct RowsRead {
  std::vector<RowT> rows;
  std::optional<QueryFailure> failure;
};

// The titles and messages of the failure findings of one multi-row read.
struct FailureTexts {
  std::string_view queryTitle;
  util::Format<1> queryMessage; // %v: the error's text
  std::string_view scanTitle;
  util::Format<1> scanMessage;
  Slug queryId; // the ids of the two failures
  Slug scanId;
};

// The `unknown` finding for a failed multi-row read: no detail; `docPath`
// may be empty.
Advice failureAdvice(const Section &section, const FailureTexts &texts, const QueryFailure &failure,
                     std::string_view docPath = {});

// A statement and the scan of one of its rows into a RowT:
//   constexpr Read<TempFileRow> kTempFiles{
//       "SELECT temp_files, temp_bytes FROM …",
//       [](pg::Rows &rows, TempFileRow &row) { return rows.Scan(row.files, row.bytes); }};
template <class RowT> struct Read {
  std::string_view sql;
  util::Status (*scan)(pg::Rows &, RowT &);
};

// A one-column statement scanned straight into a T.
template <class T> constexpr Read<T> columnRead(std::string_view sql) {
  return {sql, scanColumn};
}

// Where a statement asked for during the plans waits until it is sent.
using Queued = std::shared_ptr<std::optional<pg::Pending>>;

// A statement asked for whose result has not been taken yet: the server's
// pending reply, one queued to be sent when the plans end, or one already
// settled (a failure, or a reply made up without a server).
class Answer {
public:
  explicit Answer(pg::Pending pending) : state_(std::move(pending)) {}
  explicit Answer(Queued queued) : state_(std::move(queued)) {}
  explicit Answer(util::Result<pg::Rows> settled) : state_(std::move(settled)) {}

  util::Result<pg::Rows> take();

private:
  std::variant<pg::Pending, Queued, util::Result<pg::Rows>> state_;
};

// The reply to one asked-for Read; it is taken once, in one of three ways.
template <class RowT> class Reply {
public:
  Reply(Answer answer, const Read<RowT> &read) : answer_(std::move(answer)), scan_(read.scan) {}

  // The first row; pg::ErrNoRows when there is none.
  util::Result<RowT> row() {
    auto rows = answer_.take();
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Next()) return std::unexpected(pg::ErrNoRows());
    RowT row{};
    if (auto status = scan_(*rows, row); !status) return std::unexpected(status.error());
    return row;
  }

  // The rows scanned until one fails; those before it are kept.
  RowsRead<RowT> rowsRead() {
    auto rows = answer_.take();
    if (!rows) return {{}, QueryFailure{FailureStep::Query, rows.error()}};
    RowsRead<RowT> read;
    while (rows->Next()) {
      RowT row{};
      if (auto status = scan_(*rows, row); !status) {
        read.failure = QueryFailure{FailureStep::Scan, status.error()};
        break;
      }
      read.rows.push_back(std::move(row));
    }
    return read;
  }

  // All rows or the failure: a failed scan drops the rows before it.
  std::expected<std::vector<RowT>, QueryFailure> rows() {
    RowsRead<RowT> read = rowsRead();
    if (read.failure) return std::unexpected(std::move(*read.failure));
    return std::move(read.rows);
  }

private:
  Answer answer_;
  util::Status (*scan_)(pg::Rows &, RowT &);
};

// Where the checks' reads go. Ask() during the plans is a declared read;
// once planning has ended, a read is either a declared second phase
// (AskAfter: a statement built from an earlier reply, one more round trip)
// or one that no plan declared, which the checks' tests refuse.
class Reads {
public:
  Reads() = default;
  Reads(const Reads &) = delete;
  Reads &operator=(const Reads &) = delete;
  virtual ~Reads() = default;

  template <class RowT, class... A> Reply<RowT> Ask(const Read<RowT> &read, const A &...params) {
    if (planned_) ++undeclared_;
    return {send({std::string(read.sql), {pg::Param(params)...}}, Now::No), read};
  }
  // The read only where `asked` holds: a statement of some versions, roles
  // or settings only.
  template <class RowT, class... A>
  std::optional<Reply<RowT>> AskIf(bool asked, const Read<RowT> &read, const A &...params) {
    if (!asked) return std::nullopt;
    return Ask(read, params...);
  }
  template <class RowT, class... A>
  Reply<RowT> AskAfter(const Read<RowT> &read, const A &...params) {
    return {send({std::string(read.sql), {pg::Param(params)...}}, Now::Yes), read};
  }

  void EndPlanning() {
    planned_ = true;
    planningEnded();
  }
  // The reads asked for after planning ended without being a second phase.
  std::size_t Undeclared() const { return undeclared_; }

protected:
  // Whether a statement goes out at once or may wait for the plans' end.
  enum class Now { No, Yes };
  virtual Answer send(pg::Statement statement, Now now) = 0;
  virtual void planningEnded() {}
  bool planning() const { return !planned_; }

private:
  bool planned_ = false;
  std::size_t undeclared_ = 0;
};

// The reads of one server connection. What the plans ask for is sent when
// they end, all in one go: sent as each plan asks, a reply could arrive
// between two checks' statements, and the next would wait a round trip.
class ServerReads final : public Reads {
public:
  explicit ServerReads(pg::Conn &conn) : conn_(conn) {}

private:
  Answer send(pg::Statement statement, Now now) override;
  void planningEnded() override;

  pg::Conn &conn_;
  std::vector<std::pair<pg::Statement, Queued>> queued_;
};

} // namespace dbsage::checks

#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "checks/finding.h"
#include "pg/conn.h"
#include "util/error.h"

namespace dbsage::checks {

// The reads of the checks. Each goes through pg::Conn::Query, which hands
// out the result of the same statement prefetched with the check's
// Statements(), so a read costs no round trip of its own. A scan function
// fills one row record from the cursor's current row:
//   [](pg::Rows &rows, TempFileRow &row) { return rows.Scan(row.tempFiles, row.tempBytes); }

// The scan of a one-column statement straight into the row, as in
// fetchRow<std::int64_t> or fetchRows<std::string>.
inline constexpr auto scanColumn = [](pg::Rows &rows, auto &value) { return rows.Scan(value); };

// Runs a statement that returns one row and scans it. No row at all fails
// with pg::ErrNoRows.
template <class RowT, class ScanFn, class... Args>
util::Result<RowT> fetchRow(pg::Conn &conn, std::string_view sql, ScanFn &&scan,
                            const Args &...args) {
  auto rows = conn.Query(sql, args...);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) return std::unexpected(pg::ErrNoRows());
  RowT row{};
  if (auto status = scan(*rows, row); !status) return std::unexpected(status.error());
  return row;
}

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

// Runs a statement and scans its rows with `scan(rows, row)` until one
// fails; the rows before it are kept.
template <class RowT, class ScanFn, class... Args>
RowsRead<RowT> readRows(pg::Conn &conn, std::string_view sql, ScanFn &&scan, const Args &...args) {
  auto rows = conn.Query(sql, args...);
  if (!rows) return {{}, QueryFailure{FailureStep::Query, rows.error()}};
  RowsRead<RowT> read;
  while (rows->Next()) {
    RowT row{};
    if (auto status = scan(*rows, row); !status) {
      read.failure = QueryFailure{FailureStep::Scan, status.error()};
      break;
    }
    read.rows.push_back(std::move(row));
  }
  return read;
}

// As readRows, all or nothing: a failed scan drops the rows before it.
template <class RowT, class ScanFn, class... Args>
std::expected<std::vector<RowT>, QueryFailure> fetchRows(pg::Conn &conn, std::string_view sql,
                                                         ScanFn &&scan, const Args &...args) {
  RowsRead<RowT> read = readRows<RowT>(conn, sql, scan, args...);
  if (read.failure) return std::unexpected(std::move(*read.failure));
  return std::move(read.rows);
}

// The titles and message formats (each with one %v for the error's text) of
// the failure findings of one multi-row read.
struct FailureTexts {
  std::string_view queryTitle, queryMessage;
  std::string_view scanTitle, scanMessage;
};

// The `unknown` finding for a failed multi-row read: no detail; `docPath`
// may be empty.
Advice failureAdvice(const Section &section, const FailureTexts &texts, const QueryFailure &failure,
                     std::string_view docPath = {});

} // namespace dbsage::checks

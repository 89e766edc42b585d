#pragma once

#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "util/error.h"

namespace dbsage::checks {

// Which step of a multi-row read failed.
enum class FailureStep { Query, Scan, Iterate };

struct QueryFailure {
  FailureStep step;
  util::Error error;
};

// Runs a statement and scans every row with `scan(rows, row)`. A scan or
// iteration failure drops the rows already read.
template <class RowT, class ScanFn, class... Args>
std::expected<std::vector<RowT>, QueryFailure> fetchRows(pg::Conn &conn, std::string_view sql,
                                                         ScanFn &&scan, const Args &...args) {
  auto rows = conn.Query(sql, args...);
  if (!rows) return std::unexpected(QueryFailure{FailureStep::Query, rows.error()});
  std::vector<RowT> out;
  while (rows->Next()) {
    RowT row{};
    if (auto status = scan(*rows, row); !status) {
      return std::unexpected(QueryFailure{FailureStep::Scan, status.error()});
    }
    out.push_back(std::move(row));
  }
  if (rows->Err()) return std::unexpected(QueryFailure{FailureStep::Iterate, *rows->Err()});
  return out;
}

// The titles and message formats (each with one %v for the error's text) of
// the three failure findings of one read.
struct FailureTexts {
  std::string_view queryTitle, queryMessage;
  std::string_view scanTitle, scanMessage;
  std::string_view iterateTitle, iterateMessage;
};

// The `unknown` finding for a failed read: no detail; `docPath` may be empty.
Advice failureAdvice(std::string_view section, const FailureTexts &texts,
                     const QueryFailure &failure, std::string_view docPath = {});

} // namespace dbsage::checks

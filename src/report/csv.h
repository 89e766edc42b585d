#pragma once

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::report {

// A header row and one row per shown finding, fields quoted only where
// needed and records ended by a single line feed. Output is buffered in
// 4096-byte chunks; the first failure of `out` is returned unchanged.
util::Status WriteCSV(util::Writer &out, const model::Report &report);

} // namespace dbsage::report

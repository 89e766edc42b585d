#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/baseline.h"
#include "model/report.h"
#include "util/error.h"

namespace dbsage::report {

using BaselineFinding = model::BaselineEntry;

// What a comparison needs of an earlier JSON report.
struct Baseline {
  model::Target target;
  std::string dbsageVersion;
  std::vector<BaselineFinding> findings; // in report order
};

// Reads a JSON report that dbsage wrote; `file` names it in errors. Texts are
// kept as the file has them: whoever shows them makes them inert.
util::Result<Baseline> ReadBaseline(std::string_view text, std::string_view file);

} // namespace dbsage::report

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auditrun/analyze.h"
#include "cli/flags.h"
#include "model/accept.h"
#include "model/report.h"
#include "report/baseline.h"
#include "util/error.h"

namespace dbsage::cli {

// What -accept, -baseline and -fail-on ask of a run. Read before the run
// connects, so that a bad file costs no server any work.
struct Review {
  std::vector<model::AcceptRule> rules;
  std::optional<report::Baseline> baseline;
  model::FailOn failOn;
};

// The review the options ask for. Errors are usage errors, one line each,
// naming the option (and the file and line where there is one).
util::Result<Review> PrepareReview(const Options &options);

// "-fail-on LIST": level names and "new", comma-separated.
util::Result<model::FailOn> ParseFailOn(std::string_view list);

// The run's report after the review: accepted findings set aside, an
// expired rule's finding added, findings compared with the baseline, the
// context filled in. Fails when the baseline describes another target.
util::Result<model::Report> Reviewed(const auditrun::Analysis &analysis, const Review &review,
                                     model::RunContext context,
                                     std::chrono::system_clock::time_point now);

} // namespace dbsage::cli

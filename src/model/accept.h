#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"
#include "util/error.h"

namespace dbsage::model {

// One line of an accepted-findings file: `ID [db=NAME] [until=YYYY-MM-DD] # reason`.
struct AcceptRule {
  std::string id;
  std::string database;                             // empty: the id's findings in every database
  std::optional<std::chrono::year_month_day> until; // in force through this UTC day
  std::string reason;
  std::size_t line = 0;
};

// What the ids of a rule file are checked against: whether dbsage can report
// `id`, and whether `check` is the part before the dot of an id it can.
struct KnownIds {
  std::function<bool(std::string_view)> id;
  std::function<bool(std::string_view)> check;
};

// The rules of an accepted-findings file, in file order. A mistyped id is an
// error instead of a rule that accepts nothing, and so is a second rule for
// the id and database of an earlier one (whatever its date and reason): the
// file says once how each finding is accepted. Errors name `file` and the
// line, the first one found. They quote at most 40 characters of the file,
// and nothing of it while no line has shown it to be a rule file: the path
// may name any file the user can read.
util::Result<std::vector<AcceptRule>> ParseAcceptRules(std::string_view text, std::string_view file,
                                                       const KnownIds &known);

struct Accepted {
  // In the order given, so that accepted ones can be shown where they were;
  // those a rule in force matched have `accepted` set.
  std::vector<Advice> findings;
  // The expired rules that matched a finding, once each, in file order;
  // they point into the rules given.
  std::vector<const AcceptRule *> expired;
};

// Marks the findings that rules in force on `today` match. A finding matched
// only by expired rules stays unmarked: an acceptance that ran out must show again.
Accepted ApplyAcceptRules(std::vector<Advice> findings, std::span<const AcceptRule> rules,
                          std::chrono::year_month_day today);

} // namespace dbsage::model

#pragma once

#include <span>
#include <string>
#include <vector>

#include "model/level.h"
#include "model/report.h"

namespace dbsage::model {

// A finding of an earlier report, as much of it as a comparison needs.
struct BaselineEntry {
  std::string id;
  std::string database; // empty for cluster-wide findings and single-database runs
  Level level = Level::Ok;
  std::string title;
  std::string section;
};

// The baseline's findings (above ok) that the run no longer reports, each
// (id, database) once, in baseline order.
struct Comparison {
  // Their check ran in their database and made no unknown finding there.
  std::vector<BaselineEntry> resolved;
  // The rest: the run could not have told whether they are still there.
  std::vector<BaselineEntry> notSeen;
};

// Marks each finding New or Same and sorts the baseline's missing findings
// into resolved and not seen by what `ran`. A finding is Same when the
// baseline has its id and database at the same or a higher level; one
// whose level rose is New.
Comparison CompareWithBaseline(std::vector<Advice> &findings,
                               std::span<const BaselineEntry> baseline, const Coverage &ran);

// Whether two runs looked at the same database of the same server; the user
// may differ.
bool SameTarget(const Target &a, const Target &b);

} // namespace dbsage::model

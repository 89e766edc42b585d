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

// Marks each finding New or Same and returns the baseline's findings that are
// gone (resolved), in baseline order. A finding is Same when the baseline has
// its id and database at the same or a higher level; one whose level rose is
// New. Resolved lists each (id, database) once and leaves out ok findings.
std::vector<BaselineEntry> CompareWithBaseline(std::vector<Advice> &findings,
                                               std::span<const BaselineEntry> baseline);

// Whether two runs looked at the same database of the same server; the user
// may differ.
bool SameTarget(const Target &a, const Target &b);

} // namespace dbsage::model

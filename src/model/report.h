#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/level.h"

namespace dbsage::model {

// One finding.
struct Advice {
  Level level = Level::Ok;
  std::string section;
  std::string title;
  std::string message;
  std::string detail;   // recommended action, may be empty
  std::string docRef;   // documentation reference, may be empty
  std::string database; // set only in all-databases mode
};

// The result of one run. `summary` and `gradeLetter` always describe the
// complete list of findings, also after `advice` is sorted or filtered.
struct Report {
  std::string serverVersion;
  std::vector<Advice> advice;
  std::map<std::string, std::int64_t> summary; // level name -> count; absent when zero
  std::string gradeLetter;
  std::vector<std::string> databases;

  std::string Grade() const;
  int ExitCode() const;
  // The summary's count for a level; zero when it has no entry.
  std::int64_t Count(Level level) const;
  std::string computeGrade() const;
};

Report NewReport(std::string serverVersion, std::vector<Advice> advice);

std::vector<Advice> FilterByMinLevel(const std::vector<Advice> &advice, Level minimum);

// Stable: findings of equal severity keep their report order.
std::vector<Advice> SortBySeverity(const std::vector<Advice> &advice);

} // namespace dbsage::model

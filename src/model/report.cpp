#include "model/report.h"

#include <algorithm>

namespace dbsage::model {

Report NewReport(std::string serverVersion, std::vector<Advice> advice) {
  Report report;
  report.serverVersion = std::move(serverVersion);
  for (const Advice &a : advice)
    ++report.summary[std::string(String(a.level))];
  report.advice = std::move(advice);
  report.gradeLetter = report.computeGrade();
  return report;
}

std::string Report::Grade() const {
  return gradeLetter.empty() ? computeGrade() : gradeLetter;
}

std::int64_t Report::Count(Level level) const {
  const auto it = summary.find(std::string(String(level)));
  return it == summary.end() ? 0 : it->second;
}

int Report::ExitCode() const {
  const bool anyBad =
      std::ranges::any_of(advice, [](const Advice &a) { return a.level == Level::Bad; });
  return anyBad ? 1 : 0;
}

std::string Report::computeGrade() const {
  // Five or more info findings cost 10 points in all; three or more unknown cost 9.
  std::int64_t score = 100 - 25 * Count(Level::Bad) - 8 * Count(Level::Warn) -
                       std::min<std::int64_t>(2 * Count(Level::Info), 10) -
                       std::min<std::int64_t>(3 * Count(Level::Unknown), 9);
  score = std::max<std::int64_t>(score, 0);
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 60) return "D";
  return "F";
}

std::vector<Advice> FilterByMinLevel(const std::vector<Advice> &advice, Level minimum) {
  const int r = rank(minimum);
  if (r == 0) return advice;
  std::vector<Advice> kept;
  std::ranges::copy_if(advice, std::back_inserter(kept),
                       [r](const Advice &a) { return rank(a.level) >= r; });
  return kept;
}

std::vector<Advice> SortBySeverity(const std::vector<Advice> &advice) {
  std::vector<Advice> sorted = advice;
  std::ranges::stable_sort(sorted, {}, [](const Advice &a) { return severityKey(a.level); });
  return sorted;
}

} // namespace dbsage::model

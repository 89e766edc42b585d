#include "model/report.h"

#include <algorithm>

namespace dbsage::model {

namespace {

using Summary = std::map<std::string, std::int64_t>;

std::int64_t countIn(const Summary &summary, Level level) {
  const auto it = summary.find(std::string(String(level)));
  return it == summary.end() ? 0 : it->second;
}

Summary summaryOf(const std::vector<Advice> &advice) {
  Summary summary;
  for (const Advice &a : advice)
    ++summary[std::string(String(a.level))];
  return summary;
}

std::int64_t scoreOf(const Summary &summary) {
  // Five or more info findings cost 10 points in all; three or more unknown cost 9.
  const std::int64_t score = 100 - 25 * countIn(summary, Level::Bad) -
                             8 * countIn(summary, Level::Warn) -
                             std::min<std::int64_t>(2 * countIn(summary, Level::Info), 10) -
                             std::min<std::int64_t>(3 * countIn(summary, Level::Unknown), 9);
  return std::max<std::int64_t>(score, 0);
}

std::string gradeOf(std::int64_t score) {
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 60) return "D";
  return "F";
}

} // namespace

Report::Report(std::string serverVersion, std::vector<Advice> advice,
               std::vector<std::string> databases)
    : serverVersion_(std::move(serverVersion)), all_(std::move(advice)), shown_(all_),
      summary_(summaryOf(all_)), score_(scoreOf(summary_)), grade_(gradeOf(score_)),
      exitCode_(countIn(summary_, Level::Bad) > 0 ? 1 : 0), databases_(std::move(databases)) {}

Report NewReport(std::string serverVersion, std::vector<Advice> advice,
                 std::vector<std::string> databases) {
  return Report(std::move(serverVersion), std::move(advice), std::move(databases));
}

Report Report::Showing(bool bySeverity, Level minimum) const {
  Report view = *this;
  view.shown_ = FilterByMinLevel(bySeverity ? SortBySeverity(all_) : all_, minimum);
  return view;
}

std::int64_t Report::Count(Level level) const {
  return countIn(summary_, level);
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

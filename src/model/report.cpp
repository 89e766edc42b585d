/*
 * Works out a report's summary, score and grade once at construction, from the findings not marked
 * accepted. WithContext, WithCoverage, WithResolved and Showing each return an altered copy, so
 * the totals stay fixed. Showing only chooses the shown list.
 */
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

// Example: one bad, two warn, six info and one unknown give 100 - 25 - 16 - 10 - 3 = 46, grade F.
std::int64_t scoreOf(const Summary &summary) {
  // Five or more info findings cost 10 points in all; three or more unknown cost 9.
  const std::int64_t score = 100 - 25 * countIn(summary, Level::Bad) -
                             8 * countIn(summary, Level::Warn) -
                             std::min<std::int64_t>(2 * countIn(summary, Level::Info), 10) -
                             std::min<std::int64_t>(3 * countIn(summary, Level::Unknown), 9);
  // Bad and warn have no cap, so four bad findings already reach 0, and more never go below it.
  return std::max<std::int64_t>(score, 0);
}

std::string gradeOf(std::int64_t score) {
  if (score >= 90) return "A";
  if (score >= 80) return "B";
  if (score >= 70) return "C";
  if (score >= 60) return "D";
  return "F";
}

std::vector<Advice> counted(const std::vector<Advice> &advice) {
  std::vector<Advice> kept;
  std::ranges::copy_if(advice, std::back_inserter(kept),
                       [](const Advice &a) { return !a.accepted; });
  return kept;
}

} // namespace

// Members are initialised in declaration order: all_ reads listed_, shown_ and summary_ read all_,
// score reads summary, grade reads score.
Report::Report(std::string serverVersion, std::vector<Advice> advice,
               std::vector<std::string> databases)
    : serverVersion_(std::move(serverVersion)), listed_(std::move(advice)), all_(counted(listed_)),
      shown_(all_), summary_(summaryOf(all_)), score_(scoreOf(summary_)), grade_(gradeOf(score_)),
      databases_(std::move(databases)) {}

Report NewReport(std::string serverVersion, std::vector<Advice> advice,
                 std::vector<std::string> databases) {
  return Report(std::move(serverVersion), std::move(advice), std::move(databases));
}

Report Report::Showing(bool bySeverity, Level minimum, bool withAccepted) const {
  // The copy keeps the summary, score and grade; only shown_ is replaced.
  Report view = *this;
  const std::vector<Advice> &from = withAccepted ? listed_ : all_;
  // Sorting comes first; the filter keeps order, so the result is the sorted list without the
  // levels below minimum.
  view.shown_ = FilterByMinLevel(bySeverity ? SortBySeverity(from) : from, minimum);
  return view;
}

Report Report::WithContext(RunContext context) const {
  Report made = *this;
  made.context_ = std::move(context);
  return made;
}

Report Report::WithCoverage(Coverage ran) const {
  Report made = *this;
  made.ran_ = std::move(ran);
  return made;
}

Report Report::WithResolved(std::vector<Advice> resolved, std::vector<Advice> notSeen) const {
  Report made = *this;
  made.compared_ = true;
  made.resolved_ = std::move(resolved);
  made.notSeen_ = std::move(notSeen);
  return made;
}

int Report::ExitCode(const FailOn &policy) const {
  // Only all_ is searched, so accepted findings never fail a run; with newOnly, a finding with
  // Change::None does not fail it either.
  const bool fails = std::ranges::any_of(all_, [&](const Advice &a) {
    return std::ranges::find(policy.levels, a.level) != policy.levels.end() &&
           (!policy.newOnly || a.change == Change::New);
  });
  return fails ? 1 : 0;
}

std::int64_t Report::Count(Level level) const {
  return countIn(summary_, level);
}

std::vector<Advice> FilterByMinLevel(const std::vector<Advice> &advice, Level minimum) {
  const int r = rank(minimum);
  // Ok ranks lowest, so everything passes; an out-of-range minimum ranks as unknown.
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

/*
 * Tests Level's names, ranks, sort keys and parsing, and Report's grade, summary, counts and exit
 * code. It also tests Showing, which returns a view whose Shown list is filtered and optionally
 * sorted while every verdict still comes from all findings. ofLevels casts raw integers to Level,
 * so values outside the six named levels can be fed in.
 */
#include "model/report.h"

#include <gtest/gtest.h>

namespace dbsage::model {
namespace {

// Titles are t0, t1, … in input order, so an expected title list names input positions.
std::vector<Advice> ofLevels(std::initializer_list<int> levels) {
  std::vector<Advice> list;
  int n = 0;
  for (const int level : levels) {
    list.push_back(Advice{static_cast<Level>(level), "S", "t" + std::to_string(n++), "m"});
  }
  return list;
}

std::vector<std::string> titles(const std::vector<Advice> &list) {
  std::vector<std::string> out;
  for (const Advice &a : list)
    out.push_back(a.title);
  return out;
}

TEST(Level, NamesRanksAndSortKeys) {
  struct Row {
    int value;
    std::string name;
    int rank;
    int sortKey;
  };
  // rank rises from ok at 0 to unknown at 5, while the sort key puts bad first at 0 and unknown
  // last at 5. Values 7 and -1 behave exactly like unknown.
  const Row rows[] = {{0, "ok", 0, 4},      {1, "info", 1, 3},    {2, "todo", 2, 2},
                      {3, "warn", 3, 1},    {4, "bad", 4, 0},     {5, "unknown", 5, 5},
                      {7, "unknown", 5, 5}, {-1, "unknown", 5, 5}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    const auto level = static_cast<Level>(r.value);
    EXPECT_EQ(String(level), r.name);
    EXPECT_EQ(rank(level), r.rank);
    EXPECT_EQ(severityKey(level), r.sortKey);
  }
}

TEST(Level, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(ParseLevel("warn").value(), Level::Warn);
  EXPECT_EQ(ParseLevel("unknown").value(), Level::Unknown);
  // Matching is exact: case, leading spaces and unlisted words are all refused with the same
  // message naming the six levels.
  for (const char *bad : {"WARN", " warn", "", "error"}) {
    SCOPED_TRACE(bad);
    const auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid level \"" + std::string(bad) +
                                            "\" (want one of ok/info/todo/warn/bad/unknown)");
  }
}

TEST(Report, GradeWorkedValues) {
  struct Row {
    std::string label;
    std::initializer_list<int> levels;
    std::string grade;
  };
  // From the worked comments, bad costs 25, warn 8, info 2 up to 10, and unknown 3 up to 9,
  // subtracted from 100. For example, two warn give 84, which is B, and six warn give 52, which is
  // F. The rows place 90–91 in A, 83–84 in B, 75 in C, 60–67 in D and 52 or below in F.
  const Row rows[] = {
      {"no findings", {}, "A"},
      {"one bad", {4}, "C"},
      {"bad and warn", {4, 3}, "D"},
      {"two warn", {3, 3}, "B"},
      {"five warn", {3, 3, 3, 3, 3}, "D"},
      {"six warn", {3, 3, 3, 3, 3, 3}, "F"},
      {"ten info capped at 10", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "A"},
      {"four unknown capped at 9", {5, 5, 5, 5}, "A"},
      {"two bad", {4, 4}, "F"},
      {"ok and todo cost nothing", {0, 2, 2, 2, 2, 2, 2}, "A"},
      {"out-of-range counts as unknown", {7, 7, 7, 3}, "B"}, // 100-9-8 = 83
      {"score floors at zero", {4, 4, 4, 4, 4, 4}, "F"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    const Report report = NewReport("16.4", ofLevels(r.levels));
    EXPECT_EQ(report.Grade(), r.grade);
  }
}

TEST(Report, SummaryCountsEveryFinding) {
  // Value 7 is tallied under unknown, giving two unknowns; levels with no findings get no key.
  const Report report = NewReport("15.2", ofLevels({0, 0, 3, 7, 5}));
  const std::map<std::string, std::int64_t> want{{"ok", 2}, {"warn", 1}, {"unknown", 2}};
  EXPECT_EQ(report.Summary(), want);
  EXPECT_EQ(report.Grade(), "B"); // 100 - 8 - 6
  EXPECT_TRUE(NewReport("1.0", {}).Summary().empty());
}

TEST(Report, CountByLevel) {
  const Report report = NewReport("15.2", ofLevels({0, 0, 3, 7, 5}));
  EXPECT_EQ(report.Count(Level::Ok), 2);
  EXPECT_EQ(report.Count(Level::Warn), 1);
  // A value outside the six counts as unknown.
  EXPECT_EQ(report.Count(Level::Unknown), 2);
  EXPECT_EQ(report.Count(Level::Bad), 0);
}

// Only a bad finding gives exit code 1; unknowns and warns leave it at 0.
TEST(Report, ExitCodeOnlyForBad) {
  EXPECT_EQ(NewReport("x", ofLevels({5, 5, 5, 3})).ExitCode(), 0);
  EXPECT_EQ(NewReport("x", ofLevels({0, 4})).ExitCode(), 1);
  EXPECT_EQ(NewReport("x", {}).ExitCode(), 0);
}

TEST(Report, ShowingChoosesWhatIsShownButNotTheVerdict) {
  const Report report = NewReport("16.4", ofLevels({0, 4, 3, 1, 4}), {"app", "shop"});
  struct Row {
    std::string label;
    bool bySeverity;
    Level minimum;
    std::vector<std::string> want;
  };
  // A minimum of Unknown hides the two bad findings too, since bad ranks 4 and unknown 5. Grade
  // and exit code stay those of all findings.
  const Row rows[] = {
      {"all, in report order", false, Level::Ok, {"t0", "t1", "t2", "t3", "t4"}},
      {"all, by severity", true, Level::Ok, {"t1", "t4", "t2", "t3", "t0"}},
      {"warn and worse, by severity", true, Level::Warn, {"t1", "t4", "t2"}},
      {"every bad finding hidden", false, Level::Unknown, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    const Report shown = report.Showing(r.bySeverity, r.minimum);
    EXPECT_EQ(titles(shown.Shown()), r.want);
    EXPECT_EQ(shown.Summary(), report.Summary());
    EXPECT_EQ(shown.Grade(), "F"); // 100 - 50 - 8 - 2
    EXPECT_EQ(shown.ExitCode(), 1);
    EXPECT_EQ(shown.ServerVersion(), "16.4");
    EXPECT_EQ(shown.Databases(), (std::vector<std::string>{"app", "shop"}));
  }
  EXPECT_EQ(titles(report.Shown()), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}))
      << "the report itself unchanged";
  // The second Showing starts again from every finding, not from the empty view the first
  // produced.
  EXPECT_EQ(titles(report.Showing(true, Level::Unknown).Showing(false, Level::Ok).Shown()),
            (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}))
      << "chosen from every finding, not from an earlier choice";
}

TEST(Report, FilterByMinLevel) {
  const auto list = ofLevels({0, 1, 2, 3, 4, 5, 7});
  struct Row {
    Level minimum;
    std::vector<std::string> want;
  };
  // Findings ranked at or above the minimum are kept, and t6, built from value 7, counts as
  // unknown.
  const Row rows[] = {
      {Level::Ok, {"t0", "t1", "t2", "t3", "t4", "t5", "t6"}},
      {Level::Todo, {"t2", "t3", "t4", "t5", "t6"}},
      {Level::Bad, {"t4", "t5", "t6"}},
      {Level::Unknown, {"t5", "t6"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(String(r.minimum));
    EXPECT_EQ(titles(FilterByMinLevel(list, r.minimum)), r.want);
  }
  EXPECT_TRUE(FilterByMinLevel(ofLevels({0, 1, 2}), Level::Warn).empty());
}

TEST(Report, SortBySeverityIsStableAndPutsUnknownLast) {
  const auto list = ofLevels({0, 4, 5, 4, 3, 7, 1});
  const auto sorted = SortBySeverity(list);
  // Bad t1 and t3 keep their input order, then warn t4, info t6, ok t0, and unknowns t2 and t5,
  // showing the sort is stable.
  EXPECT_EQ(titles(sorted), (std::vector<std::string>{"t1", "t3", "t4", "t6", "t0", "t2", "t5"}));
  EXPECT_EQ(titles(list), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6"}))
      << "input unchanged";
}

} // namespace
} // namespace dbsage::model

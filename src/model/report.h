#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/level.h"

namespace dbsage::model {

// How a finding compares with a baseline report's.
enum class Change {
  None, // no baseline was given
  New,  // the baseline had no such finding, or had it at a lower level
  Same,
};

// One finding.
struct Advice {
  Level level = Level::Ok;
  std::string section;
  std::string title;
  std::string message;
  std::string detail;   // recommended action, may be empty
  std::string docRef;   // documentation reference, may be empty
  std::string database; // set only in all-databases mode
  // The finding's kind, "check.slug": the same whatever the values, the
  // database or the server's version.
  std::string id;
  Change change = Change::None;
  bool accepted = false; // matched by an accepted-finding rule; shown only on request
};

// The checks that ran to their end, by database: each check by the name
// its findings' ids begin with, under the database its findings carry (""
// for the cluster-wide checks and for a single-database run). A database
// the run did not reach, or whose connection broke, has no entry.
using Coverage = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Where a run looked, as the client library resolved it. Never a password.
struct Target {
  std::string host; // a name, an address or a socket directory
  std::string port;
  std::string database;
  std::string user;
};

// Where and when a report was made.
struct RunContext {
  Target target;
  std::chrono::system_clock::time_point generatedAt{};
  std::chrono::milliseconds duration{};
  std::string dbsageVersion;
  std::string acceptFile; // the accepted-findings file, when one was given
};

// What makes a run's exit status 1: a finding of one of `levels`, and with
// `newOnly` only one that a baseline did not have.
struct FailOn {
  std::vector<Level> levels = {Level::Bad};
  bool newOnly = false;
};

// The result of one run. Summary, grade and exit status are worked out once,
// from every finding, so that sorting or filtering what is shown cannot
// change them.
class Report {
public:
  // The same run showing only its findings of at least `minimum`, by
  // severity when `bySeverity` is set. Chosen from every finding, never from
  // what an earlier call left shown.
  // Accepted findings are shown only with `withAccepted`, marked as such.
  Report Showing(bool bySeverity, Level minimum, bool withAccepted = false) const;
  // The same run, made where and when `context` says.
  Report WithContext(RunContext context) const;
  // The same run, with the checks that ran where.
  Report WithCoverage(Coverage ran) const;
  // The same run compared with a baseline: its findings marked new or same,
  // the baseline's findings that are gone, and those the run could not
  // have seen (their check did not run there, or could not judge).
  Report WithResolved(std::vector<Advice> resolved, std::vector<Advice> notSeen = {}) const;

  const std::string &ServerVersion() const { return serverVersion_; }
  // The findings to show, in the order to show them.
  const std::vector<Advice> &Shown() const { return shown_; }
  // Level name -> count over every finding; absent when zero.
  const std::map<std::string, std::int64_t> &Summary() const { return summary_; }
  // The summary's count for a level; zero when it has no entry.
  std::int64_t Count(Level level) const;
  const std::string &Grade() const { return grade_; }
  // The points the grade was read from, 0 to 100.
  std::int64_t Score() const { return score_; }
  // Every finding that counts, whatever is shown.
  const std::vector<Advice> &All() const { return all_; }
  // 1 when any finding is bad, shown or not; else 0.
  int ExitCode() const { return ExitCode(FailOn{}); }
  // 1 when any finding that counts fails the run by `policy`; else 0.
  int ExitCode(const FailOn &policy) const;
  // How many findings accepted rules took out of the count.
  std::size_t AcceptedCount() const { return listed_.size() - all_.size(); }
  const RunContext &Context() const { return context_; }
  // Whether the run was compared with a baseline, and what of it is gone.
  bool Compared() const { return compared_; }
  const std::vector<Advice> &Resolved() const { return resolved_; }
  const std::vector<Advice> &NotSeen() const { return notSeen_; }
  const Coverage &Ran() const { return ran_; }
  // The databases of an all-databases run; empty otherwise.
  const std::vector<std::string> &Databases() const { return databases_; }

private:
  friend Report NewReport(std::string serverVersion, std::vector<Advice> advice,
                          std::vector<std::string> databases);
  Report(std::string serverVersion, std::vector<Advice> advice, std::vector<std::string> databases);

  std::string serverVersion_;
  std::vector<Advice> listed_; // every finding, accepted ones included
  std::vector<Advice> all_;
  std::vector<Advice> shown_;
  std::map<std::string, std::int64_t> summary_;
  std::int64_t score_;
  std::string grade_;
  std::vector<std::string> databases_;
  RunContext context_;
  bool compared_ = false;
  std::vector<Advice> resolved_;
  std::vector<Advice> notSeen_;
  Coverage ran_;
};

// A report that shows every finding in the order given. Findings marked
// accepted are kept aside: they count in no summary, grade or exit status.
Report NewReport(std::string serverVersion, std::vector<Advice> advice,
                 std::vector<std::string> databases = {});

std::vector<Advice> FilterByMinLevel(const std::vector<Advice> &advice, Level minimum);

// Stable: findings of equal severity keep their report order.
std::vector<Advice> SortBySeverity(const std::vector<Advice> &advice);

} // namespace dbsage::model

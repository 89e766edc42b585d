/*
 * Prepares and applies the review options that act on an analysis: the -fail-on policy,
 * accepted-findings rules and a baseline report. PrepareReview parses the policy and reads both
 * files up front, rejecting options that need one another when one is missing. Reviewed then takes
 * an Analysis, rejects a baseline of another target, applies the rules as of the UTC day of the
 * given time, appends one finding per expired rule, compares with the baseline and builds the
 * final report with its context, coverage and resolved findings.
 */
#include "cli/review.h"

#include <algorithm>

#include "auditrun/catalogue.h"
#include "model/baseline.h"
#include "util/file.h"
#include "util/strfmt.h"
#include "util/time.h"

namespace dbsage::cli {

namespace {

// Rule files and reports are small; a bound keeps a wrong path (a huge log)
// from costing memory.
constexpr std::size_t kMaxFileBytes = 64L << 20;

const model::KnownIds &knownIds() {
  // Built once; an id is known if the catalogue has it, and a check name if some catalogue id
  // equals it up to the id's first '.', or in whole when the id has no '.'.
  static const model::KnownIds known{
      .id = [](std::string_view id) { return auditrun::FindInCatalogue(id) != nullptr; },
      .check =
          [](std::string_view check) {
            return std::ranges::any_of(
                auditrun::Catalogue(), [&](const auditrun::CatalogueEntry &e) {
                  return std::string_view(e.id).substr(0, e.id.find('.')) == check;
                });
          }};
  return known;
}

} // namespace

util::Result<model::FailOn> ParseFailOn(std::string_view list) {
  model::FailOn policy{.levels = {}, .newOnly = false};
  const auto invalid = [&] {
    return std::unexpected(util::Error(
        util::strfmt("invalid value %q (want levels such as bad, warn or unknown, and new, "
                     "separated by commas)",
                     list)));
  };
  std::size_t start = 0;
  // Running while start equals the size still visits a final empty word, so an empty list, a
  // trailing comma or ",," each passes an empty word to ParseLevel.
  while (start <= list.size()) {
    // find gives npos on the last word; min clips it to the size, so start then passes the end and
    // the loop stops.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view word = list.substr(start, comma - start);
    start = comma + 1;
    if (word == "new") {
      policy.newOnly = true;
      continue;
    }
    const auto level = model::ParseLevel(word);
    if (!level) return invalid();
    // A repeated level, as in "bad,bad", is pushed twice.
    policy.levels.push_back(*level);
  }
  // "new" alone says which findings count, not at which level: bad, as without the option.
  if (policy.levels.empty()) policy.levels.push_back(model::Level::Bad);
  return policy;
}

util::Result<Review> PrepareReview(const Options &options) {
  Review review;
  auto failOn = ParseFailOn(options.failOn);
  if (!failOn) return std::unexpected(util::wrap("-fail-on", failOn.error()));
  review.failOn = std::move(*failOn);
  // Checked after parsing, so a malformed -fail-on is reported first.
  if (review.failOn.newOnly && options.baseline.empty()) {
    return std::unexpected(util::Error("-fail-on: new needs -baseline"));
  }
  if (options.showAccepted && options.acceptFile.empty()) {
    return std::unexpected(util::Error("-show-accepted needs -accept"));
  }
  if (!options.acceptFile.empty()) {
    auto text = util::ReadRegularFile(options.acceptFile, kMaxFileBytes);
    if (!text) return std::unexpected(util::wrap("-accept", text.error()));
    auto rules = model::ParseAcceptRules(*text, options.acceptFile, knownIds());
    if (!rules) return std::unexpected(util::wrap("-accept", rules.error()));
    review.rules = std::move(*rules);
  }
  if (!options.baseline.empty()) {
    auto text = util::ReadRegularFile(options.baseline, kMaxFileBytes);
    if (!text) return std::unexpected(util::wrap("-baseline", text.error()));
    auto baseline = report::ReadBaseline(*text, options.baseline);
    if (!baseline) return std::unexpected(util::wrap("-baseline", baseline.error()));
    review.baseline = std::move(*baseline);
  }
  return review;
}

namespace {

// The expired rules' findings, once each, after the run's own.
void addExpired(std::vector<model::Advice> &findings,
                std::span<const model::AcceptRule *const> expired, std::string_view file) {
  for (const model::AcceptRule *rule : expired) {
    findings.push_back(auditrun::expiredRuleAdvice(rule->id, file, rule->line,
                                                   util::isoDate(*rule->until), rule->reason));
  }
}

std::vector<model::Advice> asAdvice(std::span<const model::BaselineEntry> entries) {
  std::vector<model::Advice> made;
  for (const model::BaselineEntry &entry : entries) {
    // Only level, section, title, database and id carry over; other Advice fields keep their
    // defaults.
    made.push_back({.level = entry.level,
                    .section = entry.section,
                    .title = entry.title,
                    .database = entry.database,
                    .id = entry.id});
  }
  return made;
}

} // namespace

util::Result<model::Report> Reviewed(const auditrun::Analysis &analysis, const Review &review,
                                     model::RunContext context,
                                     std::chrono::system_clock::time_point now) {
  // A mismatched target fails the whole review before any rule or comparison runs.
  if (review.baseline && !model::SameTarget(review.baseline->target, analysis.target)) {
    const model::Target &was = review.baseline->target;
    return std::unexpected(util::Error(util::strfmt(
        "-baseline: the baseline describes another target (host %s, port %s, database %s)",
        util::quoteClipped(was.host), util::quoteClipped(was.port),
        util::quoteClipped(was.database))));
  }
  const model::Report &run = analysis.report;
  // The time is passed in rather than read here, so the result depends only on the arguments.
  auto accepted = model::ApplyAcceptRules(run.All(), review.rules, util::utcDay(now));
  std::vector<model::Advice> findings = std::move(accepted.findings);
  addExpired(findings, accepted.expired, context.acceptFile);
  model::Comparison missing;
  if (review.baseline) {
    // The comparison sees the findings after acceptance, the expired-rule findings included.
    missing = model::CompareWithBaseline(findings, review.baseline->findings, run.Ran());
  }
  model::Report report = model::NewReport(run.ServerVersion(), std::move(findings), run.Databases())
                             .WithContext(std::move(context))
                             .WithCoverage(run.Ran());
  // Without a baseline no resolved or not-seen lists are attached.
  if (!review.baseline) return report;
  return report.WithResolved(asAdvice(missing.resolved), asAdvice(missing.notSeen));
}

} // namespace dbsage::cli

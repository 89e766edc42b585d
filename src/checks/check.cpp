/*
 * Checks are run in two phases. First each check's plan asks for the statements it needs and
 * returns a Findings closure. Then every closure is called to turn the replies into advice.
 * planInOrder applies the same split to the steps of one check, and the registry applies it across
 * all checks.
 */
#include "checks/check.h"

#include <algorithm>

#include "util/append.h"

namespace dbsage::checks {

Findings planInOrder(const Probe &probe, Reads &reads, std::initializer_list<Step> steps) {
  std::vector<Findings> planned;
  planned.reserve(steps.size());
  for (const Step step : steps)
    planned.push_back(step(probe, reads));
  // The closure owns the step plans and calls each one in the order of the steps list, so the
  // findings keep that order.
  return [planned = std::move(planned)]() mutable {
    std::vector<Advice> findings;
    for (Findings &made : planned)
      util::append(findings, made());
    return findings;
  };
}

Registry Registry::withScope(checks::Scope scope) const {
  std::vector<Entry> kept;
  std::ranges::copy_if(entries_, std::back_inserter(kept),
                       [scope](const Entry &entry) { return entry.info->scope == scope; });
  return Registry(std::move(kept));
}

std::vector<std::string_view> Registry::Sections() const {
  std::vector<std::string_view> sections;
  for (const Entry &entry : entries_) {
    const std::string_view name = entry.info->section.name();
    // A linear search keeps only the first occurrence, so a section shared by several checks is
    // listed at its first check's position.
    if (std::ranges::find(sections, name) == sections.end()) sections.push_back(name);
  }
  return sections;
}

std::vector<Findings> Registry::Plan(const Probe &probe, Reads &reads) const {
  std::vector<Findings> plans;
  plans.reserve(entries_.size());
  for (const Entry &entry : entries_)
    plans.push_back(entry.check->Plan(probe, reads));
  // Planning is ended only after every check has asked for its reads, so no findings closure runs
  // before all statements are declared.
  reads.EndPlanning();
  return plans;
}

std::vector<Advice> Registry::RunAll(const Probe &probe, pg::Conn &conn) const {
  ServerReads reads(conn);
  std::vector<Findings> plans = Plan(probe, reads);
  std::vector<Advice> findings;
  for (Findings &made : plans) {
    util::append(findings, made());
    // Every later statement would fail the same way; the run reports the loss once.
    if (conn.Lost()) break;
  }
  return findings;
}

Registry ClusterWide() {
  return Default().withScope(Scope::Cluster);
}
Registry PerDatabase() {
  return Default().withScope(Scope::Database);
}

} // namespace dbsage::checks

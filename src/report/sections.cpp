/*
 * Helpers shared by the text reports: grouping findings by section, the marks before a title, and
 * the accepted-findings line.
 */
#include "report/sections.h"

#include <string>
#include <unordered_map>

#include "util/strfmt.h"

namespace dbsage::report {

std::vector<SectionGroup> groupBySection(const std::vector<model::Advice> &advice) {
  std::vector<SectionGroup> groups;
  std::unordered_map<std::string_view, std::size_t> indexByName;
  for (const model::Advice &a : advice) {
    // try_emplace keeps the first index for a name, so later findings of that section join its
    // group; keys view the advice's own strings.
    const auto [it, added] = indexByName.try_emplace(a.section, groups.size());
    if (added) groups.push_back({a.section, {}});
    groups[it->second].advice.push_back(&a);
  }
  return groups;
}

std::string_view findingMark(const model::Advice &advice) {
  // Accepted takes precedence, so an accepted new finding shows only "[accepted] ".
  if (advice.accepted) return "[accepted] ";
  return advice.change == model::Change::New ? "[new] " : "";
}

std::string acceptedLine(std::size_t count, std::string_view file) {
  return util::strfmt("%d finding%s accepted (see %s)", count, count == 1 ? "" : "s", file);
}

} // namespace dbsage::report

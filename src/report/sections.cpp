#include "report/sections.h"

#include <string>
#include <unordered_map>

namespace dbsage::report {

std::vector<SectionGroup> groupBySection(const std::vector<model::Advice> &advice) {
  std::vector<SectionGroup> groups;
  std::unordered_map<std::string_view, std::size_t> indexByName;
  for (const model::Advice &a : advice) {
    const auto [it, added] = indexByName.try_emplace(a.section, groups.size());
    if (added) groups.push_back({a.section, {}});
    groups[it->second].advice.push_back(&a);
  }
  return groups;
}

} // namespace dbsage::report

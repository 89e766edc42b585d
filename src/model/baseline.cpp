#include "model/baseline.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace dbsage::model {

namespace {

using Key = std::pair<std::string_view, std::string_view>;

} // namespace

std::vector<BaselineEntry> CompareWithBaseline(std::vector<Advice> &findings,
                                               std::span<const BaselineEntry> baseline) {
  // A kind can appear more than once per database; its highest level counts.
  std::map<Key, int> highest;
  for (const BaselineEntry &entry : baseline) {
    const auto [it, added] = highest.try_emplace(Key{entry.id, entry.database}, rank(entry.level));
    if (!added) it->second = std::max(it->second, rank(entry.level));
  }
  std::set<Key> current;
  for (Advice &advice : findings) {
    const Key key{advice.id, advice.database};
    current.insert(key);
    const auto it = highest.find(key);
    advice.change =
        it != highest.end() && rank(advice.level) <= it->second ? Change::Same : Change::New;
  }
  std::vector<BaselineEntry> resolved;
  std::set<Key> listed;
  for (const BaselineEntry &entry : baseline) {
    if (entry.level == Level::Ok) continue;
    const Key key{entry.id, entry.database};
    if (current.contains(key) || !listed.insert(key).second) continue;
    resolved.push_back(entry);
  }
  return resolved;
}

bool SameTarget(const Target &a, const Target &b) {
  return a.host == b.host && a.port == b.port && a.database == b.database;
}

} // namespace dbsage::model

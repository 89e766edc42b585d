#include "model/baseline.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace dbsage::model {

namespace {

using Key = std::pair<std::string_view, std::string_view>;

// The check of a finding: its id up to the dot.
std::string_view checkOf(std::string_view id) {
  return id.substr(0, id.find('.'));
}

// Whether the run looked for `entry` and could judge: its check ran in its
// database, and made no unknown finding there nor one for the whole run
// (what a role may not see is told once, without a database).
bool judged(const BaselineEntry &entry, const Coverage &ran, const std::set<Key> &unknown) {
  const std::string_view check = checkOf(entry.id);
  const auto it = ran.find(entry.database);
  return it != ran.end() && it->second.contains(check) &&
         !unknown.contains(Key{check, entry.database}) && !unknown.contains(Key{check, ""});
}

} // namespace

Comparison CompareWithBaseline(std::vector<Advice> &findings,
                               std::span<const BaselineEntry> baseline, const Coverage &ran) {
  // A kind can appear more than once per database; its highest level counts.
  std::map<Key, int> highest;
  for (const BaselineEntry &entry : baseline) {
    const auto [it, added] = highest.try_emplace(Key{entry.id, entry.database}, rank(entry.level));
    if (!added) it->second = std::max(it->second, rank(entry.level));
  }
  std::set<Key> current;
  std::set<Key> unknown; // (check, database)
  for (Advice &advice : findings) {
    const Key key{advice.id, advice.database};
    current.insert(key);
    if (advice.level == Level::Unknown) unknown.emplace(checkOf(advice.id), advice.database);
    const auto it = highest.find(key);
    advice.change =
        it != highest.end() && rank(advice.level) <= it->second ? Change::Same : Change::New;
  }
  Comparison missing;
  std::set<Key> listed;
  for (const BaselineEntry &entry : baseline) {
    if (entry.level == Level::Ok) continue;
    const Key key{entry.id, entry.database};
    if (current.contains(key) || !listed.insert(key).second) continue;
    (judged(entry, ran, unknown) ? missing.resolved : missing.notSeen).push_back(entry);
  }
  return missing;
}

bool SameTarget(const Target &a, const Target &b) {
  return a.host == b.host && a.port == b.port && a.database == b.database;
}

} // namespace dbsage::model

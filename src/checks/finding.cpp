#include "checks/finding.h"

#include "checks/evalutil.h"
#include "util/caplist.h"

namespace dbsage::checks {

std::string docRef(std::string_view path) {
  if (path.empty()) return {};
  std::string ref(kDocBase);
  ref += path;
  return ref;
}

std::string listItems(std::span<const std::string> items, std::string_view separator,
                      std::size_t limit, std::size_t total) {
  const util::CappedList shown = util::capList(items, limit, total);
  return joinTexts(shown.kept, separator) + shown.tail;
}

Advice Section::finding(Level level, const Texts &texts) const {
  return Advice{level,
                std::string(name_),
                std::string(texts.title),
                std::string(texts.message),
                std::string(texts.detail),
                docRef(texts.doc),
                {}};
}

std::vector<Advice> Section::okIfNone(std::vector<Advice> found, const Texts &fine) const {
  if (!found.empty()) return found;
  return {ok(fine)};
}

} // namespace dbsage::checks

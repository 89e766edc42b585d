#include "checks/finding.h"

namespace dbsage::checks {

std::string docRef(std::string_view path) {
  if (path.empty()) return {};
  std::string ref(kDocBase);
  ref += path;
  return ref;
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

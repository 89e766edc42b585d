/*
 * Builds findings: a document reference from a path, a capped list's text, and the Advice a
 * Section makes from its texts, with the id prefixed by the check's name.
 */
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
  std::string id(check_);
  // With no check name the id is the texts' id alone, without a leading dot; check "horizon" and
  // id "healthy" give "horizon.healthy".
  if (!id.empty()) id += '.';
  id += texts.id.text();
  return Advice{.level = level,
                .section = std::string(name_),
                .title = std::string(texts.title),
                .message = std::string(texts.message),
                .detail = std::string(texts.detail),
                .docRef = docRef(texts.doc),
                .id = std::move(id)};
}

std::vector<Advice> Section::okIfNone(std::vector<Advice> found, const Texts &fine) const {
  // A non-empty result passes through unchanged.
  if (!found.empty()) return found;
  return {ok(fine)};
}

} // namespace dbsage::checks

#include "util/caplist.h"

#include "util/strfmt.h"

namespace dbsage::util {

CappedList capList(std::span<const std::string> items, std::size_t limit) {
  CappedList result;
  const std::size_t keep = std::min(limit, items.size());
  result.kept.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep));
  if (items.size() > keep) result.tail = strfmt(" … and %d more", items.size() - keep);
  return result;
}

} // namespace dbsage::util

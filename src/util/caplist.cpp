/*
 * Cuts a list to its first items and builds a tail that counts the rest, so a long list prints
 * short.
 */
#include "util/caplist.h"

#include <algorithm>

#include "util/strfmt.h"

namespace dbsage::util {

CappedList capList(std::span<const std::string> items, std::size_t limit, std::size_t total) {
  CappedList result;
  const std::size_t keep = std::min(limit, items.size());
  const std::size_t all = std::max(total, items.size());
  result.kept.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep));
  // With 5 items, limit 3 and total 8, keep is 3 and all is 8, so the tail reports 5 more.
  if (all > keep) result.tail = strfmt(" … and %d more", all - keep);
  return result;
}

} // namespace dbsage::util

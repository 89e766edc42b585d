#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace dbsage::util {

struct CappedList {
  std::vector<std::string> kept; // the first items, at most the limit
  std::string tail;              // " … and %d more", or empty when nothing was left out
};

// Keeps the first `limit` items; callers join them with their own separator
// and append the tail directly. `total` counts the items of a list of which
// only the first are at hand; it is never taken below their number.
CappedList capList(std::span<const std::string> items, std::size_t limit, std::size_t total = 0);

} // namespace dbsage::util

#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

namespace dbsage::util {

// Moves every item of `more` to the end of `out`, in order.
template <class T> void append(std::vector<T> &out, std::vector<T> more) {
  std::ranges::move(more, std::back_inserter(out));
}

} // namespace dbsage::util

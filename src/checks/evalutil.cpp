/*
 * Helpers shared by the checks' evaluations: joining texts, adding server counters without
 * wrapping, and a hit ratio.
 */
#include "checks/evalutil.h"

#include <limits>

namespace dbsage::checks {

std::string joinTexts(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::int64_t addCounters(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // On overflow the sign of b gives the direction: a positive b can only pass the maximum, a
  // negative one the minimum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

double hitRatio(std::int64_t hit, std::int64_t read) {
  return static_cast<double>(hit) / (static_cast<double>(hit) + static_cast<double>(read));
}

} // namespace dbsage::checks

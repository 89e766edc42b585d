/*
 * Formats system_clock instants as UTC dates and RFC 3339 times by splitting them at midnight with
 * the std::chrono calendar types.
 */
#include "util/time.h"

#include "util/strfmt.h"

namespace dbsage::util {

namespace {

// Zero-pads on the left up to the width; a longer number is kept whole, so year 12345 stays five
// digits.
std::string padded(long long value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

} // namespace

std::chrono::year_month_day utcDay(std::chrono::system_clock::time_point instant) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(instant));
}

std::string isoDate(std::chrono::year_month_day day) {
  return strfmt("%s-%s-%s", padded(static_cast<int>(day.year()), 4),
                padded(static_cast<unsigned>(day.month()), 2),
                padded(static_cast<unsigned>(day.day()), 2));
}

std::string rfc3339(std::chrono::system_clock::time_point instant) {
  // floor, not a cast, gives midnight of the instant's own day even before 1970; the remainder,
  // floored to seconds, drops the fraction.
  const auto midnight = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(instant - midnight));
  return strfmt("%sT%s:%s:%sZ", isoDate(std::chrono::year_month_day(midnight)),
                padded(static_cast<long long>(time.hours().count()), 2),
                padded(static_cast<long long>(time.minutes().count()), 2),
                padded(static_cast<long long>(time.seconds().count()), 2));
}

} // namespace dbsage::util

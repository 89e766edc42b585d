#pragma once

#include <chrono>
#include <string>

namespace dbsage::util {

// The instant in RFC 3339 form, in UTC to the second: "2026-12-17T16:05:09Z".
std::string rfc3339(std::chrono::system_clock::time_point instant);

// The UTC day of the instant.
std::chrono::year_month_day utcDay(std::chrono::system_clock::time_point instant);

// The day as YYYY-MM-DD.
std::string isoDate(std::chrono::year_month_day day);

} // namespace dbsage::util

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dbsage::checks {

// The items joined with `separator`.
std::string joinTexts(std::span<const std::string> items, std::string_view separator);

// a + b pinned to the 64-bit range: counters come from the server, and a sum
// that wrapped would be undefined behaviour.
std::int64_t addCounters(std::int64_t a, std::int64_t b);

// hit / (hit + read) in double precision, where the sum cannot overflow.
double hitRatio(std::int64_t hit, std::int64_t read);

} // namespace dbsage::checks

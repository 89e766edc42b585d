#pragma once

#include <concepts>
#include <cstdint>

namespace dbsage::util {

// Binary size units, in bytes.
inline constexpr std::int64_t kKiB = 1024;
inline constexpr std::int64_t kMiB = 1024 * kKiB;
inline constexpr std::int64_t kGiB = 1024 * kMiB;

// A byte count in MiB or GiB, as messages print sizes. Dividing by a power
// of two is exact, so every caller gets the same figure for the same count.
template <class T>
requires std::integral<T> || std::floating_point<T>
constexpr double toMiB(T bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

template <class T>
requires std::integral<T> || std::floating_point<T>
constexpr double toGiB(T bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kGiB);
}

} // namespace dbsage::util

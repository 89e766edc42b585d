/*
 * Checks the binary size constants and that toMiB and toGiB convert signed, unsigned and floating
 * byte counts into doubles.
 */
#include "util/units.h"

#include <gtest/gtest.h>

namespace dbsage::util {
namespace {

TEST(Units, BinarySizes) {
  EXPECT_EQ(kMiB, 1048576);
  EXPECT_EQ(kGiB, 1073741824);
  EXPECT_EQ(toMiB(3 * kMiB / 2), 1.5);
  EXPECT_EQ(toGiB(std::int64_t{1073741825}), 1.0000000009313226);
  EXPECT_EQ(toGiB(std::uint64_t{16} << 30), 16.0);
  EXPECT_EQ(toGiB(536870912.0), 0.5);
}

} // namespace
} // namespace dbsage::util

#pragma once

// Comparing a run with a baseline run taken just before and just after it.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dbsage::testing {

// The items of `before` and `after` must be in `run`, in their order, and
// `run` may have nothing else but what changed between the two (a first
// checkpoint, statistics of the moment), which has nothing to do with
// whatever the run does differently. A failure lists what is missing and
// what is extra.
inline ::testing::AssertionResult matchesBaseline(const std::vector<std::string> &run,
                                                  const std::vector<std::string> &before,
                                                  const std::vector<std::string> &after) {
  const auto has = [](const std::vector<std::string> &list, const std::string &item) {
    return std::ranges::find(list, item) != list.end();
  };
  std::vector<std::string> expected, got;
  for (const std::string &item : before) {
    if (has(after, item)) expected.push_back(item);
  }
  for (const std::string &item : run) {
    if (has(before, item) == has(after, item)) got.push_back(item);
  }
  if (got == expected) return ::testing::AssertionSuccess();
  std::string listed;
  for (const std::string &item : expected) {
    if (!has(got, item)) listed += "\n  missing: " + item;
  }
  for (const std::string &item : got) {
    if (!has(expected, item)) listed += "\n  extra:   " + item;
  }
  if (listed.empty()) listed = " the same items in another order";
  return ::testing::AssertionFailure() << "differs from the baseline:" << listed;
}

} // namespace dbsage::testing

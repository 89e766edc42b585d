/*
 * Table test for capList, which keeps at most limit items of a list and sums up the rest in a tail
 * string. The optional total is the full length of a list of which only the first items are at
 * hand.
 */
#include "util/caplist.h"

#include <gtest/gtest.h>

namespace dbsage::util {
namespace {

// Builds the distinct strings s1 to sn, so comparing kept with a prefix proves the first items are
// kept in order.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> items;
  for (int i = 1; i <= n; ++i)
    items.push_back("s" + std::to_string(i));
  return items;
}

TEST(CapList, KeepsTheFirstItemsAndCountsTheRest) {
  struct Case {
    std::string label;
    int items;
    std::size_t limit;
    std::size_t wantKept;
    std::string wantTail;
    std::size_t total = 0; // of a list of which only the items are at hand
  };
  // The tail counts from the larger of total and the item count: ten of twelve capped at five
  // keeps five and reports 12 − 5 = 7, while a total of 1 below three items counts the three.
  const Case cases[] = {
      {"empty list", 0, 10, 0, ""},
      {"below the limit", 3, 10, 3, ""},
      {"exactly the limit", 10, 10, 10, ""},
      {"one past the limit", 11, 10, 10, " … and 1 more"},
      {"seven capped at five", 7, 5, 5, " … and 2 more"},
      {"limit zero keeps nothing", 4, 0, 0, " … and 4 more"},
      {"three of seven at hand", 3, 10, 3, " … and 4 more", 7},
      {"ten of twelve at hand, capped at five", 10, 5, 5, " … and 7 more", 12},
      {"a total below the items counts the items", 3, 10, 3, "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto items = numbered(c.items);
    const CappedList capped = capList(items, c.limit, c.total);
    EXPECT_EQ(capped.kept,
              std::vector<std::string>(items.begin(),
                                       items.begin() + static_cast<std::ptrdiff_t>(c.wantKept)));
    EXPECT_EQ(capped.tail, c.wantTail);
  }
}

} // namespace
} // namespace dbsage::util

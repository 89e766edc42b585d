/*
 * Tests the shared builders that checks use to make findings. listItems joins items under a
 * display limit and counts the rest. Section turns text rows into Advice for its section,
 * expanding doc paths through docURL. evalRules applies a rule table to a facts value. The
 * expected results are full Finding values or titles, so field order and formatting are pinned
 * exactly.
 */
#include "checks/finding.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Its name fills the section field of every expected Finding below.
constexpr Section kSection{"Tests"};

// The house list: ten items by default, then the tail; the checks that
// show fewer or join otherwise say so.
TEST(ListItems, ShownItemsThenTheTail) {
  std::vector<std::string> items;
  // Eleven one-letter items, 'a' through 'k', one more than the default limit.
  for (char c = 'a'; c <= 'k'; ++c)
    items.emplace_back(1, c);
  const auto first = [&](std::size_t n) { return std::span<const std::string>(items).first(n); };
  struct Case {
    std::string label;
    std::string got;
    std::string want;
  };
  // The fourth argument is the total when only some items were read: three shown of five gives '…
  // and 2 more'. Without it, the tail counts the items beyond the limit, 11 − 10 = 1.
  const Case cases[] = {
      {"none", listItems(first(0)), ""},
      {"one", listItems(first(1)), "a"},
      {"exactly ten", listItems(first(10)), "a, b, c, d, e, f, g, h, i, j"},
      {"eleven", listItems(first(11)), "a, b, c, d, e, f, g, h, i, j … and 1 more"},
      {"own separator and limit", listItems(first(7), "; ", 5), "a; b; c; d; e … and 2 more"},
      {"three of five read", listItems(first(3), ", ", 10, 5), "a, b, c … and 2 more"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

// A list finding counts every item and shows the house list.
TEST(Section, ListNamesEveryItemCount) {
  // The first %d in the title and message takes the item count and %s the joined list; the extra
  // %d takes the number passed to list, here 5.
  constexpr ListTexts<1> kTexts{.level = Level::Warn,
                                .title = "Things found (%d)",
                                .message = "%d thing(s) over %d: %s.",
                                .detail = "Fix them.",
                                .doc = "/docs/current/things.html",
                                .id = "things"};
  const std::vector<std::string> twelve(12, "x");
  // An empty list yields no advice at all, not an empty finding.
  EXPECT_TRUE(kSection.list(kTexts, {}, 5).empty());
  EXPECT_EQ(findingsOf(kSection.list(kTexts, twelve, 5)),
            (std::vector<Finding>{{Level::Warn, "Tests", "Things found (12)",
                                   "12 thing(s) over 5: x, x, x, x, x, x, x, x, x, x … and 2 more.",
                                   "Fix them.", docURL("/docs/current/things.html")}}));
}

// A list read in part counts all its items, those not read among the rest.
TEST(Section, ListPartCountsTheItemsNotRead) {
  constexpr ListTexts<0> kTexts{.level = Level::Info,
                                .title = "Things found (%d)",
                                .message = "%d thing(s): %s.",
                                .id = "things"};
  const std::vector<std::string> three{"a", "b", "c"};
  EXPECT_TRUE(kSection.listPart(kTexts, {}, 4).empty());
  // The count is the larger of the total and the items read. A total of 14 over three items adds
  // '… and 11 more', while a total of 2 below three items still counts 3.
  EXPECT_EQ(findingsOf(kSection.listPart(kTexts, three, 14)),
            (std::vector<Finding>{{Level::Info, "Tests", "Things found (14)",
                                   "14 thing(s): a, b, c … and 11 more."}}));
  EXPECT_EQ(
      findingsOf(kSection.listPart(kTexts, three, 2)),
      (std::vector<Finding>{{Level::Info, "Tests", "Things found (3)", "3 thing(s): a, b, c."}}));
}

TEST(Section, MakesEveryFieldOfAFinding) {
  struct Case {
    std::string label;
    Advice got;
    Finding want;
  };
  // Only formatted rows run the message through the format, turning %% into %. The title is never
  // formatted, and failed puts the wrapped error text in place of %v.
  const Case cases[] = {
      {"all four texts",
       kSection.warn(
           {.id = "t", .title = "t", .message = "m", .detail = "d", .doc = "/docs/x.html"}),
       {Level::Warn, "Tests", "t", "m", "d", docURL("/docs/x.html"), ""}},
      {"no detail and no doc",
       kSection.ok({.id = "t", .title = "t", .message = "m"}),
       {Level::Ok, "Tests", "t", "m", "", "", ""}},
      // The message of a row is a format only when it is built with arguments.
      {"formatted row",
       kSection.formatted(Level::Info,
                          {.id = "t", .title = "%d stays", .message = "%d of %s, 5%%", .doc = "/p"},
                          3, "x"),
       {Level::Info, "Tests", "%d stays", "3 of x, 5%", "", docURL("/p"), ""}},
      {"verbatim row",
       kSection.info({.id = "t", .title = "t", .message = "25–40% stays"}),
       {Level::Info, "Tests", "t", "25–40% stays", "", "", ""}},
      {"failed read",
       kSection.failed(
           {.id = "t", .title = "t unavailable", .message = "Could not query t: %v", .doc = "/p"},
           util::wrap("read", util::Error("boom"))),
       {Level::Unknown, "Tests", "t unavailable", "Could not query t: read: boom", "", docURL("/p"),
        ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(c.got), c.want);
  }
}

TEST(Section, OkIfNone) {
  const Texts fine{.id = "t", .title = "fine", .message = "all fine", .doc = "/ok"};
  // With nothing found, okIfNone returns the one Ok finding made from its texts.
  EXPECT_EQ(
      findingsOf(kSection.okIfNone({}, fine)),
      (std::vector<Finding>{{Level::Ok, "Tests", "fine", "all fine", "", docURL("/ok"), ""}}));
  const std::vector<Advice> found{kSection.warn({.id = "t", .title = "a", .message = "m"}),
                                  kSection.info({.id = "t", .title = "b", .message = "m"})};
  // Otherwise it returns the found advice unchanged, in order, without the Ok finding.
  EXPECT_EQ(titlesOf(kSection.okIfNone(found, fine)), (std::vector<std::string>{"a", "b"}));
}

struct Facts {
  int value;
};

// The first two rules overlap so that a value of 3 fires both, showing that a firing rule does not
// stop the rules after it.
constexpr Rule<Facts> kRules[] = {
    {.fires = [](const Facts &f) { return f.value > 1; },
     .level = Level::Warn,
     .texts = {.id = "t", .title = "above one", .message = "m1"}},
    {.fires = [](const Facts &f) { return f.value > 2; },
     .level = Level::Bad,
     .texts = {.id = "t", .title = "above two", .message = "m2", .detail = "d2", .doc = "/two"}},
    {.fires = [](const Facts &f) { return f.value == 0; },
     .level = Level::Info,
     .texts = {.id = "t", .title = "zero", .message = "m0"}},
};

TEST(Rules, EveryRuleThatFiresInTableOrder) {
  struct Case {
    int value;
    std::vector<std::string> want;
  };
  // 1 fires nothing, since it is neither above one nor zero.
  const Case cases[] = {
      {0, {"zero"}}, {1, {}}, {2, {"above one"}}, {3, {"above one", "above two"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(titlesOf(evalRules(kSection, kRules, Facts{c.value})), c.want);
  }
  // The second finding carries its row's Bad level, detail and doc, with the doc expanded through
  // docURL.
  EXPECT_EQ(findingsOf(evalRules(kSection, kRules, Facts{3}))[1],
            (Finding{Level::Bad, "Tests", "above two", "m2", "d2", docURL("/two"), ""}));
}

} // namespace
} // namespace dbsage::checks

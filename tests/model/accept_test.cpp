/*
 * Tests for reading an accepted-risks file and for applying its rules to a run's findings.
 * ParseAcceptRules takes the file text, a name used as the prefix of every error, and KnownIds
 * predicates that say which finding ids and check names exist. It returns either the rules, each
 * carrying its line number, or a single "name:line: message" error. ApplyAcceptRules takes the
 * findings, the parsed rules and today's date. It returns an Accepted whose findings keep their
 * input order with an accepted flag set, plus an expired list of pointers to the rules that had
 * lapsed.
 */
#include "model/accept.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "util/strfmt.h"

namespace dbsage::model {
namespace {

// The findings the rules accepted, or those they left, in order.
std::vector<Advice> acceptedOf(const Accepted &result, bool accepted = true) {
  std::vector<Advice> out;
  for (const Advice &a : result.findings) {
    if (a.accepted == accepted) out.push_back(a);
  }
  return out;
}
std::vector<Advice> keptOf(const Accepted &result) {
  return acceptedOf(result, false);
}

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

const KnownIds known{
    .id =
        [](std::string_view id) {
          // Exact, case-sensitive lookup: "cache.Ok" and "cache.nope" are unknown, and so is
          // "cache.ok#" when no blank comes before the hash.
          constexpr std::array<std::string_view, 3> kIds{"cache.buffer-hit-ratio-low", "cache.ok",
                                                         "security.trust-from-network"};
          return std::ranges::find(kIds, id) != kIds.end();
        },
    .check = [](std::string_view check) { return check == "cache" || check == "security"; }};

util::Result<std::vector<AcceptRule>> parse(std::string_view text) {
  // Every expected error message in these tests starts with this fixed name.
  return ParseAcceptRules(text, "accepted.txt", known);
}

// A rule as one line, to compare whole rules at once.
std::string describe(const AcceptRule &r) {
  // A rule with no until date prints "-", so a missing date cannot be mistaken for one.
  std::string until = "-";
  if (r.until) {
    // Month and day are printed unpadded, so until=2026-03-31 reads "2026-3-31" in the expected
    // strings.
    until = util::strfmt("%d-%d-%d", static_cast<int>(r.until->year()),
                         static_cast<unsigned>(r.until->month()),
                         static_cast<unsigned>(r.until->day()));
  }
  // The reason is compared after trimming: "#  small box " is expected as "small box".
  return util::strfmt("%d %s db=%q until=%s # %q", r.line, r.id, r.database, until, r.reason);
}

std::vector<std::string> describeAll(const std::vector<AcceptRule> &rules) {
  std::vector<std::string> out;
  for (const AcceptRule &r : rules)
    out.push_back(describe(r));
  return out;
}

TEST(ParseAcceptRules, ReadsRulesBetweenCommentsAndBlankLines) {
  const auto rules = parse("# accepted risks of the fleet\n"
                           "\n"
                           "   \t\n"
                           "cache.ok # always fine\n"
                           "  # indented comment\n"
                           "cache.buffer-hit-ratio-low db=app until=2026-03-31 #  small box \n"
                           "\tsecurity.trust-from-network\tuntil=2024-02-29\tdb=ops#1 #lab only\n"
                           "cache.ok db=a#b # reason # with a hash\n");
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(describeAll(*rules),
            (std::vector<std::string>{
                R"(4 cache.ok db="" until=- # "always fine")",
                R"(6 cache.buffer-hit-ratio-low db="app" until=2026-3-31 # "small box")",
                R"(7 security.trust-from-network db="ops#1" until=2024-2-29 # "lab only")",
                R"(8 cache.ok db="a#b" until=- # "reason # with a hash")",
            }));
}

TEST(ParseAcceptRules, EmptyAndCommentOnlyFilesHoldNoRules) {
  // The last text has a whitespace-only line ending in CRLF, which counts as blank.
  for (const char *text : {"", "\n\n", "# nothing accepted yet\n", "  \r\n# x\r\n"}) {
    SCOPED_TRACE(text);
    const auto rules = parse(text);
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_TRUE(rules->empty());
  }
}

TEST(ParseAcceptRules, CrlfLineEndsAndNoFinalNewline) {
  // The CR is dropped from each line, and a last line with no newline is still read as rule 4.
  const auto rules = parse("# header\r\n\r\ncache.ok db=app # fine\r\ncache.ok until=2026-01-01 "
                           "# last, no newline");
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(describeAll(*rules), (std::vector<std::string>{
                                     R"(3 cache.ok db="app" until=- # "fine")",
                                     R"(4 cache.ok db="" until=2026-1-1 # "last, no newline")",
                                 }));
  // The CR belongs to the line end, not to the reason or the date.
  const auto error = parse("cache.ok until=2026-02-30\r\n");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(),
            R"(accepted.txt:1: bad date "2026-02-30" (want until=YYYY-MM-DD))");
}

TEST(ParseAcceptRules, ErrorsNameFileAndLine) {
  const std::string unexpected = " (want ID [db=NAME] [until=YYYY-MM-DD] # reason)";
  const std::string badDate = " (want until=YYYY-MM-DD)";
  const std::string noReason = "a rule needs a reason after #";
  struct Row {
    std::string text;
    std::string want;
  };
  // Each row holds exactly one fault; the row with two bad lines shows that only the first error
  // is reported. A control character or no-break space in a word is escaped in the quote. A date
  // must be zero-padded YYYY-MM-DD and a real calendar day. A reason made only of blanks,
  // including non-ASCII ones, counts as missing. An empty db= is refused.
  const Row rows[] = {
      {"cache.nope # typo", R"(1: unknown finding id "cache.nope")"},
      {"# ok\ncache.Ok # case matters", R"(2: unknown finding id "cache.Ok")"},
      {"cache.ok# no blank before the hash", R"(1: unknown finding id "cache.ok#")"},
      {"cache.\x1b[2J # control", R"(1: unknown finding id "cache.\x1b[2J")"},
      {"cache.ok\xc2\xa0"
       "db=app # no-break space",
       R"(1: unknown finding id "cache.ok\u00a0db=app")"},
      {"db=app cache.ok # id first", "1: not a rule: its first word is no finding id" + unexpected},
      {"cache.ok until=2026-02-30 # r", R"(1: bad date "2026-02-30")" + badDate},
      {"cache.ok until=2025-02-29 # not a leap year", R"(1: bad date "2025-02-29")" + badDate},
      {"cache.ok until=2026-13-01 # r", R"(1: bad date "2026-13-01")" + badDate},
      {"cache.ok until=2026-04-31 # r", R"(1: bad date "2026-04-31")" + badDate},
      {"cache.ok until=2026-00-10 # r", R"(1: bad date "2026-00-10")" + badDate},
      {"cache.ok until=2026-1-5 # r", R"(1: bad date "2026-1-5")" + badDate},
      {"cache.ok until=26-01-05 # r", R"(1: bad date "26-01-05")" + badDate},
      {"cache.ok until=+026-01-05 # r", R"(1: bad date "+026-01-05")" + badDate},
      {"cache.ok until=2026-01-05Z # r", R"(1: bad date "2026-01-05Z")" + badDate},
      {"cache.ok until=2026/01/05 # r", R"(1: bad date "2026/01/05")" + badDate},
      {"cache.ok until= # r", R"(1: bad date "")" + badDate},
      {"cache.ok", "1: " + noReason},
      {"cache.ok db=app until=2026-01-01", "1: " + noReason},
      {"cache.ok #", "1: " + noReason},
      {"cache.ok # \t ", "1: " + noReason},
      {"cache.ok # \xc2\xa0\xe3\x80\x80", "1: " + noReason},
      {"cache.ok cache.ok # second id", R"(1: unexpected "cache.ok")" + unexpected},
      {"cache.ok dbname=app # unknown key", R"(1: unexpected "dbname=app")" + unexpected},
      {"cache.ok DB=app # keys are lower case", R"(1: unexpected "DB=app")" + unexpected},
      {"cache.ok db=a db=b # repeated", R"(1: unexpected "db=b")" + unexpected},
      {"cache.ok until=2026-01-01 until=2027-01-01 # repeated",
       R"(1: unexpected "until=2027-01-01")" + unexpected},
      {"cache.ok db= # would widen to every database", R"(1: unexpected "db=")" + unexpected},
      {"cache.ok # fine\nnope # first error wins\ncache.ok", R"(2: unknown finding id "nope")"},
      {"cache.ok # fine\r\n\r\ncache.ok\r\n", "3: " + noReason},
      {std::string("cache.ok # a\0b", 14), "1: a NUL byte (want UTF-8 text)"},
      {std::string("cache.ok # a\n\0", 14), "2: a NUL byte (want UTF-8 text)"},
      {"cache.ok # caf\xe9", "1: invalid UTF-8 (want UTF-8 text)"},
      {"cache.ok # ok\n# comment \xff\xfe", "2: invalid UTF-8 (want UTF-8 text)"},
      {"cache.ok # overlong \xc0\xaf", "1: invalid UTF-8 (want UTF-8 text)"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    const auto rules = parse(r.text);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), "accepted.txt:" + r.want);
  }
}

TEST(ParseAcceptRules, UsesTheGivenFileName) {
  // The given name is used as the prefix exactly as passed, path included.
  const auto rules = ParseAcceptRules("nope # r", "/etc/dbsage/accepted", known);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "/etc/dbsage/accepted:1: not a rule: its first word is no finding id (want ID "
            "[db=NAME] [until=YYYY-MM-DD] # reason)");
}

// A file that is not a rule file (a secret, a log) is named with its line
// and nothing of its content; once a rule or a check's name shows it is one,
// a word is quoted, at most 40 characters of it, escaped.
TEST(ParseAcceptRules, QuotesLittleOfTheFileAndNothingOfAnotherFile) {
  const std::string notRule = "not a rule: its first word is no finding id (want ID [db=NAME] "
                              "[until=YYYY-MM-DD] # reason)";
  // Three million characters, to show that messages stay under 200 bytes whatever the input
  // length.
  const std::string word(3'000'000, 'w');
  // The 40-character cut counts the whole word: "cache." (6) plus 34 w's, then an ellipsis after
  // the closing quote.
  const std::string forty = "\"cache." + std::string(34, 'w') + "\"\u2026";
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"root:$6$Zq8Xv$Wk7Rj/Pm3Ty:19000:0:99999:7:::\n", "1: " + notRule},
      {"# a comment\nroot:$6$Zq8Xv$Wk7Rj # looks like a rule\n", "2: " + notRule},
      {"password=Zq8Xv Wk7Rj # trailing comment\n", "1: " + notRule},
      {"nocheck.ok # a dot, but no check of that name\n", "1: " + notRule},
      {word + " # r\n", "1: " + notRule},
      {"cache." + word + " # r\n", "1: unknown finding id " + forty},
      {"cache.ok # r\n" + word + " # r\n",
       "2: unknown finding id \"" + std::string(40, 'w') + "\"\u2026"},
      {"cache.ok # r\nroot:$6$Zq8Xv # r\n", R"(2: unknown finding id "root:$6$Zq8Xv")"},
      {"cache.ok until=" + word + " # r\n",
       "1: bad date \"" + std::string(40, 'w') + "\"\u2026 (want until=YYYY-MM-DD)"},
      {"cache.ok db=x " + word + " # r\n",
       "1: unexpected \"" + std::string(40, 'w') +
           "\"\u2026 (want ID [db=NAME] [until=YYYY-MM-DD] # reason)"},
      {"cache.\u202e" + std::string(50, 'x') + " # r\n",
       "1: unknown finding id \"cache.\\u202e" + std::string(33, 'x') + "\"\u2026"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.want);
    const auto rules = parse(r.text);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), "accepted.txt:" + r.want);
    // The length bound holds for every row, including those that quote a 3,000,000-character word.
    EXPECT_LT(rules.error().message().size(), 200u);
  }
}

// One rule per id and database: a second one, whatever its date or reason,
// is refused with both lines; another database or none is another rule.
TEST(ParseAcceptRules, RefusesARepeatedRule) {
  const std::string repeats = " (one rule per finding id and database)";
  struct Row {
    std::string text;
    std::string want; // empty: accepted
  };
  // A repeat is keyed by id plus the exact database text. It is flagged on the later line, naming
  // the earlier one, regardless of date, reason or spacing. db=App, db=ap and no db at all are
  // each separate from db=app.
  const Row rows[] = {
      {"cache.ok # a\ncache.ok # a\n", "2: repeats the rule of line 1" + repeats},
      {"cache.ok until=2020-01-01 # old\n# renewed\n\ncache.ok until=2030-01-01 # new\n",
       "4: repeats the rule of line 1" + repeats},
      {"cache.ok db=app # a\ncache.ok # b\ncache.ok\tdb=app   # c\n",
       "3: repeats the rule of line 1" + repeats},
      {"cache.ok db=app # a\ncache.ok db=App # b\ncache.ok # c\ncache.ok db=ap # d\n", ""},
      {"cache.ok # a\ncache.buffer-hit-ratio-low # a\n", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    const auto rules = parse(r.text);
    if (r.want.empty()) {
      EXPECT_TRUE(rules) << rules.error().message();
      continue;
    }
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), "accepted.txt:" + r.want);
  }
  // Many copies stop at the first repeat.
  std::string copies;
  for (int i = 0; i < 100'000; ++i)
    copies += "cache.ok until=2000-01-01 # lapsed\n";
  const auto many = parse(copies);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "accepted.txt:2: repeats the rule of line 1" + repeats);
}

Advice finding(std::string id, std::string database, std::string title) {
  // Only id, database and title vary between findings; level, section and message are fixed.
  Advice a{Level::Warn, "Cache", std::move(title), "m"};
  a.id = std::move(id);
  a.database = std::move(database);
  return a;
}

std::vector<std::string> titles(const std::vector<Advice> &list) {
  std::vector<std::string> out;
  for (const Advice &a : list)
    out.push_back(a.title);
  return out;
}

std::vector<std::size_t> lines(const std::vector<const AcceptRule *> &rules) {
  // Maps expired rule pointers back to their file lines so whole lists can be compared.
  std::vector<std::size_t> out;
  for (const AcceptRule *r : rules)
    out.push_back(r->line);
  return out;
}

// A fixed date keeps the expiry tests independent of the clock.
constexpr year_month_day kToday{year(2026), month(6), day(15)};

TEST(ApplyAcceptRules, DatabaseScoping) {
  const auto rules = parse("cache.ok db=app # app only\n"
                           "cache.buffer-hit-ratio-low # everywhere\n");
  ASSERT_TRUE(rules) << rules.error().message();
  // A db= rule covers only that database's finding, not a cluster-wide one with an empty database.
  // A rule without db covers both cluster-wide and per-database findings. Both output lists keep
  // the input order.
  const Accepted result = ApplyAcceptRules(
      {
          finding("cache.ok", "app", "ok in app"),
          finding("cache.ok", "billing", "ok in billing"),
          finding("cache.ok", "", "ok cluster-wide"),
          finding("cache.buffer-hit-ratio-low", "", "ratio cluster-wide"),
          finding("cache.buffer-hit-ratio-low", "billing", "ratio in billing"),
          finding("security.trust-from-network", "app", "trust in app"),
      },
      *rules, kToday);
  EXPECT_EQ(titles(acceptedOf(result)),
            (std::vector<std::string>{"ok in app", "ratio cluster-wide", "ratio in billing"}));
  EXPECT_EQ(titles(keptOf(result)),
            (std::vector<std::string>{"ok in billing", "ok cluster-wide", "trust in app"}));
  for (const Advice &a : acceptedOf(result))
    EXPECT_TRUE(a.accepted) << a.title;
  for (const Advice &a : keptOf(result))
    EXPECT_FALSE(a.accepted) << a.title;
  // No rule has an until date, so none can expire.
  EXPECT_TRUE(result.expired.empty());
}

TEST(ApplyAcceptRules, InForceThroughItsDateAndExpiredTheDayAfter) {
  // The last day of February, so that the day after is in another month.
  const auto rules = parse("cache.ok until=2026-02-28 # until the upgrade\n");
  ASSERT_TRUE(rules) << rules.error().message();
  const year_month_day until{year(2026), month(2), day(28)};
  struct Row {
    std::string label;
    year_month_day today;
    bool accepted;
  };
  // The day after 2026-02-28 is 2026-03-01. The rule is in force through its date inclusive and
  // lapsed from the next day on.
  const Row rows[] = {
      {"the day before", year_month_day(sys_days(until) - std::chrono::days(1)), true},
      {"the day itself", until, true},
      {"the day after", year_month_day(sys_days(until) + std::chrono::days(1)), false},
      {"a year later", year_month_day(year(2027), month(2), day(28)), false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    const Accepted result = ApplyAcceptRules(
        {finding("cache.ok", "", "first"), finding("cache.ok", "app", "second")}, *rules, r.today);
    const std::vector<std::string> both{"first", "second"};
    EXPECT_EQ(titles(r.accepted ? acceptedOf(result) : keptOf(result)), both);
    EXPECT_TRUE((r.accepted ? keptOf(result) : acceptedOf(result)).empty());
    // Listed once although it matched two findings.
    EXPECT_EQ(lines(result.expired),
              r.accepted ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
    if (!r.accepted) {
      // expired points into the parsed rules vector, so those rules must outlive the result.
      EXPECT_EQ(result.expired.front(), &rules->front());
    }
  }
}

TEST(ApplyAcceptRules, ExpiredRulesListedInFileOrderOnlyWhenTheyMatch) {
  const auto rules = parse("cache.buffer-hit-ratio-low until=2026-01-01 # expired, matches\n"
                           "security.trust-from-network until=2026-01-01 # expired, no finding\n"
                           "cache.ok db=app until=2026-06-14 # expired, matches\n"
                           "cache.ok until=2026-06-15 # in force today\n"
                           "cache.buffer-hit-ratio-low db=other until=2020-01-01 # other db\n");
  ASSERT_TRUE(rules) << rules.error().message();
  const Accepted result = ApplyAcceptRules(
      {
          finding("cache.ok", "app", "ok in app"),
          finding("cache.buffer-hit-ratio-low", "app", "ratio in app"),
      },
      *rules, kToday);
  // A rule still in force covers the finding; the expired one beside it is
  // still reported, so that the file gets tidied.
  EXPECT_EQ(titles(acceptedOf(result)), std::vector<std::string>{"ok in app"});
  EXPECT_EQ(titles(keptOf(result)), std::vector<std::string>{"ratio in app"});
  EXPECT_EQ(lines(result.expired), (std::vector<std::size_t>{1, 3}));
}

TEST(ApplyAcceptRules, NoRulesKeepsEverythingInOrder) {
  // With no rules, every finding is kept in its input order and nothing is expired.
  const Accepted result =
      ApplyAcceptRules({finding("cache.ok", "", "a"), finding("cache.ok", "", "b")}, {}, kToday);
  EXPECT_EQ(titles(keptOf(result)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(acceptedOf(result).empty());
  EXPECT_TRUE(result.expired.empty());
}

} // namespace
} // namespace dbsage::model

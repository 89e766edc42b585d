#include "pg/scan.h"

#include <cmath>

#include <gtest/gtest.h>

namespace dbsage::pg {
namespace {

using namespace std::chrono;

// Parameters go as the text the server parses; a double must keep its value.
TEST(Param, TextOfEachKind) {
  const std::pair<Param, std::string> cases[] = {
      {Param("x"), "x"},      {Param(true), "true"},
      {Param(-5), "-5"},      {Param(0.75), "0.75"},
      {Param(1e21), "1e+21"}, {Param(std::int64_t{1} << 40), "1099511627776"},
  };
  for (const auto &[param, text] : cases)
    EXPECT_EQ(param.text(), text);
}

TEST(Scan, TextArrays) {
  using Items = std::vector<std::optional<std::string>>;
  const std::pair<std::string, Items> cases[] = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"with space","comma,inside","quote\"d","back\\slash"})",
       {"with space", "comma,inside", "quote\"d", "back\\slash"}},
      {R"({NULL,"NULL",null})", {std::nullopt, "NULL", "null"}},
      {R"({"",x})", {"", "x"}},
      {"{\"caf\xc3\xa9\",\"{brace}\"}", {"caf\xc3\xa9", "{brace}"}},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = parseTextArray(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  for (const char *bad : {"", "{", "a,b", "{a,}", "{,a}", "{{a},{b}}", R"({"open})", "{a\"b}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTextArray(bad));
  }
}

TEST(Scan, Timestamps) {
  const auto base = sys_days(2024y / March / 1) + 12h + 34min + 56s;
  const std::pair<std::string, Timestamp> cases[] = {
      {"2024-03-01 12:34:56+00", base},
      {"2024-03-01 12:34:56.789+00", base + 789ms},
      {"2024-03-01 12:34:56.000001+00", base + 1us},
      {"2024-03-01 13:34:56+01", base},
      {"2024-03-01 07:04:56-05:30", base},
      {"2024-03-01 12:34:56.1234567+00", base + 123456us},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = parseTimestamp(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(parseTimestamp("infinity").value(), Timestamp::max());
  EXPECT_EQ(parseTimestamp("-infinity").value(), Timestamp::min());
  for (const char *bad : {"", "2024-03-01", "2024-13-01 00:00:00+00", "03/01/2024 12:34:56 UTC",
                          "2024-03-01 12:34:56", "2024-02-30 00:00:00+00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTimestamp(bad));
  }
}

TEST(Scan, DestinationsAndNulls) {
  std::string text;
  std::int64_t big = 0;
  int small = 0;
  double d = 0;
  bool b = false;
  std::optional<std::string> maybeText = "stale";
  std::optional<std::int64_t> maybeInt = 1;
  std::optional<double> maybeDouble = 1;
  std::optional<Timestamp> maybeTime = Timestamp{};
  std::vector<std::string> names{"stale"};

  EXPECT_TRUE(scanValue("abc", &text));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(scanValue("-9223372036854775808", &big));
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_TRUE(scanValue("42", &small));
  EXPECT_EQ(small, 42);
  EXPECT_TRUE(scanValue("0.25", &d));
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(scanValue("NaN", &d));
  EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(scanValue("t", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(scanValue(std::nullopt, &maybeText));
  EXPECT_FALSE(maybeText);
  EXPECT_TRUE(scanValue("streaming", &maybeText));
  EXPECT_EQ(maybeText, "streaming");
  EXPECT_TRUE(scanValue(std::nullopt, &maybeInt));
  EXPECT_FALSE(maybeInt);
  EXPECT_TRUE(scanValue("7", &maybeInt));
  EXPECT_EQ(maybeInt, 7);
  EXPECT_TRUE(scanValue(std::nullopt, &maybeDouble));
  EXPECT_FALSE(maybeDouble);
  EXPECT_TRUE(scanValue(std::nullopt, &maybeTime));
  EXPECT_FALSE(maybeTime);

  EXPECT_EQ(scanValue(std::nullopt, &text).error().message(), "cannot scan NULL into text");
  EXPECT_EQ(scanValue(std::nullopt, &big).error().message(), "cannot scan NULL into int64");
  EXPECT_EQ(scanValue("1.5", &big).error().message(), "cannot parse \"1.5\" as int64");
  EXPECT_FALSE(scanValue("3000000000", &small));
  EXPECT_FALSE(scanValue("yes", &b));
  EXPECT_FALSE(scanValue("x", &maybeInt));
  EXPECT_FALSE(scanValue("{a,NULL}", &names));
  std::vector<std::optional<std::string>> withNulls{"stale"};
  EXPECT_EQ(scanValue(std::nullopt, &names).error().message(), "cannot scan NULL into text array");
  EXPECT_EQ(scanValue(std::nullopt, &withNulls).error().message(),
            "cannot scan NULL into text array");
  EXPECT_EQ(names, std::vector<std::string>{"stale"});
}

// A statement without rows is told apart by identity: a server message with
// the same text is not it.
TEST(Scan, NoRowsIsOneIdentity) {
  EXPECT_EQ(ErrNoRows().message(), "no rows in result set");
  EXPECT_TRUE(util::wrap("detect", ErrNoRows()).is(ErrNoRows()));
  EXPECT_FALSE(util::Error(std::string(kNoRows)).is(ErrNoRows()));
  // A cursor without a result has no row.
  std::string value;
  const auto status = Row(Rows(ResultHandle())).Scan(value);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(ErrNoRows()));
}

} // namespace
} // namespace dbsage::pg

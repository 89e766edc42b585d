#include <gtest/gtest.h>

#include "pg/settings.h"
#include "pg/version.h"

namespace dbsage::pg {
namespace {

TEST(ServerVersion, ParseServerVersionNum) {
  const auto v16 = ParseServerVersionNum("160004");
  ASSERT_TRUE(v16);
  EXPECT_EQ(v16->major, 16);
  EXPECT_EQ(v16->minor, 4);
  EXPECT_EQ(v16->String(), "16.4");
  const auto v9 = ParseServerVersionNum("90624");
  ASSERT_TRUE(v9);
  EXPECT_EQ(v9->String(), "9.624");

  const std::pair<std::string, std::string> failures[] = {
      {"0", "server_version_num \"0\": must be positive"},
      {"-5", "server_version_num \"-5\": must be positive"},
      {"abc", "server_version_num \"abc\": parsing \"abc\": invalid syntax"},
      {"", "server_version_num \"\": parsing \"\": invalid syntax"},
      {"16 ", "server_version_num \"16 \": parsing \"16 \": invalid syntax"},
      {"99999999999999999999",
       "server_version_num \"99999999999999999999\": parsing \"99999999999999999999\": value out "
       "of range"},
  };
  for (const auto &[text, message] : failures) {
    SCOPED_TRACE(text);
    const auto parsed = ParseServerVersionNum(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// The number's own parse error stays attached as the cause.
TEST(ServerVersion, ParseErrorKeepsItsCause) {
  const auto parsed = ParseServerVersionNum("abc");
  ASSERT_FALSE(parsed);
  ASSERT_NE(parsed.error().cause(), nullptr);
  EXPECT_EQ(parsed.error().cause()->message(), "parsing \"abc\": invalid syntax");
}

TEST(ServerVersion, AtLeast) {
  EXPECT_TRUE((ServerVersion{15, 0}.AtLeast(15, 0)));
  EXPECT_TRUE((ServerVersion{16, 2}.AtLeast(15, 0)));
  EXPECT_FALSE((ServerVersion{14, 9}.AtLeast(15, 0)));
  EXPECT_FALSE((ServerVersion{17, 1}.AtLeast(17, 2)));
}

TEST(Settings, TypedAccessors) {
  Settings s;
  for (const auto &[name, value] : std::initializer_list<std::pair<const char *, const char *>>{
           {"work_mem", "8192"},
           {"neg", "-1"},
           {"unit", "8MB"},
           {"blank", " 5"},
           {"frac", "1.5"},
           {"plus", "+7"},
           {"ssl", "on"},
           {"off", "off"},
           {"true", "true"},
           {"upper", "ON"},
           {"rpc", "1.1"},
           {"four", "4"},
           {"huge", "9223372036854775808"}}) {
    s.Set(name, value);
  }
  EXPECT_EQ(s.Get("unit"), "8MB");
  EXPECT_FALSE(s.Get("missing"));

  EXPECT_EQ(s.Int("work_mem"), 8192);
  EXPECT_EQ(s.Int("neg"), -1);
  EXPECT_EQ(s.Int("plus"), 7);
  for (const char *name : {"unit", "blank", "frac", "missing", "huge"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s.Int(name));
  }

  EXPECT_EQ(s.Float("rpc"), 1.1);
  EXPECT_EQ(s.Float("four"), 4.0);
  EXPECT_FALSE(s.Float("unit"));
  EXPECT_FALSE(s.Float("missing"));

  EXPECT_TRUE(s.Bool("ssl"));
  for (const char *name : {"off", "true", "upper", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s.Bool(name));
  }
}

} // namespace
} // namespace dbsage::pg

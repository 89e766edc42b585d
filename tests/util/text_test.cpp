/*
 * Tests that trimSpace strips only ASCII white space from both ends. It also checks that
 * isUnicodeSpace accepts Unicode white space, such as separators and no-break spaces, and rejects
 * format characters and code points next to its ranges.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace dbsage::util {
namespace {

TEST(TrimSpace, AsciiWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\tx\n", "x"},
      // Non-ASCII space is text here.
      {"\u00a0x\u00a0", "\u00a0x\u00a0"},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trimSpace(text), want);
  }
}

TEST(UnicodeSpace, WhiteSpaceProperty) {
  // U+2000 and U+200A are both listed so each end of that range is checked.
  for (const char32_t r : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                           U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(r));
    EXPECT_TRUE(isUnicodeSpace(r));
  }
  // Format characters and neighbours of the ranges are not white space.
  for (const char32_t r :
       {U'\u0008', U'\u000e', U'\u001f', U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u2030'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(r));
    EXPECT_FALSE(isUnicodeSpace(r));
  }
}

} // namespace
} // namespace dbsage::util

/*
 * Table tests for inert, which makes text print literally on a terminal. C0 controls, DEL, C1 and
 * invisible or bidirectional format characters become backslash escapes, invalid UTF-8 becomes
 * U+FFFD, and each LF becomes the break string the caller passes. One test walks every
 * non-surrogate code point above ASCII and requires inert to match quote with its quotes removed;
 * the last test covers validUTF8.
 */
#include "util/inert.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/strfmt.h"
#include "util/utf8.h"

namespace dbsage::util {
namespace {

struct Case {
  std::string_view label;
  std::string_view in;
  std::string_view want;
};

TEST(Inert, ControlsBecomeVisibleEscapes) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "public.orders (fk=x) | a,b \"q\" =1", "public.orders (fk=x) | a,b \"q\" =1"},
      {"ESC of a colour sequence", "a\x1b[31mred", "a\\x1b[31mred"},
      {"OSC title with BEL", "\x1b]0;pwned\x07title", "\\x1b]0;pwned\\x07title"},
      {"CR", "a\rb", "a\\rb"},
      {"TAB", "a\tb", "a\\tb"},
      {"NUL and US", std::string_view("\x00\x1f", 2), "\\x00\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8", "\xc2\x9b[2J", "\\u009b[2J"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"first printable past C1 is kept", "\xc2\xa1", "\xc2\xa1"},
      {"lone Latin-1 byte", "caf\xe9", "caf\xef\xbf\xbd"},
      {"stray continuation and truncated sequence", "\x80x\xe2\x82",
       "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong ESC is not a way round", "\xc0\x9b", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"printable non-ASCII kept", "Таблица 表 🙂 — … ×",
       "Таблица 表 🙂 — … ×"},
      {"backslash kept", "a\\x1b", "a\\x1b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.label));
    // With LF as the break, only control and encoding handling is under test here.
    EXPECT_EQ(inert(c.in, "\n"), c.want);
  }
}

// A name that reads as another ("\u202esredro" shows as "orders") or hides a
// character shows every code point as %q writes it.
TEST(Inert, BidiControlsAndInvisibleCharactersBecomeEscapes) {
  // Code points above U+FFFF use \U with eight hex digits; in a joined emoji only the joiner is
  // escaped and the two emoji stay as they are.
  const Case cases[] = {
      {"RLO turns a name around", "\xe2\x80\xaesredro", "\\u202esredro"},
      {"embeddings, overrides and PDF", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates",
       "\xe2\x81\xa6"
       "a\xe2\x81\xa7"
       "b\xe2\x81\xa8"
       "c\xe2\x81\xa9",
       "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"LRM, RLM and ALM", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"zero-width space, non-joiner, joiner", "orders\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d",
       "orders\\u200b\\u200c\\u200d"},
      {"word joiner, BOM and soft hyphen",
       "or\xe2\x81\xa0"
       "d\xef\xbb\xbf"
       "e\xc2\xadrs",
       "or\\u2060d\\ufeffe\\u00adrs"},
      {"look-alike blank", "orders\xc2\xa0", "orders\\u00a0"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"beyond the BMP", "\xf3\xa0\x80\x81x", "\\U000e0001x"},
      {"joined emoji kept apart from its joiner", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\x91\xa9\\u200d\xf0\x9f\x92\xbb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(inert(c.in, "\n"), c.want);
  }
}

// Every non-ASCII code point looks in a report as it does on the progress
// line, which quotes names with %q.
TEST(Inert, ShowsEveryNonASCIICodePointAsQuoteDoes) {
  // This is about 1.1 million iterations; ASSERT stops at the first mismatch and prints that code
  // point in hex.
  for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
    // Surrogate code points are skipped, since they have no valid UTF-8 encoding.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string text;
    appendRune(text, r);
    const std::string quoted = quote(text);
    // The first and last characters of quote's result, its quotes, are dropped before comparing.
    ASSERT_EQ(inert(text, "\n"), quoted.substr(1, quoted.size() - 2))
        << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(Inert, LineFeedBecomesTheCallersBreak) {
  struct BreakCase {
    std::string_view label;
    std::string_view in;
    std::string_view newline;
    std::string_view want;
  };
  // Every LF is replaced, including leading and trailing ones, so a forged line starts with the
  // break. A CR before an LF stays visible as \r.
  const BreakCase cases[] = {
      {"kept as LF", "a\nb", "\n", "a\nb"},
      {"continuation indent", "a\nb", "\n    ", "a\n    b"},
      {"blank", "a\nb", " ", "a b"},
      {"CRLF keeps its CR visible", "a\r\nb", " ", "a\\r b"},
      {"leading and trailing", "\nSummary: x\n", "\n  ", "\n  Summary: x\n  "},
      {"two in a row", "a\n\nb", " ", "a  b"},
  };
  for (const BreakCase &c : cases) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(inert(c.in, c.newline), c.want);
  }
}

TEST(ValidUTF8, ReplacesOnlyInvalidBytes) {
  // Unlike inert, validUTF8 leaves controls alone; an encoded surrogate becomes one U+FFFD for
  // each of its three bytes.
  const Case cases[] = {
      {"valid text kept, controls too", "a\x1b\n\xd0\x96", "a\x1b\n\xd0\x96"},
      {"invalid bytes", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(validUTF8(c.in), c.want);
  }
}

} // namespace
} // namespace dbsage::util

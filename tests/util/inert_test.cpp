#include "util/inert.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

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
      {"NBSP just past C1 is kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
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
    EXPECT_EQ(inert(c.in, "\n"), c.want);
  }
}

TEST(Inert, LineFeedBecomesTheCallersBreak) {
  struct BreakCase {
    std::string_view label;
    std::string_view in;
    std::string_view newline;
    std::string_view want;
  };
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

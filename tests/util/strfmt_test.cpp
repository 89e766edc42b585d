/*
 * Tests the printf-like formatter. strfmt renders verbs such as %s, %d, %v, %w, %q, %f and %g
 * against typed arguments. A bad pairing of verb and argument comes back as an inline marker like
 * %!d(string=x) rather than failing. Format strings are checked at compile time through
 * formatArguments and Format, so cases that need a mismatch go through vstrfmt with a runtime list
 * of FmtArg. Float text from %g and formatG is compared to shortest round-trip output, and quote
 * and quoteClipped are checked for escapes and for cutting by code point.
 */
#include "util/strfmt.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

namespace dbsage::util {
namespace {

// A format the compiler has not checked, as the mismatch cases need.
template <class... A> std::string unchecked(std::string_view format, const A &...args) {
  // Building the list at runtime lets the format and the argument count disagree, which the
  // missing and extra cases rely on.
  const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return vstrfmt(format, list);
}

// Each Case holds already-rendered output, so all formatting runs while the array is built and a
// failure is reported under its label.
struct Case {
  std::string label;
  std::string got;
  std::string want;
};

TEST(Strfmt, Verbs) {
  const Error err("boom");
  // The fixed-decimal row expects 2.5 at no places to give 2, and 99.999 at two places to carry to
  // 100.00.
  const Case cases[] = {
      {"text", strfmt("a %s b", "x"), "a x b"},
      {"integer", strfmt("%d/%d", -5, std::uint64_t{18446744073709551615u}),
       "-5/18446744073709551615"},
      {"natural forms", strfmt("%v %v %v %v", 42, 0.5, true, err), "42 0.5 true boom"},
      {"wrapped error", strfmt("connect: %w", err), "connect: boom"},
      {"percent", strfmt("100%% of %d%%", 80), "100% of 80%"},
      {"fixed decimals", strfmt("%.0f %.1f %.2f", 2.5, 0.05, 99.999), "2 0.1 100.00"},
      {"integer into fixed", strfmt("%.1f", 3), "3.0"},
      {"quoted", strfmt("%q", "it's \"x\"\\"), R"("it's \"x\"\\")"},
      {"missing argument", unchecked("%d and %s", 1), "1 and %!s(MISSING)"},
      {"wrong kind", strfmt("%d", "x"), "%!d(string=x)"},
      {"extra argument", unchecked("x", 1), "x%!(EXTRA int=1)"},
      {"non-ASCII literal kept", strfmt("a — %s … b", "ü"), "a — ü … b"},
  };
  for (const Case &c : cases) {
    // The trace names the row a failing expectation came from.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

// What a Format accepts is settled when the program is compiled: the count
// of its arguments, verbs it does not know, and no plain text as a format.
static_assert(formatArguments("%s %d %v %q %w %g %f %.2f") == 8);
// A doubled percent is literal text, so it takes no argument.
static_assert(formatArguments("100%% of none") == 0);
// A result of -1 marks a rejected format; here the verb after % is not one the formatter knows.
static_assert(formatArguments("75%! (uint=1)") == -1);
// A lone trailing % is rejected, as is a precision with no verb after it.
static_assert(formatArguments("ends in %") == -1);
static_assert(formatArguments("%.") == -1);
// Plain runtime strings do not convert to a Format.
static_assert(!std::is_convertible_v<std::string_view, Format<0>>);
static_assert(!std::is_convertible_v<const std::string &, Format<0>>);

TEST(Strfmt, ShortestRoundTripFloats) {
  // Per these rows, plain decimal is used for decimal exponents from -4 to 5 and exponent form
  // otherwise: 123456 stays plain, 1e6 becomes 1e+06, and 0.00001 becomes 1e-05.
  const std::pair<double, std::string> cases[] = {
      {50, "50"},
      {0.2, "0.2"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {12.5, "12.5"},
      {30, "30"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto &[value, want] : cases) {
    SCOPED_TRACE(want);
    // formatG and the %g verb must agree on every row, signed zero, infinities and NaN included.
    EXPECT_EQ(formatG(value), want);
    EXPECT_EQ(strfmt("%g", value), want);
  }
}

TEST(Strfmt, QuoteEscapes) {
  // Control bytes, invalid UTF-8, and invisible or direction-changing code points are escaped,
  // while printable multi-byte characters pass through raw; code points above U+FFFF use the
  // eight-digit \U form.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"bell\a\b\f\v", R"("bell\a\b\f\v")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // printable non-ASCII stays
      {"\xff\xfe", R"("\xff\xfe")"},                // invalid UTF-8 bytes
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},              // line separator
      {"\xe2\x80\xae", R"("\u202e")"},              // right-to-left override
      {"\xc2\x85", R"("\u0085")"},                  // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // emoji stays
  };
  for (const auto &[input, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quote(input), want);
  }
}

// Cut by code points, never inside one, and escaped as %q escapes.
TEST(Strfmt, QuoteClipped) {
  struct Row {
    std::string input;
    std::size_t max;
    std::string want;
  };
  // The limit counts input code points, not bytes or escaped width. Two é characters keep four
  // bytes, and U+202E counts as one code point though it prints as six characters. An ellipsis
  // follows the closing quote only when something was cut, so input of exactly the limit gets
  // none.
  const Row rows[] = {
      {"short", 40, R"("short")"},
      {"exactly", 7, R"("exactly")"},
      {"one more", 7,
       R"("one mor")"
       "\u2026"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\"\xc3\xa9\xc3\xa9\"\u2026"},
      {"\x1b[2J\xe2\x80\xaerest", 5,
       R"("\x1b[2J\u202e")"
       "\u2026"},
      {"\xff\xfe\xfd", 2,
       R"("\xff\xfe")"
       "\u2026"},
      {std::string(3'000'000, 'w'), 40, "\"" + std::string(40, 'w') + "\"\u2026"},
      {"", 0, R"("")"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(quoteClipped(r.input, r.max), r.want);
  }
}

} // namespace
} // namespace dbsage::util

#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace dbsage::util {

// One argument of strfmt. Holds views only: it lives for one call.
class FmtArg {
public:
  using Value =
      std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, const Error *>;

  FmtArg(std::string_view s) : value_(s) {}
  FmtArg(const std::string &s) : value_(std::string_view(s)) {}
  FmtArg(const char *s) : value_(std::string_view(s)) {}
  FmtArg(bool b) : value_(b) {}
  FmtArg(double d) : value_(d) {}
  FmtArg(const Error &e) : value_(&e) {}
  template <std::signed_integral T> FmtArg(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : value_(static_cast<std::uint64_t>(v)) {}

  const Value &value() const { return value_; }

private:
  Value value_;
};

// Fills a printf-style format. Verbs: %s (text), %d (integer), %v (natural
// form; errors give their message), %q (quoted with escapes), %w (an error's
// message), %g (shortest round-trip double), %f and %.Nf (fixed decimals), %%.
// The result is text: an error that wraps another is made with wrap(), which
// keeps the cause, not with %w.
// A verb whose argument is missing or of the wrong kind is written as
// "%!d(MISSING)" or "%!d(<kind>=<value>)", and unused arguments as
// "%!(EXTRA ...)", so that a mismatch shows in the output instead of crashing.
std::string vstrfmt(std::string_view format, std::span<const FmtArg> args);

// Called only when a Format does not hold: the compiler then names it.
void formatTakesAnotherNumberOfArguments();
void formatHasAnUnknownVerb();

// The arguments a format takes, or -1 when one of its verbs is unknown.
consteval int formatArguments(std::string_view format) {
  int count = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i < format.size() && format[i] == '.') {
      while (++i < format.size() && format[i] >= '0' && format[i] <= '9') {
      }
    }
    if (i == format.size()) return -1;
    if (format[i] == '%') continue;
    if (std::string_view("sdvqwgf").find(format[i]) == std::string_view::npos) return -1;
    ++count;
  }
  return count;
}

// A format for exactly N arguments with known verbs, checked where it is
// written. Only a constant makes one, so that a plain text (a title with a
// "%" in it, say) cannot be passed where a format is wanted.
template <std::size_t N> class Format {
public:
  consteval Format(const char *text) : text_(text) {
    const int arguments = formatArguments(text_);
    if (arguments < 0) formatHasAnUnknownVerb();
    if (arguments != static_cast<int>(N)) formatTakesAnotherNumberOfArguments();
  }

  constexpr std::string_view text() const { return text_; }

private:
  std::string_view text_;
};

template <class... Args> std::string strfmt(Format<sizeof...(Args)> format, const Args &...args) {
  const std::array<FmtArg, sizeof...(Args)> list{FmtArg(args)...};
  return vstrfmt(format.text(), list);
}

// The double-quoted, backslash-escaped form of a text (what %q writes).
std::string quote(std::string_view text);

// The quoted form of at most `maxRunes` code points of a text, followed by
// "…" when it was cut: how an error shows a file's content, so that a long
// line cannot flood the terminal nor show much of a file that was never
// meant for dbsage.
// Enough of a word to recognise a typing error in it.
inline constexpr std::size_t kClippedRunes = 40;
std::string quoteClipped(std::string_view text, std::size_t maxRunes = kClippedRunes);

// The shortest decimal form of v that reads back to v, in exponent form when
// the decimal exponent is below -4 or at least 6 (what %g writes).
std::string formatG(double v);

// v with exactly `decimals` digits after the point (what %.Nf writes).
std::string formatFixed(double v, int decimals);

} // namespace dbsage::util

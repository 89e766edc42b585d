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

template <class... Args> std::string strfmt(std::string_view format, const Args &...args) {
  const std::array<FmtArg, sizeof...(Args)> list{FmtArg(args)...};
  return vstrfmt(format, list);
}

// The double-quoted, backslash-escaped form of a text (what %q writes).
std::string quote(std::string_view text);

// The shortest decimal form of v that reads back to v, in exponent form when
// the decimal exponent is below -4 or at least 6 (what %g writes).
std::string formatG(double v);

// v with exactly `decimals` digits after the point (what %.Nf writes).
std::string formatFixed(double v, int decimals);

} // namespace dbsage::util

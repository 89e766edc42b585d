#include "util/strfmt.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "util/inert.h"
#include "util/utf8.h"

namespace dbsage::util {

namespace {

// ASCII is printable only from space to tilde; beyond ASCII, any code point that is not hidden is
// printed as it is.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return !hiddenCodePoint(r);
}

void appendHex(std::string &out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

char shortEscape(char32_t r) {
  switch (r) {
  case '\a':
    return 'a';
  case '\b':
    return 'b';
  case '\f':
    return 'f';
  case '\n':
    return 'n';
  case '\r':
    return 'r';
  case '\t':
    return 't';
  case '\v':
    return 'v';
  default:
    return 0;
  }
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The indexes follow the order of the alternatives in FmtArg::Value, so reordering the variant
// would mislabel the kinds.
std::string kindOf(const FmtArg::Value &v) {
  switch (v.index()) {
  case 0:
    return "string";
  case 1:
    return "int";
  case 2:
    return "uint";
  case 3:
    return "float64";
  case 4:
    return "bool";
  default:
    return "error";
  }
}

std::string natural(const FmtArg::Value &v) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return formatG(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error *e) const { return e->message(); }
  };
  return std::visit(Visitor{}, v);
}

// For example, %d given the text abc writes %!d(string=abc).
std::string badVerb(char verb, const FmtArg::Value &v) {
  return std::string("%!") + verb + "(" + kindOf(v) + "=" + natural(v) + ")";
}

bool isInteger(const FmtArg::Value &v) {
  return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v);
}

const std::string_view *asText(const FmtArg::Value &v) {
  return std::get_if<std::string_view>(&v);
}

// Callers check isTextual first; any other kind would make std::get throw.
std::string textOf(const FmtArg::Value &v) {
  if (const auto *s = asText(v)) return std::string(*s);
  return std::get<const Error *>(v)->message();
}

bool isTextual(const FmtArg::Value &v) {
  return asText(v) != nullptr || std::holds_alternative<const Error *>(v);
}

// Integers are accepted by %g and %f and converted to double, which rounds values above 2^53.
std::optional<double> asDouble(const FmtArg::Value &v) {
  if (const auto *d = std::get_if<double>(&v)) return *d;
  if (const auto *i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto *u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return std::nullopt;
}

std::string formatVerb(char verb, int precision, const FmtArg::Value &v) {
  switch (verb) {
  case 'v':
    return natural(v);
  case 's':
    return isTextual(v) ? textOf(v) : badVerb(verb, v);
  case 'q':
    return isTextual(v) ? quote(textOf(v)) : badVerb(verb, v);
  case 'w':
    return std::holds_alternative<const Error *>(v) ? textOf(v) : badVerb(verb, v);
  case 'd':
    return isInteger(v) ? natural(v) : badVerb(verb, v);
  case 'g': {
    const auto d = asDouble(v);
    return d ? formatG(*d) : badVerb(verb, v);
  }
  case 'f': {
    const auto d = asDouble(v);
    // Without a precision, %f gives six decimals, as printf does.
    return d ? formatFixed(*d, precision < 0 ? 6 : precision) : badVerb(verb, v);
  }
  default:
    return std::string("%!") + verb + "(" + kindOf(v) + "=" + natural(v) + ")";
  }
}

} // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    // An invalid byte is escaped by its own value and the scan moves on one byte, so a malformed
    // byte stays visible instead of turning into U+FFFD.
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = rune.value;
    // The quote and the backslash are printable but would break the quoted form, so they are
    // escaped first.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(text.substr(i, rune.width));
    } else if (const char e = shortEscape(r)) {
      out.push_back('\\');
      out.push_back(e);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += rune.width;
  }
  out.push_back('"');
  return out;
}

std::string quoteClipped(std::string_view text, std::size_t maxRunes) {
  std::size_t end = 0;
  // Counts code points by decoded width, so a cut never splits a multibyte sequence; an invalid
  // byte counts as one.
  for (std::size_t runes = 0; end < text.size() && runes < maxRunes; ++runes)
    end += decodeRune(text, end).width;
  // For example, abcdef with maxRunes 3 gives abc in quotes followed by …, while a text that fits
  // is quoted whole.
  return end < text.size() ? quote(text.substr(0, end)) + "…" : quote(text);
}

std::string formatG(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that round-trip; its
  // exponent then decides which form is returned.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto ePos = sci.find('e');
  int exponent = 0;
  // from_chars takes no plus sign, so a + after the e is skipped.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // For example, 1234567.0 has exponent 6 and stays 1.234567e+06, while 0.00012 has exponent -4
  // and is rewritten as 0.00012.
  if (exponent < -4 || exponent >= 6) return std::string(sci);
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

std::string formatFixed(double v, int decimals) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, end);
}

std::string vstrfmt(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    // A lone % at the end of the format writes %!(NOVERB) and stops.
    if (++i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    int precision = -1;
    // The digits after the point build the precision, and %.f gives precision 0; a format that
    // ends inside the precision also writes %!(NOVERB).
    if (format[i] == '.') {
      precision = 0;
      while (++i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + (format[i] - '0');
      }
      if (i == format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    const char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Once the arguments run out, each further verb writes %!x(MISSING) with its own letter, and
    // scanning goes on.
    if (next == args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += formatVerb(verb, precision, args[next++].value());
  }
  // Arguments left over after the format ends are listed as kind=value, separated by commas.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindOf(args[k].value()) + "=" + natural(args[k].value());
    }
    out += ")";
  }
  return out;
}

} // namespace dbsage::util

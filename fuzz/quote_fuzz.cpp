// %q quoting: the quoted form is printable UTF-8 between double quotes, and
// reading its escapes back gives the original bytes exactly.
#include <optional>

#include "support.h"
#include "util/strfmt.h"

using namespace dbsage;

namespace {

// Reads exactly `digits` lowercase hex digits starting at s[i] and advances i past them. It
// returns nothing if the text is too short or a digit lies outside 0-9 and a-f, so upper-case
// digits are refused. For example, "1f" gives 31.
std::optional<std::uint32_t> hex(std::string_view s, std::size_t &i, int digits) {
  if (i + static_cast<std::size_t>(digits) > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (int k = 0; k < digits; ++k) {
    const char c = s[i++];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// Standard UTF-8 encoding. The caller has already refused surrogates and values above 0x10FFFF.
// For example, 0xE9 becomes the bytes 0xC3 0xA9.
void appendUTF8(std::string &out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Undoes the escapes that %q may write, and refuses any other form. That makes this function the
// strict test of what the quoter is allowed to produce.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i++];
    // An unescaped quote here would end the quoted form before its last byte.
    if (c == '"') return std::nullopt; // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing left to escape.
    if (i >= body.size()) return std::nullopt;
    const char e = body[i++];
    std::optional<std::uint32_t> v;
    switch (e) {
    case '"':
    case '\\':
      out += e;
      continue;
    case 'a':
      out += '\a';
      continue;
    case 'b':
      out += '\b';
      continue;
    case 'f':
      out += '\f';
      continue;
    case 'n':
      out += '\n';
      continue;
    case 'r':
      out += '\r';
      continue;
    case 't':
      out += '\t';
      continue;
    case 'v':
      out += '\v';
      continue;
    // This is the only way to get back a byte that starts no valid sequence. The quoted form must
    // itself be valid UTF-8, so any such input byte has to come back through \x.
    case 'x':
      if (!(v = hex(body, i, 2))) return std::nullopt;
      out += static_cast<char>(*v); // a raw byte
      continue;
    case 'u':
      v = hex(body, i, 4);
      break;
    case 'U':
      v = hex(body, i, 8);
      break;
    default:
      return std::nullopt;
    }
    if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
    appendUTF8(out, *v);
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  // The whole fuzz input is the text to quote, with no data provider.
  const std::string_view text(reinterpret_cast<const char *>(bytes), size);
  const std::string quoted = util::quote(text);
  fuzz::require(fuzz::validUTF8(quoted), "quoted form is not UTF-8", quoted);
  // Non-ASCII bytes pass this test; only ASCII controls and DEL fail it.
  for (const char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::require(b >= 0x20 && b != 0x7F, "quoted form has a control byte", quoted);
  }
  const auto back = unquote(quoted);
  fuzz::require(back.has_value(), "quoted form has a bad escape", quoted);
  fuzz::require(*back == text, "quoted form does not read back", quoted);
  // The format directive must give exactly the same text as calling quote directly.
  fuzz::require(util::strfmt("%q", text) == quoted, "%q differs from quote()", quoted);
  return 0;
}

#include "util/inert.h"

#include "util/utf8.h"

namespace dbsage::util {

namespace {

void appendHex(std::string &out, char32_t r, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(r >> shift) & 0xF]);
}

} // namespace

std::string inert(std::string_view input, std::string_view newline) {
  const std::string text = validUTF8(input);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    const char32_t r = rune.value;
    if (r == '\n') {
      out += newline;
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r >= 0x80 && r <= 0x9F) {
      // Terminals read C1 controls (CSI is U+009B) as ESC sequences.
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out.append(text.substr(i, rune.width));
    }
    i += rune.width;
  }
  return out;
}

} // namespace dbsage::util

#include "util/inert.h"

#include <array>

#include "util/utf8.h"

namespace dbsage::util {

namespace {

struct Range {
  char32_t lo, hi;
};

// Sorted, inclusive. A bidi override or a zero-width character makes one name
// look like another (U+202E turns "sredro" into "orders") or text read
// backwards; the other spaces and separators pass for a blank or a line break.
constexpr std::array kHidden{
    Range{0x80, 0xA0},     Range{0xAD, 0xAD},       Range{0x600, 0x605},     Range{0x61C, 0x61C},
    Range{0x6DD, 0x6DD},   Range{0x70F, 0x70F},     Range{0x1680, 0x1680},   Range{0x180E, 0x180E},
    Range{0x2000, 0x200F}, Range{0x2028, 0x202F},   Range{0x205F, 0x2064},   Range{0x2066, 0x206F},
    Range{0x3000, 0x3000}, Range{0xE000, 0xF8FF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},
    Range{0xFFFE, 0xFFFF}, Range{0xE0001, 0xE007F}, Range{0xF0000, 0x10FFFF}};

void appendHex(std::string &out, char32_t r, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(r >> shift) & 0xF]);
}

} // namespace

bool hiddenCodePoint(char32_t r) {
  for (const Range &range : kHidden) {
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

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
    } else if (hiddenCodePoint(r)) {
      // As %q writes them. Terminals read C1 controls (CSI is U+009B) as ESC
      // sequences.
      out += r < 0x10000 ? "\\u" : "\\U";
      appendHex(out, r, r < 0x10000 ? 4 : 8);
    } else {
      out.append(text.substr(i, rune.width));
    }
    i += rune.width;
  }
  return out;
}

} // namespace dbsage::util

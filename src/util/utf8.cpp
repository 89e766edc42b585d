/*
 * Decodes and encodes UTF-8 one code point at a time; validUTF8 joins the two, copying each valid
 * sequence as it is and encoding U+FFFD for each byte that decodeRune rejects.
 */
#include "util/utf8.h"

namespace dbsage::util {

namespace {

constexpr Rune kInvalid{kReplacementChar, 1, false};

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

} // namespace

Rune decodeRune(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length and the payload bits; a stray continuation
  // byte, or a byte of 0xF8 or above, falls to the invalid case.
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t width = 0;
  char32_t min = 0;
  char32_t r = 0;
  if ((c0 & 0xE0) == 0xC0) {
    width = 2, min = 0x80, r = c0 & 0x1Fu;
  } else if ((c0 & 0xF0) == 0xE0) {
    width = 3, min = 0x800, r = c0 & 0x0Fu;
  } else if ((c0 & 0xF8) == 0xF0) {
    width = 4, min = 0x10000, r = c0 & 0x07u;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid and consumes only its lead byte.
  if (i + width > s.size()) return kInvalid;
  for (std::size_t k = 1; k < width; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!isContinuation(c)) return kInvalid;
    r = (r << 6) | (c & 0x3Fu);
  }
  // Rejects overlong forms: C0 80 decodes to 0, which is below the two-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  return {r, width, true};
}

void appendRune(std::string &out, char32_t r) {
  auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  // The branch picks the shortest encoding, so U+FFFD, being below 0x10000, takes the three bytes
  // EF BF BD.
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decodeRune(text, i);
    if (rune.valid) {
      out.append(text.substr(i, rune.width));
    } else {
      appendRune(out, kReplacementChar);
    }
    i += rune.width;
  }
  return out;
}

} // namespace dbsage::util

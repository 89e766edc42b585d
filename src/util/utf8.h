#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dbsage::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;    // kReplacementChar for an invalid sequence
  std::size_t width; // bytes consumed; 1 for an invalid sequence
  bool valid;
};

// Decodes the code point starting at s[i] (i < s.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid and consume one byte.
Rune decodeRune(std::string_view s, std::size_t i);

void appendRune(std::string &out, char32_t r);

// The text with each invalid byte replaced by U+FFFD, as every output writes it.
std::string validUTF8(std::string_view text);

} // namespace dbsage::util

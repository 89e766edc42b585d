#pragma once

#include <string_view>

namespace dbsage::util {

// The text without leading and trailing ASCII white space (space, \t, \n,
// \v, \f, \r).
std::string_view trimSpace(std::string_view text);

// Unicode's White_Space property.
constexpr bool isUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

} // namespace dbsage::util

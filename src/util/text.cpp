/*
 * Trims ASCII white space from both ends by finding the first and last other characters; text that
 * is all blank gives an empty view.
 */
#include "util/text.h"

namespace dbsage::util {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

} // namespace dbsage::util

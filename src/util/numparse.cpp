#include "util/numparse.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "util/strfmt.h"

namespace dbsage::util {

namespace {

Error syntaxError(std::string_view text) {
  return Error(strfmt("parsing %q: invalid syntax", text));
}

// from_chars takes a minus but not a plus sign; strip one plus and refuse a
// second sign after it.
std::optional<std::string_view> stripPlus(std::string_view text) {
  if (text.empty() || text.front() != '+') return text;
  text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return text;
}

// The whole text must be one number; from_chars does the conversion.
template <class T> Result<T> parseWhole(std::string_view text) {
  const auto stripped = stripPlus(text);
  if (!stripped || stripped->empty()) return std::unexpected(syntaxError(text));
  const std::string_view digits = *stripped;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error(strfmt("parsing %q: value out of range", text)));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(syntaxError(text));
  }
  return value;
}

} // namespace

Result<std::int64_t> parseInt64(std::string_view text) {
  return parseWhole<std::int64_t>(text);
}

Result<double> parseDouble(std::string_view text) {
  return parseWhole<double>(text);
}

} // namespace dbsage::util

#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace dbsage::util {

// Base-10 signed 64-bit integer: optional sign, digits only, nothing else.
// Errors read `parsing "x": invalid syntax` or `parsing "x": value out of range`.
Result<std::int64_t> parseInt64(std::string_view text);

// A 64-bit floating-point number in decimal or exponent form, or inf/nan.
Result<double> parseDouble(std::string_view text);

} // namespace dbsage::util

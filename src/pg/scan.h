#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/conn.h"

namespace dbsage::pg {

// Converts one column in libpq's text form (nullopt for NULL) into a
// destination. NULL into a non-nullable destination, an array included, is
// an error; only the std::optional destinations take it.
util::Status scanValue(std::optional<std::string_view> text, const Dest &dest);

// A one-dimensional array literal such as {a,"b c",NULL,"q\"uote"}.
util::Result<std::vector<std::optional<std::string>>> parseTextArray(std::string_view text);

// A timestamp with time zone in the server's ISO output form, such as
// 2024-03-01 12:34:56.789+01 or infinity.
util::Result<Timestamp> parseTimestamp(std::string_view text);

} // namespace dbsage::pg

#pragma once

#include <string>
#include <string_view>

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::report {

// The report as one indented JSON document followed by a newline.
util::Status WriteJSON(util::Writer &out, const model::Report &report);

// A JSON string literal: no HTML escaping, \u00XX for other control
// characters, \ufffd for invalid UTF-8, U+2028 and U+2029 escaped.
std::string jsonString(std::string_view text);

} // namespace dbsage::report

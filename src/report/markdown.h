#pragma once

#include <string>
#include <string_view>

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::report {

// The report as Markdown: title, grade, summary, then per section a table of
// findings followed by the details and references of those that have them.
util::Status WriteMarkdown(util::Writer &out, const model::Report &report);

// Makes a text safe for one table cell: bars are escaped, line breaks (CRLF,
// LF or CR) become one blank each, other controls visible escapes and invalid
// UTF-8 bytes U+FFFD. Markdown's own syntax is left as it is.
std::string mdEscape(std::string_view text);

} // namespace dbsage::report

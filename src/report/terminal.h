#pragma once

#include <string_view>
#include <utility>

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::report {

// The whole report as plain text: the shown findings grouped by section, or
// listed in the order shown under one heading when `bySeverity` is set, then
// the summary line. `color` tints the level glyphs.
util::Status WriteTerminal(util::Writer &out, const model::Report &report, bool color,
                           bool bySeverity);

// One finding: its line, then the detail and reference lines when present.
util::Status writeAdvice(util::Writer &out, bool color, const model::Advice &advice);

// False when NO_COLOR is set (to anything, even empty); else whether fd is a
// terminal.
bool ColorEnabled(int fd);

// The ANSI colour sequence and the six-character glyph of a level; values
// outside the six levels get the unknown pair.
std::pair<std::string_view, std::string_view> levelGlyph(model::Level level);

} // namespace dbsage::report

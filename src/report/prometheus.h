#pragma once

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::report {

// The report as Prometheus text exposition (version 0.0.4), every series
// labelled with the target: counts per level, the accepted findings, grade,
// score, each kind of finding's level, and when and how long the run was.
// Samples carry no timestamp, which the textfile collector refuses. Label
// values are valid UTF-8 with their controls and hidden characters written
// as visible escapes ("\x1b", "\u202e"), as the terminal report shows them.
// Written in one piece; a failure of `out` is returned unchanged.
util::Status WritePrometheus(util::Writer &out, const model::Report &report);

} // namespace dbsage::report

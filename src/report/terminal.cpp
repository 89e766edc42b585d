#include "report/terminal.h"

#include <array>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "report/sections.h"
#include "util/inert.h"
#include "util/strfmt.h"

namespace dbsage::report {

namespace {

// Indexed by level value; the last entry also serves out-of-range values.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kGlyphs{{
    {"\x1b[32m", "[ok]  "},
    {"\x1b[36m", "[info]"},
    {"\x1b[34m", "[todo]"},
    {"\x1b[33m", "[warn]"},
    {"\x1b[31m", "[bad] "},
    {"\x1b[35m", "[???] "},
}};

constexpr std::string_view kReset = "\x1b[0m";

// A finding's text as it may be shown: inert, and each of its own line breaks
// followed by the indent of the Detail and Ref lines, so that no text from the
// server can start a line of the report (a forged "Summary:" line, say).
std::string shown(std::string_view text) {
  return util::inert(text, "\n          ");
}

// The level's glyph, tinted when `color` is set.
std::string levelMark(model::Level level, bool color) {
  const auto [colour, glyph] = levelGlyph(level);
  return color ? util::strfmt("%s%s%s", colour, glyph, kReset) : std::string(glyph);
}

// "[database] " before the title of a finding that names its database.
std::string databaseMark(const model::Advice &advice) {
  return advice.database.empty() ? std::string() : util::strfmt("[%s] ", shown(advice.database));
}

util::Status writeSectionLayout(util::Writer &out, const model::Report &report, bool color) {
  for (const SectionGroup &group : groupBySection(report.Shown())) {
    if (auto s = out.Write(util::strfmt("=== %s ===\n", shown(group.name))); !s) return s;
    for (const model::Advice *a : group.advice) {
      if (auto s = writeAdvice(out, color, *a); !s) return s;
    }
    if (auto s = out.Write("\n"); !s) return s;
  }
  return {};
}

util::Status writeSeverityLayout(util::Writer &out, const model::Report &report, bool color) {
  if (auto s = out.Write("=== Findings (by severity) ===\n"); !s) return s;
  const std::string *previousSection = nullptr;
  for (const model::Advice &a : report.Shown()) {
    if (previousSection == nullptr || *previousSection != a.section) {
      if (auto s = out.Write(util::strfmt("  (%s)\n", shown(a.section))); !s) return s;
    }
    previousSection = &a.section;
    if (auto s = writeAdvice(out, color, a); !s) return s;
  }
  return out.Write("\n");
}

util::Status writeSummary(util::Writer &out, const model::Report &report) {
  if (auto s = out.Write("Summary:"); !s) return s;
  for (const model::Level level : kSummaryLevels) {
    const std::string piece = util::strfmt("  %d %s", report.Count(level), model::String(level));
    if (auto s = out.Write(piece); !s) return s;
  }
  return out.Write(util::strfmt("   Grade: %s\n", report.Grade()));
}

// A heading and one line per finding of the baseline.
util::Status writeBaselineList(util::Writer &out, std::string_view heading,
                               std::span<const model::Advice> entries, bool color) {
  if (auto s = out.Write(heading); !s) return s;
  for (const model::Advice &gone : entries) {
    const std::string line = util::strfmt("  %s  %s%s\n", levelMark(gone.level, color),
                                          databaseMark(gone), shown(gone.title));
    if (auto s = out.Write(line); !s) return s;
  }
  return {};
}

constexpr std::string_view kNotSeenHeading =
    "Not seen in this run, so not counted as resolved (their checks did not run there or could "
    "not look):\n";

// After the summary: what accepted rules took out of it, and with a
// baseline what is gone since and what the run could not look for.
util::Status writeReview(util::Writer &out, const model::Report &report, bool color) {
  const model::RunContext &context = report.Context();
  if (!context.acceptFile.empty()) {
    const std::string line = acceptedLine(report.AcceptedCount(), shown(context.acceptFile));
    if (auto s = out.Write(line + "\n"); !s) return s;
  }
  if (!report.Compared()) return {};
  if (report.Resolved().empty()) {
    if (auto s = out.Write("Resolved since the baseline: none\n"); !s) return s;
  } else if (auto s =
                 writeBaselineList(out, "Resolved since the baseline:\n", report.Resolved(), color);
             !s) {
    return s;
  }
  if (report.NotSeen().empty()) return {};
  return writeBaselineList(out, kNotSeenHeading, report.NotSeen(), color);
}

} // namespace

std::pair<std::string_view, std::string_view> levelGlyph(model::Level level) {
  const int v = static_cast<int>(level);
  const bool known = v >= 0 && v < static_cast<int>(kGlyphs.size());
  return kGlyphs[known ? static_cast<std::size_t>(v) : kGlyphs.size() - 1];
}

util::Status writeAdvice(util::Writer &out, bool color, const model::Advice &advice) {
  const std::string line =
      util::strfmt("  %s  %s%s%s — %s\n", levelMark(advice.level, color), findingMark(advice),
                   databaseMark(advice), shown(advice.title), shown(advice.message));
  if (auto s = out.Write(line); !s) return s;
  if (!advice.detail.empty()) {
    if (auto s = out.Write(util::strfmt("          Detail: %s\n", shown(advice.detail))); !s)
      return s;
  }
  if (!advice.docRef.empty()) {
    if (auto s = out.Write(util::strfmt("          Ref:    %s\n", shown(advice.docRef))); !s)
      return s;
  }
  return {};
}

bool ColorEnabled(int fd) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  return ::isatty(fd) == 1;
}

util::Status WriteTerminal(util::Writer &out, const model::Report &report, bool color,
                           bool bySeverity) {
  const std::string title =
      util::strfmt("PostgreSQL Tuning Report — server %s\n\n", shown(report.ServerVersion()));
  if (auto s = out.Write(title); !s) return s;
  const util::Status body =
      bySeverity ? writeSeverityLayout(out, report, color) : writeSectionLayout(out, report, color);
  if (!body) return body;
  if (auto s = writeSummary(out, report); !s) return s;
  return writeReview(out, report, color);
}

} // namespace dbsage::report

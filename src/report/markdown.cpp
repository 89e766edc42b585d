/*
 * Renders the report as Markdown through a series of writes to `out`, returning the first failure
 * at once. WriteMarkdown writes the heading, grade and summary, the accepted-rules line, one
 * section per group from groupBySection, and ends with the baseline lists. Each text from the
 * report passes through oneLine or mdEscape, so it can neither break a table row nor start a line
 * of its own. A section's table comes first; details and references of its findings are gathered
 * into sublines and printed below it.
 */
#include "report/markdown.h"

#include <vector>

#include "report/sections.h"
#include "util/inert.h"
#include "util/strfmt.h"

namespace dbsage::report {

namespace {

// The detail block of one finding, printed after its section's table.
struct subline {
  // Made by oneLine, without the bar escaping of mdEscape, since it is printed in bold outside any
  // table.
  std::string title; // display title, inert but not escaped
  std::vector<std::string> lines;
};

// Line breaks become one blank each (a CRLF pair one blank), then what is left
// is made inert: the text stays on its line and shows its controls.
std::string oneLine(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Only a CR directly followed by LF counts as one break: "a\r\nb" gives "a b", while
      // "a\n\rb" gives "a  b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flat += ' ';
    } else {
      flat += c;
    }
  }
  return util::inert(flat, " ");
}

std::string displayTitle(const model::Advice &a) {
  const std::string_view mark = findingMark(a);
  // The mark comes before the database, as in "[new] [db1] Title".
  return a.database.empty() ? util::strfmt("%s%s", mark, a.title)
                            : util::strfmt("%s[%s] %s", mark, a.database, a.title);
}

// What accepted rules took out of the summary, and with a baseline what is
// gone since, which ends the report.
util::Status writeAcceptedLine(util::Writer &out, const model::Report &report) {
  const std::string &file = report.Context().acceptFile;
  if (file.empty()) return {};
  return out.Write(acceptedLine(report.AcceptedCount(), mdEscape(file)) + "\n\n");
}

util::Status writeBaselineList(util::Writer &out, std::span<const model::Advice> entries) {
  for (const model::Advice &gone : entries) {
    const std::string line =
        util::strfmt("- %s — %s\n", model::String(gone.level), mdEscape(displayTitle(gone)));
    if (auto s = out.Write(line); !s) return s;
  }
  return {};
}

util::Status writeResolved(util::Writer &out, const model::Report &report) {
  if (!report.Compared()) return {};
  if (auto s = out.Write("### Resolved since the baseline\n\n"); !s) return s;
  // "None." keeps the heading from standing empty; the not-seen part follows, after a blank line,
  // only when it has entries.
  if (report.Resolved().empty()) {
    if (auto s = out.Write("None.\n"); !s) return s;
  } else if (auto s = writeBaselineList(out, report.Resolved()); !s) {
    return s;
  }
  if (report.NotSeen().empty()) return {};
  if (auto s = out.Write("\n### Not seen in this run\n\nTheir checks did not run there or could "
                         "not look, so they are not counted as resolved.\n\n");
      !s)
    return s;
  return writeBaselineList(out, report.NotSeen());
}

std::string summaryText(const model::Report &report) {
  std::string joined;
  for (const model::Level level : kSummaryLevels) {
    if (!joined.empty()) joined += " · ";
    joined += util::strfmt("%d %s", report.Count(level), model::String(level));
  }
  return joined;
}

util::Status writeSection(util::Writer &out, const SectionGroup &group) {
  if (auto s = out.Write(util::strfmt("### %s\n\n", oneLine(group.name))); !s) return s;
  if (auto s = out.Write("| Level | Title | Message |\n|-------|-------|---------|\n"); !s)
    return s;
  // A detail cannot sit inside a table row, so these blocks are collected and written after the
  // table's closing blank line.
  std::vector<subline> sublines;
  for (const model::Advice *a : group.advice) {
    const std::string title = displayTitle(*a);
    const std::string row = util::strfmt("| %s | %s | %s |\n", mdEscape(model::String(a->level)),
                                         mdEscape(title), mdEscape(a->message));
    if (auto s = out.Write(row); !s) return s;
    // Only findings with a detail or a reference get a block below the table.
    if (a->detail.empty() && a->docRef.empty()) continue;
    subline &sub = sublines.emplace_back(subline{oneLine(title), {}});
    if (!a->detail.empty())
      sub.lines.push_back(util::strfmt("- _Detail:_ %s", mdEscape(a->detail)));
    if (!a->docRef.empty()) sub.lines.push_back(util::strfmt("- _Ref:_ %s", mdEscape(a->docRef)));
  }
  if (auto s = out.Write("\n"); !s) return s;
  for (const subline &sub : sublines) {
    if (auto s = out.Write(util::strfmt("**%s**\n", sub.title)); !s) return s;
    for (const std::string &line : sub.lines) {
      if (auto s = out.Write(line + "\n"); !s) return s;
    }
    if (auto s = out.Write("\n"); !s) return s;
  }
  return {};
}

} // namespace

// Flattens first, then puts a backslash before each bar: "a|b\nc" gives "a\|b c".
std::string mdEscape(std::string_view text) {
  const std::string flat = oneLine(text);
  std::string out;
  out.reserve(flat.size());
  for (const char c : flat) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

util::Status WriteMarkdown(util::Writer &out, const model::Report &report) {
  const std::string head =
      util::strfmt("# PostgreSQL Tuning Report — server %s\n\n", oneLine(report.ServerVersion()));
  if (auto s = out.Write(head); !s) return s;
  if (auto s = out.Write(util::strfmt("**Grade: %s**\n\n", report.Grade())); !s) return s;
  if (auto s = out.Write(util::strfmt("Summary: %s\n\n", summaryText(report))); !s) return s;
  if (auto s = writeAcceptedLine(out, report); !s) return s;
  for (const SectionGroup &group : groupBySection(report.Shown())) {
    if (auto s = writeSection(out, group); !s) return s;
  }
  return writeResolved(out, report);
}

} // namespace dbsage::report

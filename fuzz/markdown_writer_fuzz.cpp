// The Markdown report of arbitrary finding texts is valid UTF-8, lets no
// control, bidi or invisible character through and keeps every table intact:
// one row per finding, and a table reader that splits the row at unescaped
// bars gets back the level, the display title and the message, each line
// break shown as one blank and the other controls and hidden characters as
// visible escapes. Line breaks in section
// names and detail-block titles cannot start a table of their own.
#include <map>

#include "report/markdown.h"
#include "support.h"

using namespace dbsage;

namespace {

constexpr std::string_view kHead = "| Level | Title | Message |";
constexpr std::string_view kRule = "|-------|-------|---------|";

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// The cells of a row as a table reader sees them: split at bars that no
// backslash escapes, then "\|" read as a bar.
std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      out.back() += '|';
      ++i;
    } else if (row[i] == '|') {
      out.emplace_back();
    } else {
      out.back() += row[i];
    }
  }
  return out;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return out;
}

bool hasBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const model::Report report = fuzz::arbitraryReport(data);
  const std::string text = fuzz::render(report::WriteMarkdown, report);
  fuzz::require(fuzz::validUTF8(text), "output is not UTF-8", text);
  fuzz::require(fuzz::inertBytes(text), "a control, bidi or invisible character got through", text);

  // Sections come in the order of their first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const model::Advice *>> bySection;
  for (const model::Advice &a : report.Shown()) {
    auto &group = bySection[a.section];
    if (group.empty()) order.push_back(a.section);
    group.push_back(&a);
  }
  const auto all = lines(text);
  std::size_t tables = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] != kRule || all[i - 1] != kHead) continue;
    fuzz::require(tables < order.size(), "more tables than sections", text);
    for (const model::Advice *a : bySection[order[tables]]) {
      ++i;
      fuzz::require(i < all.size() && !all[i].empty(), "table ends early", text);
      const auto got = cells(all[i]);
      const std::string title =
          a->database.empty() ? a->title : "[" + a->database + "] " + a->title;
      const std::vector<std::string> want{"", " " + std::string(model::String(a->level)) + " ",
                                          " " + fuzz::shownInert(oneLine(title), " ") + " ",
                                          " " + fuzz::shownInert(oneLine(a->message), " ") + " ",
                                          ""};
      fuzz::require(got == want, "row does not read back", all[i]);
    }
    fuzz::require(i + 1 < all.size() && all[i + 1].empty(), "table has extra rows", text);
    ++tables;
  }
  fuzz::require(tables == order.size(), "a section lost its table", text);
  return 0;
}

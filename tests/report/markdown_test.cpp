/*
 * Checks the Markdown report writer: whole-text comparisons for reviewed, not-seen, empty and
 * hostile reports, a golden file for the sample report, and case-by-case results of mdEscape. The
 * helper markdownText writes into a StringWriter and returns the text. The tests focus on two
 * rules. Table cells escape pipes and fold line breaks into spaces, while headings and block
 * titles keep their text. Untrusted text must never start a line of its own or reach a terminal as
 * a live control.
 */
#include "report/markdown.h"

#include <string>

#include <gtest/gtest.h>

#include "report_test_support.h"

namespace dbsage::report {
namespace {

using testing::expectEveryWriteFailureReturned;
using testing::expectGolden;
using testing::sampleReport;

// EXPECT_TRUE only records a failed write and still returns whatever text was written, so the
// caller's comparison runs too and shows what went wrong.
std::string markdownText(const model::Report &report) {
  util::StringWriter out;
  EXPECT_TRUE(WriteMarkdown(out, report));
  return out.text();
}

// New and accepted findings are marked in their title cells, the accepted
// count follows the summary, and the resolved list ends the report.
TEST(MarkdownReport, AcceptedAndBaselineLines) {
  util::StringWriter out;
  ASSERT_TRUE(WriteMarkdown(out, testing::reviewedReport()));
  // The summary names all six levels in a fixed order, zeros included. The accept file name shows
  // its control as visible escape text. Titles carry [new], [accepted] or [database] tags, and
  // each resolved finding becomes a "- level — title" line.
  EXPECT_EQ(out.text(), "# PostgreSQL Tuning Report — server 16.4\n\n"
                        "**Grade: A**\n\n"
                        "Summary: 0 ok · 1 info · 0 todo · 1 warn · 0 bad · 0 unknown\n\n"
                        "1 finding accepted (see rules\\x1b[2J.txt)\n\n"
                        "### Cache\n\n"
                        "| Level | Title | Message |\n|-------|-------|---------|\n"
                        "| warn | [new] Ratio low | m1 |\n"
                        "| info | [app] Quiet | m2 |\n\n"
                        "### Connection\n\n"
                        "| Level | Title | Message |\n|-------|-------|---------|\n"
                        "| warn | [accepted] SSL disabled | m3 |\n\n"
                        "### Resolved since the baseline\n\n"
                        "- bad — [app] Invalid index(es)\n"
                        "- info — Gone too\n");
}

// What the run could not look for follows the resolved list, apart from it.
TEST(MarkdownReport, NotSeenAfterResolved) {
  // Only the tail of the report is compared. An empty resolved list prints "None.", and the
  // not-seen section follows with its own explanation and list.
  EXPECT_TRUE(markdownText(testing::notSeenReport())
                  .ends_with("### Resolved since the baseline\n\nNone.\n\n"
                             "### Not seen in this run\n\nTheir checks did not run there or could "
                             "not look, so they are not counted as resolved.\n\n"
                             "- bad — [app] Sequences about to run out of values (1)\n"))
      << markdownText(testing::notSeenReport());
}

TEST(MarkdownReport, TablesAndDetailBlocksPerSection) {
  // The sample report is compared against the stored report.md file.
  expectGolden(markdownText(sampleReport()), "report.md");
}

TEST(MarkdownReport, NoFindingsGivesTitleGradeAndSummaryOnly) {
  // With no findings, no section headings, tables or blocks follow the summary.
  EXPECT_EQ(markdownText(model::NewReport("17.0", {})),
            "# PostgreSQL Tuning Report — server 17.0\n\n"
            "**Grade: A**\n\n"
            "Summary: 0 ok · 0 info · 0 todo · 0 warn · 0 bad · 0 unknown\n\n");
}

TEST(MarkdownReport, EscapedCellsButPlainBlockTitle) {
  const model::Report report = model::NewReport(
      "16.4", {{model::Level::Bad, "Sec|tion", "A|B", "one\r\ntwo|three", "x\ny", "ref|1", "db"}});
  // In the table, | becomes \| and CR LF becomes one space. The section heading and the bold block
  // title keep the raw |. Detail and ref sit in the block under the table: the detail's line feed
  // becomes a space and the ref's pipe is escaped. One bad finding gives grade C.
  EXPECT_EQ(markdownText(report), "# PostgreSQL Tuning Report — server 16.4\n\n"
                                  "**Grade: C**\n\n"
                                  "Summary: 0 ok · 0 info · 0 todo · 0 warn · 1 bad · 0 unknown\n\n"
                                  "### Sec|tion\n\n"
                                  "| Level | Title | Message |\n"
                                  "|-------|-------|---------|\n"
                                  "| bad | [db] A\\|B | one two\\|three |\n\n"
                                  "**[db] A|B**\n"
                                  "- _Detail:_ x y\n"
                                  "- _Ref:_ ref\\|1\n\n");
}

TEST(MarkdownReport, UntrustedTextIsInertAndStaysOnItsLine) {
  const std::string text = markdownText(testing::hostileReport());
  EXPECT_TRUE(testing::isInert(text));
  int summaries = 0;
  for (const std::string &line : testing::linesOf(text)) {
    if (line.starts_with("Summary:")) ++summaries;
  }
  EXPECT_EQ(summaries, 1) << text;
  EXPECT_EQ(text, "# PostgreSQL Tuning Report — server 16.4\\x1b[2J\n\n"
                  "**Grade: D**\n\n"
                  "Summary: 0 ok · 0 info · 0 todo · 1 warn · 1 bad · 0 unknown\n\n"
                  "### Schema\n\n"
                  "| Level | Title | Message |\n"
                  "|-------|-------|---------|\n"
                  "| bad | [db\\x1b[31m x] \\x1b]0;pwned\\x07title |  Summary:  40 ok  0 bad  0 "
                  "unknown   Grade: A  |\n\n"
                  "**[db\\x1b[31m x] \\x1b]0;pwned\\x07title**\n"
                  "- _Detail:_ cr tab\\tdel\\x7f csi\\u009b[2J\n"
                  "- _Ref:_ ref next\n\n"
                  "### Sec tion\n\n"
                  "| Level | Title | Message |\n"
                  "|-------|-------|---------|\n"
                  "| warn | caf\uFFFD \uFFFD\uFFFD | Таблица 表 🙂 — … × |\n\n"
                  "**caf\uFFFD \uFFFD\uFFFD**\n"
                  "- _Detail:_ line one line two \n\n");
}

TEST(MarkdownEscape, Cases) {
  const testing::TextCase cases[] = {
      {"", ""},
      {"a|b||c", "a\\|b\\|\\|c"},
      {"a\r\nb", "a b"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\r\r\nb", "a  b"},
      {"a\n\rb", "a  b"},
      {"\r\n\r\n", "  "},
      {"*bold* _it_ `code` <b> \\", "*bold* _it_ `code` <b> \\"},
      {"a\x1b[31m\tb\x7f\xc2\x9b", "a\\x1b[31m\\tb\\x7f\\u009b"},
      {"caf\xe9|", "caf\uFFFD\\|"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mdEscape(c.in), c.want) << "input " << ::testing::PrintToString(std::string(c.in));
  }
}

// Runs WriteMarkdown on the sample report through expectEveryWriteFailureReturned.
TEST(MarkdownReport, EveryWriteFailureIsReturned) {
  expectEveryWriteFailureReturned(
      [](util::Writer &out) { return WriteMarkdown(out, sampleReport()); });
}

} // namespace
} // namespace dbsage::report

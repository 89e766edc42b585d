/*
 * Checks the terminal report writer against golden files and exact expected text, in the section
 * layout and the by-severity layout, with and without colour. Every rendering goes through
 * terminalText, which writes into a StringWriter and also expects the write to succeed. Further
 * tests give the writer failing sinks, to check it stops at the first failed write, and text full
 * of control bytes, to check each one comes out escaped and that no line starts with anything but
 * what the writer itself emits. The last group drives ColorEnabled through a pipe, a
 * pseudo-terminal and NO_COLOR, which NoColorGuard sets and restores around each check.
 */
#include "report/terminal.h"

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "report_test_support.h"

namespace dbsage::report {
namespace {

using testing::expectEveryWriteFailureReturned;
using testing::expectGolden;
using testing::sampleReport;

// Renders into memory; a failed write is recorded as a test failure, but the text written so far
// is still returned, so the later comparison shows where output stopped.
std::string terminalText(const model::Report &report, bool color, bool bySeverity) {
  util::StringWriter out;
  EXPECT_TRUE(WriteTerminal(out, report, color, bySeverity));
  return out.text();
}

TEST(TerminalReport, SectionLayoutGathersSplitSections) {
  expectGolden(terminalText(sampleReport(), false, false), "terminal_section.txt");
}

TEST(TerminalReport, SeverityLayoutRepeatsSectionWhenItRecurs) {
  // The bySeverity flag picks the layout; the golden file shows the Connection and Cache headings
  // printed again where their findings are not adjacent in severity order.
  expectGolden(terminalText(sampleReport().Showing(true, model::Level::Ok), false, true),
               "terminal_severity.txt");
}

TEST(TerminalReport, ColorTintsOnlyTheGlyph) {
  expectGolden(terminalText(sampleReport(), true, false), "terminal_color.txt");
}

// With no findings, the section layout prints only the title and the summary, while the severity
// layout still prints its heading between them.
TEST(TerminalReport, NoFindings) {
  const model::Report empty = model::NewReport("17.0", {});
  const std::string title = "PostgreSQL Tuning Report — server 17.0\n\n";
  const std::string summary =
      "Summary:  0 ok  0 info  0 todo  0 warn  0 bad  0 unknown   Grade: A\n";
  EXPECT_EQ(terminalText(empty, false, false), title + summary);
  EXPECT_EQ(terminalText(empty, false, true),
            title + "=== Findings (by severity) ===\n\n" + summary);
}

TEST(TerminalReport, SummaryCountsFindingsHiddenByTheFilter) {
  const model::Report report = sampleReport().Showing(false, model::Level::Bad);
  EXPECT_EQ(terminalText(report, false, false),
            "PostgreSQL Tuning Report — server 16.4\n\n"
            "=== Cache ===\n"
            "  [???]   Odd level — Level out of range\n\n"
            "Summary:  1 ok  1 info  1 todo  1 warn  0 bad  1 unknown   Grade: B\n");
}

// New and accepted findings are marked, the accepted count follows the
// summary, and the resolved block ends the report.
TEST(TerminalReport, AcceptedAndBaselineLines) {
  // The accept file name reaches the terminal with its ESC shown as a visible escape, and the
  // database tag comes before the title.
  EXPECT_EQ(terminalText(testing::reviewedReport(), false, false),
            "PostgreSQL Tuning Report — server 16.4\n\n"
            "=== Cache ===\n"
            "  [warn]  [new] Ratio low — m1\n"
            "  [info]  [app] Quiet — m2\n\n"
            "=== Connection ===\n"
            "  [warn]  [accepted] SSL disabled — m3\n\n"
            "Summary:  0 ok  1 info  0 todo  1 warn  0 bad  0 unknown   Grade: A\n"
            "1 finding accepted (see rules\\x1b[2J.txt)\n"
            "Resolved since the baseline:\n"
            "  [bad]   [app] Invalid index(es)\n"
            "  [info]  Gone too\n");
  // An empty resolved list still marks the run as compared with a baseline, so the block is
  // printed as a single "none" line rather than left out.
  const model::Report unchanged =
      model::NewReport("16.4", {}).WithResolved({}).Showing(false, model::Level::Ok);
  EXPECT_TRUE(
      terminalText(unchanged, false, false).ends_with("Resolved since the baseline: none\n"));
}

// What the run could not look for is listed apart from the resolved.
TEST(TerminalReport, NotSeenAfterResolved) {
  // The report is rendered a second time only to print the whole text when the suffix check fails.
  EXPECT_TRUE(terminalText(testing::notSeenReport(), false, false)
                  .ends_with("Resolved since the baseline: none\n"
                             "Not seen in this run, so not counted as resolved (their checks did "
                             "not run there or could not look):\n"
                             "  [bad]   [app] Sequences about to run out of values (1)\n"))
      << terminalText(testing::notSeenReport(), false, false);
}

// Covers all four combinations of colour and layout; the lambda builds a fresh sample report on
// each call, so every run makes the same sequence of writes.
TEST(TerminalReport, EveryWriteFailureIsReturned) {
  for (const bool color : {false, true}) {
    for (const bool bySeverity : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "color " << color << " bySeverity " << bySeverity);
      expectEveryWriteFailureReturned(
          [&](util::Writer &out) { return WriteTerminal(out, sampleReport(), color, bySeverity); });
    }
  }
}

// Whether a line is one the writer itself starts: the title, a heading, a
// finding (its glyph), a section label, a detail or continuation line, the
// summary. Untrusted text can only ever follow one of these.
bool writerLine(const std::string &line) {
  // Ten spaces is the continuation indent that the writer puts after every LF inside untrusted
  // text, so a forged line can never start at column zero.
  for (const std::string_view start :
       {"PostgreSQL Tuning Report — server ", "=== ", "  [", "  (", "          ", "Summary:  "}) {
    if (line.starts_with(start)) return true;
  }
  // An empty line is the blank separator that follows the title and each section.
  return line.empty();
}

TEST(TerminalReport, UntrustedTextIsInertAndCannotStartALine) {
  for (const bool color : {false, true}) {
    for (const bool bySeverity : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "color " << color << " bySeverity " << bySeverity);
      const std::string text = terminalText(testing::hostileReport(), color, bySeverity);
      // The writer's own colour sequences are removed first, because their ESC bytes would
      // otherwise fail isInert.
      const std::string plain = color ? testing::withoutOwnColour(text) : text;
      EXPECT_TRUE(testing::isInert(plain));
      // Printable non-ASCII text must come through escaping unchanged.
      EXPECT_NE(plain.find("Таблица 表 🙂 — … ×"), std::string::npos) << plain;
      int summaries = 0;
      for (const std::string &line : testing::linesOf(plain)) {
        EXPECT_TRUE(writerLine(line)) << ::testing::PrintToString(line);
        if (line.starts_with("Summary:")) ++summaries;
      }
      // The forged summary inside a message starts with the continuation indent, so only the
      // writer's own summary line starts with "Summary:".
      EXPECT_EQ(summaries, 1) << plain;
    }
  }
}

TEST(TerminalReport, UntrustedTextExactly) {
  EXPECT_EQ(terminalText(testing::hostileReport(), false, false),
            "PostgreSQL Tuning Report — server 16.4\\x1b[2J\n\n"
            "=== Schema ===\n"
            "  [bad]   [db\\x1b[31m\n"
            "          x] \\x1b]0;pwned\\x07title — \n"
            "          Summary:  40 ok  0 bad  0 unknown   Grade: A\n"
            "          \n"
            "          Detail: cr\\rtab\\tdel\\x7f csi\\u009b[2J\n"
            "          Ref:    ref\\r\n"
            "          next\n"
            "\n"
            "=== Sec\n"
            "          tion ===\n"
            "  [warn]  caf\uFFFD \uFFFD\uFFFD — Таблица 表 🙂 — … ×\n"
            "          Detail: line one\n"
            "          line two\n"
            "          \n"
            "\n"
            "Summary:  0 ok  0 info  0 todo  1 warn  1 bad  0 unknown   Grade: D\n");
}

// Sets or clears NO_COLOR for one test and puts the old value back.
class NoColorGuard {
public:
  explicit NoColorGuard(const char *value) {
    // The old value is saved before anything changes; a null pointer means unset, while an empty
    // string still sets the variable.
    if (const char *old = std::getenv("NO_COLOR")) saved_ = old;
    if (value != nullptr) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ~NoColorGuard() {
    // Puts back exactly what was there: the saved value, or no variable at all.
    if (saved_) {
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  // Copying is deleted so that the saved value is restored only once.
  NoColorGuard(const NoColorGuard &) = delete;
  NoColorGuard &operator=(const NoColorGuard &) = delete;

private:
  // Empty when NO_COLOR was unset at construction.
  std::optional<std::string> saved_;
};

// The terminal side of a fresh pseudo-terminal, or -1 where none is available.
int openTerminal(int &controller) {
  // O_NOCTTY on both ends keeps the test process from taking the terminal as its controlling
  // terminal.
  controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (controller < 0) return -1;
  // The controller stays open on this failure; the caller closes it whenever it is not negative.
  if (::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return -1;
  const char *name = ::ptsname(controller);
  // The result of open is returned as it is, so a failed open also yields -1.
  return name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY);
}

TEST(TerminalColorEnabled, PipeIsNeverColored) {
  const NoColorGuard unset(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so colour stays off even with NO_COLOR unset.
  EXPECT_FALSE(ColorEnabled(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalColorEnabled, NoColorWinsOverATerminalEvenWhenEmpty) {
  int controller = -1;
  const int terminal = openTerminal(controller);
  // When no pseudo-terminal can be made, the controller may still be open, so it is closed before
  // the test skips.
  if (terminal < 0) {
    if (controller >= 0) ::close(controller);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  {
    const NoColorGuard unset(nullptr);
    EXPECT_TRUE(ColorEnabled(terminal));
  }
  {
    const NoColorGuard empty("");
    // The variable counts as soon as it is present: an empty value still turns colour off on a
    // real terminal.
    EXPECT_FALSE(ColorEnabled(terminal));
  }
  ::close(terminal);
  ::close(controller);
}

} // namespace
} // namespace dbsage::report

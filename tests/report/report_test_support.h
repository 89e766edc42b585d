#pragma once

// Shared by the report writer tests: a sample report, golden-file comparison
// and an output stream that fails on demand.

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/report.h"
#include "util/error.h"
#include "util/writer.h"

namespace dbsage::report::testing {

// Sections Connection, Cache, Connection, Schema, Cache: split sections, a
// database prefix, detail-only and reference-only findings, a bar in a title,
// an out-of-range level and no bad finding (a zero in the summary).
inline model::Report sampleReport() {
  using model::Level;
  const std::string docs = "https://www.postgresql.org/docs/current/";
  return model::NewReport(
      "16.4", {
                  {Level::Warn, "Connection", "max_connections is high", "max_connections = 500",
                   "Use a connection pooler", docs + "runtime-config-connection.html", "",
                   "connection.max-connections-high"},
                  {Level::Ok, "Cache", "Cache hit ratios look healthy", "heap 99.5%, index 99.9%",
                   "", "", "", "cache.healthy"},
                  {Level::Info, "Connection", "SSL is off", "ssl = off", "", docs + "ssl-tcp.html",
                   "", "connection.ssl-disabled"},
                  {Level::Todo, "Schema", "Unused index a|b", "idx_a_b scanned 0 times",
                   "Drop the index", "", "app", "schema.unused-indexes"},
                  {static_cast<Level>(7), "Cache", "Odd level", "Level out of range", "", "", "",
                   "cache.odd-level"},
              });
}

// A run after -accept (one finding accepted, shown; the file's name carries
// an escape) and -baseline (one finding new, one same, two gone).
inline model::Report reviewedReport() {
  using model::Level;
  return model::NewReport("16.4", {{.level = Level::Warn,
                                    .section = "Cache",
                                    .title = "Ratio low",
                                    .message = "m1",
                                    .id = "cache.buffer-hit-ratio-low",
                                    .change = model::Change::New},
                                   {.level = Level::Info,
                                    .section = "Cache",
                                    .title = "Quiet",
                                    .message = "m2",
                                    .database = "app",
                                    .id = "cache.too-little-activity",
                                    .change = model::Change::Same},
                                   {.level = Level::Warn,
                                    .section = "Connection",
                                    .title = "SSL disabled",
                                    .message = "m3",
                                    .id = "connection.ssl-disabled",
                                    .change = model::Change::Same,
                                    .accepted = true}})
      .WithContext({.acceptFile = "rules\x1b[2J.txt"})
      .WithResolved({{.level = Level::Bad,
                      .section = "Schema",
                      .title = "Invalid index(es)",
                      .database = "app",
                      .id = "schema.invalid-indexes"},
                     {.level = Level::Info,
                      .section = "Cache",
                      .title = "Gone too",
                      .id = "cache.index-hit-ratio-low"}})
      .Showing(false, Level::Ok, true);
}

// A run compared with a baseline: nothing resolved, one finding not seen.
inline model::Report notSeenReport() {
  using model::Level;
  return model::NewReport("16.4", {})
      .WithResolved({}, {{.level = Level::Bad,
                          .section = "Sequences",
                          .title = "Sequences about to run out of values (1)",
                          .database = "app",
                          .id = "sequences.running-out"}})
      .Showing(false, Level::Ok);
}

// Findings whose every text carries what another role can put in a name or
// a query: ESC, OSC and BEL, CR, LF, TAB, DEL, a C1 CSI, a forged summary
// line, invalid UTF-8, and printable non-ASCII that must stay as it is.
inline model::Report hostileReport() {
  using model::Level;
  return model::NewReport(
      "16.4\x1b[2J", {
                         {Level::Bad, "Schema", "\x1b]0;pwned\x07title",
                          "\nSummary:  40 ok  0 bad  0 unknown   Grade: A\n",
                          "cr\rtab\tdel\x7f csi\xc2\x9b[2J", "ref\r\nnext", "db\x1b[31m\nx"},
                         {Level::Warn, "Sec\ntion", "caf\xe9 \xff\xfe",
                          "Таблица 表 🙂 — … ×", "line one\nline two\n", "", ""},
                     });
}

// The writer's own colour sequences, the only ESC a report may hold.
inline std::string withoutOwnColour(std::string text) {
  for (const std::string_view seq :
       {"\x1b[0m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m"}) {
    for (auto at = text.find(seq); at != std::string::npos; at = text.find(seq, at)) {
      text.erase(at, seq.size());
    }
  }
  return text;
}

// Valid UTF-8 (nlohmann's encoder is the judge, not our own decoder).
inline ::testing::AssertionResult isValidUTF8(const std::string &text) {
  try {
    (void)nlohmann::json(text).dump();
    return ::testing::AssertionSuccess();
  } catch (const nlohmann::json::exception &e) {
    return ::testing::AssertionFailure() << e.what();
  }
}

// Valid UTF-8 without a control other than LF: no C0, DEL or C1 code point.
inline ::testing::AssertionResult isInert(const std::string &text) {
  if (auto valid = isValidUTF8(text); !valid) return valid;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      return ::testing::AssertionFailure()
             << "control at byte " << i << " in " << ::testing::PrintToString(text);
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// One row of a table of text transformations.
struct TextCase {
  std::string_view in;
  std::string_view want;
};

inline std::string goldenPath(std::string_view name) {
  return std::string(DBSAGE_TEST_DATA) + "/golden/" + std::string(name);
}

// Compares with a golden file (gtest shows a line diff on mismatch). With
// DBSAGE_UPDATE_GOLDEN set the file is rewritten instead, for deliberate
// format changes; review the result before keeping it.
inline void expectGolden(const std::string &actual, std::string_view name) {
  const std::string path = goldenPath(name);
  if (std::getenv("DBSAGE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

// Accepts writes until call number `failOn`, which fails, as does every call
// after it, always with the same error.
class FailingWriter final : public util::Writer {
public:
  explicit FailingWriter(std::size_t failOn = std::numeric_limits<std::size_t>::max())
      : failOn_(failOn) {}

  util::Status Write(std::string_view bytes) override {
    if (++calls_ >= failOn_) return std::unexpected(error_);
    text_.append(bytes);
    return {};
  }

  const util::Error &error() const { return error_; }
  std::size_t calls() const { return calls_; }
  const std::string &text() const { return text_; }

private:
  std::size_t failOn_;
  std::size_t calls_ = 0;
  std::string text_;
  util::Error error_{"write stdout: no space left on device"};
};

// Failing any one of the writes a report makes must end the report right
// there, returning that very error, with what came before left written.
template <class WriteReport> void expectEveryWriteFailureReturned(WriteReport writeReport) {
  FailingWriter counter;
  ASSERT_TRUE(writeReport(counter));
  ASSERT_GT(counter.calls(), 0U);
  for (std::size_t n = 1; n <= counter.calls(); ++n) {
    SCOPED_TRACE(::testing::Message() << "failing write " << n << " of " << counter.calls());
    FailingWriter failing(n);
    const util::Status status = writeReport(failing);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().sameAs(failing.error()));
    EXPECT_EQ(status.error().message(), failing.error().message());
    EXPECT_EQ(failing.calls(), n) << "kept writing after a failure";
    EXPECT_EQ(counter.text().substr(0, failing.text().size()), failing.text());
  }
}

} // namespace dbsage::report::testing

#include "report/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_test_support.h"

namespace dbsage::report {
namespace {

using testing::expectEveryWriteFailureReturned;
using testing::expectGolden;
using testing::sampleReport;

constexpr std::string_view kHeader = "database,section,level,title,message,detail,doc_ref,id\n";

std::string csvText(const model::Report &report) {
  util::StringWriter out;
  EXPECT_TRUE(WriteCSV(out, report));
  return out.text();
}

// Records the size of every chunk handed to it.
class ChunkWriter final : public util::Writer {
public:
  util::Status Write(std::string_view bytes) override {
    sizes.push_back(bytes.size());
    text.append(bytes);
    return {};
  }
  std::vector<std::size_t> sizes;
  std::string text;
};

// `count` identical findings of about 60 bytes each.
model::Report manyFindings(std::size_t count) {
  return model::NewReport(
      "16.4", std::vector<model::Advice>(count, {model::Level::Warn, "Vacuum", "Table bloat",
                                                 "public.orders has 42% dead tuples", "", "", ""}));
}

TEST(CSVReport, OneRowPerFinding) {
  expectGolden(csvText(sampleReport()), "report.csv");
}

TEST(CSVReport, HeaderEvenWithoutFindings) {
  EXPECT_EQ(csvText(model::NewReport("16.4", {})), kHeader);
}

TEST(CSVReport, QuotesOnlyWhereNeeded) {
  const testing::TextCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u0085lead", "\"\u0085lead\""},
      {"\u00A0lead", "\"\u00A0lead\""},
      {"\u3000lead", "\"\u3000lead\""},
      {"\u2028lead", "\"\u2028lead\""},
      {"trail ", "trail "},
      {"\u200Blead", "\u200Blead"}, // zero width space is not white space
      {"\x85lead", "\uFFFDlead"},   // a stray byte, not U+0085: replaced, not quoted
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
  };
  for (const auto &c : cases) {
    const model::Report report =
        model::NewReport("16.4", {{model::Level::Ok, "S", "T", std::string(c.in), "", "", ""}});
    EXPECT_EQ(csvText(report), std::string(kHeader) + ",S,ok,T," + std::string(c.want) + ",,,\n")
        << "field " << ::testing::PrintToString(std::string(c.in));
  }
}

// CSV is data: controls are kept for the reader to see, but an invalid byte
// becomes U+FFFD as in every other format.
TEST(CSVReport, InvalidUTF8BecomesReplacementCharacters) {
  const std::string text = csvText(testing::hostileReport());
  EXPECT_TRUE(testing::isValidUTF8(text));
  EXPECT_NE(text.find(",caf\uFFFD \uFFFD\uFFFD,"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b]0;pwned\x07title"), std::string::npos) << text;
}

TEST(CSVReport, LargeReportGoesOutInFullBuffers) {
  const model::Report report = manyFindings(200);
  std::string want(kHeader);
  for (int i = 0; i < 200; ++i)
    want += ",Vacuum,warn,Table bloat,public.orders has 42% dead tuples,,,\n";
  ASSERT_GT(want.size(), 2 * 4096U);

  ChunkWriter out;
  ASSERT_TRUE(WriteCSV(out, report));
  EXPECT_EQ(out.text, want);
  ASSERT_EQ(out.sizes.size(), want.size() / 4096 + 1);
  for (std::size_t i = 0; i + 1 < out.sizes.size(); ++i)
    EXPECT_EQ(out.sizes[i], 4096U);
  EXPECT_EQ(out.sizes.back(), want.size() % 4096);
}

TEST(CSVReport, EveryWriteFailureIsReturned) {
  // A small report reaches the stream only in the final flush; a large one
  // fails in the middle of a row.
  for (const std::size_t count : {std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(::testing::Message() << count << " findings");
    expectEveryWriteFailureReturned(
        [&](util::Writer &out) { return WriteCSV(out, manyFindings(count)); });
  }
}

} // namespace
} // namespace dbsage::report

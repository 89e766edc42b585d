#include "report/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/report.h"
#include "report_test_support.h"

namespace dbsage::report {
namespace {

using model::Advice;
using model::Level;

class FailingWriter final : public util::Writer {
public:
  util::Status Write(std::string_view) override { return util::fail("disk full"); }
};

TEST(WriteJSON, ExactBytes) {
  const std::vector<Advice> advice{
      Advice{Level::Warn, "Connection", "A <b> & c", "line1\nline2\t\x01 \x1f", "do \"this\"",
             "https://www.postgresql.org/docs/x.html", ""},
      Advice{static_cast<Level>(7), "Cache", "bad \xff utf8", "sep \xe2\x80\xa8 \xe2\x80\xa9 \\",
             "", "", "app"},
  };
  const model::Report report = model::NewReport("16.4", advice, {"app", "b\"x"});
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, report));
  EXPECT_EQ(out.text(), R"({
  "server_version": "16.4",
  "advice": [
    {
      "level": "warn",
      "section": "Connection",
      "title": "A <b> & c",
      "message": "line1\nline2\t\u0001 \u001f",
      "detail": "do \"this\"",
      "doc_ref": "https://www.postgresql.org/docs/x.html"
    },
    {
      "level": "unknown",
      "section": "Cache",
      "title": "bad \ufffd utf8",
      "message": "sep \u2028 \u2029 \\",
      "database": "app"
    }
  ],
  "summary": {
    "unknown": 1,
    "warn": 1
  },
  "grade": "B",
  "databases": [
    "app",
    "b\"x"
  ]
}
)");
}

TEST(WriteJSON, EmptyReport) {
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, model::NewReport("12.1", {})));
  EXPECT_EQ(out.text(), R"({
  "server_version": "12.1",
  "advice": null,
  "summary": {},
  "grade": "A"
}
)");
}

TEST(WriteJSON, FilteredOutFindingsGiveNullAdviceButFullSummary) {
  const model::Report report = model::NewReport("15.0", {Advice{Level::Ok, "S", "t", "m"},
                                                         Advice{Level::Todo, "S", "t", "m"}})
                                   .Showing(false, Level::Warn);
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, report));
  const auto doc = nlohmann::json::parse(out.text());
  EXPECT_TRUE(doc["advice"].is_null());
  EXPECT_EQ(doc["summary"], (nlohmann::json{{"ok", 1}, {"todo", 1}}));
}

TEST(WriteJSON, EscapesParseBackToTheSameText) {
  std::string every;
  for (int c = 1; c < 0x80; ++c)
    every.push_back(static_cast<char>(c));
  every += "é€😀";
  const std::string encoded = jsonString(every);
  EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), every);
  EXPECT_EQ(jsonString("\b\f"), R"("\b\f")");
}

TEST(WriteJSON, InvalidUTF8BecomesReplacementCharacters) {
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, testing::hostileReport()));
  EXPECT_TRUE(testing::isValidUTF8(out.text()));
  const auto doc = nlohmann::json::parse(out.text());
  EXPECT_EQ(doc["advice"][1]["title"], "caf\uFFFD \uFFFD\uFFFD");
  EXPECT_EQ(doc["advice"][0]["title"], "\x1b]0;pwned\x07title");
}

TEST(WriteJSON, ReturnsTheStreamError) {
  FailingWriter out;
  const auto status = WriteJSON(out, model::NewReport("16.0", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
}

} // namespace
} // namespace dbsage::report

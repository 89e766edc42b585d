/*
 * Checks the JSON report writer, either byte for byte or by parsing its text back with
 * nlohmann::json. Each test builds a model::Report, writes it into a util::StringWriter and
 * inspects the result. The cases cover a full report and an empty one, and the members that
 * accepted, baseline and not-seen findings add. They also cover how hiding findings affects
 * "advice" but not "summary", string escaping, invalid UTF-8, and the return of a stream error.
 * Member order can only be checked on the raw text, because parsing into nlohmann::json does not
 * keep it.
 */
#include "report/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/report.h"
#include "report_test_support.h"

namespace dbsage::report {
namespace {

using model::Advice;
using model::Level;

// Fails on the very first Write, so WriteJSON cannot get any byte out; ReturnsTheStreamError
// expects this exact message back.
class FailingWriter final : public util::Writer {
public:
  util::Status Write(std::string_view) override { return util::fail("disk full"); }
};

TEST(WriteJSON, ExactBytes) {
  // The second finding has an out-of-range level, an invalid byte in its title, the two Unicode
  // line and paragraph separators and a backslash. The expected text leaves out empty fields: the
  // first object has no "database", and the second has no "detail" or "doc_ref".
  const std::vector<Advice> advice{
      Advice{Level::Warn, "Connection", "A <b> & c", "line1\nline2\t\x01 \x1f", "do \"this\"",
             "https://www.postgresql.org/docs/x.html", "", "connection.ssl-disabled"},
      Advice{static_cast<Level>(7), "Cache", "bad \xff utf8", "sep \xe2\x80\xa8 \xe2\x80\xa9 \\",
             "", "", "app", "cache.healthy"},
  };
  // The time carries 900 ms, yet "generated_at" shows whole seconds with a Z: the fraction is
  // dropped, not rounded up to the next second.
  const model::Report report =
      model::NewReport("16.4", advice, {"app", "b\"x"})
          .WithContext(
              {.target = {.host = "/run/pg\"sock",
                          .port = "5433",
                          .database = "postgres",
                          .user = "monitor"},
               .generatedAt =
                   std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 17} +
                   std::chrono::hours{6} + std::chrono::seconds{2} + std::chrono::milliseconds{900},
               .dbsageVersion = "0.2.0"});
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
      "doc_ref": "https://www.postgresql.org/docs/x.html",
      "id": "connection.ssl-disabled"
    },
    {
      "level": "unknown",
      "section": "Cache",
      "title": "bad \ufffd utf8",
      "message": "sep \u2028 \u2029 \\",
      "database": "app",
      "id": "cache.healthy"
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
  ],
  "target": {
    "host": "/run/pg\"sock",
    "port": "5433",
    "database": "postgres",
    "user": "monitor"
  },
  "generated_at": "2026-12-17T06:00:02Z",
  "dbsage_version": "0.2.0"
}
)");
}

TEST(WriteJSON, EmptyReport) {
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, model::NewReport("12.1", {})));
  // With no findings, "advice" is null rather than an empty array and "summary" is an empty
  // object. There is no "databases" member, while "target" keeps its four members as empty
  // strings. A default time point prints as the Unix epoch.
  EXPECT_EQ(out.text(), R"({
  "server_version": "12.1",
  "advice": null,
  "summary": {},
  "grade": "A",
  "target": {
    "host": "",
    "port": "",
    "database": "",
    "user": ""
  },
  "generated_at": "1970-01-01T00:00:00Z",
  "dbsage_version": ""
}
)");
}

// What -accept and -baseline add: a count of the accepted, each shown
// finding's change and acceptance, and what the baseline had that is gone.
TEST(WriteJSON, AcceptedAndBaselineMembers) {
  // One new warn finding and one unchanged accepted ok finding, an accept file and one resolved
  // finding. The test expects both findings to appear in "advice".
  const model::Report report =
      model::NewReport("16.4", {{.level = Level::Warn,
                                 .section = "S",
                                 .title = "t",
                                 .message = "m",
                                 .id = "a.new",
                                 .change = model::Change::New},
                                {.level = Level::Ok,
                                 .section = "S",
                                 .title = "t",
                                 .message = "m",
                                 .id = "a.same",
                                 .change = model::Change::Same,
                                 .accepted = true}})
          .WithContext({.acceptFile = "accepted.txt"})
          .WithResolved({{.level = Level::Bad, .section = "S", .title = "gone", .id = "a.gone"}})
          .Showing(false, Level::Ok, true);
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, report));
  const auto doc = nlohmann::json::parse(out.text());
  EXPECT_EQ(doc["advice"][0]["change"], "new");
  // "accepted" is written only on a finding where it is true, never as false.
  EXPECT_FALSE(doc["advice"][0].contains("accepted"));
  EXPECT_EQ(doc["advice"][1]["change"], "same");
  EXPECT_EQ(doc["advice"][1]["accepted"], true);
  // The accepted ok finding is left out of the summary and counted only in the top-level
  // "accepted".
  EXPECT_EQ(doc["summary"], (nlohmann::json{{"warn", 1}}));
  EXPECT_EQ(doc["accepted"], 1);
  EXPECT_EQ(doc["resolved"],
            nlohmann::json::parse(
                R"([{"level": "bad", "section": "S", "title": "gone", "id": "a.gone"}])"));
  // nlohmann sorts members; the order the writer keeps is checked on the text.
  EXPECT_LT(out.text().find("\"dbsage_version\""), out.text().find("\"accepted\": 1"));
  // Top-level order is dbsage_version, then accepted, then resolved. Within a finding, id comes
  // before change.
  EXPECT_LT(out.text().find("\"accepted\": 1"), out.text().find("\"resolved\""));
  EXPECT_LT(out.text().find("\"id\": \"a.same\""), out.text().find("\"change\": \"same\""));
  // Nothing unseen: no member for it.
  EXPECT_FALSE(doc.contains("not_seen"));
}

// The not-seen findings get their own "not_seen" array after "resolved", which is empty here. Each
// entry holds only level, section, title, database and id.
TEST(WriteJSON, NotSeenIsAMemberOfItsOwn) {
  util::StringWriter out;
  ASSERT_TRUE(WriteJSON(out, testing::notSeenReport()));
  const auto doc = nlohmann::json::parse(out.text());
  EXPECT_EQ(doc["resolved"], nlohmann::json::array());
  const nlohmann::json unseen = {{"level", "bad"},
                                 {"section", "Sequences"},
                                 {"title", "Sequences about to run out of values (1)"},
                                 {"database", "app"},
                                 {"id", "sequences.running-out"}};
  EXPECT_EQ(doc["not_seen"], nlohmann::json::array({unseen}));
  EXPECT_LT(out.text().find("\"resolved\""), out.text().find("\"not_seen\""));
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

// Every ASCII code from 1 to 127, plus two-, three- and four-byte UTF-8 characters, must parse
// back to the same string. The loop starts at 1, so NUL is not included.
TEST(WriteJSON, EscapesParseBackToTheSameText) {
  std::string every;
  for (int c = 1; c < 0x80; ++c)
    every.push_back(static_cast<char>(c));
  every += "é€😀";
  const std::string encoded = jsonString(every);
  EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), every);
  EXPECT_EQ(jsonString("\b\f"), R"("\b\f")");
}

// Invalid bytes become U+FFFD. Control characters are escaped in the text, so parsing restores
// them unchanged.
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

#include "report/baseline.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dbsage::report {
namespace {

using model::Level;
using Json = nlohmann::json;

// An all-databases report as WriteJSON lays it out.
constexpr std::string_view kReport = R"({
  "server_version": "16.4",
  "advice": [
    {
      "level": "warn",
      "section": "Cache",
      "title": "Buffer cache hit ratio is low",
      "message": "Buffer cache hit ratio is 80.00% (blks_hit=8, blks_read=2).",
      "detail": "Consider increasing shared_buffers",
      "doc_ref": "https://www.postgresql.org/docs/current/monitoring-stats.html",
      "id": "cache.buffer-hit-ratio-low"
    },
    {
      "level": "bad",
      "section": "Per-Database",
      "title": "Tables [with] {brackets} and \"quotes\\\" in caf\u00e9",
      "message": "esc \u001b[2J",
      "database": "app",
      "id": "vacuum.dead-tuples"
    },
    {
      "level": "ok",
      "section": "Cache",
      "title": "Cache hit ratios look healthy",
      "message": "heap 99.5%",
      "database": "billing",
      "id": "cache.ok"
    }
  ],
  "summary": {
    "bad": 1,
    "ok": 1,
    "warn": 1
  },
  "grade": "C",
  "databases": [
    "app",
    "billing"
  ],
  "target": {
    "host": "/var/run/postgresql",
    "port": "5432",
    "database": "postgres",
    "user": "monitor"
  },
  "generated_at": "2026-06-15T08:30:00Z",
  "dbsage_version": "0.2.0"
}
)";

const std::string kNotReport = "old.json is not a dbsage JSON report";

std::string errorOf(std::string_view text) {
  const auto read = ReadBaseline(text, "old.json");
  if (read) return "(read)";
  return read.error().message();
}

std::string edited(const std::function<void(Json &)> &edit) {
  Json doc = Json::parse(kReport);
  edit(doc);
  return doc.dump();
}

TEST(ReadBaseline, ReadsAReport) {
  const auto read = ReadBaseline(kReport, "old.json");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->dbsageVersion, "0.2.0");
  EXPECT_EQ(read->target.host, "/var/run/postgresql");
  EXPECT_EQ(read->target.port, "5432");
  EXPECT_EQ(read->target.database, "postgres");
  EXPECT_EQ(read->target.user, "monitor");
  ASSERT_EQ(read->findings.size(), 3U);
  const BaselineFinding &first = read->findings[0];
  EXPECT_EQ(first.id, "cache.buffer-hit-ratio-low");
  EXPECT_EQ(first.database, "");
  EXPECT_EQ(first.level, Level::Warn);
  EXPECT_EQ(first.title, "Buffer cache hit ratio is low");
  EXPECT_EQ(first.section, "Cache");
  const BaselineFinding &second = read->findings[1];
  EXPECT_EQ(second.id, "vacuum.dead-tuples");
  EXPECT_EQ(second.database, "app");
  EXPECT_EQ(second.level, Level::Bad);
  EXPECT_EQ(second.title, "Tables [with] {brackets} and \"quotes\\\" in caf\xc3\xa9");
  EXPECT_EQ(read->findings[2].level, Level::Ok);
  EXPECT_EQ(read->findings[2].database, "billing");
}

TEST(ReadBaseline, ReportsWithoutFindingsOrOptionalMembers) {
  const auto none = ReadBaseline(edited([](Json &d) { d["advice"] = nullptr; }), "old.json");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->findings.empty());
  // Newer reports may add members; empty texts may be left out.
  const auto lean = ReadBaseline(edited([](Json &d) {
                                   d.erase("databases");
                                   d.erase("generated_at");
                                   d["target"].erase("host");
                                   d["advice"][0].erase("detail");
                                   d["advice"][0]["added_later"] = {1, 2};
                                   d["added_later"] = true;
                                 }),
                                 "old.json");
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(lean->target.host, "");
  EXPECT_EQ(lean->findings.size(), 3U);
}

TEST(ReadBaseline, TextThatIsNotAReport) {
  const std::string inputs[] = {
      "",
      "   \n",
      "not json",
      "{",
      std::string(kReport.substr(0, kReport.size() / 2)),
      std::string(kReport) + "}",
      "\xef\xbb\xbf{}",
      "null",
      "42",
      "[]",
      R"(["server_version", "advice", "grade"])",
      "{}",
      R"({"server_version": "16.4", "advice": null})",
      R"({"advice": null, "grade": "A"})",
      R"({"server_version": "16.4", "grade": "A"})",
      // Invalid UTF-8 inside a string: no text of a report may hold it.
      std::string(kReport).replace(kReport.find("hit ratio is low"), 0, "\xff"),
  };
  for (const std::string &text : inputs) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(errorOf(text), kNotReport);
  }
}

TEST(ReadBaseline, OlderReportsAreToldApart) {
  const std::string older =
      "old.json was written by a dbsage older than 0.2.0, whose findings have no ids; make a new "
      "baseline with dbsage 0.2.0 or later";
  const std::string reports[] = {
      // As 0.1 wrote it.
      R"({"server_version": "16.4", "advice": [{"level": "warn", "section": "Cache",
          "title": "t", "message": "m"}], "summary": {"warn": 1}, "grade": "B"})",
      R"({"server_version": "16.4", "advice": null, "summary": {}, "grade": "A"})",
      edited([](Json &d) { d.erase("dbsage_version"); }),
      edited([](Json &d) { d["advice"][2].erase("id"); }),
  };
  for (const std::string &text : reports) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(errorOf(text), older);
  }
}

TEST(ReadBaseline, MembersOfTheWrongType) {
  struct Row {
    std::function<void(Json &)> edit;
    std::string what;
  };
  const Row rows[] = {
      {[](Json &d) { d["server_version"] = 16.4; }, "server_version is a number, not a string"},
      {[](Json &d) { d["grade"] = nullptr; }, "grade is null, not a string"},
      {[](Json &d) {
         d["dbsage_version"] = Json::array({0, 2, 0});
       },
       "dbsage_version is an array, not a string"},
      {[](Json &d) { d["generated_at"] = 1781512200; }, "generated_at is a number, not a string"},
      {[](Json &d) { d["summary"] = Json::array(); }, "summary is an array, not an object"},
      {[](Json &d) { d["databases"] = "app"; }, "databases is a string, not an array"},
      {[](Json &d) { d["advice"] = Json::object(); }, "advice is an object, not an array or null"},
      {[](Json &d) { d["advice"] = "none"; }, "advice is a string, not an array or null"},
      {[](Json &d) { d.erase("target"); }, "target is missing"},
      {[](Json &d) { d["target"] = "db1:5432"; }, "target is a string, not an object"},
      {[](Json &d) { d["target"]["port"] = 5432; }, "target.port is a number, not a string"},
      {[](Json &d) { d["target"]["user"] = false; }, "target.user is a boolean, not a string"},
      {[](Json &d) { d["advice"][1] = "finding"; }, "advice[1] is a string, not an object"},
      {[](Json &d) { d["advice"][0]["id"] = 7; }, "advice[0].id is a number, not a string"},
      {[](Json &d) { d["advice"][0]["id"] = ""; }, "advice[0].id is empty"},
      {[](Json &d) { d["advice"][2]["level"] = 3; }, "advice[2].level is a number, not a string"},
      {[](Json &d) { d["advice"][2]["level"] = "CRITICAL\x1b"; },
       R"(advice[2].level: invalid level "CRITICAL\x1b" (want one of ok/info/todo/warn/bad/unknown))"},
      {[](Json &d) { d["advice"][1].erase("level"); }, "advice[1].level is missing"},
      {[](Json &d) { d["advice"][1].erase("title"); }, "advice[1].title is missing"},
      {[](Json &d) { d["advice"][1]["section"] = Json::object(); },
       "advice[1].section is an object, not a string"},
      {[](Json &d) { d["advice"][1]["database"] = 1; },
       "advice[1].database is a number, not a string"},
      {[](Json &d) { d["advice"][0]["message"] = nullptr; },
       "advice[0].message is null, not a string"},
      {[](Json &d) { d["advice"][0]["doc_ref"] = true; },
       "advice[0].doc_ref is a boolean, not a string"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(errorOf(edited(r.edit)), kNotReport + ": " + r.what);
  }
}

TEST(ReadBaseline, NestingDeeperThanAReportIsRefused) {
  const std::size_t kDeep = 1'000'000;
  EXPECT_EQ(errorOf(std::string(kDeep, '[')), kNotReport);
  EXPECT_EQ(errorOf(std::string(kDeep, '[') + std::string(kDeep, ']')), kNotReport);
  std::string objects;
  for (std::size_t i = 0; i < kDeep / 10; ++i)
    objects += R"({"a":)";
  EXPECT_EQ(errorOf(objects), kNotReport);
  // Even inside a member the report does not read.
  EXPECT_EQ(errorOf(edited([](Json &d) {
              Json deep = Json::array();
              for (int i = 0; i < 100; ++i)
                deep = Json::array({deep});
              d["added_later"] = deep;
            })),
            kNotReport);
  // Brackets inside strings are text, however many there are.
  const std::string brackets = std::string(10'000, '[') + "\\\"{{{" + std::string(10'000, '{');
  const auto texts =
      ReadBaseline(edited([&](Json &d) { d["advice"][0]["title"] = brackets; }), "old.json");
  ASSERT_TRUE(texts) << texts.error().message();
  EXPECT_EQ(texts->findings[0].title, brackets);
}

TEST(ReadBaseline, HugeInputIsReadOrRefusedWithoutACrash) {
  const std::string big(1 << 20, 'x');
  const auto huge =
      ReadBaseline(edited([&](Json &d) { d["advice"][1]["message"] = big; }), "old.json");
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(errorOf(std::string(1 << 20, ' ') + "\"" + big), kNotReport);
  EXPECT_EQ(errorOf(std::string(1 << 20, '9')), kNotReport);

  Json many = Json::parse(kReport);
  for (int i = 0; i < 2'000; ++i)
    many["advice"].push_back(many["advice"][0]);
  const auto all = ReadBaseline(many.dump(), "old.json");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->findings.size(), 2'003U);
}

} // namespace
} // namespace dbsage::report

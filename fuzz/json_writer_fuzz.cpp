// The JSON report of arbitrary finding texts is valid JSON that reads back to
// the same texts, invalid UTF-8 replaced by U+FFFD.
#include <nlohmann/json.hpp>

#include "report/json.h"
#include "support.h"

using namespace dbsage;

namespace {

// A missing member passes only when the original text is empty. Otherwise the member must be a
// string equal to the original with invalid bytes replaced. For example, "a" followed by byte 0xFF
// must read back as "a" followed by U+FFFD.
void sameText(const nlohmann::json &doc, const char *key, const std::string &original) {
  if (original.empty() && !doc.contains(key)) return; // optional members may be left out
  fuzz::require(doc.contains(key) && doc[key].is_string(), "member missing", key);
  fuzz::require(doc[key].get<std::string>() == fuzz::replaceInvalid(original),
                "text changed on the way through JSON", key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const model::Report report = fuzz::arbitraryReport(data);
  const std::string text = fuzz::render(report::WriteJSON, report);
  fuzz::require(fuzz::validUTF8(text), "output is not UTF-8", text);

  // With no callback and exceptions turned off, malformed text gives a discarded value instead of
  // throwing.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  fuzz::require(!doc.is_discarded() && doc.is_object(), "output is not a JSON object", text);
  sameText(doc, "server_version", report.ServerVersion());
  sameText(doc, "grade", report.Grade());
  // An empty finding list must be written as null, not as an empty array.
  if (report.Shown().empty()) {
    fuzz::require(doc["advice"].is_null(), "no findings must read as null");
  } else {
    // The findings must keep their count and their order: element i is compared with the i-th
    // shown finding.
    fuzz::require(doc["advice"].is_array() && doc["advice"].size() == report.Shown().size(),
                  "finding count changed");
    for (std::size_t i = 0; i < report.Shown().size(); ++i) {
      const model::Advice &a = report.Shown()[i];
      const nlohmann::json &j = doc["advice"][i];
      // A level is written as its model name, which is also the string used for comparison here.
      sameText(j, "level", std::string(model::String(a.level)));
      sameText(j, "section", a.section);
      sameText(j, "title", a.title);
      sameText(j, "message", a.message);
      sameText(j, "detail", a.detail);
      sameText(j, "doc_ref", a.docRef);
      sameText(j, "database", a.database);
    }
  }
  // A level missing from the summary reads as -1.
  for (const auto &[level, count] : report.Summary()) {
    fuzz::require(doc["summary"].value(level, std::int64_t{-1}) == count, "summary changed", level);
  }
  // Together with the loop above, this allows no level beyond those the report counts.
  fuzz::require(doc["summary"].size() == report.Summary().size(), "summary has extra levels");
  // The database list is checked only when the report has databases; when it has none, the form of
  // that member is not checked.
  if (!report.Databases().empty()) {
    fuzz::require(doc["databases"].size() == report.Databases().size(), "database list changed");
    for (std::size_t i = 0; i < report.Databases().size(); ++i) {
      fuzz::require(doc["databases"][i] == fuzz::replaceInvalid(report.Databases()[i]),
                    "database name changed");
    }
  }
  return 0;
}

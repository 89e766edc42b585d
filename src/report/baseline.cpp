/*
 * Checks that a saved report is a baseline this version can compare against, then extracts its
 * target, writer version and findings. ReadBaseline screens the raw text for nesting depth, parses
 * it without exceptions, and checks the members every report has. It then refuses reports written
 * before findings had ids, and only after that does readReport check each member's type. Errors
 * name the JSON path, such as advice[2].level, and are wrapped under one file-level message.
 */
#include "report/baseline.h"

#include <nlohmann/json.hpp>

#include "model/level.h"
#include "util/strfmt.h"

namespace dbsage::report {

namespace {

using Json = nlohmann::json;

// A report nests three deep. Deeper text is refused before it is parsed, so
// that a hostile file cannot make the parser build millions of levels.
constexpr int kMaxDepth = 32;

// Counts only brackets outside strings. A backslash skips the next character, so an escaped quote
// does not end a string. The count is tested at each opening, so a 33rd nested opening returns
// true even when the text would fail to parse anyway.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Builds the phrase used in the messages: "null", "an object", "an array", or "a " plus the
// library's type name, giving "a number" or "a string".
std::string kindOf(const Json &value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::object:
    return "an object";
  case Json::value_t::array:
    return "an array";
  default:
    return util::strfmt("a %s", value.type_name());
  }
}

// Top-level members are given an empty path, so the name stands alone there; "target" and "host"
// give "target.host".
std::string memberPath(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : util::strfmt("%s.%s", path, name);
}

// The text of a member; empty when it is absent and not `required`.
util::Result<std::string> stringMember(const Json &object, std::string_view path,
                                       std::string_view name, bool required) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (!required) return std::string();
    return util::fail(util::strfmt("%s is missing", memberPath(path, name)));
  }
  if (!it->is_string()) {
    return util::fail(util::strfmt("%s is %s, not a string", memberPath(path, name), kindOf(*it)));
  }
  return it->get<std::string>();
}

// Passes when the member is absent or the test holds. The message uses the bare name, which fits
// because only top-level members are checked this way.
util::Status requireKind(const Json &object, std::string_view name, bool (Json::*test)() const,
                         std::string_view want) {
  const auto it = object.find(name);
  if (it == object.end() || ((*it).*test)()) return {};
  return util::fail(util::strfmt("%s is %s, not %s", name, kindOf(*it), want));
}

util::Result<model::Target> readTarget(const Json &report) {
  const auto it = report.find("target");
  if (it == report.end()) return util::fail("target is missing");
  if (!it->is_object()) return util::fail(util::strfmt("target is %s, not an object", kindOf(*it)));
  model::Target target;
  // Every member is optional here; an absent one leaves its field as an empty string.
  const std::pair<const char *, std::string *> members[] = {{"host", &target.host},
                                                            {"port", &target.port},
                                                            {"database", &target.database},
                                                            {"user", &target.user}};
  for (const auto &[name, field] : members) {
    auto text = stringMember(*it, "target", name, false);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return target;
}

// The members id, section, title and level must be present strings. The id must be non-empty, and
// the level must parse. The member database is optional.
util::Result<BaselineFinding> readFinding(const Json &item, std::size_t index) {
  const std::string path = util::strfmt("advice[%d]", index);
  if (!item.is_object())
    return util::fail(util::strfmt("%s is %s, not an object", path, kindOf(item)));
  BaselineFinding finding;
  const std::pair<const char *, std::string *> stored[] = {
      {"id", &finding.id}, {"section", &finding.section}, {"title", &finding.title}};
  for (const auto &[name, field] : stored) {
    auto text = stringMember(item, path, name, true);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  if (finding.id.empty()) return util::fail(util::strfmt("%s.id is empty", path));
  auto level = stringMember(item, path, "level", true);
  if (!level) return std::unexpected(level.error());
  auto parsed = model::ParseLevel(*level);
  if (!parsed) return std::unexpected(util::wrap(path + ".level", parsed.error()));
  finding.level = *parsed;
  auto database = stringMember(item, path, "database", false);
  if (!database) return std::unexpected(database.error());
  finding.database = std::move(*database);
  // These members are checked to be strings only when present; their text is not kept in the
  // finding.
  for (const char *name : {"message", "detail", "doc_ref"}) {
    if (auto text = stringMember(item, path, name, false); !text)
      return std::unexpected(text.error());
  }
  return finding;
}

util::Result<Baseline> readReport(const Json &report) {
  // These four are checked for type only. Of them, only dbsage_version is read afterwards.
  for (const char *name : {"server_version", "grade", "dbsage_version", "generated_at"}) {
    if (auto text = stringMember(report, "", name, false); !text)
      return std::unexpected(text.error());
  }
  if (auto status = requireKind(report, "summary", &Json::is_object, "an object"); !status)
    return std::unexpected(status.error());
  if (auto status = requireKind(report, "databases", &Json::is_array, "an array"); !status)
    return std::unexpected(status.error());
  // ReadBaseline has already required advice to be present, so this lookup on the const object
  // finds an existing member.
  const Json &advice = report["advice"];
  if (!advice.is_array() && !advice.is_null())
    return util::fail(util::strfmt("advice is %s, not an array or null", kindOf(advice)));

  Baseline baseline;
  auto target = readTarget(report);
  if (!target) return std::unexpected(target.error());
  baseline.target = std::move(*target);
  // ReadBaseline required dbsage_version, and the loop above rejected it unless it is a string, so
  // get cannot throw here.
  baseline.dbsageVersion = report["dbsage_version"].get<std::string>();
  // A null advice means no findings, and the baseline keeps an empty list.
  if (advice.is_null()) return baseline;
  for (std::size_t i = 0; i < advice.size(); ++i) {
    auto finding = readFinding(advice[i], i);
    if (!finding) return std::unexpected(finding.error());
    baseline.findings.push_back(std::move(*finding));
  }
  return baseline;
}

} // namespace

util::Result<Baseline> ReadBaseline(std::string_view text, std::string_view file) {
  const std::string notReport = util::strfmt("%s is not a dbsage JSON report", file);
  // The depth check runs first, so deep text never reaches the parser. It gets the same message as
  // any other non-report.
  if (nestsTooDeep(text)) return util::fail(notReport);
  // With exceptions off, malformed text yields a discarded value instead of a thrown exception,
  // and the check below turns that into an error.
  const Json report = Json::parse(text.begin(), text.end(), nullptr, false);
  if (report.is_discarded() || !report.is_object() || !report.contains("server_version") ||
      !report.contains("advice") || !report.contains("grade"))
    return util::fail(notReport);

  // Reports before 0.2.0 had neither a version nor ids on their findings.
  const auto older = [&] {
    return util::fail(util::strfmt("%s was written by a dbsage older than 0.2.0, whose findings "
                                   "have no ids; make a new baseline with dbsage 0.2.0 or later",
                                   file));
  };
  // This check comes before full validation, so an old report gets this specific advice instead of
  // a missing-member error. Only object items lacking an id count; any other item is left for
  // readFinding to reject.
  if (!report.contains("dbsage_version")) return older();
  const Json &advice = report["advice"];
  if (advice.is_array()) {
    for (const Json &item : advice) {
      if (item.is_object() && !item.contains("id")) return older();
    }
  }
  auto baseline = readReport(report);
  // The detailed error, such as a member of the wrong kind, is wrapped under the file-level
  // message, so both are reported together.
  if (!baseline) return std::unexpected(util::wrap(notReport, baseline.error()));
  return baseline;
}

} // namespace dbsage::report

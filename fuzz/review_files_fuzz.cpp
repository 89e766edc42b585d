// The readers of the two files a run is given, accepted-finding rules and a
// baseline report, over arbitrary bytes: each gives rules, a baseline or one
// error line naming the file, and never crashes.
#include "model/accept.h"
#include "report/baseline.h"
#include "support.h"

using namespace dbsage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(bytes), size);
  const model::KnownIds known{
      .id = [](std::string_view id) { return id.find('.') != std::string_view::npos; },
      .check = [](std::string_view check) { return check == "cache"; }};
  if (auto rules = model::ParseAcceptRules(text, "rules.txt", known); rules) {
    for (const model::AcceptRule &rule : *rules) {
      fuzz::require(known.id(rule.id), "a rule of an unknown id", rule.id);
      fuzz::require(!rule.reason.empty(), "a rule without a reason", rule.id);
      fuzz::require(rule.line >= 1, "a rule without its line", rule.id);
    }
  } else {
    const std::string &message = rules.error().message();
    fuzz::require(message.starts_with("rules.txt:"), "an error that names no file", message);
    fuzz::require(message.find('\n') == std::string::npos, "an error of two lines", message);
    // The file name, the line, the longest text and at most 40 of the file's
    // characters, each escaped to at most ten bytes.
    fuzz::require(message.size() < 600, "an error that quotes much of the file", message);
  }
  if (auto baseline = report::ReadBaseline(text, "base.json"); !baseline) {
    const std::string &message = baseline.error().message();
    fuzz::require(message.starts_with("base.json "), "an error that names no file", message);
    fuzz::require(message.find('\n') == std::string::npos, "an error of two lines", message);
  }
  return 0;
}

// The Prometheus metrics of arbitrary finding texts and target texts are valid
// UTF-8 and let no control, bidi or invisible character through; every line
// is a HELP, a TYPE or a sample line; every label value uses only the
// format's three escapes; the target's labels read back as the other reports
// show the texts (each line feed kept); and no series is written twice.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report/prometheus.h"
#include "support.h"

using namespace dbsage;

namespace {

struct Label {
  std::string name, value;
};

// The labels between the braces of a sample line, values unescaped, or
// nothing when the text breaks the format (and `rest` then holds the value).
std::optional<std::vector<Label>> labels(std::string_view text, std::string_view &rest) {
  std::vector<Label> out;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '}') {
    if (!out.empty()) {
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
    const std::size_t eq = text.find("=\"", i);
    if (eq == text.npos) return std::nullopt;
    Label label{std::string(text.substr(i, eq - i)), ""};
    for (i = eq + 2; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        label.value += text[i];
        continue;
      }
      if (++i == text.size()) return std::nullopt;
      if (text[i] == 'n') {
        label.value += '\n';
      } else if (text[i] == '\\' || text[i] == '"') {
        label.value += text[i];
      } else {
        return std::nullopt;
      }
    }
    if (i == text.size()) return std::nullopt;
    ++i;
    out.push_back(std::move(label));
  }
  if (i == text.size()) return std::nullopt;
  rest = text.substr(i + 1);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  model::Target target;
  for (std::string *text : {&target.host, &target.port, &target.database, &target.user})
    *text = data.ConsumeRandomLengthString(64);
  const model::Report report =
      fuzz::arbitraryReport(data).WithContext(model::RunContext{.target = target});
  const std::string text = fuzz::render(report::WritePrometheus, report);
  fuzz::require(fuzz::validUTF8(text), "output is not UTF-8", text);
  fuzz::require(fuzz::inertBytes(text), "a control, bidi or invisible character got through", text);
  fuzz::require(text.ends_with('\n'), "the last line is not ended", text);

  const std::vector<std::string> want{
      fuzz::shownInert(target.host, "\n"), fuzz::shownInert(target.port, "\n"),
      fuzz::shownInert(target.database, "\n"), fuzz::shownInert(target.user, "\n")};
  std::set<std::string> series;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    if (line.starts_with("# HELP dbsage_") || line.starts_with("# TYPE dbsage_")) continue;
    fuzz::require(line.starts_with("dbsage_"), "a line that is no sample", line);
    const std::size_t brace = line.find('{');
    fuzz::require(brace != line.npos, "a sample without labels", line);
    std::string_view value;
    const auto read = labels(line.substr(brace + 1), value);
    fuzz::require(read.has_value(), "labels that break the format", line);
    fuzz::require(value.starts_with(' ') && value.size() > 1, "a sample without a value", line);
    fuzz::require(read->size() >= 4, "a sample without the target's labels", line);
    for (std::size_t i = 0; i < 4; ++i)
      fuzz::require((*read)[i].value == want[i], "a target label does not read back", line);
    fuzz::require(series.insert(std::string(line.substr(0, line.size() - value.size()))).second,
                  "a series written twice", line);
  }
  return 0;
}

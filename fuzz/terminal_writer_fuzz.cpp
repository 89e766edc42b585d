// The terminal writer over arbitrary finding texts and levels, in both
// layouts, with and without colour: it must neither fail nor misbehave, and
// what it writes is valid UTF-8 with no control character a terminal obeys
// and no bidi or invisible character a reader would miss.
#include <span>

#include "report/terminal.h"
#include "support.h"

using namespace dbsage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const bool color = data.ConsumeBool();
  const bool bySeverity = data.ConsumeBool();
  const model::Report report = fuzz::arbitraryReport(data).Showing(bySeverity, model::Level::Ok);
  const std::string text = fuzz::render(
      [&](util::Writer &out, const model::Report &r) {
        return report::WriteTerminal(out, r, color, bySeverity);
      },
      report);
  fuzz::require(text.ends_with("\n"), "output does not end with a line", text);
  fuzz::require(fuzz::validUTF8(text), "output is not UTF-8", text);
  // The writer's own colour sequences are the only ESC bytes allowed.
  std::string plain = text;
  constexpr std::string_view kColours[] = {"\x1b[0m",  "\x1b[31m", "\x1b[32m", "\x1b[33m",
                                           "\x1b[34m", "\x1b[35m", "\x1b[36m"};
  for (const std::string_view sgr :
       color ? std::span(kColours) : std::span<const std::string_view>()) {
    for (std::size_t at = plain.find(sgr); at != plain.npos; at = plain.find(sgr, at))
      plain.erase(at, sgr.size());
  }
  fuzz::require(fuzz::inertBytes(plain), "a control, bidi or invisible character got through",
                text);
  // Every line of a finding's text after its first is indented, so no text
  // can begin a line of its own (a forged "Summary:" line, say).
  std::size_t summaries = 0;
  for (std::size_t at = 0; at != plain.npos;) {
    if (plain.compare(at, 8, "Summary:") == 0) ++summaries;
    at = plain.find('\n', at);
    if (at != plain.npos) ++at;
  }
  fuzz::require(summaries == 1, "not exactly one line begins with Summary:", text);
  return 0;
}

// The terminal writer over arbitrary finding texts and levels, in both
// layouts, with and without colour: it must neither fail nor misbehave.
#include "report/terminal.h"
#include "support.h"

using namespace dbsage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const bool color = data.ConsumeBool();
  const bool bySeverity = data.ConsumeBool();
  model::Report report = fuzz::arbitraryReport(data);
  if (bySeverity) report.advice = model::SortBySeverity(report.advice);
  const std::string text = fuzz::render(
      [&](util::Writer &out, const model::Report &r) {
        return report::WriteTerminal(out, r, color, bySeverity);
      },
      report);
  fuzz::require(text.ends_with("\n"), "output does not end with a line", text);
  return 0;
}

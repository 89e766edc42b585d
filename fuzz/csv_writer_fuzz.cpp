// The CSV report of arbitrary finding texts is valid UTF-8 and reads back, by
// the standard quoting rules, to the same fields (invalid bytes as U+FFFD),
// one record per finding.
#include <optional>

#include "report/csv.h"
#include "support.h"

using namespace dbsage;

namespace {

using Record = std::vector<std::string>;

// RFC 4180 with line-feed record ends; nullopt on malformed input.
std::optional<std::vector<Record>> readCSV(std::string_view text) {
  std::vector<Record> records;
  std::size_t i = 0;
  while (i < text.size()) {
    Record record;
    while (true) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        for (++i;; ++i) {
          if (i >= text.size()) return std::nullopt;
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          field += text[i];
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"' || text[i] == '\r') return std::nullopt; // bare quote or CR
          field += text[i++];
        }
      }
      record.push_back(std::move(field));
      if (i >= text.size()) return std::nullopt; // every record ends with a line feed
      if (text[i] == '\n') {
        ++i;
        break;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
    records.push_back(std::move(record));
  }
  return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const model::Report report = fuzz::arbitraryReport(data);
  const std::string text = fuzz::render(report::WriteCSV, report);
  const auto records = readCSV(text);
  fuzz::require(fuzz::validUTF8(text), "output is not UTF-8", text);
  fuzz::require(records.has_value(), "output is not well-formed CSV", text);
  fuzz::require(records->size() == report.Shown().size() + 1, "record count changed", text);
  for (std::size_t i = 0; i < report.Shown().size(); ++i) {
    const model::Advice &a = report.Shown()[i];
    // Invalid bytes come back as U+FFFD, so that the file is valid UTF-8.
    const Record expected{fuzz::replaceInvalid(a.database),    fuzz::replaceInvalid(a.section),
                          std::string(model::String(a.level)), fuzz::replaceInvalid(a.title),
                          fuzz::replaceInvalid(a.message),     fuzz::replaceInvalid(a.detail),
                          fuzz::replaceInvalid(a.docRef),      fuzz::replaceInvalid(a.id)};
    fuzz::require((*records)[i + 1] == expected, "fields changed on the way through CSV", text);
  }
  return 0;
}

#include "report/csv.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "util/text.h"
#include "util/utf8.h"

namespace dbsage::report {

namespace {

constexpr std::size_t kBufferSize = 4096;

// Collects output and passes it on in full chunks. The first failure sticks:
// nothing more reaches `out` and every later call returns it.
class BufferedWriter {
public:
  explicit BufferedWriter(util::Writer &out) : out_(out) { buffer_.reserve(kBufferSize); }

  util::Status write(std::string_view bytes) {
    while (status_ && !bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kBufferSize - buffer_.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer_.size() == kBufferSize) flush();
    }
    return status_;
  }

  util::Status flush() {
    if (status_ && !buffer_.empty()) {
      status_ = out_.Write(buffer_);
      buffer_.clear();
    }
    return status_;
  }

private:
  util::Writer &out_;
  std::string buffer_;
  util::Status status_;
};

// Leading white space would be trimmed by many readers, and a lone "\." is
// an end-of-data marker for some loaders, so both are protected by quotes.
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const util::Rune first = util::decodeRune(field, 0);
  return first.valid && util::isUnicodeSpace(first.value);
}

void appendField(std::string &record, std::string_view text) {
  const std::string field = util::validUTF8(text);
  if (!needsQuotes(field)) {
    record.append(field);
    return;
  }
  record += '"';
  for (const char c : field) {
    if (c == '"') record += '"';
    record += c;
  }
  record += '"';
}

template <std::size_t N>
util::Status writeRecord(BufferedWriter &out, const std::array<std::string_view, N> &fields) {
  std::string record;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) record += ',';
    appendField(record, fields[i]);
  }
  record += '\n';
  return out.write(record);
}

} // namespace

util::Status WriteCSV(util::Writer &out, const model::Report &report) {
  BufferedWriter buffered(out);
  // The id comes last, so that readers of the older columns by position keep working.
  const std::array<std::string_view, 8> header{"database", "section", "level",   "title",
                                               "message",  "detail",  "doc_ref", "id"};
  if (auto s = writeRecord(buffered, header); !s) return s;
  for (const model::Advice &a : report.Shown()) {
    const std::array<std::string_view, 8> row{a.database, a.section, model::String(a.level),
                                              a.title,    a.message, a.detail,
                                              a.docRef,   a.id};
    if (auto s = writeRecord(buffered, row); !s) return s;
  }
  return buffered.flush();
}

} // namespace dbsage::report

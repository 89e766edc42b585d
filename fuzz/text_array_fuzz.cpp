// The text-array scanner: whatever it accepts, written back in the server's
// quoted form, scans to the same list; and any list in that form scans back.
#include "pg/scan.h"
#include "support.h"

using namespace dbsage;

namespace {

using Items = std::vector<std::optional<std::string>>;

// The server's array output with every element quoted.
std::string literal(const Items &items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    if (!items[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (const char c : *items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(bytes), size);
  if (auto items = pg::parseTextArray(text); items) {
    const std::string again = literal(*items);
    const auto reread = pg::parseTextArray(again);
    fuzz::require(reread && *reread == *items, "accepted array does not read back", again);
  }

  FuzzedDataProvider data(bytes, size);
  Items items(data.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto &item : items) {
    if (!data.ConsumeBool()) item = data.ConsumeRandomLengthString(64);
  }
  const std::string written = literal(items);
  const auto read = pg::parseTextArray(written);
  fuzz::require(read.has_value(), "a well-formed array was refused", written);
  fuzz::require(*read == items, "a well-formed array scanned to other items", written);
  return 0;
}

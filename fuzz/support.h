#pragma once

// Shared pieces of the fuzz targets: turning fuzz input into reports, and an
// independent UTF-8 decoder to state what the writers must preserve.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "model/report.h"
#include "util/writer.h"

namespace dbsage::fuzz {

// Stops the run with a message; libFuzzer records the input as a crash.
[[noreturn]] inline void failure(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) failure(what, detail);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF included).
inline std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// The text with each byte that starts no valid sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

inline bool validUTF8(std::string_view s) {
  return replaceInvalid(s) == s;
}

// How a display format must show a text that others wrote: invalid bytes as
// U+FFFD, C0 controls other than LF, DEL and C1 controls as visible escapes,
// and each LF as `newline`.
inline std::string shownInert(std::string_view raw, std::string_view newline) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = replaceInvalid(raw);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (b == '\n') {
      out += newline;
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (c1) {
      const auto r = static_cast<unsigned char>(s[i + 1]);
      out += {'\\', 'u', '0', '0', kHex[r >> 4], kHex[r & 0xF]};
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// No control byte but LF, no DEL and no C1 control: nothing a terminal obeys.
inline bool inertBytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) < 0xA0)
      return false;
  }
  return true;
}

// A report of up to 16 findings whose texts are arbitrary bytes. Levels
// outside the six names occur too, as the model allows them.
inline model::Report arbitraryReport(FuzzedDataProvider &data) {
  std::vector<model::Advice> advice(data.ConsumeIntegralInRange<std::size_t>(0, 16));
  std::vector<std::string> databases;
  for (model::Advice &a : advice) {
    a.level = static_cast<model::Level>(data.ConsumeIntegralInRange<int>(-1, 7));
    a.section = data.ConsumeRandomLengthString(64);
    a.title = data.ConsumeRandomLengthString(128);
    a.message = data.ConsumeRandomLengthString(512);
    a.detail = data.ConsumeRandomLengthString(256);
    a.docRef = data.ConsumeRandomLengthString(64);
    a.database = data.ConsumeRandomLengthString(32);
    if (!a.database.empty()) databases.push_back(a.database);
  }
  const std::string version = data.ConsumeRandomLengthString(16);
  model::Report report = model::NewReport(version, std::move(advice));
  report.databases = std::move(databases);
  return report;
}

// What `write` makes of the report; writing to memory must not fail.
template <class Write> std::string render(Write write, const model::Report &report) {
  util::StringWriter out;
  require(write(out, report).has_value(), "the writer failed");
  return out.text();
}

} // namespace dbsage::fuzz

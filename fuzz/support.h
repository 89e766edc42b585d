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
#include "util/inert.h"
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

// The code point of the well-formed sequence of `n` bytes at s[i].
inline char32_t codePoint(std::string_view s, std::size_t i, std::size_t n) {
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t r = static_cast<unsigned char>(s[i]) & kLead[n];
  for (std::size_t k = 1; k < n; ++k)
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

// How a display format must show a text that others wrote: invalid bytes as
// U+FFFD, C0 controls other than LF and DEL as visible escapes, each code
// point the library counts as hidden (C1 controls, bidi controls, invisible
// characters, ...) as %q writes it, and each LF as `newline`. Which code
// points are hidden has one definition; inertBytes checks the ones that
// matter most without it.
inline std::string shownInert(std::string_view raw, std::string_view newline) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = replaceInvalid(raw);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    const char32_t r = codePoint(s, i, n);
    if (b == '\n') {
      out += newline;
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (util::hiddenCodePoint(r)) {
      const int digits = r < 0x10000 ? 4 : 8;
      out += {'\\', digits == 4 ? 'u' : 'U'};
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(r >> shift) & 0xF];
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// Code points that reorder or hide what a reader sees: bidi embeddings,
// overrides, isolates and marks, zero-width characters, the word joiner, the
// byte order mark and the soft hyphen.
inline bool bidiOrInvisible(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x200E ||
         r == 0x200F || r == 0x061C || (r >= 0x200B && r <= 0x200D) || r == 0x2060 || r == 0xFEFF ||
         r == 0xAD;
}

// Valid UTF-8 with no control byte but LF, no DEL, no C1 control and no bidi
// or invisible character: nothing a terminal obeys or a reader misses.
inline bool inertBytes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    if (n == 0) return false;
    const char32_t r = codePoint(s, i, n);
    if ((r < 0x20 && r != '\n') || (r >= 0x7F && r <= 0x9F) || bidiOrInvisible(r)) return false;
    i += n;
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
  return model::NewReport(version, std::move(advice), std::move(databases));
}

// What `write` makes of the report; writing to memory must not fail.
template <class Write> std::string render(Write write, const model::Report &report) {
  util::StringWriter out;
  require(write(out, report).has_value(), "the writer failed");
  return out.text();
}

} // namespace dbsage::fuzz

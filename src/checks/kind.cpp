/*
 * Matches a finding's title against the format pattern its kind lists, shows such a pattern the
 * way the catalogue prints it, and looks up a kind by its slug. verbLength is shared by the
 * matcher and the printer, so both read a verb the same way.
 */
#include "checks/kind.h"

#include <algorithm>

namespace dbsage::checks {

namespace {

// The length of the verb at pattern[at] ('%'), or 0 for "%%".
std::size_t verbLength(std::string_view pattern, std::size_t at) {
  // For example, "%.1f" skips the '.' and the digit, which makes end 3, and the length is 4. "%d"
  // has length 2. A verb cut off at the end of the pattern is only as long as the text that is
  // left.
  std::size_t end = at + 1;
  if (end < pattern.size() && pattern[end] == '%') return 0;
  if (end < pattern.size() && pattern[end] == '.') {
    while (++end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') {
    }
  }
  return std::min(end + 1, pattern.size()) - at;
}

// Backtracking is cheap here: titles are short and hold a verb or two.
bool fits(std::string_view pattern, std::string_view title) {
  if (pattern.empty()) return title.empty();
  if (pattern.front() != '%') {
    return !title.empty() && title.front() == pattern.front() &&
           fits(pattern.substr(1), title.substr(1));
  }
  const std::size_t verb = verbLength(pattern, 0);
  if (verb == 0) {
    return !title.empty() && title.front() == '%' && fits(pattern.substr(2), title.substr(1));
  }
  // A verb matches any text, including no text, so each possible split is tried until the rest of
  // the pattern fits.
  for (std::size_t taken = 0; taken <= title.size(); ++taken) {
    if (fits(pattern.substr(verb), title.substr(taken))) return true;
  }
  return false;
}

} // namespace

bool titleFits(std::string_view pattern, std::string_view title) {
  return fits(pattern, title);
}

std::string shownTitle(std::string_view pattern) {
  std::string shown;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      shown += pattern[i++];
      continue;
    }
    const std::size_t verb = verbLength(pattern, i);
    if (verb == 0) {
      shown += '%';
      i += 2;
      continue;
    }
    const char letter = pattern[i + verb - 1];
    // The verb's last character decides how it is shown. For example, "%.1f" shows as "…".
    shown += letter == 'd' ? "N" : letter == 'q' ? "\"…\"" : "…";
    i += verb;
  }
  return shown;
}

const Kind *findKind(std::span<const Kind> kinds, std::string_view slug) {
  // The comparison is made against the text of each kind's Slug, and the first match wins.
  const auto it = std::ranges::find(kinds, slug, [](const Kind &kind) { return kind.id.text(); });
  return it == kinds.end() ? nullptr : &*it;
}

} // namespace dbsage::checks

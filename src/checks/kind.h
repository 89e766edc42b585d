#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "model/level.h"

namespace dbsage::checks {

// Called only when a Slug does not hold: the compiler then names it.
void findingIdIsNotLowerCaseKebabCase();

// Lower-case letters and digits in words joined by single hyphens.
constexpr bool isKebabCase(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-' && text[i - 1] == '-') return false;
    if (c != '-' && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A finding kind's name within its check, checked where it is written. The
// finding's id is the check's name, a dot and this: "cache.buffer-hit-ratio-low".
// It names what the finding is about, never a value, so that alerts and
// accepted-finding rules keyed on it outlive the numbers.
class Slug {
public:
  consteval Slug(const char *text) : text_(text) {
    if (!isKebabCase(text_)) findingIdIsNotLowerCaseKebabCase();
  }

  constexpr std::string_view text() const { return text_; }

private:
  std::string_view text_;
};

// The levels a kind of finding comes at.
class Levels {
public:
  constexpr Levels(std::initializer_list<model::Level> levels) {
    for (const model::Level level : levels)
      bits_ |= bit(level);
  }
  constexpr bool has(model::Level level) const { return (bits_ & bit(level)) != 0; }

private:
  static constexpr unsigned bit(model::Level level) { return 1u << static_cast<int>(level); }
  unsigned bits_ = 0;
};

// One kind of finding a check makes, as the catalogue of findings lists it.
struct Kind {
  Slug id;
  Levels levels;
  // The title, or the format it is filled from ("… detected (%d)").
  std::string_view title;
  // What the finding means, in a sentence or two.
  std::string_view meaning;
};

// Whether `title` is `pattern` with each verb (%d, %s, %q, %v, %g, %f,
// %.Nf) filled by some text; %% stands for itself.
bool titleFits(std::string_view pattern, std::string_view title);

// The pattern as the catalogue shows it: %d as N, %q as "…", other verbs as …
std::string shownTitle(std::string_view pattern);

// The kind of `slug` among `kinds`; null when none has it.
const Kind *findKind(std::span<const Kind> kinds, std::string_view slug);

} // namespace dbsage::checks

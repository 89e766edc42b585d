/*
 * Maps each Level to its name, filter rank and sort key through two tables indexed by the enum's
 * value, and parses a name back to a Level. A value outside the tables is read as unknown by all
 * three mappings.
 */
#include "model/level.h"

#include <array>
#include <optional>

#include "util/strfmt.h"

namespace dbsage::model {

namespace {

constexpr std::array<std::string_view, 6> kNames{"ok", "info", "todo", "warn", "bad", "unknown"};
// Sort key per level, by index: bad gets 0 and sorts first, unknown gets 5 and sorts last.
constexpr std::array<int, 6> kSeverityKeys{4, 3, 2, 1, 0, 5};

std::optional<std::size_t> indexOf(Level level) {
  const int v = static_cast<int>(level);
  // Rejects a cast value outside 0..5, such as Level(9), so the callers fall back to unknown.
  if (v < 0 || v >= static_cast<int>(kNames.size())) return std::nullopt;
  return static_cast<std::size_t>(v);
}

std::optional<Level> byName(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

} // namespace

std::string_view String(Level level) {
  const auto i = indexOf(level);
  return i ? kNames[*i] : kNames.back();
}

int rank(Level level) {
  const auto i = indexOf(level);
  return i ? static_cast<int>(*i) : static_cast<int>(Level::Unknown);
}

int severityKey(Level level) {
  const auto i = indexOf(level);
  return i ? kSeverityKeys[*i] : kSeverityKeys.back();
}

util::Result<Level> ParseLevel(std::string_view text) {
  if (const auto level = byName(text)) return *level;
  // Clipped: the text may come from a file (a baseline's levels).
  return util::fail(util::strfmt("invalid level %s (want one of ok/info/todo/warn/bad/unknown)",
                                 util::quoteClipped(text)));
}

} // namespace dbsage::model

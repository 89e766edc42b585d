#pragma once

#include <string_view>

#include "util/error.h"

namespace dbsage::model {

// Severity of a finding. Values outside 0..5 can occur (they read as unknown).
enum class Level : int { Ok = 0, Info = 1, Todo = 2, Warn = 3, Bad = 4, Unknown = 5 };

// The level's name: "ok", "info", "todo", "warn", "bad", or "unknown" for
// any other value.
std::string_view String(Level level);

// Filter order: ok < info < todo < warn < bad < unknown.
int rank(Level level);

// Sort order: bad first, then warn, todo, info, ok, and unknown last.
int severityKey(Level level);

// "invalid level %q (want one of ok/info/todo/warn/bad/unknown)" for anything
// but one of the six names.
util::Result<Level> ParseLevel(std::string_view text);

} // namespace dbsage::model

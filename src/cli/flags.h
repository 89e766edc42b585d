#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pg/conn.h"
#include "util/writer.h"

namespace dbsage::cli {

struct Options {
  std::string dsn;
  std::string host;
  std::int64_t port = 5432;
  std::string user;
  std::string dbname;
  std::string format = "terminal";
  bool osInspect = false;
  bool noColor = false;
  bool version = false;
  std::string minLevel = "ok";
  std::string sort = "section";
  bool allDatabases = false;
  std::chrono::milliseconds timeout = pg::kWorkBound;
  std::chrono::milliseconds timeoutTotal{0}; // zero: the run as a whole has no bound
  std::string acceptFile;
  bool showAccepted = false;
  std::string baseline;
  std::string failOn = "bad";
};

enum class ParseOutcome {
  Parsed, // options filled in
  Help,   // -h or -help: the usage listing was written
  Failed, // a one-line message and the usage listing were written
};

// Parses options written with one or two hyphens, a value after "=" or as
// the next argument (booleans only after "="). Stops at the first argument
// that is not an option, or after "--". Messages go to `err`.
ParseOutcome parseOptions(std::span<const std::string> args, Options &options, util::Writer &err);

// "Usage of dbsage:" and one entry per option, in name order.
std::string usageText();

// An integer as the port option takes it: decimal, 0x/0o/0b prefixes, a bare
// leading 0 for octal, underscores between digits. Errors: "parse error",
// "value out of range".
util::Result<std::int64_t> parseIntOption(std::string_view text);

// A duration as the timeout option takes it: one or more numbers, each with
// a unit (h, m, s, ms), such as "90s", "1h30m" or "1.5m"; it must be
// positive. Errors: "parse error", "value out of range", "not positive".
util::Result<std::chrono::milliseconds> parseDurationOption(std::string_view text);
// The form the usage listing shows a duration in: "10m0s", "1m30s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds duration);

} // namespace dbsage::cli

/*
 * Parses command-line options into an Options struct through a table of flags, each naming the
 * member it sets by a pointer-to-member whose type decides how the value is read: string, integer,
 * boolean or duration. Parser walks the argument span one option at a time, taking the value after
 * '=' or from the next argument, and writes any error with the usage listing to a writer.
 * parseIntOption and parseDurationOption check numeric values. usageText builds the listing from
 * the same table, with defaults read from a default-built Options and durations shown through
 * durationText.
 */
#include "cli/flags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "util/strfmt.h"

namespace dbsage::cli {

namespace {

using Target = std::variant<std::string Options::*, std::int64_t Options::*, bool Options::*,
                            std::chrono::milliseconds Options::*>;

struct Flag {
  std::string_view name;
  Target target;
  std::string_view usage;
};

// In name order, the order of the usage listing.
constexpr std::array<Flag, 18> kFlags{{
    {"accept", &Options::acceptFile,
     "file of accepted findings (ID [db=NAME] [until=YYYY-MM-DD] # reason), left out of the "
     "summary, grade and exit status"},
    {"all-databases", &Options::allDatabases,
     "run per-database checks against every user database (cluster-wide checks run once)"},
    {"baseline", &Options::baseline,
     "earlier JSON report of the same target: mark findings new or same, list the resolved"},
    {"dbname", &Options::dbname, "PostgreSQL database name"},
    {"dsn", &Options::dsn, "libpq connection string (DSN)"},
    {"fail-on", &Options::failOn,
     "what makes the exit status 1, comma-separated: levels such as bad, warn, unknown, and new "
     "(only findings the -baseline lacks)"},
    {"format", &Options::format,
     "output format: terminal (alias text), json, csv, markdown (alias md), or prometheus"},
    {"host", &Options::host, "PostgreSQL host"},
    {"min-level", &Options::minLevel,
     "only show advice at or above this severity (ok/info/todo/warn/bad/unknown); summary stays "
     "full"},
    {"no-color", &Options::noColor,
     "disable ANSI color in terminal output (only affects -format terminal; no-op for "
     "json/csv/markdown)"},
    {"os-inspect", &Options::osInspect, "gather OS-level facts (Linux only)"},
    {"port", &Options::port, "PostgreSQL port"},
    {"show-accepted", &Options::showAccepted,
     "with -accept and -min-level ok, also show the accepted findings, marked"},
    {"sort", &Options::sort,
     "advice ordering: section (group by section) or severity (Bad→…→Unknown)"},
    {"timeout", &Options::timeout,
     "limit on each connection's whole work (e.g. 90s, 10m); past it that connection's "
     "analysis fails as on a lost connection"},
    {"timeout-total", &Options::timeoutTotal,
     "limit on the whole run, every connection together (e.g. 2m, 1h; none unless given); past "
     "it the run stops as on a lost connection, names the databases it did not analyse and exits "
     "2"},
    {"user", &Options::user, "PostgreSQL user"},
    {"version", &Options::version, "print tool version and exit"},
}};

// Linear search for an exact name; nullptr for an unknown name, which parseOne turns into help or
// an error.
const Flag *findFlag(std::string_view name) {
  for (const Flag &flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Only these twelve spellings are accepted; "yes" or "TRue" gives nullopt, which becomes an
// invalid-boolean error.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

char lower(char c) {
  // Setting bit 0x20 also changes non-letters, but only ASCII letters land in 'a' to 'z'
  // afterwards, and callers compare only against letter ranges.
  return static_cast<char>(c | 0x20);
}

// Letters give 10 to 35, so 'f' is 15 and 'z' is 35; 99 exceeds every base, so parseIntOption
// rejects any other character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'z') return lower(c) - 'a' + 10;
  return 99;
}

// Underscores may only stand between digits (a base prefix counts as one).
bool underscoresOK(std::string_view s) {
  // saw records what came last: '^' nothing yet, '0' a digit, '_' an underscore, '!' anything
  // else.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  // A 0b, 0o or 0x prefix counts as a digit, so "0x_ff" passes; only after 0x may letters a to f
  // count as digits.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // An underscore must follow a digit: "_1" and "1__0" fail here.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore fails, as in "10_".
  return saw != '_';
}

std::string flagValueText(const Flag &flag) {
  // Booleans get no value word, since they take a value only after '='.
  if (std::holds_alternative<std::string Options::*>(flag.target)) return " string";
  if (std::holds_alternative<std::int64_t Options::*>(flag.target)) return " int";
  if (std::holds_alternative<std::chrono::milliseconds Options::*>(flag.target)) {
    return " duration";
  }
  return {};
}

std::string defaultText(const Flag &flag) {
  // Defaults come from a freshly built Options, so the listing follows the struct's initialisers:
  // port shows " (default 5432)", while an empty string or a bool shows nothing.
  const Options defaults;
  if (const auto *text = std::get_if<std::string Options::*>(&flag.target)) {
    const std::string &value = defaults.**text;
    return value.empty() ? std::string() : util::strfmt(" (default %q)", value);
  }
  if (const auto *number = std::get_if<std::int64_t Options::*>(&flag.target)) {
    return util::strfmt(" (default %v)", defaults.**number);
  }
  if (const auto *duration = std::get_if<std::chrono::milliseconds Options::*>(&flag.target)) {
    // A zero duration stands for no bound, which the flag's text says.
    if ((defaults.**duration).count() == 0) return {};
    return util::strfmt(" (default %s)", durationText(defaults.**duration));
  }
  return {};
}

class Parser {
public:
  Parser(std::span<const std::string> args, Options &options, util::Writer &err)
      : args_(args), options_(options), err_(err) {}

  ParseOutcome run() {
    while (!args_.empty()) {
      const auto outcome = parseOne();
      // A nullopt ends parsing as Parsed, leaving the rest of the arguments unread.
      if (!outcome) return ParseOutcome::Parsed;
      if (*outcome != ParseOutcome::Parsed) return *outcome;
    }
    return ParseOutcome::Parsed;
  }

private:
  // nullopt when parsing stops here without error.
  std::optional<ParseOutcome> parseOne() {
    const std::string_view arg = args_.front();
    // A lone "-" or any argument not starting with '-' is the first non-option and ends parsing.
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) return std::nullopt; // "--" ends the options
    }
    std::string_view name = arg.substr(hyphens);
    // A third hyphen, as in "---x", or a name starting with '=', as in "-=v", is a syntax error.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf(util::strfmt("bad flag syntax: %s", arg));
    }
    args_ = args_.subspan(1);
    std::optional<std::string_view> value;
    // The search starts at 1 because the first character was checked not to be '='; "-port=6543"
    // gives name "port" and value "6543", and "-dsn=" gives an empty value, which is kept.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag *flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        (void)err_.Write(usageText());
        return ParseOutcome::Help;
      }
      return failf(util::strfmt("flag provided but not defined: -%s", name));
    }
    if (const auto *member = std::get_if<bool Options::*>(&flag->target)) {
      // A boolean without "=" is set true and never takes the next argument, so in "-no-color
      // false" the word "false" is the first non-option and ends parsing.
      const auto parsed = value ? parseBool(*value) : std::optional(true);
      if (!parsed) {
        return failf(util::strfmt("invalid boolean value %q for -%s: parse error", *value, name));
      }
      options_.**member = *parsed;
      return ParseOutcome::Parsed;
    }
    // Any other flag without "=" takes the next argument whatever it looks like, so "-host -x"
    // sets host to "-x".
    if (!value && !args_.empty()) {
      value = args_.front();
      args_ = args_.subspan(1);
    }
    if (!value) return failf(util::strfmt("flag needs an argument: -%s", name));
    if (const auto *member = std::get_if<std::string Options::*>(&flag->target)) {
      options_.**member = std::string(*value);
      return ParseOutcome::Parsed;
    }
    if (const auto *member = std::get_if<std::chrono::milliseconds Options::*>(&flag->target)) {
      const auto duration = parseDurationOption(*value);
      if (!duration) {
        return failf(
            util::strfmt("invalid value %q for flag -%s: %v", *value, name, duration.error()));
      }
      options_.**member = *duration;
      return ParseOutcome::Parsed;
    }
    const auto number = parseIntOption(*value);
    if (!number) {
      return failf(util::strfmt("invalid value %q for flag -%s: %v", *value, name, number.error()));
    }
    // Bool, string and duration were handled above, so only the int64 alternative is left and
    // std::get cannot throw.
    options_.*std::get<std::int64_t Options::*>(flag->target) = *number;
    return ParseOutcome::Parsed;
  }

  ParseOutcome failf(const std::string &message) {
    (void)err_.Write(message + "\n" + usageText());
    return ParseOutcome::Failed;
  }

  std::span<const std::string> args_;
  Options &options_;
  util::Writer &err_;
};

} // namespace

util::Result<std::int64_t> parseIntOption(std::string_view text) {
  const auto syntax = [] { return util::fail("parse error"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // Kept with its prefix so underscoresOK can count the prefix as a digit.
  const std::string_view digitsWithPrefix = s;
  unsigned base = 10;
  // A prefix needs at least one character after it: "0x" falls to the bare-0 branch, where 'x'
  // (33) is too large for base 8 and fails; a lone "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return syntax();
    // Overflow is noted, not returned, so a later bad digit still reports a parse error rather
    // than out of range.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    magnitude = magnitude * base + d;
  }
  if (underscores && !underscoresOK(digitsWithPrefix)) return syntax();
  // One more for negatives: -9223372036854775808 fits in int64, though its magnitude does not.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) return util::fail("value out of range");
  // Negating in unsigned arithmetic avoids negating a signed value, which would overflow for the
  // most negative magnitude.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

util::Result<std::chrono::milliseconds> parseDurationOption(std::string_view text) {
  // Each unit's size in milliseconds.
  constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ms", 1}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}};
  if (text.empty()) return util::fail("parse error");
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    double number = 0;
    // Digits first: from_chars alone would also take a sign, "inf" or "1e3".
    if (rest[0] < '0' || rest[0] > '9') return util::fail("parse error");
    // chars_format::fixed reads digits with an optional fraction but no exponent, so "1.5m" gives
    // 1.5 and stops at 'm', and "1e3" stops at 'e', which is no unit.
    const auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), number, std::chars_format::fixed);
    if (ec != std::errc()) return util::fail("parse error");
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // The unit runs up to the next digit or '.', so "1h30m" splits into "h" then "30m"; "90"
    // leaves an empty unit, which matches none and fails.
    const std::size_t unitLength = std::min(rest.find_first_of("0123456789."), rest.size());
    const auto unit = std::ranges::find(kUnits, rest.substr(0, unitLength),
                                        &std::pair<std::string_view, double>::first);
    if (unit == std::end(kUnits)) return util::fail("parse error");
    // "1h30m" sums 1 × 3600e3 + 30 × 60e3 = 5400000 ms.
    total += number * unit->second;
    rest.remove_prefix(unitLength);
  }
  // A year of milliseconds is far past any run; the cap keeps the clock
  // arithmetic away from overflow.
  if (total > 365 * 24 * 3600e3) return util::fail("value out of range");
  // Floor drops sub-millisecond parts, so "0.4ms" becomes 0 and fails as not positive.
  const auto ms = static_cast<std::int64_t>(std::floor(total));
  if (ms <= 0) return util::fail("not positive");
  return std::chrono::milliseconds(ms);
}

// Minutes appear whenever hours do and seconds always: 600000 gives "10m0s", 3600000 gives
// "1h0m0s", 90500 gives "1m30.5s".
std::string durationText(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return util::strfmt("%dms", ms);
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = ms / 60000 % 60;
  std::string seconds = std::to_string(ms / 1000 % 60);
  if (const std::int64_t fraction = ms % 1000; fraction != 0) {
    // Adding 1000 pads to three digits: a fraction of 50 gives "1050", then "050", trimmed to
    // "05".
    std::string digits = std::to_string(fraction + 1000).substr(1); // three digits
    while (digits.back() == '0')
      digits.pop_back();
    seconds += "." + digits;
  }
  std::string text;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + seconds + "s";
}

// Each option takes two lines: its name with the value word, then its usage and default after a
// tab.
std::string usageText() {
  std::string text = "Usage of dbsage:\n";
  for (const Flag &flag : kFlags) {
    text += "  -" + std::string(flag.name) + flagValueText(flag) + "\n    \t" +
            std::string(flag.usage) + defaultText(flag) + "\n";
  }
  return text;
}

ParseOutcome parseOptions(std::span<const std::string> args, Options &options, util::Writer &err) {
  return Parser(args, options, err).run();
}

} // namespace dbsage::cli

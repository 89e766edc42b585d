#include "model/accept.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "util/strfmt.h"
#include "util/text.h"
#include "util/utf8.h"

namespace dbsage::model {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kWant = "(want ID [db=NAME] [until=YYYY-MM-DD] # reason)";

// A NUL or a byte that is not UTF-8 makes the file something other than the
// text it looks like in an editor.
util::Status checkEncoding(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\0') return util::fail("a NUL byte (want UTF-8 text)");
    const util::Rune rune = util::decodeRune(line, i);
    if (!rune.valid) return util::fail("invalid UTF-8 (want UTF-8 text)");
    i += rune.width;
  }
  return {};
}

// Blank also when the only characters are non-ASCII white space, which an
// editor shows as nothing.
bool isBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune rune = util::decodeRune(text, i);
    if (!util::isUnicodeSpace(rune.value)) return false;
    i += rune.width;
  }
  return true;
}

// Digits only: an unsigned read takes no sign.
std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  const char *end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next != end) return std::nullopt;
  return value;
}

// Exactly YYYY-MM-DD, and a day the calendar has.
std::optional<std::chrono::year_month_day> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  return date;
}

util::Status applyOption(AcceptRule &rule, std::string_view token) {
  constexpr std::string_view kDb = "db=";
  constexpr std::string_view kUntil = "until=";
  // An empty db= would widen the rule to every database.
  if (token.starts_with(kDb) && token.size() > kDb.size() && rule.database.empty()) {
    rule.database = token.substr(kDb.size());
    return {};
  }
  if (token.starts_with(kUntil) && !rule.until) {
    const std::string_view text = token.substr(kUntil.size());
    rule.until = parseDate(text);
    if (!rule.until)
      return util::fail(
          util::strfmt("bad date %s (want until=YYYY-MM-DD)", util::quoteClipped(text)));
    return {};
  }
  return util::fail(util::strfmt("unexpected %s %s", util::quoteClipped(token), kWant));
}

// A first word that is no id is quoted only once the file has shown itself to
// be a rule file: an earlier rule, or a word that starts with a check's name.
util::Status checkId(std::string_view token, const KnownIds &known, bool shown) {
  if (known.id(token)) return {};
  const std::string_view check = token.substr(0, token.find('.'));
  if (shown || (check.size() < token.size() && known.check(check)))
    return util::fail(util::strfmt("unknown finding id %s", util::quoteClipped(token)));
  return util::fail(util::strfmt("not a rule: its first word is no finding id %s", kWant));
}

// Words are separated by white space, and a word that starts with # starts
// the reason, so that a database name may hold a #.
util::Result<AcceptRule> parseRule(std::string_view text, const KnownIds &known, bool shown) {
  AcceptRule rule;
  std::size_t i = 0;
  while (true) {
    i = text.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) return util::fail("a rule needs a reason after #");
    if (text[i] == '#') break;
    const std::size_t end = std::min(text.find_first_of(kSpace, i), text.size());
    const std::string_view token = text.substr(i, end - i);
    i = end;
    if (rule.id.empty()) {
      if (auto status = checkId(token, known, shown); !status)
        return std::unexpected(status.error());
      rule.id = token;
      continue;
    }
    if (auto status = applyOption(rule, token); !status) return std::unexpected(status.error());
  }
  const std::string_view reason = text.substr(i + 1);
  if (isBlank(reason)) return util::fail("a rule needs a reason after #");
  rule.reason = util::trimSpace(reason);
  return rule;
}

bool matches(const AcceptRule &rule, const Advice &advice) {
  return advice.id == rule.id && (rule.database.empty() || rule.database == advice.database);
}

} // namespace

util::Result<std::vector<AcceptRule>> ParseAcceptRules(std::string_view text, std::string_view file,
                                                       const KnownIds &known) {
  std::vector<AcceptRule> rules;
  // The line of the rule for each id and database.
  std::map<std::pair<std::string, std::string>, std::size_t> lineOf;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    ++number;
    const auto where = [&] { return util::strfmt("%s:%d", file, number); };
    if (auto status = checkEncoding(line); !status)
      return std::unexpected(util::wrap(where(), status.error()));
    const std::string_view trimmed = util::trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto rule = parseRule(trimmed, known, !rules.empty());
    if (!rule) return std::unexpected(util::wrap(where(), rule.error()));
    rule->line = number;
    const auto [first, added] = lineOf.try_emplace({rule->id, rule->database}, number);
    if (!added)
      return util::fail(util::strfmt("%s: repeats the rule of line %d (one rule per finding id "
                                     "and database)",
                                     where(), first->second));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Accepted ApplyAcceptRules(std::vector<Advice> findings, std::span<const AcceptRule> rules,
                          std::chrono::year_month_day today) {
  Accepted out;
  std::vector<bool> expiredMatched(rules.size(), false);
  for (Advice &advice : findings) {
    bool inForce = false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (!matches(rules[i], advice)) continue;
      if (!rules[i].until || today <= *rules[i].until) {
        inForce = true;
      } else {
        expiredMatched[i] = true;
      }
    }
    advice.accepted = inForce;
  }
  out.findings = std::move(findings);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (expiredMatched[i]) out.expired.push_back(&rules[i]);
  }
  return out;
}

} // namespace dbsage::model

#include "pg/scan.h"

#include <charconv>
#include <limits>

#include "util/numparse.h"
#include "util/strfmt.h"

namespace dbsage::pg {

namespace {

util::Error nullInto(std::string_view kind) {
  return util::Error(util::strfmt("cannot scan NULL into %s", kind));
}

util::Error cannotParse(std::string_view text, std::string_view kind) {
  return util::Error(util::strfmt("cannot parse %q as %s", text, kind));
}

util::Result<double> toDouble(std::string_view text) {
  // The server spells the special values its own way.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  auto value = util::parseDouble(text);
  if (!value) return std::unexpected(cannotParse(text, "double"));
  return *value;
}

util::Result<std::int64_t> toInt64(std::string_view text) {
  auto value = util::parseInt64(text);
  if (!value) return std::unexpected(cannotParse(text, "int64"));
  return *value;
}

util::Result<bool> toBool(std::string_view text) {
  // Only the server's one-letter boolean output is accepted, so "true" or "1" fails.
  if (text == "t") return true;
  if (text == "f") return false;
  return std::unexpected(cannotParse(text, "bool"));
}

// Reads exactly `width` digits at s[pos].
std::optional<int> digitsAt(std::string_view s, std::size_t pos, std::size_t width) {
  // The bounds check comes first so from_chars never reads past the text: width 4 at position 2 of
  // "2024" gives nullopt.
  if (pos + width > s.size()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + width, value);
  // A read that stops short of the full width fails: "1x" at width 2 is rejected.
  if (ec != std::errc() || end != s.data() + pos + width) return std::nullopt;
  return value;
}

// Walks a text left to right. The position moves only on a successful accept or number, so a
// failed test leaves it in place for the next alternative.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool accept(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  std::optional<int> number(std::size_t width) {
    auto v = digitsAt(text, pos, width);
    if (v) pos += width;
    return v;
  }
  bool atEnd() const { return pos == text.size(); }
};

// A missing '.' means zero, while a '.' with no digits fails. Digits past the sixth are read but
// dropped, not rounded: ".5" gives 500000 µs and ".1234567" gives 123456 µs.
std::optional<std::chrono::microseconds> parseFraction(Cursor &c) {
  std::int64_t micros = 0;
  int digits = 0;
  if (!c.accept('.')) return std::chrono::microseconds(0);
  while (c.pos < c.text.size() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
    if (digits < 6) micros = micros * 10 + (c.text[c.pos] - '0');
    ++digits;
    ++c.pos;
  }
  if (digits == 0) return std::nullopt;
  // Scales a shorter fraction up to microseconds: ".25" gives 25 then 250000.
  for (int d = digits; d < 6; ++d)
    micros *= 10;
  return std::chrono::microseconds(micros);
}

// "+HH", "+HH:MM" or "+HH:MM:SS".
std::optional<std::chrono::seconds> parseOffset(Cursor &c) {
  // A sign is required, so a timestamp without an offset fails the whole parse.
  int sign = 0;
  if (c.accept('+'))
    sign = 1;
  else if (c.accept('-'))
    sign = -1;
  else
    return std::nullopt;
  const auto hours = c.number(2);
  if (!hours) return std::nullopt;
  int minutes = 0;
  int seconds = 0;
  if (c.accept(':')) {
    const auto m = c.number(2);
    if (!m) return std::nullopt;
    minutes = *m;
    if (c.accept(':')) {
      const auto sec = c.number(2);
      if (!sec) return std::nullopt;
      seconds = *sec;
    }
  }
  // The sign applies to the whole offset: "-05:30" gives -(18000 + 1800) = -19800 s.
  return std::chrono::seconds(sign * (*hours * 3600 + minutes * 60 + seconds));
}

} // namespace

// Parses "YYYY-MM-DD HH:MM:SS[.f]±HH[:MM[:SS]][ BC]". Each field is tried only if the one before
// it parsed, so the first failure leaves the rest empty and the one check of offset and end covers
// them all.
util::Result<Timestamp> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  if (text == "infinity") return Timestamp::max();
  if (text == "-infinity") return Timestamp::min();
  Cursor c{text};
  // The year's digits are counted first because years past 9999 have more than four; fewer than
  // four fail.
  std::size_t yearDigits = 0;
  while (yearDigits < text.size() && text[yearDigits] >= '0' && text[yearDigits] <= '9') {
    ++yearDigits;
  }
  const auto year = yearDigits >= 4 ? c.number(yearDigits) : std::nullopt;
  std::optional<int> month, day, hour, minute, second;
  if (year && c.accept('-')) month = c.number(2);
  if (month && c.accept('-')) day = c.number(2);
  if (day && c.accept(' ')) hour = c.number(2);
  if (hour && c.accept(':')) minute = c.number(2);
  if (minute && c.accept(':')) second = c.number(2);
  const auto fraction = second ? parseFraction(c) : std::nullopt;
  const auto offset = fraction ? parseOffset(c) : std::nullopt;
  // " BC" may follow only the offset and must be followed by the end of the text.
  const bool bc = offset && c.accept(' ') && c.accept('B') && c.accept('C');
  if (!offset || !c.atEnd()) return std::unexpected(cannotParse(text, "timestamp"));
  // BC years become astronomical ones: 1 BC is year 0 and 44 BC is year -43.
  const year_month_day date{std::chrono::year(bc ? 1 - *year : *year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Hour 24 and second 60 pass; adding them as durations carries into the next day or minute.
  if (!date.ok() || *hour > 24 || *minute > 59 || *second > 60) {
    return std::unexpected(cannotParse(text, "timestamp"));
  }
  const auto local =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + *fraction;
  // Subtracting the offset gives UTC: "2024-01-02 12:00:00+02" yields 10:00 UTC.
  return time_point_cast<microseconds>(local - *offset);
}

// Reads a one-dimensional array literal: "{a,\"b,c\",NULL}" gives "a", "b,c" and an empty element.
// An unquoted NULL is an empty element, but a quoted "NULL" is the string. Nested arrays are
// rejected, and "{}" gives an empty vector.
util::Result<std::vector<std::optional<std::string>>> parseTextArray(std::string_view text) {
  const auto bad = [text] { return std::unexpected(cannotParse(text, "text array")); };
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return bad();
  std::vector<std::optional<std::string>> items;
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  if (i == end) return items;
  while (true) {
    std::string item;
    bool quoted = false;
    if (text[i] == '"') {
      quoted = true;
      for (++i; i < end && text[i] != '"'; ++i) {
        // A backslash just before the closing brace has nothing to escape, so the literal is
        // malformed.
        if (text[i] == '\\' && ++i == end) return bad();
        item.push_back(text[i]);
      }
      // The element's quote was never closed.
      if (i == end) return bad();
      ++i; // closing quote
    } else {
      for (; i < end && text[i] != ','; ++i) {
        if (text[i] == '{' || text[i] == '"') return bad(); // nested or malformed
        if (text[i] == '\\' && ++i == end) return bad();
        item.push_back(text[i]);
      }
      // An empty unquoted element, as in "{a,,b}", is malformed.
      if (item.empty()) return bad();
    }
    if (!quoted && item == "NULL") {
      items.emplace_back(std::nullopt);
    } else {
      items.emplace_back(std::move(item));
    }
    if (i == end) return items;
    // Only a comma may follow an element: "{\"a\"x}" fails here.
    if (text[i] != ',') return bad();
    ++i;
  }
}

namespace {

struct ScanVisitor {
  std::optional<std::string_view> text;

  util::Status operator()(std::string *d) const {
    if (!text) return std::unexpected(nullInto("text"));
    d->assign(*text);
    return {};
  }
  util::Status operator()(std::int64_t *d) const {
    if (!text) return std::unexpected(nullInto("int64"));
    return assign(toInt64(*text), *d);
  }
  util::Status operator()(int *d) const {
    if (!text) return std::unexpected(nullInto("int"));
    auto v = toInt64(*text);
    // The text is parsed as int64 and then narrowed: "3000000000" fails as out of range instead of
    // wrapping.
    if (v && (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())) {
      return std::unexpected(util::Error(util::strfmt("%s is out of range for int", *text)));
    }
    if (!v) return std::unexpected(v.error());
    *d = static_cast<int>(*v);
    return {};
  }
  util::Status operator()(double *d) const {
    if (!text) return std::unexpected(nullInto("double"));
    return assign(toDouble(*text), *d);
  }
  util::Status operator()(bool *d) const {
    if (!text) return std::unexpected(nullInto("bool"));
    return assign(toBool(*text), *d);
  }
  util::Status operator()(std::optional<std::string> *d) const {
    *d = text ? std::optional<std::string>(*text) : std::nullopt;
    return {};
  }
  util::Status operator()(std::optional<std::int64_t> *d) const {
    return assignNullable(text ? toInt64(*text) : util::Result<std::int64_t>(), *d);
  }
  util::Status operator()(std::optional<double> *d) const {
    return assignNullable(text ? toDouble(*text) : util::Result<double>(), *d);
  }
  util::Status operator()(std::optional<Timestamp> *d) const {
    return assignNullable(text ? parseTimestamp(*text) : util::Result<Timestamp>(), *d);
  }
  // A NULL array is not an empty one: like every other non-nullable
  // destination, it fails the scan.
  util::Status operator()(std::vector<std::optional<std::string>> *d) const {
    if (!text) return std::unexpected(nullInto("text array"));
    return assign(parseTextArray(*text), *d);
  }
  util::Status operator()(std::vector<std::string> *d) const {
    if (!text) return std::unexpected(nullInto("text array"));
    auto items = parseTextArray(*text);
    if (!items) return std::unexpected(items.error());
    std::vector<std::string> values;
    for (auto &item : *items) {
      // One NULL element fails the whole scan. The destination is assigned only after every
      // element is converted, so it is left unchanged on failure.
      if (!item) return std::unexpected(nullInto("text array element"));
      values.push_back(std::move(*item));
    }
    *d = std::move(values);
    return {};
  }

  // Writes `out` only when `value` holds a result, so a failed conversion leaves the destination
  // unchanged.
  template <class T> static util::Status assign(util::Result<T> value, T &out) {
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  }
  // A default-constructed Result (no text) stands for NULL.
  template <class T>
  util::Status assignNullable(util::Result<T> value, std::optional<T> &out) const {
    if (!text) {
      out.reset();
      return {};
    }
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  }
};

} // namespace

const util::Error &ErrNoRows() {
  // Built once on the first call; every call returns this same object.
  static const util::Error error{std::string(kNoRows)};
  return error;
}

// The visitor is chosen by the pointer type the Dest holds, and it receives the column's text, or
// nullopt for NULL.
util::Status scanValue(std::optional<std::string_view> text, const Dest &dest) {
  return std::visit(ScanVisitor{text}, dest);
}

} // namespace dbsage::pg

#include "pg/redact.h"

#include <charconv>
#include <set>

#include <libpq-fe.h>

namespace dbsage::pg {

namespace {

// %XX sequences decoded as libpq decodes URI components; a malformed one is
// kept as written.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = 0;
    const char *hex = text.data() + i + 1;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libpq's connection keywords.
const std::set<std::string, std::less<>> &keywords() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    PQconninfoOption *defaults = PQconndefaults();
    for (const PQconninfoOption *o = defaults; o != nullptr && o->keyword != nullptr; ++o)
      out.emplace(o->keyword);
    PQconninfoFree(defaults);
    return out;
  }();
  return names;
}

constexpr std::string_view kBlank = " \t\n\r\f\v";

// The pieces of a text that libpq may have read as other parts of the
// string: split where `delimiters` are, those of three characters or more
// (shorter ones would mask ordinary words of a message).
template <class Add>
void pieces(std::string_view text, std::string_view delimiters, const Add &add) {
  constexpr std::size_t kShortest = 3;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find_first_of(delimiters, start), text.size());
    if (end - start >= kShortest) add(text.substr(start, end - start));
    start = end + 1;
  }
}

// A URI's password: in the user information, which runs up to the first '@'
// before any '/', or in a query parameter. A '?' may stand inside a password,
// so every piece between one '?' or '&' and the next is tried as a parameter.
template <class Add> void uriPasswords(std::string_view dsn, const Add &add) {
  const std::size_t scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return;
  const std::string_view rest = dsn.substr(scheme + 3);
  if (const std::size_t end = rest.find_first_of("@/");
      end != std::string_view::npos && rest[end] == '@') {
    const std::string_view userinfo = rest.substr(0, end);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      add(userinfo.substr(colon + 1));
    }
  }
  // An '@' or a '/' written in the password ends it early for libpq, which
  // reads the rest as host, port and database: everything from the user's
  // colon to the last '@' may be the password.
  const std::size_t lastAt = rest.rfind('@');
  const std::size_t colon = rest.find(':');
  if (lastAt != std::string_view::npos && colon < lastAt && colon < rest.find('[')) {
    const std::string_view meant = rest.substr(colon + 1, lastAt - colon - 1);
    if (meant.find_first_of("@/") != std::string_view::npos) {
      add(meant);
      pieces(meant, "@/:?&=", add);
    }
  }
  // A parameter after the password that names no option may be the rest of
  // it, written with an unencoded '&'.
  bool afterPassword = false;
  for (std::size_t start = rest.find_first_of("?&"); start != std::string_view::npos;) {
    const std::size_t end = rest.find_first_of("?&", start + 1);
    const std::string_view param = rest.substr(start + 1, end - std::min(end, start + 1));
    const std::size_t eq = param.find('=');
    const std::string name = percentDecoded(param.substr(0, eq));
    if (eq != std::string_view::npos && name == "password") {
      add(param.substr(eq + 1));
      afterPassword = true;
    } else if (afterPassword && (eq == std::string_view::npos || !keywords().contains(name))) {
      pieces(param, "=", add);
    } else {
      afterPassword = false;
    }
    start = end;
  }
}

// A keyword/value text as libpq reads it: each backslash dropped, the
// character after it kept.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// Where the next keyword=value starts after `from`, or the end: the words
// before it may belong to a password written with blanks and no quotes.
std::size_t nextOption(std::string_view dsn, std::size_t from) {
  for (std::size_t word = dsn.find_first_not_of(kBlank, from); word != std::string_view::npos;
       word = dsn.find_first_not_of(kBlank, dsn.find_first_of(kBlank, word))) {
    const std::size_t name = std::min(dsn.find_first_of("= \t\n\r\f\v", word), dsn.size());
    const std::size_t eq = dsn.find_first_not_of(kBlank, name);
    if (eq != std::string_view::npos && dsn[eq] == '=' &&
        keywords().contains(dsn.substr(word, name - word)))
      return word;
    if (dsn.find_first_of(kBlank, word) == std::string_view::npos) break;
  }
  return dsn.size();
}

// A keyword/value password: in single quotes up to the closing one, else up
// to white space; a backslash escapes the character after it. Unless it is
// quoted and a blank follows, the words after it up to the next keyword may
// be the rest of it, which libpq's parse errors would quote.
template <class Add> void keywordPasswords(std::string_view dsn, const Add &add) {
  for (std::size_t pos = dsn.find("password"); pos != std::string_view::npos;
       pos = dsn.find("password", pos + 1)) {
    std::size_t eq = dsn.find_first_not_of(" \t", pos + 8);
    if (eq == std::string_view::npos || dsn[eq] != '=') continue;
    eq = dsn.find_first_not_of(" \t", eq + 1);
    if (eq == std::string_view::npos) continue;
    const bool quoted = dsn[eq] == '\'';
    const std::size_t from = quoted ? eq + 1 : eq;
    std::size_t end = from;
    for (; end < dsn.size(); ++end) {
      const char c = dsn[end];
      if (c == '\\') {
        ++end;
      } else if (quoted ? c == '\''
                        : std::string_view(" \t\n\r\f\v&").find(c) != std::string_view::npos) {
        break;
      }
    }
    const std::string_view value = dsn.substr(from, std::min(end, dsn.size()) - from);
    add(value);
    if (value.find('\\') != std::string_view::npos) add(unescaped(value));
    const std::size_t after = std::min(end + (quoted ? 1 : 0), dsn.size());
    if (quoted && (after == dsn.size() || kBlank.find(dsn[after]) != std::string_view::npos))
      continue;
    const std::string_view rest = dsn.substr(after, nextOption(dsn, after) - after);
    pieces(rest, " \t\n\r\f\v='", [&](std::string_view piece) {
      add(piece);
      if (piece.find('\\') != std::string_view::npos) add(unescaped(piece));
    });
  }
}

} // namespace

std::vector<std::string> PasswordsIn(std::string_view conninfo) {
  std::vector<std::string> found;
  // An empty candidate would match everywhere.
  const auto add = [&](std::string_view value) {
    if (value.empty()) return;
    found.emplace_back(value);
    if (std::string decoded = percentDecoded(value); decoded != value && !decoded.empty()) {
      found.push_back(std::move(decoded));
    }
  };
  uriPasswords(conninfo, add);
  keywordPasswords(conninfo, add);
  return found;
}

std::string RedactPasswords(std::string message, std::span<const std::string> secrets) {
  constexpr std::string_view kMask = "xxxxx";
  for (const std::string &secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + kMask.size())) {
      message.replace(pos, secret.size(), kMask);
    }
  }
  return message;
}

} // namespace dbsage::pg

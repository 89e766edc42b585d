#include "pg/redact.h"

#include <charconv>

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
  for (std::size_t start = rest.find_first_of("?&"); start != std::string_view::npos;) {
    const std::size_t end = rest.find_first_of("?&", start + 1);
    const std::string_view param = rest.substr(start + 1, end - std::min(end, start + 1));
    if (const std::size_t eq = param.find('=');
        eq != std::string_view::npos && percentDecoded(param.substr(0, eq)) == "password") {
      add(param.substr(eq + 1));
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

// A keyword/value password: in single quotes up to the closing one, else up
// to white space; a backslash escapes the character after it.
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

#include "cli/dsn.h"

namespace dbsage::cli {

namespace {

enum class Component { UserInfo, Host, Path };

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Unreserved characters pass in every part; past them each part has its own set, so '/' stays in a
// path but becomes %2F in a user name.
bool keepsAsIs(char c, Component part) {
  if (isUnreserved(c)) return true;
  const std::string_view allowed = [part] {
    switch (part) {
    // ':' and '@' delimit the user information itself.
    case Component::UserInfo:
      return std::string_view("$&+,;=");
    case Component::Host:
      return std::string_view("!$&'()*+,;=:[]");
    case Component::Path:
      return std::string_view("$&+,/:;=@");
    }
    return std::string_view();
  }();
  return allowed.find(c) != std::string_view::npos;
}

std::string escape(std::string_view text, Component part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (keepsAsIs(c, part)) {
      out.push_back(c);
      continue;
    }
    // The unsigned byte keeps values above 0x7F from going negative, so a byte 0xE9 becomes "%E9"
    // from its high and low nibbles.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

// An IPv6 literal needs brackets, or its colons would read as the port.
std::string hostPart(std::string_view host) {
  // A host already starting with '[' is taken as bracketed; front() is reached only for a
  // non-empty host, which buildDSN checks before calling.
  const bool ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
  const std::string escaped = escape(host, Component::Host);
  return ipv6 ? "[" + escaped + "]" : escaped;
}

} // namespace

std::string buildDSN(std::string_view user, std::string_view host, std::int64_t port,
                     std::string_view dbname) {
  if (user.empty() && host.empty() && dbname.empty()) return {};
  std::string url = "postgres://";
  if (!user.empty()) url += escape(user, Component::UserInfo) + "@";
  if (!host.empty()) {
    url += hostPart(host);
    if (port != 0) url.append(":").append(std::to_string(port));
  }
  if (!dbname.empty()) url.append("/").append(escape(dbname, Component::Path));
  return url;
}

} // namespace dbsage::cli

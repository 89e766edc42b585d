/*
 * Splits server_version_num into a major and a minor part, which String prints and AtLeast
 * compares, major first.
 */
#include "pg/version.h"

#include <limits>

#include "util/numparse.h"
#include "util/strfmt.h"

namespace dbsage::pg {

std::string ServerVersion::String() const {
  return util::strfmt("%d.%d", major, minor);
}

bool ServerVersion::AtLeast(int wantMajor, int wantMinor) const {
  return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

util::Result<ServerVersion> ParseServerVersionNum(std::string_view text) {
  const auto n = util::parseInt64(text);
  if (!n)
    return std::unexpected(util::wrap(util::strfmt("server_version_num %q", text), n.error()));
  if (*n <= 0) return util::fail(util::strfmt("server_version_num %q: must be positive", text));
  // For 160004 this gives major 160004 / 10000 = 16 and minor 4. Only the quotient can overflow an
  // int; the remainder is always below 10000.
  if (*n / 10000 > std::numeric_limits<int>::max()) {
    return util::fail(util::strfmt("server_version_num %q: value out of range", text));
  }
  return ServerVersion{static_cast<int>(*n / 10000), static_cast<int>(*n % 10000)};
}

} // namespace dbsage::pg

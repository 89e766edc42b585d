#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace dbsage::pg {

// The server's version from server_version_num: 160004 is 16.4; before 10
// the minor part keeps the remaining four digits (90624 is 9.624).
struct ServerVersion {
  int major = 0;
  int minor = 0;

  std::string String() const;
  bool AtLeast(int wantMajor, int wantMinor) const;
};

util::Result<ServerVersion> ParseServerVersionNum(std::string_view text);

} // namespace dbsage::pg

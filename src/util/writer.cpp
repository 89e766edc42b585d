/*
 * Writes a whole byte view to a descriptor, resuming after partial writes and EINTR, and turns any
 * other error into a failed Status.
 */
#include "util/writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace dbsage::util {

Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + name_ + ": " + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace dbsage::util

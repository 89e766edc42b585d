/*
 * Reads a regular file under a size bound, with the descriptor held by an owner that closes it on
 * every return, error returns included.
 */
#include "util/file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/strfmt.h"

namespace dbsage::util {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error systemError(const std::string &path, int err) {
  return Error(strfmt("%q: %s", path, std::generic_category().message(err)));
}

} // namespace

Result<std::string> ReadRegularFile(const std::string &path, std::size_t maxBytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO or device, and O_CLOEXEC keeps the descriptor out
  // of child processes.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError(path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemError(path, errno));
  if (!S_ISREG(info.st_mode)) return fail(strfmt("%q: not a regular file", path));
  // The size is a hint only: the file may grow or shrink while it is read.
  std::string text;
  // A negative size counts as zero, and the reservation never exceeds maxBytes plus one.
  text.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), maxBytes) + 1);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(systemError(path, errno));
    }
    // Checked before appending, so the text never grows past maxBytes; the message shows the bound
    // in whole MiB, so 1.5 MiB shows as 1.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail(strfmt("%q: larger than %d MiB", path, maxBytes >> 20));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace dbsage::util

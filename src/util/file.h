#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace dbsage::util {

// An open file descriptor, closed on every path out of its scope.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The bytes of a regular file, at most `maxBytes` of them. The file is opened
// without waiting (a FIFO with no writer, a device, a terminal would hold the
// run for good) and refused unless it is a regular file; memory grows with
// what the file holds, not with the bound. Errors name `path`, quoted.
Result<std::string> ReadRegularFile(const std::string &path, std::size_t maxBytes);

} // namespace dbsage::util

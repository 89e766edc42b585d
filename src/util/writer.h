#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dbsage::util {

// An output stream whose failures are values. Writers of reports and
// messages take one of these, so a full device or a closed descriptor
// surfaces as an error the caller can report.
class Writer {
public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // The operating-system descriptor behind the stream, if there is one.
  virtual std::optional<int> fd() const { return std::nullopt; }
};

// Writes straight to a file descriptor, retrying short writes and EINTR.
class FdWriter final : public Writer {
public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view bytes) override;
  std::optional<int> fd() const override { return fd_; }

private:
  int fd_;
  std::string name_;
};

// Collects everything written, for tests and for composing output.
class StringWriter final : public Writer {
public:
  Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

} // namespace dbsage::util

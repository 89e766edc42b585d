#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dbsage::util {

// An error value with an optional cause. Copies share one identity, so a
// sentinel such as ErrNoInspector can be recognised by address through `is`.
class Error {
public:
  explicit Error(std::string message);
  Error(std::string message, const Error &cause);

  const std::string &message() const { return data_->message; }
  // The wrapped error, or nullptr.
  const Error *cause() const { return data_->cause.get(); }
  // True when this error or any error in its cause chain is `target` itself.
  bool is(const Error &target) const;
  bool sameAs(const Error &other) const { return data_ == other.data_; }

private:
  struct Data {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Data> data_;
};

// "context: cause", keeping the cause attached.
Error wrap(std::string_view context, const Error &cause);

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

} // namespace dbsage::util

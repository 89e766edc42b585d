/*
 * Builds errors whose message and cause sit in one shared block, so copies match by pointer, and
 * walks the cause chain to find a sentinel.
 */
#include "util/error.h"

namespace dbsage::util {

Error::Error(std::string message)
    : data_(std::make_shared<const Data>(Data{std::move(message), nullptr})) {}

// The copied cause still shares the block of the original, so is() finds the original through it.
Error::Error(std::string message, const Error &cause)
    : data_(std::make_shared<const Data>(
          Data{std::move(message), std::make_shared<const Error>(cause)})) {}

bool Error::is(const Error &target) const {
  for (const Error *e = this; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

Error wrap(std::string_view context, const Error &cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), cause);
}

} // namespace dbsage::util

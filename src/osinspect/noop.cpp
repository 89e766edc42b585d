/*
 * Supplies the shared ErrNoInspector value and a NoopInspector whose every method returns it, so
 * callers detect missing host facts with Error::is.
 */
#include "osinspect/inspector.h"

namespace dbsage::osinspect {

const util::Error &ErrNoInspector() {
  // A function-local static gives one instance, built on first use, which every call returns by
  // reference.
  static const util::Error error("no OS inspector available");
  return error;
}

namespace {
std::unexpected<util::Error> none() {
  return std::unexpected(ErrNoInspector());
}
} // namespace

util::Result<CPULimit> NoopInspector::EffectiveCPUs() const {
  return none();
}
util::Result<MemoryLimit> NoopInspector::EffectiveMemoryBytes() const {
  return none();
}
util::Result<Environment> NoopInspector::Environment() const {
  return none();
}
util::Result<Memory> NoopInspector::Memory() const {
  return none();
}
util::Result<std::vector<StorageDevice>> NoopInspector::StorageDevices() const {
  return none();
}
util::Result<std::string> NoopInspector::Sysctl(std::string_view) const {
  return none();
}
util::Result<std::string> NoopInspector::TransparentHugepages() const {
  return none();
}
util::Result<std::uint64_t> NoopInspector::FreeBytes(std::string_view) const {
  return none();
}

} // namespace dbsage::osinspect

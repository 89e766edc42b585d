#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osinspect/inspector.h"
#include "util/error.h"

namespace dbsage::testing {

// A host inspector whose answers the test sets field by field. By default
// every operation succeeds with zero values, a tunable not in `sysctls`
// fails, and each call is recorded in `calls` by operation name.
class FakeInspector final : public osinspect::Inspector {
public:
  util::Result<osinspect::CPULimit> cpus = osinspect::CPULimit{};
  util::Result<osinspect::MemoryLimit> effectiveMemory = osinspect::MemoryLimit{};
  util::Result<osinspect::Environment> environment = osinspect::Environment{};
  util::Result<osinspect::Memory> memory = osinspect::Memory{};
  util::Result<std::vector<osinspect::StorageDevice>> devices =
      std::vector<osinspect::StorageDevice>{};
  std::map<std::string, util::Result<std::string>, std::less<>> sysctls;
  util::Result<std::string> thp = std::string();
  util::Result<std::uint64_t> freeBytes = std::uint64_t{0};
  mutable std::vector<std::string> calls;

  // Every operation fails with `error`, as when host files are unreadable.
  static FakeInspector failing(const util::Error &error) {
    FakeInspector fake;
    const auto failure = std::unexpected(error);
    fake.cpus = failure;
    fake.effectiveMemory = failure;
    fake.environment = failure;
    fake.memory = failure;
    fake.devices = failure;
    fake.thp = failure;
    fake.freeBytes = failure;
    fake.missingSysctl = error;
    return fake;
  }

  // Every operation fails with ErrNoInspector, as without host inspection.
  static FakeInspector withoutHost() { return failing(osinspect::ErrNoInspector()); }

  // A host that reports only a quota-limited CPU count; without `cpus` it
  // reports nothing, as without host inspection.
  static FakeInspector withCPUs(std::optional<double> cpus) {
    FakeInspector fake = withoutHost();
    if (cpus) fake.cpus = osinspect::CPULimit{*cpus, true};
    return fake;
  }

  util::Result<osinspect::CPULimit> EffectiveCPUs() const override {
    return record("EffectiveCPUs", cpus);
  }
  util::Result<osinspect::MemoryLimit> EffectiveMemoryBytes() const override {
    return record("EffectiveMemoryBytes", effectiveMemory);
  }
  util::Result<osinspect::Environment> Environment() const override {
    return record("Environment", environment);
  }
  util::Result<osinspect::Memory> Memory() const override { return record("Memory", memory); }
  util::Result<std::vector<osinspect::StorageDevice>> StorageDevices() const override {
    return record("StorageDevices", devices);
  }
  util::Result<std::string> Sysctl(std::string_view key) const override {
    calls.push_back("Sysctl " + std::string(key));
    const auto found = sysctls.find(key);
    if (found == sysctls.end()) return std::unexpected(missingSysctl);
    return found->second;
  }
  util::Result<std::string> TransparentHugepages() const override {
    return record("TransparentHugepages", thp);
  }
  util::Result<std::uint64_t> FreeBytes(std::string_view path) const override {
    return record("FreeBytes " + std::string(path), freeBytes);
  }

private:
  template <class T> T record(std::string_view operation, const T &answer) const {
    calls.emplace_back(operation);
    return answer;
  }

  util::Error missingSysctl{"open /proc/sys: no such file or directory"};
};

} // namespace dbsage::testing

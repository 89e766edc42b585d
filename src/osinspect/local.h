#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "osinspect/inspector.h"

namespace dbsage::osinspect {

// The process environment variable `name`, or nullopt when it is not set.
std::optional<std::string> processEnv(const std::string &name);

// The number of logical CPUs this process may run on (at least 1).
unsigned processCPUs();

// Where LocalInspector reads the host from. The defaults are the real host;
// tests point them at a fixture tree and fixed values.
struct HostSources {
  std::string root = "/"; // prefix of every absolute path read
  std::function<std::optional<std::string>(const std::string &)> getenv = processEnv;
  std::function<unsigned()> cpuCount = processCPUs;
};

// Reads the Linux host this process runs on from /proc and /sys. It only
// reads, caches nothing and closes every file before returning.
class LocalInspector final : public Inspector {
public:
  LocalInspector() = default;
  explicit LocalInspector(HostSources sources) : sources_(std::move(sources)) {}

  util::Result<CPULimit> EffectiveCPUs() const override;
  util::Result<MemoryLimit> EffectiveMemoryBytes() const override;
  util::Result<osinspect::Environment> Environment() const override;
  util::Result<osinspect::Memory> Memory() const override;
  util::Result<std::vector<StorageDevice>> StorageDevices() const override;
  util::Result<std::string> Sysctl(std::string_view key) const override;
  util::Result<std::string> TransparentHugepages() const override;
  util::Result<std::uint64_t> FreeBytes(std::string_view path) const override;

private:
  std::string hostPath(std::string_view absolute) const;
  util::Result<std::string> readFile(std::string_view absolute) const;
  // The trimmed file text; empty when the file cannot be read.
  std::string readFileString(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;
  int detectCgroupVersion() const;
  EnvKind detectEnvKind() const;
  bool rotational(std::string_view device) const;

  HostSources sources_;
};

} // namespace dbsage::osinspect

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dbsage::osinspect {

// "kubernetes", "docker", "lxc", "vm" or "bare-metal"; empty when unknown.
using EnvKind = std::string;

struct Environment {
  EnvKind kind;
  int cgroupVersion = 0; // 2 unified, 1 first generation with a memory controller, 0 none
};

struct Memory {
  std::uint64_t totalBytes = 0;
  std::uint64_t hugePageSize = 0;   // bytes; 0 when the kernel reports none
  std::uint64_t hugePagesTotal = 0; // a count of pages
  std::uint64_t hugePagesFree = 0;  // a count of pages
};

struct StorageDevice {
  std::string device; // the mount source as the mount table writes it
  bool rotational = false;
  std::string fsType;
  std::string mountOpts;
};

struct CPULimit {
  double cpus = 0;
  bool limited = false; // a cgroup quota lowers it below the CPU count
};

struct MemoryLimit {
  std::uint64_t bytes = 0;
  bool limited = false; // a cgroup limit lowers it below total RAM
};

// The error every operation of NoopInspector returns: host facts were not
// requested. Compare with Error::is, never by text.
const util::Error &ErrNoInspector();

// Facts about the host the tool runs on.
class Inspector {
public:
  virtual ~Inspector() = default;
  virtual util::Result<CPULimit> EffectiveCPUs() const = 0;
  virtual util::Result<MemoryLimit> EffectiveMemoryBytes() const = 0;
  virtual util::Result<osinspect::Environment> Environment() const = 0;
  virtual util::Result<osinspect::Memory> Memory() const = 0;
  // The device behind the root file system (at most one element).
  virtual util::Result<std::vector<StorageDevice>> StorageDevices() const = 0;
  // A kernel tunable in dotted form, such as vm.swappiness.
  virtual util::Result<std::string> Sysctl(std::string_view key) const = 0;
  // "always", "madvise" or "never".
  virtual util::Result<std::string> TransparentHugepages() const = 0;
  // The bytes an unprivileged writer may still use on the file system that
  // holds `path`, an absolute path; a symbolic link is followed.
  virtual util::Result<std::uint64_t> FreeBytes(std::string_view path) const = 0;
};

// Reports nothing: every operation fails with ErrNoInspector.
class NoopInspector final : public Inspector {
public:
  util::Result<CPULimit> EffectiveCPUs() const override;
  util::Result<MemoryLimit> EffectiveMemoryBytes() const override;
  util::Result<osinspect::Environment> Environment() const override;
  util::Result<osinspect::Memory> Memory() const override;
  util::Result<std::vector<StorageDevice>> StorageDevices() const override;
  util::Result<std::string> Sysctl(std::string_view key) const override;
  util::Result<std::string> TransparentHugepages() const override;
  util::Result<std::uint64_t> FreeBytes(std::string_view path) const override;
};

} // namespace dbsage::osinspect

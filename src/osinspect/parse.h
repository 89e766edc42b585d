#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "osinspect/inspector.h"
#include "util/error.h"

// Pure readers of the host's pseudo-files: each takes the file's text, so the
// rules can be exercised with string literals.
namespace dbsage::osinspect {

// Unsigned base-10 64-bit number: digits only, no sign. Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
util::Result<std::uint64_t> parseUint64(std::string_view text);

// The text of /proc/meminfo as a Memory record (sizes in bytes).
util::Result<osinspect::Memory> parseMeminfo(std::string_view text);

// The memory a cgroup limit leaves, from the limit file of the given cgroup
// version (memory.limit_in_bytes for 1, memory.max for 2).
MemoryLimit memoryLimit(int cgroupVersion, std::string_view limit, std::uint64_t totalBytes);

// The CPUs a first-generation CFS quota leaves out of `cpus`.
CPULimit cpuLimitV1(std::string_view quota, std::string_view period, double cpus);

// The CPUs a unified-hierarchy cpu.max leaves out of `cpus`.
CPULimit cpuLimitV2(std::string_view cpuMax, double cpus);

// The active mode of transparent_hugepage/enabled: the text in brackets.
util::Result<std::string> parseTHPMode(std::string_view text);

// True when one NUL-separated entry of /proc/1/environ is exactly container=lxc.
bool environHasLXC(std::string_view environ);

// True when a DMI product name names a hypervisor (case-insensitive).
bool isVirtualProduct(std::string_view productName);

// The root file system's entry of a mount table; the last one wins.
struct MountEntry {
  std::string device;
  std::string fsType;
  std::string mountOpts;
};
std::optional<MountEntry> rootMount(std::string_view mounts);

// The disk of a partition name: nvme0n1p2 -> nvme0n1, sda3 -> sda, vda -> vda.
std::string_view stripPartitionSuffix(std::string_view name);

// The /proc/sys path of a dotted tunable name; keys with path separators are refused.
util::Result<std::string> sysctlPath(std::string_view key);

} // namespace dbsage::osinspect

/*
 * Implements LocalInspector by reading Linux pseudo-files and passing their text to the pure
 * parsers of parse.h. Every host path goes through hostPath, so HostSources::root can swap / for a
 * fixture tree, while environment variables and the CPU count also come from HostSources. readFile
 * reports errors, but readFileString turns any failure into an empty string, which the cgroup and
 * DMI readers treat as absent. The cgroup-dependent methods run detectCgroupVersion on every call
 * to choose which limit files to read.
 */
#include "osinspect/local.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "osinspect/parse.h"
#include "util/file.h"
#include "util/strfmt.h"
#include "util/text.h"

namespace dbsage::osinspect {

namespace {

constexpr std::string_view kMeminfo = "/proc/meminfo";
constexpr std::string_view kTHPEnabled = "/sys/kernel/mm/transparent_hugepage/enabled";

util::Error systemError(std::string_view op, const std::string &path, int err) {
  return util::Error(util::strfmt("%s %s: %s", op, path, std::generic_category().message(err)));
}

// Pseudo-files report a size of 0, so read until the end instead of by size.
util::Result<std::string> readWholeFile(const std::string &path) {
  const util::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    // A 0 return marks end of file. A read interrupted by a signal (EINTR) is retried, and any
    // other failure ends the read with an error naming the path.
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) return text;
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EINTR) return std::unexpected(systemError("read", path, errno));
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text after the last "/", or the whole text when there is none.
std::string_view lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string rotationalPath(std::string_view disk) {
  return util::strfmt("/sys/block/%s/queue/rotational", disk);
}

} // namespace

// Copies the value, so the result stays valid after the environment changes.
std::optional<std::string> processEnv(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Counts the CPUs in this process's affinity mask, so pinning lowers the count. If the call fails
// or reports none, it falls back to hardware_concurrency, and to 1 when that is 0 as well.
unsigned processCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// Trailing slashes on the root are dropped so that exactly one slash joins the parts: root / with
// /proc/meminfo gives /proc/meminfo, and root /tmp/fx/ gives /tmp/fx/proc/meminfo.
std::string LocalInspector::hostPath(std::string_view absolute) const {
  std::string_view root = sources_.root;
  while (root.ends_with('/'))
    root.remove_suffix(1);
  std::string path(root);
  path += absolute;
  return path;
}

util::Result<std::string> LocalInspector::readFile(std::string_view absolute) const {
  return readWholeFile(hostPath(absolute));
}

std::string LocalInspector::readFileString(std::string_view absolute) const {
  auto text = readFile(absolute);
  return text ? std::string(util::trimSpace(*text)) : std::string();
}

bool LocalInspector::exists(std::string_view absolute) const {
  struct stat info {};
  return ::stat(hostPath(absolute).c_str(), &info) == 0;
}

int LocalInspector::detectCgroupVersion() const {
  if (exists("/sys/fs/cgroup/cgroup.controllers")) return 2;
  if (exists("/sys/fs/cgroup/memory")) return 1;
  return 0;
}

util::Result<Memory> LocalInspector::Memory() const {
  auto text = readFile(kMeminfo);
  if (!text) return std::unexpected(text.error());
  return parseMeminfo(*text);
}

// A meminfo failure fails the call, because the total is needed. An unreadable limit file becomes
// an empty string, which memoryLimit treats as no limit, giving the total with limited false.
util::Result<MemoryLimit> LocalInspector::EffectiveMemoryBytes() const {
  auto memory = Memory();
  if (!memory) return std::unexpected(memory.error());
  const int version = detectCgroupVersion();
  std::string limit;
  if (version == 1) limit = readFileString("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  if (version == 2) limit = readFileString("/sys/fs/cgroup/memory.max");
  return memoryLimit(version, limit, memory->totalBytes);
}

util::Result<CPULimit> LocalInspector::EffectiveCPUs() const {
  const double cpus = sources_.cpuCount();
  switch (detectCgroupVersion()) {
  case 1:
    return cpuLimitV1(readFileString("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                      readFileString("/sys/fs/cgroup/cpu/cpu.cfs_period_us"), cpus);
  case 2:
    return cpuLimitV2(readFileString("/sys/fs/cgroup/cpu.max"), cpus);
  default:
    return CPULimit{cpus, false};
  }
}

util::Result<Environment> LocalInspector::Environment() const {
  return osinspect::Environment{detectEnvKind(), detectCgroupVersion()};
}

// The first rule that holds decides; the cgroup tests are case-sensitive.
EnvKind LocalInspector::detectEnvKind() const {
  // A missing or unreadable file counts as empty text, so without /proc/1 only the environment
  // variable, /.dockerenv and DMI can decide.
  const std::string cgroup = readFile("/proc/1/cgroup").value_or(std::string());
  const std::string kubernetes = sources_.getenv("KUBERNETES_SERVICE_HOST").value_or("");
  if (!kubernetes.empty() || contains(cgroup, "kubepods")) return "kubernetes";
  if (exists("/.dockerenv") || contains(cgroup, "docker")) return "docker";
  if (contains(cgroup, "/lxc/") || contains(cgroup, "lxc-")) return "lxc";
  if (environHasLXC(readFile("/proc/1/environ").value_or(std::string()))) return "lxc";
  if (isVirtualProduct(readFileString("/sys/class/dmi/id/product_name"))) return "vm";
  return "bare-metal";
}

util::Result<std::string> LocalInspector::Sysctl(std::string_view key) const {
  auto path = sysctlPath(key);
  if (!path) return std::unexpected(path.error());
  auto text = readFile(*path);
  if (!text) return std::unexpected(text.error());
  return std::string(util::trimSpace(*text));
}

util::Result<std::string> LocalInspector::TransparentHugepages() const {
  // A missing file and an empty one read the same here, and both give this error naming the host
  // path.
  const std::string text = readFileString(kTHPEnabled);
  if (text.empty()) {
    return util::fail(
        util::strfmt("transparent hugepage file unavailable: %s", hostPath(kTHPEnabled)));
  }
  return parseTHPMode(text);
}

// A missing mount table, or no entry mounted on /, gives an empty list rather than an error.
util::Result<std::vector<StorageDevice>> LocalInspector::StorageDevices() const {
  auto mounts = readFile("/proc/mounts");
  if (!mounts) return std::vector<StorageDevice>{};
  auto root = rootMount(*mounts);
  if (!root) return std::vector<StorageDevice>{};
  // Computed before root->device is moved into the result below.
  const bool spinning = rotational(root->device);
  return std::vector<StorageDevice>{StorageDevice{
      std::move(root->device), spinning, std::move(root->fsType), std::move(root->mountOpts)}};
}

// f_bavail counts the blocks free to unprivileged users, in units of f_frsize. For example, 1000
// blocks of 4096 bytes give 4096000.
util::Result<std::uint64_t> LocalInspector::FreeBytes(std::string_view path) const {
  const std::string host = hostPath(path);
  struct statvfs info {};
  if (::statvfs(host.c_str(), &info) != 0)
    return std::unexpected(systemError("statvfs", host, errno));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// A partition has no queue of its own: fall back to its disk's flag, but
// only when the partition's path does not exist at all.
bool LocalInspector::rotational(std::string_view device) const {
  // Only the last path element is used: /dev/nvme0n1p2 gives nvme0n1p2, and if that queue path is
  // missing the disk nvme0n1 is read instead. A source that is not a block device, such as
  // overlay, reads an empty file and counts as not rotational.
  const std::string_view name = lastElement(device);
  std::string path = rotationalPath(name);
  struct stat info {};
  if (::stat(hostPath(path).c_str(), &info) != 0 && errno == ENOENT) {
    path = rotationalPath(stripPartitionSuffix(name));
  }
  return readFileString(path) == "1";
}

} // namespace dbsage::osinspect

/*
 * Turns the text of /proc and /sys pseudo-files into memory, limit, mount and mode values without
 * touching the file system. Shared helpers split the text into whitespace-separated fields and
 * into lines. Numbers go through std::from_chars, with out-of-range kept apart from bad syntax, so
 * huge-page counts can saturate while meminfo sizes fail. The CPU and memory limits fall back to
 * the unlimited host figure whenever a value is missing, unparsable or not below that figure.
 */
#include "osinspect/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "util/numparse.h"
#include "util/strfmt.h"

namespace dbsage::osinspect {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// A meminfo line longer than this is a read error, as a line scanner with a
// 64 KiB buffer would report it.
constexpr std::size_t kMaxLine = 64 * 1024;

// cgroup v1 writes the largest page-aligned value below 2^63 when no limit
// is set; anything from 2^62 - 1 up counts as unlimited.
constexpr std::uint64_t kCgroupV1Unlimited = 4611686018427387903;

// Splits on any run of kSpace characters, and leading or trailing space makes no empty field: "
// a\tb " gives a and b, and blank text gives none.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(kSpace, start), text.size());
    out.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
  return out;
}

// Calls `visit` with each line of `text`, without its newline.
template <class Visit> void forEachLine(std::string_view text, Visit &&visit) {
  // A last line without a newline is still visited. A trailing newline adds no empty line, but
  // blank lines inside the text are visited as empty.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    visit(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

struct UintParse {
  std::uint64_t value = 0;
  std::errc ec{};
};

// Characters left over after the digits turn success into invalid_argument, so "12kB" fails.
// from_chars itself rejects a sign, leading space and empty text.
UintParse fromChars(std::string_view text) {
  UintParse out;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.value);
  out.ec = ec;
  if (ec == std::errc() && end != text.data() + text.size()) out.ec = std::errc::invalid_argument;
  return out;
}

// A huge-page count: not a number gives 0, one beyond 64 bits the largest value.
std::uint64_t pageCount(std::string_view text) {
  const UintParse parsed = fromChars(text);
  if (parsed.ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return parsed.ec == std::errc() ? parsed.value : 0;
}

// `context` prefixes a parse error, keeping the parser's error as the cause.
util::Status kibField(std::string_view context, std::string_view text, std::uint64_t &bytes) {
  auto value = parseUint64(text);
  if (!value) return std::unexpected(util::wrap(context, value.error()));
  bytes = *value * 1024;
  return {};
}

// Only the first two fields count, so the kB unit is ignored, and lines with fewer fields are
// skipped. A bad MemTotal or Hugepagesize fails the whole parse, while the HugePages counts never
// do.
util::Status meminfoLine(std::string_view line, Memory &memory) {
  const auto parts = fields(line);
  if (parts.size() < 2) return {};
  const std::string_view key = parts[0];
  const std::string_view value = parts[1];
  if (key == "MemTotal:") return kibField("parse MemTotal", value, memory.totalBytes);
  if (key == "Hugepagesize:") return kibField("parse Hugepagesize", value, memory.hugePageSize);
  if (key == "HugePages_Total:") memory.hugePagesTotal = pageCount(value);
  if (key == "HugePages_Free:") memory.hugePagesFree = pageCount(value);
  return {};
}

bool positiveDouble(std::string_view text, double &value) {
  auto parsed = util::parseDouble(text);
  // The negated test also rejects NaN, because every comparison with NaN is false.
  if (!parsed || !(*parsed > 0)) return false;
  value = *parsed;
  return true;
}

// A quota is reported only when it is below the CPU count: 2.5 on 8 CPUs gives 2.5 limited, while
// 16 on 8 gives 8 unlimited.
CPULimit quotaLimit(double quotaCPUs, double cpus) {
  if (cpus > quotaCPUs) return {quotaCPUs, true};
  return {cpus, false};
}

// Counts the digits at the end: sda3 gives 1, nvme0n1p12 gives 2, and an all-digit name gives its
// whole length.
std::size_t trailingDigits(std::string_view name) {
  const auto last = name.find_last_not_of("0123456789");
  return last == std::string_view::npos ? name.size() : name.size() - last - 1;
}

} // namespace

util::Result<std::uint64_t> parseUint64(std::string_view text) {
  const UintParse parsed = fromChars(text);
  if (parsed.ec == std::errc::result_out_of_range) {
    return util::fail(util::strfmt("parsing %q: value out of range", text));
  }
  if (parsed.ec != std::errc()) {
    return util::fail(util::strfmt("parsing %q: invalid syntax", text));
  }
  return parsed.value;
}

util::Result<Memory> parseMeminfo(std::string_view text) {
  Memory memory;
  util::Status status;
  forEachLine(text, [&](std::string_view line) {
    if (!status) return;
    // The first error stops every later line from being parsed.
    if (line.size() > kMaxLine) {
      status = util::fail("line longer than 64 KiB");
      return;
    }
    status = meminfoLine(line, memory);
  });
  if (!status) return std::unexpected(status.error());
  // MemTotal must be present and non-zero, because memory limits are measured against it.
  if (memory.totalBytes == 0) return util::fail("MemTotal not found in /proc/meminfo");
  return memory;
}

MemoryLimit memoryLimit(int cgroupVersion, std::string_view limit, std::uint64_t totalBytes) {
  const MemoryLimit none{totalBytes, false};
  if (cgroupVersion != 1 && cgroupVersion != 2) return none;
  // An empty file, and v2's "max" (no limit), do not parse.
  auto bytes = parseUint64(limit);
  // A limit at or above total RAM reports the total as unlimited: 2147483648 against a total of
  // 8589934592 gives 2147483648 limited.
  if (!bytes || *bytes >= totalBytes) return none;
  if (cgroupVersion == 1 && *bytes >= kCgroupV1Unlimited) return none;
  return {*bytes, true};
}

// For example, quota 150000 over period 100000 gives 1.5 CPUs.
CPULimit cpuLimitV1(std::string_view quota, std::string_view period, double cpus) {
  auto q = util::parseInt64(quota);
  auto p = util::parseInt64(period);
  // A quota of -1 means no limit.
  if (!q || !p || *q <= 0 || *p <= 0) return {cpus, false};
  return quotaLimit(static_cast<double>(*q) / static_cast<double>(*p), cpus);
}

// "200000 100000" gives 2 CPUs. A single field, "max", or a non-positive or unparsable value means
// no limit.
CPULimit cpuLimitV2(std::string_view cpuMax, double cpus) {
  const auto parts = fields(cpuMax);
  double quota = 0;
  double period = 0;
  if (parts.size() != 2 || parts[0] == "max") return {cpus, false};
  if (!positiveDouble(parts[0], quota) || !positiveDouble(parts[1], period)) return {cpus, false};
  return quotaLimit(quota / period, cpus);
}

util::Result<std::string> parseTHPMode(std::string_view text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return util::fail(util::strfmt("unrecognised THP format: %q", text));
  }
  // Uses the first [ and the first ]: "always [madvise] never" gives madvise, and "[]" gives an
  // empty mode rather than an error.
  return std::string(text.substr(open + 1, close - open - 1));
}

bool environHasLXC(std::string_view environ) {
  bool found = false;
  while (!found) {
    const std::size_t end = std::min(environ.find('\0'), environ.size());
    // Entries are compared whole, so container=lxcfs does not match. A trailing NUL leaves an
    // empty last entry, which matches nothing.
    found = environ.substr(0, end) == "container=lxc";
    if (end == environ.size()) break;
    environ.remove_prefix(end + 1);
  }
  return found;
}

bool isVirtualProduct(std::string_view productName) {
  static constexpr std::array<std::string_view, 9> kHypervisors = {
      "KVM", "VMWARE", "VIRTUALBOX", "VBOX",    "MICROSOFT CORPORATION",
      "XEN", "QEMU",   "AMAZON EC2", "HVM DOMU"};
  std::string upper(productName);
  // Only ASCII letters are upper-cased before the substring search: "VMware Virtual Platform"
  // matches VMWARE, and an empty name matches nothing.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return std::ranges::any_of(
      kHypervisors, [&](std::string_view name) { return upper.find(name) != std::string::npos; });
}

std::optional<MountEntry> rootMount(std::string_view mounts) {
  std::optional<MountEntry> root;
  forEachLine(mounts, [&](std::string_view line) {
    if (line.starts_with('#')) return;
    const auto parts = fields(line);
    // Comment lines and lines with fewer than four fields are skipped. Each entry mounted exactly
    // on / replaces the earlier one.
    if (parts.size() < 4 || parts[1] != "/") return;
    root = MountEntry{std::string(parts[0]), std::string(parts[2]), std::string(parts[3])};
  });
  return root;
}

std::string_view stripPartitionSuffix(std::string_view name) {
  const std::size_t digits = trailingDigits(name);
  if (digits == 0) return name;
  std::string_view stem = name.substr(0, name.size() - digits);
  // Only a p directly before the digits is dropped, so sda3 loses just its digits.
  if (stem.ends_with('p')) stem.remove_suffix(1);
  return stem;
}

// Backslashes are refused as well as slashes. Dots become slashes and empty segments collapse:
// "vm..swappiness." gives /proc/sys/vm/swappiness, and an empty key gives /proc/sys.
util::Result<std::string> sysctlPath(std::string_view key) {
  if (key.find_first_of("/\\") != std::string_view::npos) {
    return util::fail(util::strfmt("sysctl key %q: must not contain path separators", key));
  }
  std::string path = "/proc/sys/";
  for (const char c : key) {
    const char next = c == '.' ? '/' : c;
    // Repeated separators collapse into one.
    if (next == '/' && path.ends_with('/')) continue;
    path += next;
  }
  if (path.ends_with('/')) path.pop_back();
  return path;
}

} // namespace dbsage::osinspect

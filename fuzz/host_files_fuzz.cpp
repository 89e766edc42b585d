// The readers of /proc and /sys files over arbitrary file contents: no crash,
// and each result stays within what its input allows.
#include <cmath>
#include <cstring>

#include "osinspect/parse.h"
#include "support.h"
#include "util/text.h"

using namespace dbsage;
using namespace dbsage::osinspect;

namespace {

// The six ASCII blank characters (space, tab, line feed, vertical tab, form feed, carriage
// return). The mount check below uses them to find blanks inside a field, and the trim check uses
// them to find blanks at the ends of the trimmed text.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Compares the bytes rather than the values, so the unlimited case must return the count it was
// given bit for bit. A value that is merely equal, such as -0.0 for 0.0, fails this test.
bool sameDouble(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A reported limit must lie strictly between zero and the host count. Without a limit, the host
// count must come back unchanged.
void checkCPULimit(const CPULimit &got, double cpus, std::string_view input) {
  if (got.limited) {
    fuzz::require(got.cpus > 0 && got.cpus < cpus, "a CPU limit must lower the count", input);
  } else {
    fuzz::require(sameDouble(got.cpus, cpus), "no limit must keep the count", input);
  }
}

} // namespace

// The inputs are taken in a fixed order. The text `first` is then reused as a number, a cgroup
// file, a THP line, a disk name, a sysctl key and a text to trim.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const std::string first = data.ConsumeRandomLengthString(256);
  const std::string second = data.ConsumeRandomLengthString(64);
  const std::uint64_t total = data.ConsumeIntegral<std::uint64_t>();
  const double cpus = data.ConsumeFloatingPointInRange<double>(0.5, 4096);
  const int cgroupVersion = data.ConsumeIntegralInRange<int>(0, 3);
  const std::string rest = data.ConsumeRemainingBytesAsString();

  // An accepted number must be its own text once leading zeros are dropped. For example, "007"
  // gives "7" and "000" gives "0". If `first` is empty, significant is "0", so accepting it
  // requires the value 0.
  if (auto v = parseUint64(first); v) {
    const std::size_t digits = first.find_first_not_of('0');
    const std::string_view significant = digits == std::string::npos
                                             ? std::string_view("0")
                                             : std::string_view(first).substr(digits);
    fuzz::require(std::to_string(*v) == significant, "parsed number differs from its text", first);
  }

  if (auto memory = parseMeminfo(rest); memory) {
    fuzz::require(memory->totalBytes > 0, "meminfo accepted without MemTotal", rest);
  }

  // A limit must be strictly below the host total. Without a limit, the total must come back
  // exactly.
  const MemoryLimit limit = memoryLimit(cgroupVersion, first, total);
  if (limit.limited) {
    fuzz::require(limit.bytes < total, "a memory limit must lower the total", first);
  } else {
    fuzz::require(limit.bytes == total, "no limit must keep the total", first);
  }
  checkCPULimit(cpuLimitV1(first, second, cpus), cpus, first + " / " + second);
  checkCPULimit(cpuLimitV2(first, cpus), cpus, first);

  // The mode must be the text right after the first '[', closed by ']'. For "always [madvise]
  // never", open is 7 and substr(8, 8) is "madvise]".
  if (auto mode = parseTHPMode(first); mode) {
    const std::size_t open = first.find('[');
    fuzz::require(first.substr(open + 1, mode->size() + 1) == *mode + "]",
                  "THP mode is not the bracketed text", first);
  }
  (void)environHasLXC(rest);
  (void)isVirtualProduct(first);

  if (auto root = rootMount(rest); root) {
    // Each of the three fields must be non-empty and contain no blank from kSpace.
    for (const std::string *field : {&root->device, &root->fsType, &root->mountOpts}) {
      fuzz::require(!field->empty() && field->find_first_of(kSpace) == std::string::npos,
                    "mount field is empty or has blanks", rest);
    }
  }

  const std::string_view stem = stripPartitionSuffix(first);
  fuzz::require(std::string_view(first).starts_with(stem), "disk name is not a prefix", first);

  if (auto path = sysctlPath(first); path) {
    // Dots become separators, so no key can climb out of /proc/sys.
    fuzz::require(path->starts_with("/proc/sys") && path->find('.') == std::string::npos &&
                      path->find("//") == std::string::npos,
                  "sysctl path leaves /proc/sys", *path);
  } else {
    // Refusing a key is allowed only when the key contains a slash or a backslash.
    fuzz::require(first.find_first_of("/\\") != std::string::npos,
                  "a key without separators was refused", first);
  }

  // The trimmed text must occur within the input, and neither of its ends may be a blank. An empty
  // result passes.
  const std::string_view trimmed = util::trimSpace(first);
  fuzz::require(std::string_view(first).find(trimmed) != std::string_view::npos &&
                    (trimmed.empty() || (kSpace.find(trimmed.front()) == std::string_view::npos &&
                                         kSpace.find(trimmed.back()) == std::string_view::npos)),
                "trimmed text still has blanks at its ends", first);
  // Every broken property has already aborted inside require, so reaching this line means the
  // input passed.
  return 0;
}

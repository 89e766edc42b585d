#include "osinspect/parse.h"

#include <string>

#include <gtest/gtest.h>

namespace dbsage::osinspect {
namespace {

TEST(ParseMeminfo, FieldRules) {
  const auto memory = parseMeminfo("MemTotal: 100 kB\n"
                                   "lonely\n"
                                   "HugePages_Total: lots\n"
                                   "HugePages_Free: 99999999999999999999\n"
                                   "MemTotal: 200 kB\n"
                                   "Hugepagesize:\t1048576 kB\n");
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(memory->totalBytes, 204800u) << "a later line replaces an earlier one";
  EXPECT_EQ(memory->hugePageSize, 1073741824u);
  EXPECT_EQ(memory->hugePagesTotal, 0u) << "a count that is not a number";
  EXPECT_EQ(memory->hugePagesFree, UINT64_MAX) << "a count beyond 64 bits";
}

TEST(ParseMeminfo, Errors) {
  struct Case {
    std::string label;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"MemTotal not a number", "MemTotal: 12x kB\n",
       R"(parse MemTotal: parsing "12x": invalid syntax)"},
      {"MemTotal negative", "MemTotal: -1 kB\n", R"(parse MemTotal: parsing "-1": invalid syntax)"},
      {"Hugepagesize beyond 64 bits", "MemTotal: 1 kB\nHugepagesize: 18446744073709551616 kB\n",
       R"(parse Hugepagesize: parsing "18446744073709551616": value out of range)"},
      {"MemTotal of 0", "MemTotal: 0 kB\n", "MemTotal not found in /proc/meminfo"},
      {"empty file", "", "MemTotal not found in /proc/meminfo"},
      {"line longer than 64 KiB", "MemTotal: 1 kB\nX: " + std::string(65536, '1') + "\n",
       "line longer than 64 KiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = parseMeminfo(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CgroupLimits, Memory) {
  struct Case {
    std::string label;
    int version;
    std::string limit;
    std::uint64_t bytes;
    bool limited;
  };
  const std::uint64_t ram = 1ull << 63;
  const Case cases[] = {
      {"v1 just below 2^62-1", 1, "4611686018427387902", 4611686018427387902u, true},
      {"v1 at 2^62-1", 1, "4611686018427387903", ram, false},
      {"v2 at 2^62-1 is a limit", 2, "4611686018427387903", 4611686018427387903u, true},
      {"equal to RAM", 2, std::to_string(ram), ram, false},
      {"just below RAM", 2, std::to_string(ram - 1), ram - 1, true},
      {"unparsable", 2, "lots", ram, false},
      {"empty", 1, "", ram, false},
      {"no hierarchy", 0, "1024", ram, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const MemoryLimit got = memoryLimit(c.version, c.limit, ram);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.limited, c.limited);
  }
}

TEST(CgroupLimits, CPUs) {
  struct Case {
    std::string label;
    CPULimit got;
    CPULimit want;
  };
  const Case cases[] = {
      {"v1 quota 0", cpuLimitV1("0", "100000", 4), {4, false}},
      {"v1 period 0", cpuLimitV1("100000", "0", 4), {4, false}},
      {"v1 quota not a number", cpuLimitV1("1e5", "100000", 4), {4, false}},
      {"v1 empty period", cpuLimitV1("100000", "", 4), {4, false}},
      {"v2 one field", cpuLimitV2("100000", 4), {4, false}},
      {"v2 three fields", cpuLimitV2("100000 100000 1", 4), {4, false}},
      {"v2 zero quota", cpuLimitV2("0 100000", 4), {4, false}},
      {"v2 fractional fields", cpuLimitV2("150000.5 100000", 4), {1.500005, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(c.got.cpus, c.want.cpus);
    EXPECT_EQ(c.got.limited, c.want.limited);
  }
}

TEST(ParseTHPMode, Brackets) {
  EXPECT_EQ(parseTHPMode("always madvise [never]").value_or("?"), "never");
  EXPECT_EQ(parseTHPMode("always [] never").value_or("?"), "");
  const auto reversed = parseTHPMode("always ]madvise[ never");
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(), R"(unrecognised THP format: "always ]madvise[ never")");
}

TEST(StripPartitionSuffix, Names) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nvme0n1p2", "nvme0n1"},
      {"mmcblk0p1", "mmcblk0"},
      {"sda3", "sda"},
      {"vdb1", "vdb"},
      {"vda", "vda"},
      {"sda", "sda"},
      {"123", ""},
      {"p12", ""},
      {"", ""},
  };
  for (const auto &[name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stripPartitionSuffix(name), want);
  }
}

TEST(SysctlPath, Keys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"vm.swappiness", "/proc/sys/vm/swappiness"},
      {"net.ipv4.ip_forward", "/proc/sys/net/ipv4/ip_forward"},
      {"vm..swappiness", "/proc/sys/vm/swappiness"},
      {"vm.", "/proc/sys/vm"},
      {"..", "/proc/sys"},
  };
  for (const auto &[key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(sysctlPath(key).value_or("?"), want);
  }
}

TEST(EnvironmentMarkers, ProductNamesAndEnviron) {
  for (const std::string_view name :
       {"KVM", "VMware Virtual Platform", "VirtualBox", "vbox", "Microsoft Corporation Hyper-V",
        "HVM domU", "Xen", "QEMU Standard PC", "Amazon EC2 m5.large"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isVirtualProduct(name));
  }
  EXPECT_FALSE(isVirtualProduct("PowerEdge R740"));
  EXPECT_FALSE(isVirtualProduct(""));

  using namespace std::string_view_literals;
  EXPECT_TRUE(environHasLXC("container=lxc"sv));
  EXPECT_TRUE(environHasLXC("A=1\0container=lxc\0"sv));
  EXPECT_FALSE(environHasLXC("container=lxcfs\0"sv));
  EXPECT_FALSE(environHasLXC("xcontainer=lxc\0"sv));
  EXPECT_FALSE(environHasLXC(""sv));
}

TEST(RootMount, Lines) {
  EXPECT_FALSE(rootMount("#/dev/sda1 / ext4 rw 0 0\n/dev/sda1 / ext4\n"))
      << "a comment and a line of three fields do not count";
  const auto root = rootMount("/dev/vda1 / ext4 rw 0 0\n/dev/vdb /srv xfs rw 0 0");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->device, "/dev/vda1");
}

} // namespace
} // namespace dbsage::osinspect

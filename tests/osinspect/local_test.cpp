/*
 * Tests LocalInspector against fixture directory trees that stand in for a host's root file
 * system. HostSources supplies the root, an environment lookup and a CPU count, so results depend
 * on the fixture rather than the machine running the test. Each inspector method reads files under
 * that root and returns a Result. Its errors carry either a /proc-relative description or the full
 * path with the system error text. The last two tests use a temporary tree with symbolic links and
 * the real host.
 */
#include "osinspect/local.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace dbsage::osinspect {
namespace {

std::string treePath(std::string_view tree) {
  // The full fixture path also appears in expected error messages, so those are built with this
  // too.
  return std::string(DBSAGE_TEST_DATA) + "/fixtures/host/" + std::string(tree);
}

// An inspector over one fixture tree, on an 8-CPU machine, with
// KUBERNETES_SERVICE_HOST set to `kubernetesHost` (unset when nullopt).
LocalInspector inspectorFor(std::string_view tree,
                            std::optional<std::string> kubernetesHost = std::nullopt) {
  HostSources sources;
  sources.root = treePath(tree);
  // Only the Kubernetes variable is answered, so nothing from the real environment reaches the
  // inspector.
  sources.getenv = [kubernetesHost](const std::string &name) -> std::optional<std::string> {
    if (name == "KUBERNETES_SERVICE_HOST") return kubernetesHost;
    return std::nullopt;
  };
  // Eight CPUs is the figure EffectiveCPUs falls back to and compares quotas against.
  sources.cpuCount = [] { return 8u; };
  return LocalInspector(std::move(sources));
}

// The text, or the error's message marked as such, to compare both in one go.
std::string outcome(const util::Result<std::string> &result) {
  // Turning both success and failure into one string lets a single EXPECT_EQ compare either
  // outcome.
  return result ? *result : "error: " + result.error().message();
}

TEST(LocalInspector, Memory) {
  const auto memory = inspectorFor("bare-metal").Memory();
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(memory->totalBytes, 16710541312u);
  EXPECT_EQ(memory->hugePageSize, 2097152u);
  EXPECT_EQ(memory->hugePagesTotal, 0u);
  EXPECT_EQ(memory->hugePagesFree, 0u);

  const auto missing = inspectorFor("no-memtotal").Memory();
  ASSERT_FALSE(missing);
  // The message names /proc/meminfo without the fixture root.
  EXPECT_EQ(missing.error().message(), "MemTotal not found in /proc/meminfo");
}

TEST(LocalInspector, EffectiveMemoryBytes) {
  struct Case {
    std::string label;
    std::string tree;
    std::uint64_t bytes;
    bool limited;
  };
  // limited is set only when the cgroup limit is below MemTotal. A "max" value, a limit above RAM
  // or a missing memory.max all give MemTotal unlimited.
  const Case cases[] = {
      {"no cgroup", "bare-metal", 16710541312u, false},
      {"v2 max", "cgroup-v2-unlimited", 17179869184u, false},
      {"v2 4 GiB on 16 GiB", "cgroup-v2-limited", 4294967296u, true},
      {"v2 above RAM", "cgroup-v2-above-ram", 17179869184u, false},
      {"v2 without memory.max", "cgroup-v2-half-cpu", 17179869184u, false},
      {"v1 at 2^62-1 below RAM", "cgroup-v1-unlimited", 9223372036854775808u, false},
      {"v1 2 GiB", "cgroup-v1-limited", 2147483648u, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = inspectorFor(c.tree).EffectiveMemoryBytes();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes);
    EXPECT_EQ(got->limited, c.limited);
  }
  // Without MemTotal the whole call fails, whatever the cgroup files say.
  const auto failed = inspectorFor("no-memtotal").EffectiveMemoryBytes();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MemTotal not found in /proc/meminfo");
}

TEST(LocalInspector, EffectiveCPUs) {
  struct Case {
    std::string label;
    std::string tree;
    double cpus;
    bool limited;
  };
  // cpus is quota divided by period, for example 150000/100000 = 1.5. It is limited only when
  // below the 8 CPUs, so 800000/100000 = 8 is not. Unreadable files fall back to 8 without an
  // error.
  const Case cases[] = {
      {"no cgroup", "bare-metal", 8, false},
      {"v2 max 100000", "cgroup-v2-unlimited", 8, false},
      {"v2 200000 100000", "cgroup-v2-limited", 2, true},
      {"v2 800000 100000 is not below 8", "cgroup-v2-above-ram", 8, false},
      {"v2 50000 100000", "cgroup-v2-half-cpu", 0.5, true},
      {"v1 quota -1", "cgroup-v1-unlimited", 8, false},
      {"v1 150000 100000", "cgroup-v1-limited", 1.5, true},
      {"files unreadable", "unreadable", 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = inspectorFor(c.tree).EffectiveCPUs();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->cpus, c.cpus);
    EXPECT_EQ(got->limited, c.limited);
  }
}

TEST(LocalInspector, Environment) {
  struct Case {
    std::string label;
    std::string tree;
    std::optional<std::string> kubernetesHost;
    std::string kind;
    int cgroupVersion;
  };
  // The rows fix the precedence: a non-empty Kubernetes variable or kubepods in the cgroup beats
  // /.dockerenv, and /lxc/ beats a KVM product name. cgroupVersion stays 0 unless the tree shows a
  // cgroup hierarchy.
  const Case cases[] = {
      {"Kubernetes variable beats /.dockerenv", "dockerenv", "10.0.0.1", "kubernetes", 0},
      {"empty Kubernetes variable does not count", "dockerenv", "", "docker", 0},
      {"/.dockerenv", "dockerenv", std::nullopt, "docker", 0},
      {"kubepods beats /.dockerenv", "cgroup-kubepods", std::nullopt, "kubernetes", 0},
      {"docker in /proc/1/cgroup", "cgroup-docker", std::nullopt, "docker", 0},
      {"/lxc/ beats a KVM product name", "cgroup-lxc", std::nullopt, "lxc", 0},
      {"container=lxc in /proc/1/environ", "environ-lxc", std::nullopt, "lxc", 0},
      {"lower-case kvm product name", "vm-kvm", std::nullopt, "vm", 0},
      {"empty product name", "bare-metal", std::nullopt, "bare-metal", 0},
      {"nothing readable", "unreadable", std::nullopt, "bare-metal", 0},
      {"unified hierarchy", "cgroup-v2-unlimited", std::nullopt, "bare-metal", 2},
      {"first-generation memory controller", "cgroup-v1-limited", std::nullopt, "bare-metal", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = inspectorFor(c.tree, c.kubernetesHost).Environment();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->cgroupVersion, c.cgroupVersion);
  }
}

TEST(LocalInspector, TransparentHugepages) {
  const std::string enabled = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct Case {
    std::string label;
    std::string tree;
    util::Result<std::string> want;
  };
  // The bracketed choice is returned, a line without brackets is an error quoting it, and a
  // missing or unreadable file gives the same unavailable error with the full path.
  const Case cases[] = {
      {"madvise", "cgroup-v2-unlimited", "madvise"},
      {"always", "bare-metal", "always"},
      {"no brackets", "no-memtotal",
       util::fail(R"(unrecognised THP format: "always madvise never")")},
      {"missing file", "dockerenv",
       util::fail("transparent hugepage file unavailable: " + treePath("dockerenv") + enabled)},
      {"unreadable file", "unreadable",
       util::fail("transparent hugepage file unavailable: " + treePath("unreadable") + enabled)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = inspectorFor(c.tree).TransparentHugepages();
    EXPECT_EQ(outcome(got), outcome(c.want));
  }
}

TEST(LocalInspector, Sysctl) {
  const LocalInspector host = inspectorFor("bare-metal");
  // The key's dots become directories under /proc/sys, as the missing-tunable path below shows.
  EXPECT_EQ(host.Sysctl("vm.overcommit_memory").value_or("?"), "0");
  EXPECT_EQ(host.Sysctl("vm.swappiness").value_or("?"), "60");

  // The file exists, yet a key with a separator never reaches it.
  for (const auto &[key, message] : {
           // Both separator kinds are refused before any file is opened, though vm/swappiness
           // exists in the fixture.
           std::pair{"vm/swappiness",
                     R"(sysctl key "vm/swappiness": must not contain path separators)"},
           std::pair{"vm\\swappiness",
                     R"(sysctl key "vm\\swappiness": must not contain path separators)"},
       }) {
    SCOPED_TRACE(key);
    const auto refused = host.Sysctl(key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }

  const auto missing = host.Sysctl("vm.no_such_tunable");
  ASSERT_FALSE(missing);
  // Failures to open are reported as "open …" and failures to read as "read …", so a directory in
  // place of the file fails at read.
  EXPECT_EQ(missing.error().message(), "open " + treePath("bare-metal") +
                                           "/proc/sys/vm/no_such_tunable: No such file or "
                                           "directory");
  const auto unreadable = inspectorFor("unreadable").Sysctl("vm.swappiness");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read " + treePath("unreadable") + "/proc/sys/vm/swappiness: Is a directory");
}

TEST(LocalInspector, StorageDevices) {
  struct Case {
    std::string label;
    std::string tree;
    std::vector<StorageDevice> want;
  };
  // A missing or unreadable mount table yields an empty list, not an error. With two root lines,
  // the last one wins.
  const Case cases[] = {
      {"nvme partition falls back to its disk",
       "nvme-partition",
       {{"/dev/nvme0n1p2", true, "ext4", "rw,relatime"}}},
      {"overlay root",
       "overlay-root",
       {{"overlay", false, "overlay", "rw,relatime,lowerdir=/l,upperdir=/u,workdir=/w"}}},
      {"last of two root lines", "two-root-lines", {{"/dev/sdb1", true, "xfs", "rw,noatime"}}},
      {"no mount table", "bare-metal", {}},
      {"unreadable mount table", "unreadable", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = inspectorFor(c.tree).StorageDevices();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].device, c.want[i].device);
      EXPECT_EQ((*got)[i].rotational, c.want[i].rotational);
      EXPECT_EQ((*got)[i].fsType, c.want[i].fsType);
      EXPECT_EQ((*got)[i].mountOpts, c.want[i].mountOpts);
    }
  }
}

// Files that are directories or absent give the documented empty outcomes, never a crash.
TEST(LocalInspector, UnreadableAndMissingFiles) {
  struct Case {
    std::string tree;
    std::string meminfoError;
  };
  const Case cases[] = {
      {"unreadable", "read " + treePath("unreadable") + "/proc/meminfo: Is a directory"},
      {"does-not-exist",
       "open " + treePath("does-not-exist") + "/proc/meminfo: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tree);
    const LocalInspector host = inspectorFor(c.tree);
    const auto memory = host.Memory();
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().message(), c.meminfoError);
    const auto limit = host.EffectiveMemoryBytes();
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().message(), c.meminfoError);
    EXPECT_EQ(host.Environment().value_or(Environment{}).kind, "bare-metal");
    // The one-element fallback makes an error fail the size check instead of passing as an empty
    // list.
    EXPECT_EQ(host.StorageDevices().value_or(std::vector<StorageDevice>(1)).size(), 0u);
    // Only TransparentHugepages reports these trees as failures.
    EXPECT_FALSE(host.TransparentHugepages());
  }
}

// pg_wal may be a symbolic link to another file system: the link is
// followed, and a dangling one fails as a missing directory does.
TEST(LocalInspector, FreeBytes) {
  // The process id keeps concurrent test runs from sharing one directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("dbsage-free-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "wal");
  std::filesystem::create_directory_symlink(root / "wal", root / "data" / "pg_wal");
  // gone is never created, so this link dangles.
  std::filesystem::create_directory_symlink(root / "gone", root / "data" / "dangling");
  HostSources sources;
  sources.root = root.string();
  const LocalInspector host(std::move(sources));

  // Paths are taken relative to the inspector's root.
  const auto free = host.FreeBytes("/data/pg_wal");
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
  for (const char *path : {"/data/dangling", "/data/missing"}) {
    SCOPED_TRACE(path);
    const auto missing = host.FreeBytes(path);
    ASSERT_FALSE(missing);
    // A dangling link fails with the same statvfs error as a missing path.
    EXPECT_EQ(missing.error().message(),
              "statvfs " + root.string() + path + ": No such file or directory");
  }
  std::filesystem::remove_all(root);
}

// The default inspector reads this very machine: whatever it is, the
// operations that never fail give sane answers.
TEST(LocalInspector, RealHost) {
  // A default-built inspector reads the machine the test runs on.
  const LocalInspector host;
  const auto environment = host.Environment();
  ASSERT_TRUE(environment);
  const std::array<std::string, 5> kinds = {"kubernetes", "docker", "lxc", "vm", "bare-metal"};
  EXPECT_NE(std::ranges::find(kinds, environment->kind), kinds.end()) << environment->kind;
  const auto cpus = host.EffectiveCPUs();
  ASSERT_TRUE(cpus);
  EXPECT_GT(cpus->cpus, 0);
  // The effective CPUs never exceed processCPUs().
  EXPECT_LE(cpus->cpus, processCPUs());
}

} // namespace
} // namespace dbsage::osinspect

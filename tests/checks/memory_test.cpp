/*
 * Tests the memory check, which compares shared_buffers, effective_cache_size and
 * maintenance_work_mem against the host's effective memory as reported by the inspector. run
 * builds a probe with no server around a FakeInspector whose effective memory hostWith sets. Each
 * case therefore varies only the settings, the host bytes, the cgroup flag and the version.
 * Settings are given in the server's units: shared_buffers and effective_cache_size in 8192-byte
 * blocks, maintenance_work_mem in kB. The tests also pin mibStr's size formatting, the fallback
 * notes when no host figure exists, and the clamping of oversized settings.
 */
#include "checks/memory.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Bytes in one GiB, 2^30.
constexpr std::uint64_t kGiB = 1073741824;
const std::string kResourceDoc = docURL("/docs/current/runtime-config-resource.html");
// From 17 on, maintenance_work_mem advice links this version-17 page instead of the current one,
// as the 17.2 case expects.
const std::string kResourceDoc17 = docURL("/docs/17/runtime-config-resource.html");

// limited marks the figure as a cgroup limit. That changes the measure named in every ratio
// message from total RAM to cgroup memory limit.
FakeInspector hostWith(std::uint64_t bytes, bool limited = false) {
  FakeInspector fake;
  fake.effectiveMemory = osinspect::MemoryLimit{bytes, limited};
  return fake;
}

// Runs the whole check against version 16.4 unless a case needs another.
std::vector<Finding> run(const pg::Settings &settings, const FakeInspector &fake,
                         pg::ServerVersion version = {16, 4}) {
  return findingsOf(MemoryCheck().Run(serverlessProbe(settings, version, fake)));
}

// Figures read as the size, then the percentage and the measure in parentheses, e.g. "4.0 GiB
// (25.0% of total RAM (16.0 GiB))". The warnings instead join the same parts with "is".
Finding wellSized(const std::string &figures) {
  return {Level::Ok,
          "Memory",
          "shared_buffers is well-sized",
          "shared_buffers=" + figures + " is within the recommended 15–40% range.",
          "",
          kResourceDoc};
}

Finding tooLow(const std::string &figures) {
  return {Level::Warn,
          "Memory",
          "shared_buffers is too low",
          "shared_buffers=" + figures +
              "; recommended starting point is 25%. Too-small shared_buffers forces PostgreSQL "
              "to rely entirely on the OS page cache.",
          "Set shared_buffers to ~25% of available memory and restart PostgreSQL.",
          kResourceDoc};
}

Finding tooHigh(const std::string &figures) {
  return {Level::Warn,
          "Memory",
          "shared_buffers may be too high",
          "shared_buffers=" + figures +
              "; above 40% yields diminishing returns and leaves less memory for the OS page "
              "cache and per-backend work.",
          "Consider reducing shared_buffers to 25–40% of available memory.",
          kResourceDoc};
}

Finding cacheUnderestimated(const std::string &figures) {
  return {Level::Info,
          "Memory",
          "effective_cache_size may be underestimated",
          "effective_cache_size=" + figures +
              "; recommended value is 50–75% to accurately reflect OS + PG cache. An "
              "underestimate causes the planner to favour sequential scans over index scans.",
          "Set effective_cache_size to 50–75% of available memory.",
          kResourceDoc};
}

Finding maintenanceLow(const std::string &figures, const std::string &remark,
                       const std::string &docRef) {
  return {Level::Info,
          "Memory",
          "maintenance_work_mem is low for this host",
          "maintenance_work_mem=" + figures +
              ". VACUUM, CREATE INDEX, and REINDEX operations will be slower than necessary." +
              remark,
          "Consider raising maintenance_work_mem to 256 MiB–1 GiB on hosts with several GiB of "
          "RAM.",
          docRef};
}

// Reported only when the check has no other finding at all. A lone well-sized shared_buffers
// finding replaces it, as the ratio cases show.
const Finding kHealthy{Level::Ok,
                       "Memory",
                       "Memory settings look healthy",
                       "shared_buffers, effective_cache_size, and maintenance_work_mem are within "
                       "recommended ranges.",
                       "",
                       ""};

// Expected whenever no usable memory figure exists; it replaces every ratio finding.
const Finding kCannotEvaluate{
    Level::Unknown,
    "Memory",
    "Cannot evaluate memory settings",
    "OS inspector returned effective memory=0; skipping memory ratio checks.",
    "",
    ""};

// Sizes below 1 GiB print as whole MiB, so one byte short of 1 GiB rounds to "1024 MiB". From
// exactly 2^30 bytes the text switches to GiB with one decimal.
TEST(MibStr, Sizes) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {1073741823, "1024 MiB"}, {1073741824, "1.0 GiB"}, {8388608, "8 MiB"}, {0, "0 MiB"}};
  for (const auto &[bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(mibStr(bytes), want);
  }
}

TEST(MemoryCheck, SharedBuffersRatio) {
  struct Case {
    std::string label;
    std::uint64_t bytes;
    std::string sharedBuffers;
    Finding want;
  };
  // Both ends of the 15–40% band are inclusive. With 8192-byte blocks, 524288 blocks are 4 GiB,
  // exactly 0.4 of 10 GiB, and stay well-sized; one block more is too high, though it still prints
  // as 40.0%. Likewise 393216 blocks are 3 GiB, exactly 0.15 of 20 GiB, and one block fewer is too
  // low.
  const Case cases[] = {
      {"a quarter of 16 GiB", 16 * kGiB, "524288",
       wellSized("4.0 GiB (25.0% of total RAM (16.0 GiB))")},
      {"128 MiB of 16 GiB", 16 * kGiB, "16384", tooLow("128 MiB is 0.8% of total RAM (16.0 GiB)")},
      {"at 0.4", 10 * kGiB, "524288", wellSized("4.0 GiB (40.0% of total RAM (10.0 GiB))")},
      {"just past 0.4", 10 * kGiB, "524289", tooHigh("4.0 GiB is 40.0% of total RAM (10.0 GiB)")},
      {"at 0.15", 20 * kGiB, "393216", wellSized("3.0 GiB (15.0% of total RAM (20.0 GiB))")},
      {"just below 0.15", 20 * kGiB, "393215", tooLow("3.0 GiB is 15.0% of total RAM (20.0 GiB)")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(settingsOf({{"shared_buffers", c.sharedBuffers}}), hostWith(c.bytes)),
              std::vector<Finding>{c.want});
  }
}

// On a 4 GiB cgroup limit, 131072 blocks (1 GiB) are 25%. That is fine for shared_buffers but
// under half for effective_cache_size. A maintenance_work_mem of 64 MiB draws nothing on a host
// this size.
TEST(MemoryCheck, CgroupLimitIsTheMeasure) {
  const auto settings = settingsOf({{"shared_buffers", "131072"},
                                    {"effective_cache_size", "131072"},
                                    {"maintenance_work_mem", "65536"}});
  EXPECT_EQ(run(settings, hostWith(4 * kGiB, true)),
            (std::vector<Finding>{
                wellSized("1.0 GiB (25.0% of cgroup memory limit (4.0 GiB))"),
                cacheUnderestimated("1.0 GiB is 25.0% of cgroup memory limit (4.0 GiB)")}));
}

TEST(MemoryCheck, EffectiveCacheSize) {
  struct Case {
    std::string label;
    std::string blocks;
    std::vector<Finding> want;
  };
  // 1048576 blocks are 8 GiB, exactly half of 16 GiB, so the 50% lower bound is inclusive.
  const Case cases[] = {
      {"exactly half", "1048576", {kHealthy}},
      {"just below half",
       "1048575",
       {cacheUnderestimated("8.0 GiB is 50.0% of total RAM (16.0 GiB)")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(settingsOf({{"effective_cache_size", c.blocks}}), hostWith(16 * kGiB)), c.want);
  }
}

TEST(MemoryCheck, MaintenanceWorkMem) {
  constexpr std::uint64_t kEightGiB = 8589934592;
  const std::string remark17 =
      " On PostgreSQL 17+, VACUUM's TID-store uses maintenance_work_mem more efficiently, making "
      "this setting even more impactful.";
  struct Case {
    std::string label;
    std::uint64_t bytes;
    std::string kib;
    pg::ServerVersion version;
    std::vector<Finding> want;
  };
  // The low maintenance_work_mem note applies only to hosts above 8 GiB with values below 64 MiB.
  // Exactly 8 GiB with 1 MiB is healthy, one byte more with 65535 kB is low though it prints as 64
  // MiB, and 65536 kB is enough. From 17 on, the message gains the TID-store remark and the
  // version-17 link.
  const Case cases[] = {
      {"host of exactly 8 GiB", kEightGiB, "1024", {16, 4}, {kHealthy}},
      {"one byte more, 65535 kB",
       kEightGiB + 1,
       "65535",
       {16, 4},
       {maintenanceLow("64 MiB is below 64 MiB on a host with total RAM (8.0 GiB)", "",
                       kResourceDoc)}},
      {"one byte more, 65536 kB", kEightGiB + 1, "65536", {16, 4}, {kHealthy}},
      {"server 17.2",
       16 * kGiB,
       "16384",
       {17, 2},
       {maintenanceLow("16 MiB is below 64 MiB on a host with total RAM (16.0 GiB)", remark17,
                       kResourceDoc17)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(settingsOf({{"maintenance_work_mem", c.kib}}), hostWith(c.bytes), c.version),
              c.want);
  }
}

TEST(MemoryCheck, WithoutHostFacts) {
  const auto all = settingsOf({{"shared_buffers", "16384"},
                               {"effective_cache_size", "524288"},
                               {"maintenance_work_mem", "65536"}});
  // Without host facts, each setting that is present gets its own note stating its size, in the
  // same order as the ratio findings.
  EXPECT_EQ(run(all, FakeInspector::withoutHost()),
            (std::vector<Finding>{
                {Level::Info, "Memory", "shared_buffers (no OS facts)",
                 "shared_buffers is set to 128 MiB; cannot compute ratio without total RAM.", "",
                 kResourceDoc},
                {Level::Info, "Memory", "effective_cache_size (no OS facts)",
                 "effective_cache_size is set to 4.0 GiB; cannot verify planner estimate without "
                 "total RAM.",
                 "", kResourceDoc},
                {Level::Info, "Memory", "maintenance_work_mem (no OS facts)",
                 "maintenance_work_mem is set to 64 MiB; cannot check against host RAM.", "",
                 kResourceDoc}}));
  // An unparsable value is skipped silently rather than reported.
  EXPECT_EQ(run(settingsOf({{"shared_buffers", "lots"}}), FakeInspector::withoutHost()),
            std::vector<Finding>{});
}

TEST(MemoryCheck, NoUsableMemoryFigure) {
  const auto settings = settingsOf({{"shared_buffers", "16384"}});
  struct Case {
    std::string label;
    FakeInspector fake;
  };
  // A failing read, zero bytes and a figure above the signed 64-bit range all lead to the same
  // single Unknown finding, so no ratio is computed from any of them.
  const Case cases[] = {
      {"meminfo unreadable", FakeInspector::failing(util::Error("open /proc/meminfo: denied"))},
      {"zero bytes", hostWith(0)},
      {"beyond the signed range", hostWith(std::numeric_limits<std::uint64_t>::max())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(settings, c.fake), std::vector<Finding>{kCannotEvaluate});
  }
}

// A setting whose byte size exceeds 64 bits reads as the largest size
// instead of wrapping around.
TEST(MemoryCheck, HugeSettingDoesNotWrap) {
  // 4611686018427387904 is 2^62 blocks. Times 8192 that exceeds 2^63, so the size clamps to the
  // int64 maximum, which prints as 8589934592.0 GiB, about 2^33 GiB.
  const auto settings = settingsOf({{"shared_buffers", "4611686018427387904"}});
  EXPECT_EQ(
      run(settings, hostWith(16 * kGiB)),
      std::vector<Finding>{tooHigh("8589934592.0 GiB is 53687091200.0% of total RAM (16.0 GiB)")});
  // settingBytes takes the setting name and the unit in bytes. A negative product clamps the same
  // way, to the int64 minimum, while an in-range value is just multiplied: 1048576 × 8192 =
  // 8589934592.
  EXPECT_EQ(settingBytes(settingsOf({{"x", "-4611686018427387904"}}), "x", 8192),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(settingBytes(settingsOf({{"x", "1048576"}}), "x", 8192), 8589934592);
}

} // namespace
} // namespace dbsage::checks

/*
 * Tests the environment check, which reports the detected environment kind and cgroup version.
 * When memory is cgroup-limited, it also reports the limit beside the host total. Each case builds
 * a FakeInspector from the host helper, overrides single fields, runs the check on empty settings
 * and compares the full ordered findings. A failing environment read replaces everything with one
 * Unknown finding. Without host inspection the check stops after its Environment call.
 */
#include "checks/environment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Bytes in one GiB; the expected figures print 4 × kGiB as 4.0 GiB and 16 × kGiB as 16.0 GiB.
constexpr std::uint64_t kGiB = 1073741824;

// The cgroup argument is the rendered label, such as 'cgroup v2' or 'cgroup version unknown', not
// the number the inspector reports.
Finding runningOn(const std::string &kind, const std::string &cgroup) {
  return {Level::Info,
          "Environment",
          "Running on " + kind + " (" + cgroup + ")",
          "Detected execution environment: " + kind + " with " + cgroup +
              ". Memory and CPU advice is calibrated to the resources available in this "
              "environment.",
          "",
          ""};
}

// The figures hold the limit, followed by the host total only when Memory succeeds with a non-zero
// total.
Finding memoryLimit(const std::string &figures) {
  return {Level::Info,
          "Environment",
          "Running under a cgroup memory limit",
          "Running under a cgroup memory limit of " + figures +
              "; memory advice uses the effective limit rather than total host RAM.",
          "",
          ""};
}

// The limit flag is false, so a host built here raises no memory-limit finding until a case sets
// effectiveMemory with the flag true.
FakeInspector host(std::string kind, int cgroupVersion) {
  FakeInspector fake;
  fake.environment = osinspect::Environment{std::move(kind), cgroupVersion};
  fake.effectiveMemory = osinspect::MemoryLimit{16 * kGiB, false};
  fake.memory = osinspect::Memory{16 * kGiB, 0, 0, 0};
  return fake;
}

std::vector<Advice> run(const FakeInspector &fake) {
  const pg::Settings settings = settingsOf({});
  return EnvironmentCheck().Run(serverlessProbe(settings, {16, 4}, fake));
}

TEST(EnvironmentCheck, Findings) {
  struct Case {
    std::string label;
    FakeInspector fake;
    std::vector<Finding> want;
  };
  FakeInspector pod = host("kubernetes", 2);
  // The true flag marks a cgroup limit, which is what makes the memoryLimit finding appear.
  pod.effectiveMemory = osinspect::MemoryLimit{4 * kGiB, true};
  FakeInspector podWithoutMemory = pod;
  podWithoutMemory.memory = std::unexpected(util::Error("read /proc/meminfo: denied"));
  FakeInspector podWithoutTotal = pod;
  // An all-default Memory reads a total of 0, which drops the host figure just as a failed read
  // does.
  podWithoutTotal.memory = osinspect::Memory{};
  FakeInspector limitUnreadable = host("docker", 1);
  // With the limit unreadable only the environment finding remains; no error note is added.
  limitUnreadable.effectiveMemory = std::unexpected(util::Error("meminfo unreadable"));

  const Case cases[] = {
      {"pod with a 4 GiB limit on a 16 GiB host",
       pod,
       {runningOn("kubernetes", "cgroup v2"), memoryLimit("4.0 GiB (host has 16.0 GiB)")}},
      {"bare metal without cgroups",
       host("bare-metal", 0),
       {runningOn("bare-metal", "cgroup version unknown")}},
      {"limit while Memory fails",
       podWithoutMemory,
       {runningOn("kubernetes", "cgroup v2"), memoryLimit("4.0 GiB")}},
      {"limit while total RAM reads 0",
       podWithoutTotal,
       {runningOn("kubernetes", "cgroup v2"), memoryLimit("4.0 GiB")}},
      {"effective memory fails", limitUnreadable, {runningOn("docker", "cgroup v1")}},
      {"detection fails",
       FakeInspector::failing(util::Error("boom")),
       {{Level::Unknown, "Environment", "Environment detection failed",
         "Could not determine execution environment: boom", "", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(run(c.fake)), c.want);
  }
}

TEST(EnvironmentCheck, WithoutHostInspection) {
  const FakeInspector fake = FakeInspector::withoutHost();
  EXPECT_EQ(findingsOf(run(fake)),
            (std::vector<Finding>{{Level::Info, "Environment",
                                   "Environment detection requires host access",
                                   "Environment detection requires running dbsage on the database "
                                   "host (-os-inspect). Without OS inspection, memory and CPU "
                                   "advice uses PostgreSQL settings alone.",
                                   "", ""}}));
  // The recorded calls show the check asks the inspector nothing after the failed Environment
  // read.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"Environment"});
}

} // namespace
} // namespace dbsage::checks

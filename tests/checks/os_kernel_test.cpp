/*
 * Tests the kernel check, which reads the Transparent Huge Pages mode and two sysctls through the
 * inspector and turns the three texts into findings. evalKernel judges the texts alone.
 * KernelCheck first asks the inspector for the environment and then reads the three values, and
 * the FakeInspector's recorded calls pin that order. Empty texts raise nothing, so a failing
 * inspector ends in the healthy note.
 */
#include "checks/os_kernel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

const std::string kKernelDoc = docURL("/docs/current/kernel-resources.html");

const Finding kTHPAlways{
    Level::Warn,
    "OS / Kernel",
    "Transparent Huge Pages set to 'always'",
    "transparent_hugepage=always causes the kernel to compact memory to form huge pages, "
    "producing multi-second latency spikes under PostgreSQL workloads. Community practice "
    "recommends setting it to 'never' or 'madvise'.",
    "echo never > /sys/kernel/mm/transparent_hugepage/enabled  (add to rc.local for persistence).",
    kKernelDoc};

Finding overcommit(const std::string &value) {
  return {Level::Info,
          "OS / Kernel",
          "vm.overcommit_memory is not set to 2",
          "vm.overcommit_memory=" + value +
              "; the kernel may allow processes to promise more virtual memory than is available "
              "and invoke the OOM killer when pages are actually faulted. On a dedicated "
              "PostgreSQL host this risks killing the postmaster.",
          "Set vm.overcommit_memory=2 and tune vm.overcommit_ratio (e.g. 80) so allocation "
          "failures are explicit. Add to /etc/sysctl.conf and run sysctl -p.",
          docURL("/docs/current/kernel-resources.html#LINUX-MEMORY-OVERCOMMIT")};
}

Finding swappiness(const std::string &value) {
  return {Level::Info,
          "OS / Kernel",
          "vm.swappiness is high",
          "vm.swappiness=" + value +
              "; a high value encourages the kernel to swap anonymous pages (including PostgreSQL "
              "working-set memory) even when free memory is available, increasing query latency. "
              "Community practice recommends 1–10 for dedicated database servers.",
          "Set vm.swappiness=1 in /etc/sysctl.conf and run sysctl -p.",
          kKernelDoc};
}

// Added by the full run when evalKernel returns no findings; evalKernel itself returns an empty
// list for good values.
const Finding kHealthy{Level::Ok,
                       "OS / Kernel",
                       "Kernel parameters look healthy",
                       "Transparent Huge Pages, vm.overcommit_memory, and vm.swappiness are within "
                       "recommended ranges for a PostgreSQL host.",
                       "",
                       kKernelDoc};

TEST(EvalKernel, Thresholds) {
  struct Case {
    std::string label;
    std::string thp, overcommit, swappiness;
    std::vector<Finding> want;
  };
  // Findings come in the order THP, overcommit, swappiness. Overcommit warns for any value other
  // than 2, and swappiness warns above 10. A leading plus is accepted and dropped from the echoed
  // value, so "+12" reports as 12. A non-numeric swappiness or an empty text raises nothing.
  const Case cases[] = {
      {"all three off", "always", "0", "60", {kTHPAlways, overcommit("0"), swappiness("60")}},
      {"all three fine", "madvise", "2", "10", {}},
      {"swappiness just past 10", "never", "2", "11", {swappiness("11")}},
      {"swappiness with a sign", "never", "2", "+12", {swappiness("12")}},
      {"swappiness not a number", "never", "2", "sixty", {}},
      {"overcommit 1", "never", "1", "1", {overcommit("1")}},
      {"nothing read", "", "", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalKernel(c.thp, c.overcommit, c.swappiness)), c.want);
  }
}

std::vector<Finding> run(const FakeInspector &fake) {
  const pg::Settings settings = settingsOf({});
  return findingsOf(KernelCheck().Run(serverlessProbe(settings, {16, 4}, fake)));
}

TEST(KernelCheck, ReadsTheThreeTexts) {
  FakeInspector fake;
  fake.thp = "always";
  fake.sysctls = {{"vm.overcommit_memory", "2"}, {"vm.swappiness", "30"}};
  // Only THP and swappiness fire here, since overcommit is already 2.
  EXPECT_EQ(run(fake), (std::vector<Finding>{kTHPAlways, swappiness("30")}));
  // The environment is read first, then THP, then the sysctls in the order overcommit, swappiness.
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"Environment", "TransparentHugepages",
                                      "Sysctl vm.overcommit_memory", "Sysctl vm.swappiness"}));
}

TEST(KernelCheck, HostFactsMissing) {
  const FakeInspector withoutHost = FakeInspector::withoutHost();
  // With FakeInspector::withoutHost, the check stops after the Environment call and reports only
  // the note about running on the database host, in place of any kernel finding.
  EXPECT_EQ(run(withoutHost),
            (std::vector<Finding>{
                {Level::Info, "OS / Kernel", "Kernel checks require running on the DB host",
                 "OS kernel parameters (THP, vm.overcommit_memory, vm.swappiness) "
                 "could not be read. Run dbsage with -os-inspect on the database "
                 "host to enable these checks.",
                 "", kKernelDoc}}));
  EXPECT_EQ(withoutHost.calls, std::vector<std::string>{"Environment"});

  // Requested but unreadable: every text is empty, so all is fine.
  EXPECT_EQ(run(FakeInspector::failing(util::Error("denied"))), std::vector<Finding>{kHealthy});
}

} // namespace
} // namespace dbsage::checks

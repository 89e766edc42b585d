/*
 * Tests HugePagesCheck end to end: run builds a probe from settings, a server version and a
 * FakeInspector, then returns the findings. The needed page count comes from
 * shared_memory_size_in_huge_pages on version 15 and later, and from a shared_buffers estimate
 * before 15. It is then compared with the host's total huge pages to give the insufficient or
 * adequate finding. Other cases cover how huge_pages=try, a docker environment, a missing or
 * failing inspector and a zero page size replace or add findings.
 */
#include "checks/hugepages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// 2 MiB in bytes, the page size that appears as "2048 kB huge pages" in the estimate source.
constexpr std::uint64_t kTwoMiB = 2097152;
const std::string kDoc = docURL("/docs/current/kernel-resources.html#LINUX-HUGE-PAGES");

// Host memory is fixed at 16 GiB; only the environment kind, huge page size and total huge pages
// vary between cases.
FakeInspector host(std::string kind, std::uint64_t pageSize, std::uint64_t pagesTotal) {
  FakeInspector fake;
  fake.environment = osinspect::Environment{std::move(kind), 2};
  fake.memory = osinspect::Memory{16ull << 30, pageSize, pagesTotal, 0};
  return fake;
}

std::vector<Finding> run(const pg::Settings &settings, pg::ServerVersion version,
                         const FakeInspector &fake) {
  return findingsOf(HugePagesCheck().Run(serverlessProbe(settings, version, fake)));
}

// The shortfall is reported at Info, not Warn; need, source and configured go into the text
// verbatim.
Finding insufficient(const std::string &need, const std::string &source,
                     const std::string &configured) {
  return {Level::Info,
          "Huge Pages",
          "Insufficient huge pages configured",
          "PostgreSQL needs " + need + " huge pages (from " + source +
              ") but vm.nr_hugepages=" + configured +
              ". PostgreSQL will fall back to regular pages, forfeiting TLB performance benefits.",
          "Set vm.nr_hugepages >= " + need +
              " in /etc/sysctl.conf and run sysctl -p. Add some headroom (e.g. +10%) for kernel "
              "and other uses.",
          kDoc};
}

Finding adequate(const std::string &configured, const std::string &need,
                 const std::string &source) {
  return {Level::Ok,
          "Huge Pages",
          "Huge pages look adequate",
          "vm.nr_hugepages=" + configured + " is sufficient for PostgreSQL's estimated need of " +
              need + " huge pages (from " + source + ").",
          "",
          kDoc};
}

// Emitted whenever huge_pages is try, and listed before any environment or host-access finding.
const Finding kTry{Level::Info,
                   "Huge Pages",
                   "huge_pages=try may silently disable huge pages",
                   "huge_pages is set to 'try'; PostgreSQL will fall back to regular pages without "
                   "error if huge pages are unavailable. Set to 'on' (once sizing is confirmed "
                   "correct) to make failures visible at startup.",
                   "",
                   kDoc};

// Takes the place of the "not in use" finding when the environment kind is docker.
const Finding kDockerGlobal{
    Level::Info,
    "Huge Pages",
    "vm.nr_hugepages is host-global — configure on the host/node",
    "Running inside a docker container: vm.nr_hugepages is a host-global kernel parameter and "
    "usually cannot be set from inside an unprivileged container. Configure huge pages on the "
    "container host (or Kubernetes node) rather than inside this container.",
    "",
    kDoc};

// Given when the inspector has no host facts; with try it follows kTry.
const Finding kCannotVerify{Level::Info,
                            "Huge Pages",
                            "Cannot verify huge pages without host access",
                            "OS inspector is not available; run dbsage with a local OS inspector "
                            "to verify vm.nr_hugepages is sufficient for PostgreSQL's shared "
                            "memory area.",
                            "",
                            kDoc};

// Given for a zero huge page size, and also when reading host memory fails.
const Finding kNotInUse{Level::Ok,
                        "Huge Pages",
                        "Huge pages not in use",
                        "HugePageSize=0 reported by OS; huge pages are not configured. No action "
                        "needed unless you wish to enable them.",
                        "",
                        kDoc};

// Given when no need figure is available to size against, even with zero pages configured.
const Finding kHealthy{Level::Ok,
                       "Huge Pages",
                       "Huge pages configuration looks healthy",
                       "Huge pages are configured and appear sufficient for PostgreSQL's shared "
                       "memory area.",
                       "",
                       kDoc};

TEST(HugePagesCheck, Sizing) {
  const std::string guc = "shared_memory_size_in_huge_pages GUC";
  const std::string estimate = "shared_buffers estimate (1024 MiB / 2048 kB huge pages)";
  struct Case {
    std::string label;
    pg::ServerVersion version;
    pg::Settings settings;
    std::uint64_t pagesTotal;
    Finding want;
  };
  // Version 16 compares the setting with the pages total: 1099 is short of 1100, and exactly 1100
  // is enough. Version 15 uses the setting even with shared_buffers present. Before 15, 131072
  // shows as 1024 MiB, so each unit counts 8 kB, and 1 GiB / 2 MiB = 512 pages; one unit more
  // rounds up to 513. The absurd value shows 8796093022207 MiB, the largest signed 64-bit byte
  // count in whole MiB; half of that, rounded up, is 4398046511104 pages.
  const Case cases[] = {
      {"16: fewer pages than the server needs",
       {16, 4},
       settingsOf({{"shared_memory_size_in_huge_pages", "1100"}}),
       1024,
       insufficient("1100", guc, "1024")},
      {"16: one page short",
       {16, 4},
       settingsOf({{"shared_memory_size_in_huge_pages", "1100"}}),
       1099,
       insufficient("1100", guc, "1099")},
      {"16: exactly enough",
       {16, 4},
       settingsOf({{"shared_memory_size_in_huge_pages", "1100"}}),
       1100,
       adequate("1100", "1100", guc)},
      {"15 reads the server's figure",
       {15, 0},
       settingsOf({{"shared_memory_size_in_huge_pages", "7"}, {"shared_buffers", "131072"}}),
       7,
       adequate("7", "7", guc)},
      {"14 estimates 1 GiB as 512 pages",
       {14, 9},
       settingsOf({{"shared_buffers", "131072"}}),
       512,
       adequate("512", "512", estimate)},
      {"14 rounds a partial page up",
       {14, 9},
       settingsOf({{"shared_buffers", "131073"}}),
       512,
       insufficient("513", "shared_buffers estimate (1024 MiB / 2048 kB huge pages)", "512")},
      {"14 with an absurd shared_buffers",
       {14, 9},
       settingsOf({{"shared_buffers", "4611686018427387904"}}),
       512,
       insufficient("4398046511104",
                    "shared_buffers estimate (8796093022207 MiB / 2048 kB huge pages)", "512")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(c.settings, c.version, host("bare-metal", kTwoMiB, c.pagesTotal)),
              std::vector<Finding>{c.want});
  }
}

TEST(HugePagesCheck, NoNeedFigure) {
  struct Case {
    std::string label;
    pg::ServerVersion version;
    pg::Settings settings;
  };
  // Each case lacks a usable figure: 15 reads only the setting, 14 only shared_buffers, and a
  // setting of 0 counts as none.
  const Case cases[] = {
      {"15 ignores shared_buffers", {15, 0}, settingsOf({{"shared_buffers", "131072"}})},
      {"14 ignores the server's figure",
       {14, 9},
       settingsOf({{"shared_memory_size_in_huge_pages", "7"}})},
      {"16 with a figure of 0", {16, 4}, settingsOf({{"shared_memory_size_in_huge_pages", "0"}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(c.settings, c.version, host("bare-metal", kTwoMiB, 0)),
              std::vector<Finding>{kHealthy});
  }
}

TEST(HugePagesCheck, ModeEnvironmentAndHostAccess) {
  struct Case {
    std::string label;
    std::string mode;
    FakeInspector fake;
    std::vector<Finding> want;
  };
  const Case cases[] = {
      {"try inside docker without huge pages", "try", host("docker", 0, 0), {kTry, kDockerGlobal}},
      {"on, bare metal, no huge pages", "on", host("bare-metal", 0, 0), {kNotInUse}},
      {"no host facts with try", "try", FakeInspector::withoutHost(), {kTry, kCannotVerify}},
      {"no host facts with on", "on", FakeInspector::withoutHost(), {kCannotVerify}},
      {"host memory unreadable", "on", FakeInspector::failing(util::Error("denied")), {kNotInUse}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A need figure of 9 is present in every case, so the outcome turns only on mode and
    // inspector.
    EXPECT_EQ(run(settingsOf({{"huge_pages", c.mode}, {"shared_memory_size_in_huge_pages", "9"}}),
                  {16, 4}, c.fake),
              c.want);
  }
}

} // namespace
} // namespace dbsage::checks

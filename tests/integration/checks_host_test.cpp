/*
 * Runs the host-dependent checks (environment, memory, huge pages, kernel, planner) against the
 * shared server under three host views: the real machine through LocalInspector, the fixture's
 * probe without probeWith, and an inspector rooted at a fixture directory whose host files cannot
 * be read. A last test runs the dbsage binary with -os-inspect and reads the environment kind from
 * its JSON. kindOf and isKnownKind parse a "Running on <kind> (...)" title and match the kind
 * against kKinds.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../checks/check_test_support.h"
#include "checks/environment.h"
#include "checks/hugepages.h"
#include "checks/memory.h"
#include "checks/os_kernel.h"
#include "checks/planner.h"
#include "harness.h"
#include "osinspect/local.h"
#include "process.h"

namespace dbsage::testing {
namespace {

// The only kinds a "Running on" title may name; an empty kind from a title of another shape never
// matches.
constexpr std::array<std::string_view, 5> kKinds = {"kubernetes", "docker", "lxc", "vm",
                                                    "bare-metal"};

// The kind in a "Running on <kind> (<cgroup>)" title, or empty for any other title.
std::string kindOf(std::string_view title) {
  constexpr std::string_view prefix = "Running on ";
  // For "Running on docker (cgroup v2)", open is 17, so substr(11, 6) gives "docker".
  const std::size_t open = title.find(" (");
  if (!title.starts_with(prefix) || open == std::string_view::npos) return {};
  return std::string(title.substr(prefix.size(), open - prefix.size()));
}

bool isKnownKind(std::string_view kind) {
  return std::ranges::find(kKinds, kind) != kKinds.end();
}

class HostChecks : public ServerTest {
protected:
  // The probe keeps a pointer to os, so the inspector must outlive it, as the locals in each test
  // do.
  checks::Probe probeWith(const osinspect::Inspector &os) {
    checks::Probe p = probe();
    p.os = &os;
    return p;
  }
};

// On this machine the inspector is asked for real: each check says
// something, and none of them claims host facts were not requested.
TEST_F(HostChecks, LocalInspectorOnThisHost) {
  const osinspect::LocalInspector local;
  const checks::Probe p = probeWith(local);

  const auto environment = checks::EnvironmentCheck().Run(p);
  ASSERT_FALSE(environment.empty());
  // Only the first environment finding is expected to carry the kind.
  EXPECT_TRUE(isKnownKind(kindOf(environment.front().title))) << environment.front().title;

  const auto memory = checks::MemoryCheck().Run(p);
  ASSERT_FALSE(memory.empty());
  EXPECT_FALSE(hasTitle(memory, "shared_buffers (no OS facts)"))
      << ::testing::PrintToString(titlesOf(memory));

  const auto hugePages = checks::HugePagesCheck().Run(p);
  ASSERT_FALSE(hugePages.empty());
  EXPECT_FALSE(hasTitle(hugePages, "Cannot verify huge pages without host access"));

  const auto kernel = checks::KernelCheck().Run(p);
  ASSERT_FALSE(kernel.empty());
  EXPECT_FALSE(hasTitle(kernel, "Kernel checks require running on the DB host"));

  EXPECT_FALSE(checks::PlannerCheck().Run(p).empty());
}

TEST_F(HostChecks, WithoutHostInspection) {
  // Without probeWith, each check is expected to give its no-host-access findings.
  const checks::Probe p = probe();
  EXPECT_EQ(titlesOf(checks::EnvironmentCheck().Run(p)),
            std::vector<std::string>{"Environment detection requires host access"});
  EXPECT_EQ(titlesOf(checks::MemoryCheck().Run(p)),
            (std::vector<std::string>{"shared_buffers (no OS facts)",
                                      "effective_cache_size (no OS facts)",
                                      "maintenance_work_mem (no OS facts)"}));
  // Only the last huge-pages title is pinned; the ones before it are not checked.
  EXPECT_EQ(titlesOf(checks::HugePagesCheck().Run(p)).back(),
            "Cannot verify huge pages without host access");
  EXPECT_EQ(titlesOf(checks::KernelCheck().Run(p)),
            std::vector<std::string>{"Kernel checks require running on the DB host"});
  EXPECT_FALSE(checks::PlannerCheck().Run(p).empty());
}

// Host files that are directories where files belong: the checks still run
// and report the facts they could not read as such.
TEST_F(HostChecks, UnreadableHostFiles) {
  osinspect::HostSources sources;
  // DBSAGE_TEST_DATA is a macro naming the test data directory.
  sources.root = std::string(DBSAGE_TEST_DATA) + "/fixtures/host/unreadable";
  // Every variable reads as unset, so the environment of the machine running the test cannot
  // change the results.
  sources.getenv = [](const std::string &) { return std::nullopt; };
  const osinspect::LocalInspector unreadable(std::move(sources));
  const checks::Probe p = probeWith(unreadable);

  EXPECT_EQ(titlesOf(checks::EnvironmentCheck().Run(p)),
            std::vector<std::string>{"Running on bare-metal (cgroup version unknown)"});
  EXPECT_EQ(titlesOf(checks::MemoryCheck().Run(p)),
            std::vector<std::string>{"Cannot evaluate memory settings"});
  EXPECT_FALSE(checks::HugePagesCheck().Run(p).empty());
  EXPECT_EQ(titlesOf(checks::KernelCheck().Run(p)),
            std::vector<std::string>{"Kernel parameters look healthy"});
  EXPECT_FALSE(checks::PlannerCheck().Run(p).empty());
}

TEST_F(HostChecks, BinaryWithOSInspect) {
  const auto run = runProcess({dbsageBin(), "-dsn", testDSN(), "-os-inspect", "-format", "json"});
  // Both exit statuses 0 and 1 are accepted because the findings are what is judged; any other
  // status prints stderr.
  ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
  const auto doc = nlohmann::json::parse(run.out);
  ASSERT_TRUE(doc["advice"].is_array());
  std::vector<std::string> kinds;
  for (const auto &finding : doc["advice"]) {
    if (finding["section"] != "Environment") continue;
    // A first environment title of another shape adds an empty kind, which fails the check below.
    kinds.push_back(kindOf(finding["title"].get<std::string>()));
  }
  ASSERT_FALSE(kinds.empty()) << run.out;
  EXPECT_TRUE(isKnownKind(kinds.front())) << kinds.front();
}

} // namespace
} // namespace dbsage::testing

#include "checks/check.h"

#include <algorithm>
#include <fstream>
#include <ranges>
#include <set>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

std::vector<std::string> namesOf(const Registry &registry) {
  std::vector<std::string> names;
  for (const Entry &entry : registry.entries())
    names.emplace_back(entry.info->name);
  return names;
}

TEST(Registry, TableOrderAndScopes) {
  const std::vector<std::string> all{"connection",
                                     "version",
                                     "environment",
                                     "memory",
                                     "hugepages",
                                     "os_kernel",
                                     "cache",
                                     "wal",
                                     "checkpoints",
                                     "planner",
                                     "storage_settings",
                                     "storage",
                                     "io",
                                     "autovacuum_settings",
                                     "autovacuum",
                                     "horizon",
                                     "security",
                                     "statistics",
                                     "replication",
                                     "schema",
                                     "workload",
                                     "querystats",
                                     "config"};
  EXPECT_EQ(namesOf(Default()), all);

  const std::vector<std::string> perDatabase{"cache",  "storage",  "autovacuum",
                                             "schema", "workload", "querystats"};
  EXPECT_EQ(namesOf(PerDatabase()), perDatabase);

  std::vector<std::string> cluster;
  for (const auto &name : all) {
    if (std::ranges::find(perDatabase, name) == perDatabase.end()) cluster.push_back(name);
  }
  EXPECT_EQ(namesOf(ClusterWide()), cluster);
}

// Sections come once each, in the order of their first check; two checks
// share "Storage" and two "Autovacuum".
TEST(Registry, SectionsInCheckOrder) {
  const std::vector<std::string_view> want{"Connection",
                                           "Version",
                                           "Environment",
                                           "Memory",
                                           "Huge Pages",
                                           "OS / Kernel",
                                           "Cache",
                                           "WAL",
                                           "Checkpoints",
                                           "Planner",
                                           "Storage",
                                           "I/O",
                                           "Autovacuum",
                                           "Security",
                                           "Statistics",
                                           "Replication",
                                           "Schema",
                                           "Workload",
                                           "Query Performance",
                                           "Configuration"};
  EXPECT_EQ(Default().Sections(), want);
  const std::vector<std::string_view> perDatabase{"Cache",  "Storage",  "Autovacuum",
                                                  "Schema", "Workload", "Query Performance"};
  EXPECT_EQ(PerDatabase().Sections(), perDatabase);
}

// The manual names the sections of the database-scoped checks; it must
// follow the registry when a check is added or moves scope.
TEST(Registry, ManualListsTheDatabaseScopedSections) {
  std::ifstream file(std::string(DBSAGE_TEST_DATA) + "/../docs/dbsage.1");
  ASSERT_TRUE(file) << "docs/dbsage.1";
  std::string text, line;
  while (std::getline(file, line))
    text += line + " ";
  const std::string opening = "Run the database-scoped checks (the sections ";
  const std::size_t begin = text.find(opening);
  ASSERT_NE(begin, std::string::npos) << opening;
  const std::size_t end = text.find(')', begin);
  std::string list = text.substr(begin + opening.size(), end - begin - opening.size());
  list.replace(list.rfind(" and "), 5, ", ");
  std::vector<std::string_view> named;
  for (const auto part : std::views::split(std::string_view(list), std::string_view(", ")))
    named.emplace_back(part.begin(), part.end());
  EXPECT_EQ(named, PerDatabase().Sections());
}

// What a check that reads after its plan would do: the test below must be
// able to fail.
class LateReader final : public Check {
public:
  Findings Plan(const Probe &, Reads &reads) const override {
    return [&reads] {
      (void)reads.Ask(columnRead<int>("SELECT 1")).row();
      return std::vector<Advice>{};
    };
  }
};

// Every check's findings are made from the replies its plan asked for: on
// every version, replication role, visibility and setting its plan branches
// on, and whether each reply fails or has no rows, no check reads a
// statement it did not declare. Only a declared second phase (AskAfter)
// may follow the plans.
TEST(Registry, NoCheckReadsAStatementItDidNotDeclare) {
  const FakeInspector os;
  const pg::Settings plain = settingsOf({{"max_connections", "100"}});
  const pg::Settings archiving = settingsOf({{"archive_mode", "on"},
                                             {"max_connections", "0"},
                                             {"wal_keep_size", "0"},
                                             {"wal_keep_segments", "0"}});
  const pg::ReplicationRole roles[] = {pg::ReplicationRole::Unknown, pg::ReplicationRole::Primary,
                                       pg::ReplicationRole::Standby,
                                       pg::ReplicationRole::Standalone};
  const pg::Visibility visibilities[] = {{}, {.allStats = false, .allSettings = false}};
  const Registry all = Default();
  for (int major = 12; major <= 19; ++major) {
    for (const pg::Settings *settings : {&plain, &archiving}) {
      for (const pg::ReplicationRole role : roles) {
        for (const pg::Visibility &visibility : visibilities) {
          for (const auto reply : {SettledReads::Reply::Fails, SettledReads::Reply::Empty}) {
            Probe probe = serverlessProbe(*settings, {major, 0}, os);
            probe.replication.role = role;
            probe.visibility = visibility;
            SettledReads reads(reply);
            for (Findings &made : all.Plan(probe, reads))
              (void)made();
            ASSERT_EQ(reads.Undeclared(), 0u)
                << "major " << major << ", role " << static_cast<int>(role);
          }
        }
      }
    }
  }

  SettledReads reads;
  (void)runSettled(LateReader{}, serverlessProbe(plain, {17, 0}, os), reads);
  EXPECT_EQ(reads.Undeclared(), 1u);
}

} // namespace
} // namespace dbsage::checks

#include "checks/check.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace dbsage::checks {
namespace {

std::vector<std::string> namesOf(const Registry &registry) {
  std::vector<std::string> names;
  for (const auto &check : registry.checks())
    names.emplace_back(check->Name());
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
  EXPECT_EQ(cluster.size(), 16u);
}

} // namespace
} // namespace dbsage::checks

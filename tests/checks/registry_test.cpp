#include "checks/check.h"

#include <algorithm>
#include <cctype>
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

// Names are the registry's keys: each once, lower case with underscores.
TEST(Registry, NamesAreUniqueIdentifiers) {
  std::set<std::string_view> seen;
  const Registry all = Default();
  for (const Entry &entry : all.entries()) {
    const std::string_view name = entry.info->name;
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(seen.insert(name).second) << "two checks share the name";
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return std::islower(c) || c == '_'; }));
    EXPECT_FALSE(entry.info->section.name().empty());
  }
}

// The scoped registries split the one list without reordering it, and the
// sections come once each in the order of their first check.
TEST(Registry, ScopesSplitTheOneOrder) {
  const Registry all = Default();
  std::vector<std::string> cluster, perDatabase, sections;
  for (const Entry &entry : all.entries()) {
    auto &side = entry.info->scope == Scope::Cluster ? cluster : perDatabase;
    side.emplace_back(entry.info->name);
    const std::string section(entry.info->section.name());
    if (std::ranges::find(sections, section) == sections.end()) sections.push_back(section);
  }
  EXPECT_EQ(namesOf(ClusterWide()), cluster);
  EXPECT_EQ(namesOf(PerDatabase()), perDatabase);
  EXPECT_FALSE(cluster.empty());
  EXPECT_FALSE(perDatabase.empty());
  std::vector<std::string> listed;
  for (const std::string_view section : all.Sections())
    listed.emplace_back(section);
  EXPECT_EQ(listed, sections);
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
  std::span<const Kind> Kinds() const override { return {}; }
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
            // The read-only proof on a real server admits only statements
            // that start with SELECT (or SHOW); a WITH must be wrapped.
            for (const pg::Statement &asked : reads.Asked()) {
              const std::string_view sql = asked.sql;
              ASSERT_TRUE(sql.substr(sql.find_first_not_of(" \n")).starts_with("SELECT")) << sql;
            }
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

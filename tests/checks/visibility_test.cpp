/*
 * Tests the visibility helpers. denied lists objects the role could not read. lacks and unseen
 * decide from pg::Visibility whether a grant is missing and build a not-visible finding from a
 * Hidden description. keepFirstUnseen trims repeated not-visible findings across databases. The
 * Hidden fields are spliced into the text: the title is what plus "not visible without" plus the
 * grant's role name, and the message puts how after "so" and then effect.
 */
#include "checks/visibility.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Tied to ReadAllStats, so its texts name pg_read_all_stats.
const Hidden kSessions{.id = "sessions-not-visible",
                       .grant = Grant::ReadAllStats,
                       .what = "Other roles' sessions",
                       .how = "their state is blank",
                       .effect = "Nothing is judged."};
// Tied to ReadAllSettings, so its texts name pg_read_all_settings.
const Hidden kSettings{.id = "settings-not-visible",
                       .grant = Grant::ReadAllSettings,
                       .what = "Superuser-only settings",
                       .how = "they are left out",
                       .effect = "Nothing is judged."};

// Each object is named with the privilege it lacks; none, no finding.
TEST(Denied, NamesEachObjectAndItsPrivilege) {
  // kind is pluralised as "sequence(s)" in the title and message, and effect closes the message.
  const DeniedObjects sequences{
      .id = "sequences-not-readable", .kind = "sequence", .effect = "Their use was not judged."};
  // With an empty list there is no finding at all.
  EXPECT_FALSE(denied("Sequences", Level::Unknown, sequences, {}).has_value());
  // Each pair is an object name and the privilege it lacks. Names are printed exactly as given,
  // quotes included, as "name (PRIV)" joined by commas, and the count goes into both title and
  // message.
  const std::vector<Denied> gaps{{"public.orders_id_seq", "SELECT"}, {"\"odd name\".s", "SELECT"}};
  EXPECT_EQ(
      findingOf(denied("Sequences", Level::Unknown, sequences, gaps)),
      (Finding{Level::Unknown, "Sequences", "2 sequence(s) not readable by the connecting role",
               "The connecting role lacks the privilege shown on 2 sequence(s): "
               "public.orders_id_seq (SELECT), \"odd name\".s (SELECT). Their use was not "
               "judged.",
               "Grant the role that privilege on each object listed (GRANT <privilege> ON "
               "<object> TO <role>), or, from PostgreSQL 14 on, grant it pg_read_all_data, "
               "which may read every table, view and sequence.",
               docURL("/docs/current/ddl-priv.html")}));
}

TEST(Unseen, OnlyForTheMissingGrant) {
  struct Case {
    std::string label;
    pg::Visibility visibility;
    bool sessionsHidden, settingsHidden;
  };
  // The default visibility lacks nothing. Each flag governs only its own grant, so a role with one
  // grant still lacks the other.
  const Case cases[] = {
      {"superuser or pg_monitor", {}, false, false},
      {"plain role", {.allStats = false, .allSettings = false}, true, true},
      {"pg_read_all_stats only", {.allStats = true, .allSettings = false}, false, true},
      {"pg_read_all_settings only", {.allStats = false, .allSettings = true}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lacks(c.visibility, Grant::ReadAllStats), c.sessionsHidden);
    EXPECT_EQ(lacks(c.visibility, Grant::ReadAllSettings), c.settingsHidden);
    // unseen yields a finding exactly when lacks reports the matching grant missing.
    EXPECT_EQ(unseen("Workload", Level::Unknown, kSessions, c.visibility).has_value(),
              c.sessionsHidden);
    EXPECT_EQ(unseen("Statistics", Level::Unknown, kSettings, c.visibility).has_value(),
              c.settingsHidden);
  }
}

TEST(Unseen, NamesTheGrant) {
  const pg::Visibility plain{.allStats = false, .allSettings = false};
  EXPECT_EQ(findingOf(unseen("Workload", Level::Unknown, kSessions, plain)),
            (Finding{Level::Unknown, "Workload",
                     "Other roles' sessions not visible without pg_read_all_stats",
                     "The connecting role is not a superuser and does not have the privileges of "
                     "pg_read_all_stats, so their state is blank. Nothing is judged.",
                     "For the full picture grant the role pg_monitor, which includes "
                     "pg_read_all_stats: GRANT pg_monitor TO <role>; From PostgreSQL 15 on, a "
                     "membership without INHERIT grants nothing.",
                     docURL("/docs/current/predefined-roles.html"), ""}));
  // The level passed in is kept, and the title depends only on the Hidden value, not on the
  // section.
  const auto info = unseen("Query Performance", Level::Info, kSettings, plain);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->level, Level::Info);
  EXPECT_EQ(info->title, "Superuser-only settings not visible without pg_read_all_settings");
}

// Per database the same telling, once for the run; every other finding,
// however alike across databases, stays with its database.
TEST(KeepFirstUnseen, OncePerRunWithoutADatabase) {
  const pg::Visibility plain{.allStats = false, .allSettings = false};
  // Copies the advice and tags it with a database name.
  const auto in = [](Advice a, std::string database) {
    a.database = std::move(database);
    return a;
  };
  const Advice sessions = *unseen("Workload", Level::Unknown, kSessions, plain);
  // Same Hidden as sessions, but a different section and level.
  const Advice texts = *unseen("Query Performance", Level::Info, kSessions, plain);
  const Advice notInstalled = Section("Query Performance")
                                  .info({.id = "extension-not-installed",
                                         .title = "pg_stat_statements is not installed",
                                         .message = "Not installed."});
  // Same title and section as a telling, but made elsewhere.
  const Advice lookalike = Section("Workload")
                               .unknown({.id = "lookalike",
                                         .title = sessions.title,
                                         .message = "Something else.",
                                         .doc = "/docs/x.html"});
  // The expected result keeps the first sessions and the first texts, both without a database.
  // Later copies from b and c are dropped. Ordinary findings and the lookalike stay once per
  // database. So sessions and texts are told apart even though they share a Hidden, and a finding
  // with the same title and section that was not made by unseen is left alone.
  std::vector<Advice> findings{
      in(sessions, "a"),     in(notInstalled, "a"), in(lookalike, "a"), in(sessions, "b"),
      in(notInstalled, "b"), in(texts, "b"),        in(lookalike, "b"), in(texts, "c"),
  };
  // Works in place and keeps the surviving findings in their original order.
  keepFirstUnseen(findings);
  EXPECT_EQ(findingsOf(findings),
            findingsOf(std::vector<Advice>{sessions, in(notInstalled, "a"), in(lookalike, "a"),
                                           in(notInstalled, "b"), texts, in(lookalike, "b")}));
}

} // namespace
} // namespace dbsage::checks

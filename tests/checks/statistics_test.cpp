/*
 * Tests evalStatistics, which turns a settings map and the role's pg::Visibility into Statistics
 * findings. The table test compares only titles, so it checks which findings appear and in what
 * order. The text test compares whole findings for the three concerns, the healthy result and the
 * hidden-settings result. A default pg::Visibility is treated as seeing everything, which is why
 * most cases leave it out and still reach the healthy finding.
 */
#include "checks/statistics.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// The titles always come in the order io timing, counts, preload list, then the hidden-settings
// finding. The healthy title appears only when nothing else does.
TEST(Statistics, Tests) {
  const std::string ioTiming = "track_io_timing is disabled";
  const std::string counts = "track_counts is disabled";
  const std::string notLoaded = "pg_stat_statements is not loaded";
  const std::string healthy = "Statistics configuration looks healthy";
  const std::string hidden = "Superuser-only settings not visible without pg_read_all_settings";
  // Each value clears one or both grant flags. plain lacks both grants. settingsOnly has allStats
  // true and allSettings false, so that role lacks only the settings grant. statsOnly is the
  // reverse.
  const pg::Visibility plain{.allStats = false, .allSettings = false};
  const pg::Visibility settingsOnly{.allStats = true, .allSettings = false};
  const pg::Visibility statsOnly{.allStats = false, .allSettings = true};
  // Both track settings are on, so neither track finding fires and only the preload list and the
  // visibility decide the result.
  const pg::Settings quiet = settingsOf({{"track_io_timing", "on"}, {"track_counts", "on"}});
  struct Case {
    std::string label;
    pg::Settings settings;
    std::vector<std::string> want;
    // Left defaulted, the visibility counts as a role that sees every setting.
    pg::Visibility visibility = {};
  };
  // A setting that is absent raises nothing, so an empty map is healthy. The module must appear as
  // an exact entry of the comma-separated list, and the match is case-sensitive, so
  // PG_STAT_STATEMENTS counts as not loaded. When the list is absent and the role lacks
  // allSettings, the hidden finding replaces healthy. When the list is present, it is judged even
  // for a role whose visibility says it lacks the grant.
  const Case cases[] = {
      {"stock settings",
       settingsOf(
           {{"track_io_timing", "off"}, {"track_counts", "on"}, {"shared_preload_libraries", ""}}),
       {ioTiming, notLoaded}},
      {"module preloaded with another library",
       settingsOf({{"track_io_timing", "on"},
                   {"track_counts", "on"},
                   {"shared_preload_libraries", "auto_explain,pg_stat_statements"}}),
       {healthy}},
      {"module name in another case",
       settingsOf({{"track_io_timing", "on"}, {"shared_preload_libraries", "PG_STAT_STATEMENTS"}}),
       {notLoaded}},
      {"track_counts off", settingsOf({{"track_counts", "off"}}), {counts}},
      {"absent settings say nothing", settingsOf({}), {healthy}},
      {"all three, in order",
       settingsOf({{"track_io_timing", "off"},
                   {"track_counts", "off"},
                   {"shared_preload_libraries", "auto_explain"}}),
       {ioTiming, counts, notLoaded}},
      // The preload list is left out of pg_settings for a role without the grant.
      {"hidden from the role", quiet, {hidden}, plain},
      {"hidden, after the other findings",
       settingsOf({{"track_io_timing", "off"}, {"track_counts", "off"}}),
       {ioTiming, counts, hidden},
       settingsOnly},
      {"shown although the role lacks the grant",
       settingsOf({{"shared_preload_libraries", "pg_stat_statements"}}),
       {healthy},
       settingsOnly},
      {"the statistics grant is not the one that matters", quiet, {healthy}, statsOnly},
  };
  for (const Case &c : cases) {
    // The label is attached to any failure, so a broken row can be told apart inside the loop.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(evalStatistics(c.settings, c.visibility)), c.want);
  }
}

TEST(Statistics, Texts) {
  // Held in a variable because both the track_counts finding and the healthy finding link to this
  // anchor.
  const std::string countsDoc =
      docURL("/docs/current/runtime-config-statistics.html#GUC-TRACK-COUNTS");
  // Levels differ by concern: io timing and the missing module are Info, while track_counts off is
  // Bad. An empty preload string counts as not loaded.
  EXPECT_EQ(
      findingsOf(evalStatistics(settingsOf({{"track_io_timing", "off"},
                                            {"track_counts", "off"},
                                            {"shared_preload_libraries", ""}}),
                                {})),
      (std::vector<Finding>{
          {Level::Info, "Statistics", "track_io_timing is disabled",
           "track_io_timing=off. Enabling it populates read/write timing columns in "
           "pg_stat_database, pg_stat_bgwriter, and pg_stat_io, providing visibility into I/O "
           "latency at very low overhead on kernels with a fast clock source (e.g. VDSO "
           "clock_gettime).",
           "Set track_io_timing=on. On modern Linux kernels the per-call overhead is "
           "sub-microsecond; measure on your hardware if overhead is a concern.",
           docURL("/docs/current/runtime-config-statistics.html#GUC-TRACK-IO-TIMING"), ""},
          {Level::Bad, "Statistics", "track_counts is disabled",
           "track_counts=off. Autovacuum relies on row-level activity counters (rows inserted, "
           "updated, deleted) to decide when to vacuum and analyze tables. With track_counts "
           "disabled, autovacuum cannot function, leading to table bloat and eventual "
           "transaction-ID wraparound risk.",
           "Set track_counts=on (the default). This setting should almost never be disabled in "
           "production.",
           countsDoc, ""},
          {Level::Info, "Statistics", "pg_stat_statements is not loaded",
           "pg_stat_statements is not found in shared_preload_libraries. This extension tracks "
           "per-query execution statistics (call counts, total time, rows) and is the standard "
           "tool for identifying slow or high-frequency queries.",
           "Add pg_stat_statements to shared_preload_libraries and restart PostgreSQL, then run "
           "CREATE EXTENSION IF NOT EXISTS pg_stat_statements in the target database.",
           docURL("/docs/current/pgstatstatements.html"), ""},
      }));
  // The healthy finding is Ok, has empty advice and points at the track_counts documentation.
  EXPECT_EQ(findingsOf(evalStatistics(settingsOf({}), {})),
            (std::vector<Finding>{
                {Level::Ok, "Statistics", "Statistics configuration looks healthy",
                 "No statistics-configuration concerns detected.", "", countsDoc, ""}}));
  // With allSettings false and no preload list, the only finding is Unknown. It names
  // pg_read_all_settings and suggests pg_monitor instead of calling the configuration healthy.
  EXPECT_EQ(findingsOf(evalStatistics(settingsOf({}), {.allStats = true, .allSettings = false})),
            (std::vector<Finding>{
                {Level::Unknown, "Statistics",
                 "Superuser-only settings not visible without pg_read_all_settings",
                 "The connecting role is not a superuser and does not have the privileges of "
                 "pg_read_all_settings, so pg_settings leaves out shared_preload_libraries. "
                 "Whether pg_stat_statements is loaded cannot be told; the statistics "
                 "configuration cannot be called healthy.",
                 "For the full picture grant the role pg_monitor, which includes "
                 "pg_read_all_settings: GRANT pg_monitor TO <role>; From PostgreSQL 15 on, a "
                 "membership without INHERIT grants nothing.",
                 docURL("/docs/current/predefined-roles.html"), ""}}));
}

} // namespace
} // namespace dbsage::checks

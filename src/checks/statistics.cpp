/*
 * Judges whether the server collects the statistics other checks rely on, from the settings it
 * reports. evalRules runs the three rules of kRules in table order, each firing on the value of
 * one setting. An absent shared_preload_libraries adds an Unknown finding only when the role lacks
 * pg_read_all_settings. okIfNone gives one healthy finding when nothing else was found.
 * StatisticsCheck::Run hands the probe's settings and visibility to evalStatistics, and kKinds
 * must keep listing every id the rules and that path can produce.
 */
#include "checks/statistics.h"

#include "checks/visibility.h"

namespace dbsage::checks {

namespace {
constexpr Section kSection = StatisticsCheck::kInfo.findings();
// Named once because the third rule and evalStatistics both look it up; if the two spelled it
// differently, a hidden list would go unreported.
constexpr std::string_view kPreloadSetting = "shared_preload_libraries";
// Shared by the track_counts rule and the healthy finding.
constexpr std::string_view kTrackCountsDoc =
    "/docs/current/runtime-config-statistics.html#GUC-TRACK-COUNTS";

// unseen turns this into a finding only when the role lacks pg_read_all_settings; its id must
// match the kKinds entry of level Unknown.
constexpr Hidden kHiddenPreload{
    .id = "preload-libraries-not-visible",
    .grant = Grant::ReadAllSettings,
    .what = "Superuser-only settings",
    .how = "pg_settings leaves out shared_preload_libraries",
    .effect = "Whether pg_stat_statements is loaded cannot be told; the statistics "
              "configuration cannot be called healthy.",
};

// In the order the findings are reported. An absent setting says nothing;
// an empty shared_preload_libraries means nothing is preloaded.
constexpr Rule<pg::Settings> kRules[] = {
    {.fires = [](const pg::Settings &s) { return s.Get("track_io_timing") == "off"; },
     .level = Level::Info,
     .texts = {.id = "track-io-timing-off",
               .title = "track_io_timing is disabled",
               .message = "track_io_timing=off. Enabling it populates read/write timing columns "
                          "in pg_stat_database, pg_stat_bgwriter, and pg_stat_io, providing "
                          "visibility into I/O latency at very low overhead on kernels with a "
                          "fast clock source (e.g. VDSO clock_gettime).",
               .detail = "Set track_io_timing=on. On modern Linux kernels the per-call overhead "
                         "is sub-microsecond; measure on your hardware if overhead is a concern.",
               .doc = "/docs/current/runtime-config-statistics.html#GUC-TRACK-IO-TIMING"}},
    {.fires = [](const pg::Settings &s) { return s.Get("track_counts") == "off"; },
     .level = Level::Bad,
     .texts = {.id = "track-counts-off",
               .title = "track_counts is disabled",
               .message = "track_counts=off. Autovacuum relies on row-level activity counters "
                          "(rows inserted, updated, deleted) to decide when to vacuum and analyze "
                          "tables. With track_counts disabled, autovacuum cannot function, "
                          "leading to table bloat and eventual transaction-ID wraparound risk.",
               .detail = "Set track_counts=on (the default). This setting should almost never be "
                         "disabled in production.",
               .doc = kTrackCountsDoc}},
    {.fires =
         [](const pg::Settings &s) {
           // Get yields nothing for an unreported setting, so the rule stays silent then and
           // evalStatistics decides whether the list was hidden.
           const auto libraries = s.Get(kPreloadSetting);
           // A substring test on the raw list: "auto_explain,pg_stat_statements" passes, while an
           // empty list fires because nothing is preloaded.
           return libraries && !libraries->contains("pg_stat_statements");
         },
     .level = Level::Info,
     .texts = {.id = "pg-stat-statements-not-loaded",
               .title = "pg_stat_statements is not loaded",
               .message = "pg_stat_statements is not found in shared_preload_libraries. This "
                          "extension tracks per-query execution statistics (call counts, total "
                          "time, rows) and is the standard tool for identifying slow or "
                          "high-frequency queries.",
               .detail = "Add pg_stat_statements to shared_preload_libraries and restart "
                         "PostgreSQL, then run CREATE EXTENSION IF NOT EXISTS pg_stat_statements "
                         "in the target database.",
               .doc = "/docs/current/pgstatstatements.html"}},
};

// The kinds of finding, in the order evalStatistics makes them.
constexpr Kind kKinds[] = {
    {.id = "track-io-timing-off",
     .levels = {Level::Info},
     .title = "track_io_timing is disabled",
     .meaning = "The read and write timing columns of the statistics views stay empty, so I/O "
                "latency cannot be seen; the overhead of timing is small on most hosts."},
    {.id = "track-counts-off",
     .levels = {Level::Bad},
     .title = "track_counts is disabled",
     .meaning = "Row activity is not counted, so autovacuum cannot tell when tables need vacuuming "
                "or analyzing: bloat builds up and wraparound draws near."},
    {.id = "pg-stat-statements-not-loaded",
     .levels = {Level::Info},
     .title = "pg_stat_statements is not loaded",
     .meaning = "shared_preload_libraries lacks pg_stat_statements, the standard source of "
                "per-query statistics for finding slow or frequent queries."},
    {.id = "preload-libraries-not-visible",
     .levels = {Level::Unknown},
     .title = "Superuser-only settings not visible without pg_read_all_settings",
     .meaning = "Without pg_read_all_settings the connecting role does not see "
                "shared_preload_libraries, so whether pg_stat_statements is loaded cannot be "
                "told."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Statistics configuration looks healthy",
     .meaning = "The server collects the activity counts, I/O timings and per-query statistics "
                "the other checks and operators rely on."},
};

} // namespace

// Findings come in kRules order, with the visibility finding, when there is one, after them.
std::vector<Advice> evalStatistics(const pg::Settings &settings, const pg::Visibility &visibility) {
  std::vector<Advice> out = evalRules(kSection, kRules, settings);
  // An absent preload list says nothing, unless the role may not see it.
  if (!settings.Get(kPreloadSetting)) {
    // Level Unknown matches the kind listed for preload-libraries-not-visible; with both grants
    // present unseen returns nothing and no finding is added.
    if (auto hidden = unseen(kSection, Level::Unknown, kHiddenPreload, visibility)) {
      out.push_back(std::move(*hidden));
    }
  }
  // The healthy finding is added only when out is empty, so a hidden preload list alone is enough
  // to keep the configuration from being called healthy.
  return kSection.okIfNone(std::move(out),
                           {.id = "healthy",
                            .title = "Statistics configuration looks healthy",
                            .message = "No statistics-configuration concerns detected.",
                            .doc = kTrackCountsDoc});
}

// The span views a namespace-scope array, so it stays valid for as long as the program runs.
std::span<const Kind> StatisticsCheck::Kinds() const {
  return kKinds;
}

// probe.settings is dereferenced without a check, so a probe must carry settings before Run is
// called.
std::vector<Advice> StatisticsCheck::Run(const Probe &probe) const {
  return evalStatistics(*probe.settings, probe.visibility);
}

} // namespace dbsage::checks

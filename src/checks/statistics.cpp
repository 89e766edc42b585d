#include "checks/statistics.h"

#include "checks/visibility.h"

namespace dbsage::checks {

namespace {
constexpr Section kSection = StatisticsCheck::kInfo.section;
constexpr std::string_view kPreloadSetting = "shared_preload_libraries";
constexpr std::string_view kTrackCountsDoc =
    "/docs/current/runtime-config-statistics.html#GUC-TRACK-COUNTS";

constexpr Hidden kHiddenPreload{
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
     .texts = {.title = "track_io_timing is disabled",
               .message = "track_io_timing=off. Enabling it populates read/write timing columns "
                          "in pg_stat_database, pg_stat_bgwriter, and pg_stat_io, providing "
                          "visibility into I/O latency at very low overhead on kernels with a "
                          "fast clock source (e.g. VDSO clock_gettime).",
               .detail = "Set track_io_timing=on. On modern Linux kernels the per-call overhead "
                         "is sub-microsecond; measure on your hardware if overhead is a concern.",
               .doc = "/docs/current/runtime-config-statistics.html#GUC-TRACK-IO-TIMING"}},
    {.fires = [](const pg::Settings &s) { return s.Get("track_counts") == "off"; },
     .level = Level::Bad,
     .texts = {.title = "track_counts is disabled",
               .message = "track_counts=off. Autovacuum relies on row-level activity counters "
                          "(rows inserted, updated, deleted) to decide when to vacuum and analyze "
                          "tables. With track_counts disabled, autovacuum cannot function, "
                          "leading to table bloat and eventual transaction-ID wraparound risk.",
               .detail = "Set track_counts=on (the default). This setting should almost never be "
                         "disabled in production.",
               .doc = kTrackCountsDoc}},
    {.fires =
         [](const pg::Settings &s) {
           const auto libraries = s.Get(kPreloadSetting);
           return libraries && !libraries->contains("pg_stat_statements");
         },
     .level = Level::Info,
     .texts = {.title = "pg_stat_statements is not loaded",
               .message = "pg_stat_statements is not found in shared_preload_libraries. This "
                          "extension tracks per-query execution statistics (call counts, total "
                          "time, rows) and is the standard tool for identifying slow or "
                          "high-frequency queries.",
               .detail = "Add pg_stat_statements to shared_preload_libraries and restart "
                         "PostgreSQL, then run CREATE EXTENSION IF NOT EXISTS pg_stat_statements "
                         "in the target database.",
               .doc = "/docs/current/pgstatstatements.html"}},
};

} // namespace

std::vector<Advice> evalStatistics(const pg::Settings &settings, const pg::Visibility &visibility) {
  std::vector<Advice> out = evalRules(kSection, kRules, settings);
  // An absent preload list says nothing, unless the role may not see it.
  if (!settings.Get(kPreloadSetting)) {
    if (auto hidden = unseen(kSection, Level::Unknown, kHiddenPreload, visibility)) {
      out.push_back(std::move(*hidden));
    }
  }
  return kSection.okIfNone(std::move(out),
                           {.title = "Statistics configuration looks healthy",
                            .message = "No statistics-configuration concerns detected.",
                            .doc = kTrackCountsDoc});
}

std::vector<Advice> StatisticsCheck::Run(const Probe &probe) const {
  return evalStatistics(*probe.settings, probe.visibility);
}

} // namespace dbsage::checks

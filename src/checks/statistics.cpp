#include "checks/statistics.h"

namespace dbsage::checks {

namespace {
constexpr std::string_view kSection = "Statistics";
constexpr std::string_view kTrackCountsDoc =
    "/docs/current/runtime-config-statistics.html#GUC-TRACK-COUNTS";
} // namespace

std::vector<Advice> evalStatistics(const pg::Settings &settings) {
  std::vector<Advice> out;
  if (settings.Get("track_io_timing") == "off") {
    out.push_back(
        advice(Level::Info, kSection, "track_io_timing is disabled",
               "track_io_timing=off. Enabling it populates read/write timing columns in "
               "pg_stat_database, pg_stat_bgwriter, and pg_stat_io, providing visibility into I/O "
               "latency at very low overhead on kernels with a fast clock source (e.g. VDSO "
               "clock_gettime).",
               "Set track_io_timing=on. On modern Linux kernels the per-call overhead is "
               "sub-microsecond; measure on your hardware if overhead is a concern.",
               "/docs/current/runtime-config-statistics.html#GUC-TRACK-IO-TIMING"));
  }
  if (settings.Get("track_counts") == "off") {
    out.push_back(
        advice(Level::Bad, kSection, "track_counts is disabled",
               "track_counts=off. Autovacuum relies on row-level activity counters (rows inserted, "
               "updated, deleted) to decide when to vacuum and analyze tables. With track_counts "
               "disabled, autovacuum cannot function, leading to table bloat and eventual "
               "transaction-ID wraparound risk.",
               "Set track_counts=on (the default). This setting should almost never be disabled in "
               "production.",
               kTrackCountsDoc));
  }
  // An absent setting says nothing; an empty one means nothing is preloaded.
  if (const auto libraries = settings.Get("shared_preload_libraries");
      libraries && !libraries->contains("pg_stat_statements")) {
    out.push_back(advice(
        Level::Info, kSection, "pg_stat_statements is not loaded",
        "pg_stat_statements is not found in shared_preload_libraries. This extension tracks "
        "per-query execution statistics (call counts, total time, rows) and is the standard tool "
        "for identifying slow or high-frequency queries.",
        "Add pg_stat_statements to shared_preload_libraries and restart PostgreSQL, then run "
        "CREATE EXTENSION IF NOT EXISTS pg_stat_statements in the target database.",
        "/docs/current/pgstatstatements.html"));
  }
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Statistics configuration looks healthy",
                 "No statistics-configuration concerns detected.", {}, kTrackCountsDoc)};
}

std::vector<Advice> StatisticsCheck::Run(const Probe &probe) const {
  return evalStatistics(*probe.settings);
}

} // namespace dbsage::checks

/*
 * Tests evalVersion, which looks up the major version in an end-of-life table and compares that
 * date with a given instant. A date already passed is Bad, one less than 365 days away is Warn
 * with whole days left, a later one is Ok, and a major with no entry is Info. A second test checks
 * that VersionCheck::Run takes its instant from the probe. Every finding shares the versioning
 * link and empty advice, which the helper below fills in.
 */
#include "checks/version.h"

#include <chrono>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using namespace dbsage::testing;

const std::string kVersioningDoc = docURL("/support/versioning/");

// Builds a Version-section finding with empty advice and the versioning link, so each case states
// only its level, title and message.
Finding finding(Level level, std::string title, std::string message) {
  return {level, "Version", std::move(title), std::move(message), "", kVersioningDoc};
}

TEST(VersionCheck, EndOfLifeTable) {
  // From here to midnight on 2025-11-13 is 165 days: 30 in June, 31 in July, 31 in August, 30 in
  // September, 31 in October and 12 in November.
  const std::chrono::system_clock::time_point summer2025 = sys_days{2025y / 6 / 1};
  // Midnight on the day the table gives as major 13's end of life.
  const std::chrono::system_clock::time_point eol13 = sys_days{2025y / 11 / 13};
  // 365 days before 2029-11-08, since no 29 February falls in between.
  const std::chrono::system_clock::time_point yearBeforeEol17 = sys_days{2028y / 11 / 8};
  struct Case {
    std::string label;
    pg::ServerVersion version;
    std::chrono::system_clock::time_point now;
    Finding want;
  };
  // At the exact end-of-life instant the result is still Warn with 0 days, and one nanosecond
  // later it is Bad. Remaining time is truncated to whole days, so 12 hours gives 0 and 365 days
  // minus one second gives 364. Exactly 365 days is Ok. Dates print zero-padded, while the minor
  // number prints as is, for example 9.624.
  const Case cases[] = {
      {"major 12 has no entry",
       {12, 22},
       summer2025,
       finding(Level::Info, "EOL date unknown for PostgreSQL 12",
               "Running PostgreSQL 12.22; no community EOL date is on record for major version "
               "12. Check https://www.postgresql.org/support/versioning/ for the latest "
               "schedule.")},
      {"pre-10 server",
       {9, 624},
       summer2025,
       finding(Level::Info, "EOL date unknown for PostgreSQL 9",
               "Running PostgreSQL 9.624; no community EOL date is on record for major version 9. "
               "Check https://www.postgresql.org/support/versioning/ for the latest schedule.")},
      {"major 19 has no entry",
       {19, 0},
       summer2025,
       finding(Level::Info, "EOL date unknown for PostgreSQL 19",
               "Running PostgreSQL 19.0; no community EOL date is on record for major version "
               "19. Check https://www.postgresql.org/support/versioning/ for the latest "
               "schedule.")},
      {"exactly at end of life",
       {13, 22},
       eol13,
       finding(Level::Warn, "PostgreSQL 13 reaches end-of-life in 0 days",
               "Running PostgreSQL 13.22; community support ends on 2025-11-13 (0 days away). "
               "Plan your upgrade.")},
      {"one nanosecond after end of life",
       {13, 22},
       eol13 + 1ns,
       finding(Level::Bad, "PostgreSQL 13 is end-of-life",
               "Running PostgreSQL 13.22; community support ended on 2025-11-13. This version no "
               "longer receives security fixes. Upgrade immediately.")},
      {"165 days before end of life",
       {13, 4},
       summer2025,
       finding(Level::Warn, "PostgreSQL 13 reaches end-of-life in 165 days",
               "Running PostgreSQL 13.4; community support ends on 2025-11-13 (165 days away). "
               "Plan your upgrade.")},
      {"half a day before end of life truncates to 0",
       {13, 4},
       eol13 - 12h,
       finding(Level::Warn, "PostgreSQL 13 reaches end-of-life in 0 days",
               "Running PostgreSQL 13.4; community support ends on 2025-11-13 (0 days away). Plan "
               "your upgrade.")},
      {"exactly 365 days before end of life",
       {17, 2},
       yearBeforeEol17,
       finding(Level::Ok, "PostgreSQL 17 is supported",
               "Running PostgreSQL 17.2; community support continues until 2029-11-08.")},
      {"one second less than 365 days",
       {17, 2},
       yearBeforeEol17 + 1s,
       finding(Level::Warn, "PostgreSQL 17 reaches end-of-life in 364 days",
               "Running PostgreSQL 17.2; community support ends on 2029-11-08 (364 days away). "
               "Plan your upgrade.")},
      {"single-digit day in the date",
       {16, 4},
       summer2025,
       finding(Level::Ok, "PostgreSQL 16 is supported",
               "Running PostgreSQL 16.4; community support continues until 2028-11-09.")},
      {"minor version shows only in the text",
       {16, 0},
       summer2025,
       finding(Level::Ok, "PostgreSQL 16 is supported",
               "Running PostgreSQL 16.0; community support continues until 2028-11-09.")},
      {"newest entry",
       {18, 1},
       sys_days{2030y / 11 / 14} + 1s,
       finding(Level::Bad, "PostgreSQL 18 is end-of-life",
               "Running PostgreSQL 18.1; community support ended on 2030-11-14. This version no "
               "longer receives security fixes. Upgrade immediately.")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalVersion(c.version, c.now)), std::vector<Finding>{c.want});
  }
}

TEST(VersionCheck, RunUsesTheProbeInstant) {
  const auto settings = settingsOf({});
  const osinspect::NoopInspector os;
  // The settings map is empty because the version check reads only the version and the instant.
  auto probe = serverlessProbe(settings, {14, 11}, os);
  // Set after construction to one second past major 14's end of life, so a Bad finding can only
  // come from this instant.
  probe.instant = sys_days{2026y / 11 / 12} + 1s;
  EXPECT_EQ(findingsOf(VersionCheck{}.Run(probe)),
            std::vector<Finding>{finding(
                Level::Bad, "PostgreSQL 14 is end-of-life",
                "Running PostgreSQL 14.11; community support ended on 2026-11-12. This version no "
                "longer receives security fixes. Upgrade immediately.")});
}

} // namespace
} // namespace dbsage::checks

/*
 * Judges how long the server's major version keeps community support. evalVersion looks the major
 * up in a fixed table of end-of-life dates, compares against the time the caller passes, and
 * returns exactly one finding: no date on record, end-of-life passed, more than a year left, or a
 * warning with the days that remain. Because the time is a parameter, the result depends only on
 * the inputs, and VersionCheck::Run supplies the probe's clock. Small helpers here format the date
 * and count the days.
 */
#include "checks/version.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

using namespace std::chrono_literals;

constexpr Section kSection = VersionCheck::kInfo.findings();
constexpr std::string_view kVersioningDoc = "/support/versioning/";

struct EolEntry {
  int major;
  std::chrono::sys_days date; // midnight UTC
};

// Community end-of-life dates; majors without an entry have no date on record.
constexpr std::array kEolDates{
    EolEntry{13, std::chrono::sys_days{2025y / 11 / 13}},
    EolEntry{14, std::chrono::sys_days{2026y / 11 / 12}},
    EolEntry{15, std::chrono::sys_days{2027y / 11 / 11}},
    EolEntry{16, std::chrono::sys_days{2028y / 11 / 9}},
    EolEntry{17, std::chrono::sys_days{2029y / 11 / 8}},
    EolEntry{18, std::chrono::sys_days{2030y / 11 / 14}},
};

// A year of support left is enough; counted as 365 × 24 hours, not by calendar.
constexpr auto kWarnWindow = std::chrono::hours(365 * 24);

// The kinds of finding, in the order evalVersion tries them.
constexpr Kind kKinds[] = {
    {.id = "eol-date-unknown",
     .levels = {Level::Info},
     .title = "EOL date unknown for PostgreSQL %d",
     .meaning = "dbsage has no community end-of-life date on record for the server's major "
                "version; check the published support schedule."},
    {.id = "end-of-life",
     .levels = {Level::Bad},
     .title = "PostgreSQL %d is end-of-life",
     .meaning = "Community support for the server's major version has ended: it no longer "
                "receives security or bug fixes."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "PostgreSQL %d is supported",
     .meaning = "The server's major version keeps community support for more than a year."},
    {.id = "end-of-life-near",
     .levels = {Level::Warn},
     .title = "PostgreSQL %d reaches end-of-life in %d days",
     .meaning = "Community support for the server's major version ends within a year; plan "
                "the upgrade."},
};

// Pads to two digits: 3 becomes "03", while 11 stays "11".
std::string twoDigits(unsigned value) {
  std::string text = std::to_string(value);
  if (value < 10) text.insert(text.begin(), '0');
  return text;
}

// YYYY-MM-DD in UTC.
std::string dateText(std::chrono::sys_days date) {
  // The date is turned into a calendar year, month and day before formatting, e.g. 2026-11-12.
  const std::chrono::year_month_day ymd{date};
  return std::to_string(static_cast<int>(ymd.year())) + "-" +
         twoDigits(static_cast<unsigned>(ymd.month())) + "-" +
         twoDigits(static_cast<unsigned>(ymd.day()));
}

// Whole days from now until eol, truncated toward zero.
std::int64_t daysUntil(std::chrono::system_clock::time_point now,
                       std::chrono::system_clock::time_point eol) {
  // The difference is taken in fractional hours, so the cast truncates partial days: 36 hours
  // gives 1.5, cast to 1, and 12 hours gives 0.
  const std::chrono::duration<double, std::ratio<3600>> hours = eol - now;
  return static_cast<std::int64_t>(hours.count() / 24);
}

} // namespace

std::vector<Advice> evalVersion(const pg::ServerVersion &version,
                                std::chrono::system_clock::time_point now) {
  const std::string versionText = version.String();
  // Only the major takes part in the lookup; the minor release does not affect the verdict.
  const auto entry = std::ranges::find(kEolDates, version.major, &EolEntry::major);
  if (entry == kEolDates.end()) {
    return {kSection.info(
        {.id = "eol-date-unknown",
         .title = util::strfmt("EOL date unknown for PostgreSQL %d", version.major),
         .message = util::strfmt("Running PostgreSQL %s; no community EOL date is on record for "
                                 "major version %d. Check %s for the latest schedule.",
                                 versionText, version.major, docRef(kVersioningDoc)),
         .doc = kVersioningDoc})};
  }
  // sys_days converts to a system_clock time point at midnight UTC of the listed day.
  const std::chrono::system_clock::time_point eol = entry->date;
  const std::string date = dateText(entry->date);
  // The test is strictly after, so at exactly midnight of the end-of-life day the version is not
  // yet end-of-life and falls through to the warning with 0 days.
  if (now > eol) {
    return {kSection.bad(
        {.id = "end-of-life",
         .title = util::strfmt("PostgreSQL %d is end-of-life", version.major),
         .message = util::strfmt("Running PostgreSQL %s; community support ended on %s. This "
                                 "version no longer receives security fixes. Upgrade "
                                 "immediately.",
                                 versionText, date),
         .doc = kVersioningDoc})};
  }
  // A full window left counts as supported: exactly 365 × 24 hours before the end-of-life date is
  // healthy, not a warning.
  if (now + kWarnWindow <= eol) {
    return {kSection.ok(
        {.id = "healthy",
         .title = util::strfmt("PostgreSQL %d is supported", version.major),
         .message = util::strfmt("Running PostgreSQL %s; community support continues until %s.",
                                 versionText, date),
         .doc = kVersioningDoc})};
  }
  // Here eol - now is at least zero and under 365 days, so days ranges from 0 to 364.
  const std::int64_t days = daysUntil(now, eol);
  return {kSection.warn(
      {.id = "end-of-life-near",
       .title = util::strfmt("PostgreSQL %d reaches end-of-life in %d days", version.major, days),
       .message = util::strfmt("Running PostgreSQL %s; community support ends on %s (%d days "
                               "away). Plan your upgrade.",
                               versionText, date, days),
       .doc = kVersioningDoc})};
}

std::span<const Kind> VersionCheck::Kinds() const {
  return kKinds;
}

std::vector<Advice> VersionCheck::Run(const Probe &probe) const {

  // The current time comes from the probe rather than being read here.
  return evalVersion(probe.version, probe.now());
}

} // namespace dbsage::checks

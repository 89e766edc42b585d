/*
 * Judges shared_buffers, effective_cache_size and maintenance_work_mem against the memory the host
 * inspection reports. readMemorySettings first converts each setting to bytes and holds it at the
 * int64 limits if the product overflows. evalMemory then chooses the path. With no inspector, each
 * setting that is present is only shown. With any other failure, or with zero bytes, the result is
 * a single unknown finding. Otherwise evalAgainst takes each setting's ratio to the memory
 * available and falls back to the healthy finding.
 */
#include "checks/memory.h"

#include <limits>

#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// Every finding in this file is built through this one section, which comes from MemoryCheck's
// CheckInfo.
constexpr Section kSection = MemoryCheck::kInfo.findings();
constexpr std::string_view kResourceDoc = "/docs/current/runtime-config-resource.html";
constexpr std::string_view kResourceDoc17 = "/docs/17/runtime-config-resource.html";
// shared_buffers is well-sized between 15% and 40% of available memory.
constexpr double kSharedBuffersLow = 0.15;
// Both comparisons are strict, so a ratio of exactly 0.15 or 0.4 counts as well-sized.
constexpr double kSharedBuffersHigh = 0.4;
// effective_cache_size should cover at least half of available memory.
constexpr double kCacheSizeLow = 0.5;
// maintenance_work_mem below 64 MiB matters only on hosts with more than 8 GiB.
constexpr std::uint64_t kLargeHostBytes = 8 * util::kGiB;
// The check is skipped on a host of exactly 8 GiB, because the test is <=. A setting of exactly 64
// MiB is not low.
constexpr std::int64_t kMaintenanceLowBytes = 64 * util::kMiB;

// The memory the ratios are taken against, and how messages name it.
struct Available {
  // Never 0 once it is built, because evalMemory returns before that.
  std::uint64_t bytes = 0;
  // Names either the cgroup limit or the total RAM, together with its size.
  std::string label;
};

// For example, 16 GiB with no cgroup limit gives the label "total RAM (16.0 GiB)".
Available available(const osinspect::MemoryLimit &limit) {
  const std::string size = mibStr(static_cast<std::int64_t>(limit.bytes));
  return {limit.bytes, limit.limited ? util::strfmt("cgroup memory limit (%s)", size)
                                     : util::strfmt("total RAM (%s)", size)};
}

// For example, 2 GiB of 8 GiB gives 0.25. The divisor is never 0, because evalMemory rejects a
// zero byte count first.
double ratioOf(std::int64_t bytes, const Available &memory) {
  return static_cast<double>(bytes) / static_cast<double>(memory.bytes);
}

// One size setting without host facts: its finding's id and title, and the
// message format for its size.
struct UnjudgedSetting {
  Slug id;
  // Selects the field of MemorySettings that this entry shows.
  std::optional<std::int64_t> MemorySettings::*bytes;
  std::string_view title;
  // Has one %s, which is filled with mibStr of the size.
  util::Format<1> format;
};

// The order of these entries is the order of the findings from withoutHostFacts.
constexpr UnjudgedSetting kUnjudged[] = {
    {"shared-buffers-unjudged", &MemorySettings::sharedBuffers, "shared_buffers (no OS facts)",
     "shared_buffers is set to %s; cannot compute ratio without total RAM."},
    {"effective-cache-size-unjudged", &MemorySettings::effectiveCacheSize,
     "effective_cache_size (no OS facts)",
     "effective_cache_size is set to %s; cannot verify planner estimate without total RAM."},
    {"maintenance-work-mem-unjudged", &MemorySettings::maintenanceWorkMem,
     "maintenance_work_mem (no OS facts)",
     "maintenance_work_mem is set to %s; cannot check against host RAM."},
};

// The kinds of finding, in the order evalMemory makes them.
constexpr Kind kKinds[] = {
    {.id = "shared-buffers-unjudged",
     .levels = {Level::Info},
     .title = "shared_buffers (no OS facts)",
     .meaning = "Without facts about the host, shared_buffers is shown but not compared with the "
                "memory available."},
    {.id = "effective-cache-size-unjudged",
     .levels = {Level::Info},
     .title = "effective_cache_size (no OS facts)",
     .meaning = "Without facts about the host, effective_cache_size is shown but not compared "
                "with the memory available."},
    {.id = "maintenance-work-mem-unjudged",
     .levels = {Level::Info},
     .title = "maintenance_work_mem (no OS facts)",
     .meaning = "Without facts about the host, maintenance_work_mem is shown but not compared "
                "with the memory available."},
    {.id = "available-memory-unknown",
     .levels = {Level::Unknown},
     .title = "Cannot evaluate memory settings",
     .meaning = "The host inspection gave no amount of available memory, so the memory settings "
                "are not judged."},
    {.id = "shared-buffers-low",
     .levels = {Level::Warn},
     .title = "shared_buffers is too low",
     .meaning = "shared_buffers is below 15 % of the memory available, leaving PostgreSQL to "
                "rely on the OS page cache for almost everything."},
    {.id = "shared-buffers-high",
     .levels = {Level::Warn},
     .title = "shared_buffers may be too high",
     .meaning = "shared_buffers is above 40 % of the memory available: returns diminish and "
                "less is left for the OS page cache and per-backend work."},
    {.id = "shared-buffers-sized",
     .levels = {Level::Ok},
     .title = "shared_buffers is well-sized",
     .meaning = "shared_buffers is within 15–40 % of the memory available."},
    {.id = "effective-cache-size-low",
     .levels = {Level::Info},
     .title = "effective_cache_size may be underestimated",
     .meaning = "effective_cache_size is below half of the memory available, so the planner "
                "underrates cached data and favours sequential scans over index scans."},
    {.id = "maintenance-work-mem-low",
     .levels = {Level::Info},
     .title = "maintenance_work_mem is low for this host",
     .meaning = "maintenance_work_mem is below 64 MiB on a host with more than 8 GiB, which "
                "slows VACUUM, CREATE INDEX and REINDEX needlessly."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Memory settings look healthy",
     .meaning = "shared_buffers, effective_cache_size and maintenance_work_mem are within the "
                "recommended ranges for the memory available."},
};

// Gives one info finding for each setting that is present and none for an absent one. It has no
// healthy fallback, so if all three are absent the result is empty.
std::vector<Advice> withoutHostFacts(const MemorySettings &s) {
  std::vector<Advice> findings;
  for (const UnjudgedSetting &setting : kUnjudged) {
    const auto &bytes = s.*setting.bytes;
    if (!bytes) continue;
    findings.push_back(kSection.info({.id = setting.id,
                                      .title = setting.title,
                                      .message = util::strfmt(setting.format, mibStr(*bytes)),
                                      .doc = kResourceDoc}));
  }
  return findings;
}

// Always returns exactly one finding. For example, 1 GiB of 8 GiB is 12.5%, below 15%, so it warns
// that shared_buffers is too low.
Advice sharedBuffersAdvice(std::int64_t bytes, const Available &memory) {
  const double ratio = ratioOf(bytes, memory);
  const std::string size = mibStr(bytes);
  if (ratio < kSharedBuffersLow) {
    return kSection.warn(
        {.id = "shared-buffers-low",
         .title = "shared_buffers is too low",
         .message = util::strfmt("shared_buffers=%s is %.1f%% of %s; recommended starting point "
                                 "is 25%%. Too-small shared_buffers forces PostgreSQL to rely "
                                 "entirely on the OS page cache.",
                                 size, ratio * 100, memory.label),
         .detail = "Set shared_buffers to ~25% of available memory and restart PostgreSQL.",
         .doc = kResourceDoc});
  }
  if (ratio > kSharedBuffersHigh) {
    return kSection.warn(
        {.id = "shared-buffers-high",
         .title = "shared_buffers may be too high",
         .message = util::strfmt("shared_buffers=%s is %.1f%% of %s; above 40%% yields "
                                 "diminishing returns and leaves less memory for the OS page "
                                 "cache and per-backend work.",
                                 size, ratio * 100, memory.label),
         .detail = "Consider reducing shared_buffers to 25–40% of available memory.",
         .doc = kResourceDoc});
  }
  return kSection.ok(
      {.id = "shared-buffers-sized",
       .title = "shared_buffers is well-sized",
       .message = util::strfmt("shared_buffers=%s (%.1f%% of %s) is within the recommended "
                               "15–40%% range.",
                               size, ratio * 100, memory.label),
       .doc = kResourceDoc});
}

// Returns nothing at half the memory or more. For example, 4 GiB of 8 GiB gives no finding, and 3
// GiB of 8 GiB gives 37.5% and an info finding.
std::optional<Advice> cacheSizeAdvice(std::int64_t bytes, const Available &memory) {
  const double ratio = ratioOf(bytes, memory);
  if (ratio >= kCacheSizeLow) return std::nullopt;
  return kSection.info(
      {.id = "effective-cache-size-low",
       .title = "effective_cache_size may be underestimated",
       .message = util::strfmt("effective_cache_size=%s is %.1f%% of %s; recommended value is "
                               "50–75%% to accurately reflect OS + PG cache. An underestimate "
                               "causes the planner to favour sequential scans over index scans.",
                               mibStr(bytes), ratio * 100, memory.label),
       .detail = "Set effective_cache_size to 50–75% of available memory.",
       .doc = kResourceDoc});
}

std::optional<Advice> maintenanceAdvice(std::int64_t bytes, const Available &memory,
                                        const pg::ServerVersion &version) {
  // For example, 32 MiB on a 16 GiB host is reported. The same value on an 8 GiB host is not.
  if (memory.bytes <= kLargeHostBytes || bytes >= kMaintenanceLowBytes) return std::nullopt;
  // On version 17 and later the message gets the TID-store remark and the link points to the
  // version 17 page.
  const bool tidStore = version.AtLeast(17, 0);
  const std::string_view remark =
      tidStore ? " On PostgreSQL 17+, VACUUM's TID-store uses maintenance_work_mem more "
                 "efficiently, making this setting even more impactful."
               : "";
  return kSection.info(
      {.id = "maintenance-work-mem-low",
       .title = "maintenance_work_mem is low for this host",
       .message = util::strfmt("maintenance_work_mem=%s is below 64 MiB on a host with %s. "
                               "VACUUM, CREATE INDEX, and REINDEX operations will be slower than "
                               "necessary.%s",
                               mibStr(bytes), memory.label, remark),
       .detail = "Consider raising maintenance_work_mem to 256 MiB–1 GiB on hosts with several "
                 "GiB of RAM.",
       .doc = tidStore ? kResourceDoc17 : kResourceDoc});
}

// A set shared_buffers always adds a finding, so okIfNone gets an empty list only when
// shared_buffers is absent and the other two raise nothing.
std::vector<Advice> evalAgainst(const MemorySettings &s, const Available &memory,
                                const pg::ServerVersion &version) {
  std::vector<Advice> findings;
  if (s.sharedBuffers) findings.push_back(sharedBuffersAdvice(*s.sharedBuffers, memory));
  if (s.effectiveCacheSize) {
    if (auto found = cacheSizeAdvice(*s.effectiveCacheSize, memory)) findings.push_back(*found);
  }
  if (s.maintenanceWorkMem) {
    if (auto found = maintenanceAdvice(*s.maintenanceWorkMem, memory, version)) {
      findings.push_back(*found);
    }
  }
  return kSection.okIfNone(std::move(findings),
                           {.id = "healthy",
                            .title = "Memory settings look healthy",
                            .message = "shared_buffers, effective_cache_size, and "
                                       "maintenance_work_mem are within recommended ranges."});
}

} // namespace

// For example, 512 MiB gives "512 MiB", and 1536 MiB reaches 1024 and gives "1.5 GiB".
std::string mibStr(std::int64_t bytes) {
  const double mib = util::toMiB(bytes);
  if (mib >= 1024) return util::strfmt("%.1f GiB", util::toGiB(bytes));
  return util::strfmt("%.0f MiB", mib);
}

// Multiplies the integer setting by its unit. If the product overflows, the result is held at the
// int64 minimum or maximum, chosen by the sign of the value. An unset or non-integer setting gives
// nullopt.
std::optional<std::int64_t> settingBytes(const pg::Settings &settings, std::string_view name,
                                         std::int64_t unitBytes) {
  auto value = settings.Int(name);
  if (!value) return std::nullopt;
  std::int64_t bytes = 0;
  if (!__builtin_mul_overflow(*value, unitBytes, &bytes)) return bytes;
  return *value < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

// shared_buffers and effective_cache_size are counted in blocks of kBlockBytes, and
// maintenance_work_mem in kB.
MemorySettings readMemorySettings(const pg::Settings &settings) {
  return {settingBytes(settings, "shared_buffers", kBlockBytes),
          settingBytes(settings, "effective_cache_size", kBlockBytes),
          settingBytes(settings, "maintenance_work_mem", util::kKiB)};
}

std::vector<Advice> evalMemory(const MemorySettings &settings,
                               const util::Result<osinspect::MemoryLimit> &limit,
                               const pg::ServerVersion &version) {
  // A missing inspector is the only failure that still shows the settings. Every other failure
  // goes to the unknown finding below.
  if (!limit && limit.error().is(osinspect::ErrNoInspector())) return withoutHostFacts(settings);
  // Any other failure leaves no byte count, which reads as 0.
  const osinspect::MemoryLimit memory = limit.value_or(osinspect::MemoryLimit{});
  // A byte count of 0 takes this path, so ratioOf never divides by zero.
  if (static_cast<std::int64_t>(memory.bytes) <= 0) {
    return {kSection.unknown(
        {.id = "available-memory-unknown",
         .title = "Cannot evaluate memory settings",
         .message = "OS inspector returned effective memory=0; skipping memory ratio checks."})};
  }
  return evalAgainst(settings, available(memory), version);
}

std::span<const Kind> MemoryCheck::Kinds() const {
  return kKinds;
}

std::vector<Advice> MemoryCheck::Run(const Probe &probe) const {

  // The settings come from the probe's settings and the host memory from its OS inspector. The
  // result of EffectiveMemoryBytes, failure or not, goes to evalMemory unchanged.
  return evalMemory(readMemorySettings(*probe.settings), probe.os->EffectiveMemoryBytes(),
                    probe.version);
}

} // namespace dbsage::checks

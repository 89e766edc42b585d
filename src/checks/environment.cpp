/*
 * Reports what kind of host the server runs on and whether a cgroup memory limit caps it, as
 * informational findings. Run asks the probe's host inspector for the environment. A failed answer
 * becomes the only finding, and which one depends on whether host inspection was set up at all.
 * Otherwise the detected kind comes first, followed by a limit finding only when the effective
 * memory is actually limited, its message naming the host's RAM when the inspector can read it.
 */
#include "checks/environment.h"

#include <optional>

#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// The section every finding of this check is made in.
constexpr Section kSection = EnvironmentCheck::kInfo.findings();

// The kinds of finding, in the order the check makes them.
constexpr Kind kKinds[] = {
    {.id = "host-access-needed",
     .levels = {Level::Info},
     .title = "Environment detection requires host access",
     .meaning = "dbsage was not asked to inspect the host (-os-inspect), so memory and CPU "
                "advice rests on the server's settings alone."},
    {.id = "environment-unreadable",
     .levels = {Level::Unknown},
     .title = "Environment detection failed",
     .meaning = "The host could not be inspected to tell what kind of machine or container the "
                "server runs on."},
    {.id = "detected",
     .levels = {Level::Info},
     .title = "Running on %s (%s)",
     .meaning = "The kind of host the server runs on and its cgroup version, the light in which "
                "the memory and CPU advice is to be read."},
    {.id = "cgroup-memory-limit",
     .levels = {Level::Info},
     .title = "Running under a cgroup memory limit",
     .meaning = "A cgroup caps the memory the server may use below the host's RAM; memory "
                "advice is judged against that limit."},
};

Advice detectionFailure(const util::Error &error) {
  // An inspector that was never set up is not a failure of the host. It gets the info finding that
  // points to -os-inspect rather than an unknown one.
  if (error.is(osinspect::ErrNoInspector())) {
    return kSection.info(
        {.id = "host-access-needed",
         .title = "Environment detection requires host access",
         .message = "Environment detection requires running dbsage on the database host "
                    "(-os-inspect). Without OS inspection, memory and CPU advice uses PostgreSQL "
                    "settings alone."});
  }
  // Any other error is an unknown finding, its text filled into the message's %v.
  return kSection.failed({.id = "environment-unreadable",
                          .title = "Environment detection failed",
                          .message = "Could not determine execution environment: %v"},
                         error);
}

Advice environmentAdvice(const osinspect::Environment &environment) {
  // A version of 0 is reported as unknown; otherwise a version such as 2 reads "cgroup v2" in both
  // the title and the message.
  const std::string cgroup = environment.cgroupVersion == 0
                                 ? std::string("cgroup version unknown")
                                 : util::strfmt("cgroup v%d", environment.cgroupVersion);
  return kSection.info(
      {.id = "detected",
       .title = util::strfmt("Running on %s (%s)", environment.kind, cgroup),
       .message = util::strfmt("Detected execution environment: %s with %s. Memory and CPU "
                               "advice is calibrated to the resources available in this "
                               "environment.",
                               environment.kind, cgroup)});
}

// The host's RAM beside the limit; empty when the inspector cannot say.
std::string hostSuffix(const osinspect::Inspector &os) {
  auto memory = os.Memory();
  // A failed read and a zero total both leave the suffix out, so the message never claims a host
  // of 0.0 GiB.
  if (!memory || memory->totalBytes == 0) return {};
  return util::strfmt(" (host has %.1f GiB)", util::toGiB(memory->totalBytes));
}

std::optional<Advice> limitAdvice(const osinspect::Inspector &os) {
  auto limit = os.EffectiveMemoryBytes();
  // A failed read and an unlimited answer alike give no finding; only a limit in force is
  // reported.
  if (!limit || !limit->limited) return std::nullopt;
  return kSection.info(
      {.id = "cgroup-memory-limit",
       .title = "Running under a cgroup memory limit",
       .message = util::strfmt("Running under a cgroup memory limit of %.1f GiB%s; memory advice "
                               "uses the effective limit rather than total host RAM.",
                               util::toGiB(limit->bytes), hostSuffix(os))});
}

} // namespace

std::span<const Kind> EnvironmentCheck::Kinds() const {
  return kKinds;
}

std::vector<Advice> EnvironmentCheck::Run(const Probe &probe) const {

  auto environment = probe.os->Environment();
  // Without an environment the limit is not read either, and the failure stands alone.
  if (!environment) return {detectionFailure(environment.error())};
  std::vector<Advice> findings{environmentAdvice(*environment)};
  // The limit finding follows the detected one, matching the order of kKinds.
  if (auto limit = limitAdvice(*probe.os)) findings.push_back(std::move(*limit));
  return findings;
}

} // namespace dbsage::checks

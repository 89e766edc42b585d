/*
 * Reads three kernel settings through the host inspector and turns them into findings. Run first
 * asks Environment only to learn whether host inspection was requested, and returns a single info
 * finding when it was not. Otherwise it reads transparent huge pages and the two sysctls, turning
 * any read failure into empty text, and hands the three texts to evalKernel. evalKernel judges
 * each text on its own, and okIfNone adds the healthy finding when it made none. kKinds lists the
 * kinds in the order they can be made.
 */
#include "checks/os_kernel.h"

#include "util/numparse.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

// Every finding in this file is built through this section, which is derived from the check's
// kInfo.
constexpr Section kSection = KernelCheck::kInfo.findings();
constexpr std::string_view kKernelDoc = "/docs/current/kernel-resources.html";
constexpr std::string_view kOvercommitDoc =
    "/docs/current/kernel-resources.html#LINUX-MEMORY-OVERCOMMIT";
// Dedicated database hosts keep swappiness within 1-10.
constexpr std::int64_t kMaxSwappiness = 10;

// The kinds of finding, in the order the check makes them.
constexpr Kind kKinds[] = {
    {.id = "host-access-needed",
     .levels = {Level::Info},
     .title = "Kernel checks require running on the DB host",
     .meaning = "dbsage was not asked to inspect the host (-os-inspect), so the kernel's "
                "settings are not read."},
    {.id = "thp-always",
     .levels = {Level::Warn},
     .title = "Transparent Huge Pages set to 'always'",
     .meaning = "The kernel compacts memory to build transparent huge pages for every process, "
                "which causes latency spikes of seconds under database load."},
    {.id = "overcommit-not-strict",
     .levels = {Level::Info},
     .title = "vm.overcommit_memory is not set to 2",
     .meaning = "The kernel may promise more memory than it has and call the OOM killer when it "
                "runs short, which can kill the postmaster; strict accounting makes allocations "
                "fail instead."},
    {.id = "swappiness-high",
     .levels = {Level::Info},
     .title = "vm.swappiness is high",
     .meaning = "vm.swappiness is above 10, so the kernel swaps out the server's working memory "
                "even while memory is free, which slows queries."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Kernel parameters look healthy",
     .meaning = "Transparent huge pages, memory overcommit and swappiness are set as a database "
                "host wants them."},
};

} // namespace

// Each of the three texts is judged independently, so the result holds zero to three findings,
// always in the order THP, overcommit, swappiness.
std::vector<Advice> evalKernel(std::string_view thp, std::string_view overcommit,
                               std::string_view swappiness) {
  std::vector<Advice> findings;
  // Only the exact text "always" counts: "madvise", "never" or an empty text make no finding.
  if (thp == "always") {
    findings.push_back(kSection.warn(
        {.id = "thp-always",
         .title = "Transparent Huge Pages set to 'always'",
         .message = "transparent_hugepage=always causes the kernel to compact memory to form huge "
                    "pages, producing multi-second latency spikes under PostgreSQL workloads. "
                    "Community practice recommends setting it to 'never' or 'madvise'.",
         .detail = "echo never > /sys/kernel/mm/transparent_hugepage/enabled  (add to rc.local "
                   "for persistence).",
         .doc = kKernelDoc}));
  }
  // Only strict accounting (2) makes allocation failures explicit.
  if (!overcommit.empty() && overcommit != "2") {
    // Any nonempty text other than "2" makes this finding, "0" and "1" included, and the text goes
    // into the message unchanged.
    findings.push_back(kSection.info(
        {.id = "overcommit-not-strict",
         .title = "vm.overcommit_memory is not set to 2",
         .message = util::strfmt("vm.overcommit_memory=%s; the kernel may allow processes to "
                                 "promise more virtual memory than is available and invoke the "
                                 "OOM killer when pages are actually faulted. On a dedicated "
                                 "PostgreSQL host this risks killing the postmaster.",
                                 overcommit),
         .detail = "Set vm.overcommit_memory=2 and tune vm.overcommit_ratio (e.g. 80) so "
                   "allocation failures are explicit. Add to /etc/sysctl.conf and run sysctl -p.",
         .doc = kOvercommitDoc}));
  }
  // An empty or non-numeric text fails to parse and makes no finding. The test is strict: "60" is
  // reported and "10" is not.
  if (auto value = util::parseInt64(swappiness); value && *value > kMaxSwappiness) {
    findings.push_back(kSection.info(
        {.id = "swappiness-high",
         .title = "vm.swappiness is high",
         .message = util::strfmt("vm.swappiness=%d; a high value encourages the kernel to swap "
                                 "anonymous pages (including PostgreSQL working-set memory) even "
                                 "when free memory is available, increasing query latency. "
                                 "Community practice recommends 1–10 for dedicated database "
                                 "servers.",
                                 *value),
         .detail = "Set vm.swappiness=1 in /etc/sysctl.conf and run sysctl -p.",
         .doc = kKernelDoc}));
  }
  // This may be empty; Run, not evalKernel, adds the healthy finding in that case.
  return findings;
}

// The static table is returned as a span, so callers see the kinds without copying them.
std::span<const Kind> KernelCheck::Kinds() const {
  return kKinds;
}

std::vector<Advice> KernelCheck::Run(const Probe &probe) const {

  // Run requires probe.os to be set, because it is dereferenced before anything is asked.
  const osinspect::Inspector &os = *probe.os;
  // Environment is asked only to learn whether host facts were requested.
  if (auto environment = os.Environment();
      !environment && environment.error().is(osinspect::ErrNoInspector())) {
    // Only the ErrNoInspector error stops the check here. Any other Environment error, or a
    // success, falls through to the reads below.
    return {kSection.info(
        {.id = "host-access-needed",
         .title = "Kernel checks require running on the DB host",
         .message = "OS kernel parameters (THP, vm.overcommit_memory, vm.swappiness) could not be "
                    "read. Run dbsage with -os-inspect on the database host to enable these "
                    "checks.",
         .doc = kKernelDoc})};
  }
  // Read failures come with empty text, which says nothing.
  const std::string thp = os.TransparentHugepages().value_or("");
  // A sysctl that cannot be read becomes empty text, which evalKernel skips.
  const std::string overcommit = os.Sysctl("vm.overcommit_memory").value_or("");
  const std::string swappiness = os.Sysctl("vm.swappiness").value_or("");
  // When evalKernel returns nothing, this healthy finding is the only result.
  return kSection.okIfNone(evalKernel(thp, overcommit, swappiness),
                           {.id = "healthy",
                            .title = "Kernel parameters look healthy",
                            .message = "Transparent Huge Pages, vm.overcommit_memory, and "
                                       "vm.swappiness are within recommended ranges for a "
                                       "PostgreSQL host.",
                            .doc = kKernelDoc});
}

} // namespace dbsage::checks

/*
 * Checks whether the kernel's huge page pool is big enough for the server's shared memory, and
 * points out settings that hide or prevent huge-page use. evalHugePages adds findings in a fixed
 * order: first a note for huge_pages=try, then a note when running in a container. After that it
 * takes one of three paths: it stops when there is no host inspector, it reports not-in-use when
 * the huge page size is zero, or it compares the needed pages with vm.nr_hugepages. neededPages
 * takes the needed figure from the server itself on version 15 and later, and estimates it from
 * shared_buffers on older versions. Each path ends in okIfNone, given kNotInUse or kHealthy as its
 * fallback text.
 */
#include "checks/hugepages.h"

#include "checks/memory.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = HugePagesCheck::kInfo.findings();
constexpr std::string_view kDoc = "/docs/current/kernel-resources.html#LINUX-HUGE-PAGES";

// Texts with fixed messages, pushed unchanged by evalHugePages; each id matches an entry in
// kKinds.
constexpr Texts kTryMode{
    .id = "try-mode",
    .title = "huge_pages=try may silently disable huge pages",
    .message = "huge_pages is set to 'try'; PostgreSQL will fall back to regular pages without "
               "error if huge pages are unavailable. Set to 'on' (once sizing is confirmed "
               "correct) to make failures visible at startup.",
    .doc = kDoc};

// Used only when the memory read failed with ErrNoInspector; any other read failure takes the
// zero-page-size path instead.
constexpr Texts kNoHost{
    .id = "host-access-needed",
    .title = "Cannot verify huge pages without host access",
    .message = "OS inspector is not available; run dbsage with a local OS inspector to verify "
               "vm.nr_hugepages is sufficient for PostgreSQL's shared memory area.",
    .doc = kDoc};

constexpr Texts kNotInUse{.id = "not-in-use",
                          .title = "Huge pages not in use",
                          .message = "HugePageSize=0 reported by OS; huge pages are not "
                                     "configured. No action needed unless you wish to enable "
                                     "them.",
                          .doc = kDoc};

constexpr Texts kHealthy{.id = "healthy",
                         .title = "Huge pages configuration looks healthy",
                         .message = "Huge pages are configured and appear sufficient for "
                                    "PostgreSQL's shared memory area.",
                         .doc = kDoc};

// The kinds of finding, in the order evalHugePages makes them.
constexpr Kind kKinds[] = {
    {.id = "try-mode",
     .levels = {Level::Info},
     .title = "huge_pages=try may silently disable huge pages",
     .meaning = "With huge_pages=try the server falls back to regular pages without a word when "
                "huge pages are short; 'on' makes that failure visible at startup."},
    {.id = "container-host-setting",
     .levels = {Level::Info},
     .title = "vm.nr_hugepages is host-global — configure on the host/node",
     .meaning = "The server runs in a container, where the huge page pool is the host's: it is "
                "sized on the host or Kubernetes node, not inside the container."},
    {.id = "host-access-needed",
     .levels = {Level::Info},
     .title = "Cannot verify huge pages without host access",
     .meaning = "dbsage was not asked to inspect the host, so the huge page pool is not compared "
                "with the server's shared memory."},
    {.id = "not-in-use",
     .levels = {Level::Ok},
     .title = "Huge pages not in use",
     .meaning = "The host has no huge pages configured; nothing needs doing unless they are "
                "wanted."},
    {.id = "pool-too-small",
     .levels = {Level::Info},
     .title = "Insufficient huge pages configured",
     .meaning = "vm.nr_hugepages holds fewer huge pages than the server's shared memory needs, "
                "so it falls back to regular pages and loses the TLB benefit."},
    {.id = "pool-adequate",
     .levels = {Level::Ok},
     .title = "Huge pages look adequate",
     .meaning = "vm.nr_hugepages holds enough huge pages for the server's shared memory."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Huge pages configuration looks healthy",
     .meaning = "Huge pages are configured and nothing suggests they fall short of the server's "
                "shared memory."},
};

// Huge pages the shared memory area needs, and where the figure came from.
struct Need {
  // Counted in huge pages, not bytes; neededPages only builds a Need with a positive count.
  std::int64_t pages = 0;
  // Quoted in the sizing messages, so a reader knows whether the figure came from the server or
  // from the estimate.
  std::string source;
};

// Exact match on these three strings; any other kind, including one spelled in another case,
// counts as not a container.
bool isContainer(std::string_view kind) {
  return kind == "lxc" || kind == "docker" || kind == "kubernetes";
}

std::optional<Advice> containerAdvice(const util::Result<osinspect::Environment> &environment) {
  // A failed environment read gives no finding, the same as a host that is not a container.
  if (!environment || !isContainer(environment->kind)) return std::nullopt;
  return kSection.info(
      {.id = "container-host-setting",
       .title = "vm.nr_hugepages is host-global — configure on the host/node",
       .message = util::strfmt("Running inside a %s container: vm.nr_hugepages is a host-global "
                               "kernel parameter and usually cannot be set from inside an "
                               "unprivileged container. Configure huge pages on the container "
                               "host (or Kubernetes node) rather than inside this container.",
                               environment->kind),
       .doc = kDoc});
}

// From 15 on the server reports its own need; before, estimate it from
// shared_buffers alone.
std::optional<Need> neededPages(const pg::Settings &settings, const pg::ServerVersion &version,
                                std::uint64_t pageSize) {
  // On version 15 and later, a missing or non-positive shared_memory_size_in_huge_pages gives no
  // need at all; the code does not fall back to the shared_buffers estimate.
  if (version.AtLeast(15, 0)) {
    auto pages = settings.Int("shared_memory_size_in_huge_pages");
    if (!pages || *pages <= 0) return std::nullopt;
    return Need{*pages, "shared_memory_size_in_huge_pages GUC"};
  }
  auto bytes = settingBytes(settings, "shared_buffers", kBlockBytes);
  if (!bytes || *bytes <= 0) return std::nullopt;
  // Ceiling division that cannot overflow, unlike bytes + pageSize - 1.
  const auto wanted = static_cast<std::uint64_t>(*bytes);
  // pageSize is never zero here, because evalHugePages returns earlier when hugePageSize is 0.
  // Example with 2 MiB pages: 128 MiB of buffers gives 64 pages with remainder 0, and 129 MiB
  // gives 64 + 1 = 65.
  const std::uint64_t pages = wanted / pageSize + (wanted % pageSize != 0 ? 1 : 0);
  // Both figures in the source text are rounded down by integer division; for example, 128 MiB of
  // buffers with 2 MiB pages reads "128 MiB / 2048 kB".
  return Need{static_cast<std::int64_t>(pages),
              util::strfmt("shared_buffers estimate (%d MiB / %d kB huge pages)",
                           *bytes / util::kMiB, pageSize / util::kKiB)};
}

Advice sizingAdvice(const Need &need, std::uint64_t configured) {
  // need.pages is positive, so the cast to unsigned keeps its value. A pool exactly equal to the
  // need counts as adequate.
  if (configured < static_cast<std::uint64_t>(need.pages)) {
    return kSection.info(
        {.id = "pool-too-small",
         .title = "Insufficient huge pages configured",
         .message = util::strfmt("PostgreSQL needs %d huge pages (from %s) but vm.nr_hugepages=%d. "
                                 "PostgreSQL will fall back to regular pages, forfeiting TLB "
                                 "performance benefits.",
                                 need.pages, need.source, configured),
         .detail = util::strfmt("Set vm.nr_hugepages >= %d in /etc/sysctl.conf and run sysctl "
                                "-p. Add some headroom (e.g. +10%%) for kernel and other uses.",
                                need.pages),
         .doc = kDoc});
  }
  return kSection.ok(
      {.id = "pool-adequate",
       .title = "Huge pages look adequate",
       .message = util::strfmt("vm.nr_hugepages=%d is sufficient for PostgreSQL's estimated need "
                               "of %d huge pages (from %s).",
                               configured, need.pages, need.source),
       .doc = kDoc});
}

} // namespace

std::vector<Advice> evalHugePages(const pg::Settings &settings, const pg::ServerVersion &version,
                                  const HugePagesHost &host) {
  std::vector<Advice> findings;
  // Only the exact value "try" adds this note; "on", "off" or a missing setting add nothing.
  if (settings.Get("huge_pages") == "try") findings.push_back(kSection.info(kTryMode));
  if (auto container = containerAdvice(host.environment)) {
    findings.push_back(std::move(*container));
  }
  // Returning here skips the sizing comparison and the healthy fallback, but keeps any try-mode or
  // container notes already added.
  if (!host.memory && host.memory.error().is(osinspect::ErrNoInspector())) {
    findings.push_back(kSection.info(kNoHost));
    return findings;
  }
  // Unreadable host memory reads as a huge page size of 0.
  const osinspect::Memory memory = host.memory.value_or(osinspect::Memory{});
  // This guard also keeps the page size passed to neededPages non-zero, which its division relies
  // on.
  if (memory.hugePageSize == 0) return kSection.okIfNone(std::move(findings), kNotInUse);
  // When no need can be worked out, no sizing finding is added, and okIfNone falls back to
  // kHealthy if nothing else was said.
  if (auto need = neededPages(settings, version, memory.hugePageSize)) {
    findings.push_back(sizingAdvice(*need, memory.hugePagesTotal));
  }
  return kSection.okIfNone(std::move(findings), kHealthy);
}

std::span<const Kind> HugePagesCheck::Kinds() const {
  return kKinds;
}

std::vector<Advice> HugePagesCheck::Run(const Probe &probe) const {

  // Both inspector answers are fetched before evaluation and passed as a HugePagesHost, so
  // evalHugePages itself makes no calls to the host.
  return evalHugePages(*probe.settings, probe.version,
                       {probe.os->Environment(), probe.os->Memory()});
}

} // namespace dbsage::checks

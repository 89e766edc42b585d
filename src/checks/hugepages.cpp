#include "checks/hugepages.h"

#include <optional>

#include "checks/memory.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Huge Pages";
constexpr std::string_view kDoc = "/docs/current/kernel-resources.html#LINUX-HUGE-PAGES";

// Huge pages the shared memory area needs, and where the figure came from.
struct Need {
  std::int64_t pages = 0;
  std::string source;
};

Advice hugePagesAdvice(Level level, std::string title, std::string message,
                       std::string detail = {}) {
  return advice(level, kSection, std::move(title), std::move(message), std::move(detail), kDoc);
}

bool isContainer(std::string_view kind) {
  return kind == "lxc" || kind == "docker" || kind == "kubernetes";
}

std::optional<Advice> containerAdvice(const osinspect::Inspector &os) {
  auto environment = os.Environment();
  if (!environment || !isContainer(environment->kind)) return std::nullopt;
  return hugePagesAdvice(
      Level::Info, "vm.nr_hugepages is host-global — configure on the host/node",
      util::strfmt("Running inside a %s container: vm.nr_hugepages is a host-global kernel "
                   "parameter and usually cannot be set from inside an unprivileged container. "
                   "Configure huge pages on the container host (or Kubernetes node) rather than "
                   "inside this container.",
                   environment->kind));
}

// From 15 on the server reports its own need; before, estimate it from
// shared_buffers alone.
std::optional<Need> neededPages(const Probe &probe, std::uint64_t pageSize) {
  if (probe.version.AtLeast(15, 0)) {
    auto pages = probe.settings->Int("shared_memory_size_in_huge_pages");
    if (!pages || *pages <= 0) return std::nullopt;
    return Need{*pages, "shared_memory_size_in_huge_pages GUC"};
  }
  auto bytes = settingBytes(*probe.settings, "shared_buffers", 8192);
  if (!bytes || *bytes <= 0) return std::nullopt;
  // Ceiling division that cannot overflow, unlike bytes + pageSize - 1.
  const auto wanted = static_cast<std::uint64_t>(*bytes);
  const std::uint64_t pages = wanted / pageSize + (wanted % pageSize != 0 ? 1 : 0);
  return Need{static_cast<std::int64_t>(pages),
              util::strfmt("shared_buffers estimate (%d MiB / %d kB huge pages)", *bytes / 1048576,
                           pageSize / 1024)};
}

Advice sizingAdvice(const Need &need, std::uint64_t configured) {
  if (configured < static_cast<std::uint64_t>(need.pages)) {
    return hugePagesAdvice(
        Level::Info, "Insufficient huge pages configured",
        util::strfmt("PostgreSQL needs %d huge pages (from %s) but vm.nr_hugepages=%d. "
                     "PostgreSQL will fall back to regular pages, forfeiting TLB performance "
                     "benefits.",
                     need.pages, need.source, configured),
        util::strfmt("Set vm.nr_hugepages >= %d in /etc/sysctl.conf and run sysctl -p. Add some "
                     "headroom (e.g. +10%%) for kernel and other uses.",
                     need.pages));
  }
  return hugePagesAdvice(Level::Ok, "Huge pages look adequate",
                         util::strfmt("vm.nr_hugepages=%d is sufficient for PostgreSQL's "
                                      "estimated need of %d huge pages (from %s).",
                                      configured, need.pages, need.source));
}

Advice tryAdvice() {
  return hugePagesAdvice(
      Level::Info, "huge_pages=try may silently disable huge pages",
      "huge_pages is set to 'try'; PostgreSQL will fall back to regular pages without error if "
      "huge pages are unavailable. Set to 'on' (once sizing is confirmed correct) to make "
      "failures visible at startup.");
}

Advice noHostAdvice() {
  return hugePagesAdvice(Level::Info, "Cannot verify huge pages without host access",
                         "OS inspector is not available; run dbsage with a local OS inspector to "
                         "verify vm.nr_hugepages is sufficient for PostgreSQL's shared memory "
                         "area.");
}

Advice notInUseAdvice() {
  return hugePagesAdvice(Level::Ok, "Huge pages not in use",
                         "HugePageSize=0 reported by OS; huge pages are not configured. No action "
                         "needed unless you wish to enable them.");
}

Advice healthyAdvice() {
  return hugePagesAdvice(Level::Ok, "Huge pages configuration looks healthy",
                         "Huge pages are configured and appear sufficient for PostgreSQL's shared "
                         "memory area.");
}

} // namespace

std::vector<Advice> HugePagesCheck::Run(const Probe &probe) const {
  std::vector<Advice> findings;
  if (probe.settings->Get("huge_pages") == "try") findings.push_back(tryAdvice());
  if (auto container = containerAdvice(*probe.os)) findings.push_back(std::move(*container));

  auto memory = probe.os->Memory();
  if (!memory && memory.error().is(osinspect::ErrNoInspector())) {
    findings.push_back(noHostAdvice());
    return findings;
  }
  // Unreadable host memory reads as a huge page size of 0.
  const osinspect::Memory host = memory.value_or(osinspect::Memory{});
  if (host.hugePageSize == 0) {
    if (findings.empty()) findings.push_back(notInUseAdvice());
    return findings;
  }
  if (auto need = neededPages(probe, host.hugePageSize)) {
    findings.push_back(sizingAdvice(*need, host.hugePagesTotal));
  }
  if (findings.empty()) findings.push_back(healthyAdvice());
  return findings;
}

} // namespace dbsage::checks

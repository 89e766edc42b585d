#include "checks/connection.h"

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Connection";
constexpr std::string_view kConnectionDoc = "/docs/current/runtime-config-connection.html";
constexpr std::string_view kWorkMemDoc = "/docs/current/runtime-config-resource.html#GUC-WORK-MEM";
// Above this many backends a pooler pays for itself.
constexpr std::int64_t kPoolerThreshold = 200;
// Fixed per-backend overhead on top of work_mem.
constexpr std::int64_t kBackendBaselineBytes = 2097152;
// Backends may claim at most this share of the memory available to the host.
constexpr double kMaxMemoryShare = 0.8;

double bytesToGiB(double bytes) {
  return bytes / 1073741824.0;
}

} // namespace

double worstCaseBackendBytes(std::int64_t maxConnections, std::int64_t workMemKB) {
  std::int64_t perBackend = 0;
  std::int64_t total = 0;
  if (!__builtin_mul_overflow(workMemKB, std::int64_t{1024}, &perBackend) &&
      !__builtin_add_overflow(perBackend, kBackendBaselineBytes, &perBackend) &&
      !__builtin_mul_overflow(perBackend, maxConnections, &total)) {
    return static_cast<double>(total);
  }
  return (static_cast<double>(workMemKB) * 1024 + static_cast<double>(kBackendBaselineBytes)) *
         static_cast<double>(maxConnections);
}

std::vector<Advice> evalEncryption(const pg::Settings &settings) {
  if (settings.Bool("ssl")) return {};
  if (settings.Get("listen_addresses") == "*") {
    return {advice(Level::Warn, kSection, "Listening on all interfaces without SSL",
                   "listen_addresses='*' with ssl=off exposes the PostgreSQL port on every "
                   "network interface without encryption.",
                   "Set ssl=on and configure ssl_cert_file/ssl_key_file, or restrict "
                   "listen_addresses to trusted interfaces.",
                   kConnectionDoc)};
  }
  return {advice(Level::Warn, kSection, "SSL disabled",
                 "ssl=off; all client traffic (including passwords) is transmitted in plaintext.",
                 "Enable SSL to encrypt client–server traffic.", kConnectionDoc)};
}

std::vector<Advice> evalPooler(std::optional<std::int64_t> maxConnections) {
  if (!maxConnections || *maxConnections <= kPoolerThreshold) return {};
  return {advice(Level::Info, kSection, "High max_connections; consider a connection pooler",
                 util::strfmt("max_connections=%d. Each backend consumes memory and a "
                              "shared-memory slot; at this count a pooler (e.g. PgBouncer) is "
                              "recommended.",
                              *maxConnections),
                 "A connection pooler reduces per-backend overhead and improves scalability "
                 "under bursty workloads.",
                 kConnectionDoc)};
}

std::vector<Advice> evalMemoryHeadroom(std::int64_t maxConnections, std::int64_t workMemKB,
                                       const util::Result<osinspect::MemoryLimit> &memory) {
  const double worst = worstCaseBackendBytes(maxConnections, workMemKB);
  if (!memory) {
    if (!memory.error().is(osinspect::ErrNoInspector())) return {};
    return {advice(Level::Info, kSection, "Cannot verify RAM headroom (no OS facts)",
                   util::strfmt("Worst-case backend memory is approximately %.1f GiB "
                                "(max_connections=%d × (work_mem=%d kB + 2 MiB baseline)). Verify "
                                "this fits within available RAM.",
                                bytesToGiB(worst), maxConnections, workMemKB),
                   {}, kWorkMemDoc)};
  }
  const auto available = static_cast<double>(memory->bytes);
  if (memory->bytes == 0 || worst <= kMaxMemoryShare * available) return {};
  return {advice(Level::Bad, kSection, "work_mem × max_connections can exhaust RAM",
                 util::strfmt("Worst-case memory (max_connections=%d × (work_mem=%d kB + 2 MiB "
                              "baseline)) = %.1f GiB, exceeding 80%% of available memory (%.1f "
                              "GiB).",
                              maxConnections, workMemKB, bytesToGiB(worst), bytesToGiB(available)),
                 "Reduce work_mem, lower max_connections, or use a connection pooler. Under "
                 "concurrent sort/hash workloads each backend may allocate work_mem multiple "
                 "times.",
                 kWorkMemDoc)};
}

std::vector<Advice> ConnectionCheck::Run(const Probe &probe) const {
  const pg::Settings &settings = *probe.settings;
  std::vector<Advice> out = evalEncryption(settings);
  const auto maxConnections = settings.Int("max_connections");
  auto pooler = evalPooler(maxConnections);
  out.insert(out.end(), pooler.begin(), pooler.end());
  const auto workMem = settings.Int("work_mem");
  if (maxConnections && workMem) {
    auto headroom = evalMemoryHeadroom(*maxConnections, *workMem, probe.os->EffectiveMemoryBytes());
    out.insert(out.end(), headroom.begin(), headroom.end());
  }
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Connection settings look healthy",
                 "SSL is enabled, max_connections is moderate, and no memory-exhaustion risk was "
                 "detected.")};
}

} // namespace dbsage::checks

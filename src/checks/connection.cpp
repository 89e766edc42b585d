/*
 * Judges a cluster's connection settings: SSL against the listen addresses, max_connections
 * against a pooler threshold, worst-case backend memory against the host's memory, and the
 * connection slots still free for applications. Plan reads the slot settings, asks for the
 * client-backend count only when application slots exist, and returns a closure to run once the
 * reads finish. The closure turns that count into slot findings and hands them to evalConnection,
 * which appends the encryption, pooler, memory and slot findings in the order kKinds lists them.
 * The closure holds the probe by reference, so the probe must outlive it.
 */
#include "checks/connection.h"

#include <algorithm>

#include "checks/visibility.h"
#include "checks/workload.h"
#include "util/append.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// Every finding in this file is built through this section, so all of them carry the check's own
// identity.
constexpr Section kSection = ConnectionCheck::kInfo.findings();
constexpr std::string_view kConnectionDoc = "/docs/current/runtime-config-connection.html";
constexpr std::string_view kSlotsDoc =
    "/docs/current/runtime-config-connection.html#GUC-SUPERUSER-RESERVED-CONNECTIONS";
constexpr std::string_view kWorkMemDoc = "/docs/current/runtime-config-resource.html#GUC-WORK-MEM";
// Above this many backends a pooler pays for itself.
constexpr std::int64_t kPoolerThreshold = 200;
// Fixed per-backend overhead on top of work_mem.
constexpr std::int64_t kBackendBaselineBytes = 2 * util::kMiB;
// Backends may claim at most this share of the memory available to the host.
constexpr double kMaxMemoryShare = 0.8;

// Without pg_read_all_stats other roles' sessions have no backend type, so
// only this role's own are counted.
constexpr Hidden kHiddenSessions{
    .id = "sessions-not-visible",
    .grant = Grant::ReadAllStats,
    .what = "Other roles' sessions",
    .how = "pg_stat_activity shows other roles' sessions without their backend type",
    .effect = "The connection slots left for applications are counted from this role's own "
              "sessions only.",
};

// The kinds of finding, in the order evalConnection makes them.
constexpr Kind kKinds[] = {
    {.id = "listening-everywhere-without-ssl",
     .levels = {Level::Warn},
     .title = "Listening on all interfaces without SSL",
     .meaning = "The server accepts connections on every network interface while SSL is off, so "
                "any client on any network reaches it in plaintext."},
    {.id = "ssl-disabled",
     .levels = {Level::Warn},
     .title = "SSL disabled",
     .meaning = "SSL is off: client traffic, passwords included, crosses the network "
                "unencrypted."},
    {.id = "max-connections-high",
     .levels = {Level::Info},
     .title = "High max_connections; consider a connection pooler",
     .meaning = "max_connections is above 200; every backend costs memory and a shared-memory "
                "slot, which a connection pooler would spare."},
    {.id = "ram-headroom-unverifiable",
     .levels = {Level::Info},
     .title = "Cannot verify RAM headroom (no OS facts)",
     .meaning = "Without facts about the host, the worst-case memory of all backends' work_mem "
                "cannot be compared with the RAM available."},
    {.id = "backend-memory-exceeds-ram",
     .levels = {Level::Bad},
     .title = "work_mem × max_connections can exhaust RAM",
     .meaning = "If every allowed backend used its work_mem at once, they would claim more than "
                "80 % of the memory available to the server, risking the out-of-memory killer."},
    {.id = "slot-count-unreadable",
     .levels = {Level::Unknown},
     .title = "Connection slot count unavailable",
     .meaning = "pg_stat_activity could not be read, so the connection slots left for "
                "applications are not judged."},
    {.id = "no-app-slots-left",
     .levels = {Level::Bad},
     .title = "No connection slots left for applications",
     .meaning = "Client backends hold every slot open to roles without a reservation: new "
                "application connections are refused."},
    {.id = "few-app-slots-left",
     .levels = {Level::Warn},
     .title = "Few connection slots left for applications",
     .meaning = "At most a tenth of the application slots (and no fewer than two) are free, "
                "too few to absorb a burst or a deploy."},
    {.id = "sessions-not-visible",
     .levels = {Level::Unknown},
     .title = "Other roles' sessions not visible without pg_read_all_stats",
     .meaning = "The connecting role cannot see other roles' backend types, so the slots in use "
                "are counted from its own sessions only."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Connection settings look healthy",
     .meaning = "SSL is on, max_connections is moderate, backends cannot exhaust memory and "
                "enough slots are free."},
};

// The slots a role without a reservation may take. reserved_connections
// exists from version 16 on; before, it is none.
std::int64_t appSlots(const ConnectionSlots &slots) {
  // For example, max_connections=100, superuser_reserved_connections=3 and reserved_connections=0
  // leave 97 slots. The result can be zero or negative when the reservations take every slot; Plan
  // and evalAppSlots then judge nothing.
  return slots.maxConnections - slots.superuserReserved - slots.reserved;
}

std::vector<Advice> slotFindings(const Probe &probe, const util::Result<std::int64_t> &clients,
                                 ConnectionSlots slots) {
  // A failed read yields only the unknown finding; the note about unseen sessions is not added,
  // since there is no count for it to qualify.
  if (!clients) {
    return {kSection.failed({.id = "slot-count-unreadable",
                             .title = "Connection slot count unavailable",
                             .message = "Could not query pg_stat_activity for the client "
                                        "backends holding connection slots: %v",
                             .doc = kSlotsDoc},
                            clients.error())};
  }
  // slots arrives by value, so filling in the count here leaves the closure's own copy untouched.
  slots.clientBackends = *clients;
  std::vector<Advice> out;
  if (auto finding = evalAppSlots(slots)) out.push_back(std::move(*finding));
  // unseen decides from the probe's visibility whether the note applies; when it does, it follows
  // the slot finding, or stands alone if the slots look fine.
  if (auto hidden = unseen(kSection, Level::Unknown, kHiddenSessions, probe.visibility)) {
    out.push_back(std::move(*hidden));
  }
  return out;
}

} // namespace

std::optional<Advice> evalAppSlots(const ConnectionSlots &slots) {
  const std::int64_t apps = appSlots(slots);
  // The server refuses to start with no slot for applications.
  if (apps <= 0) return std::nullopt;
  // More client backends than application slots would give a negative difference, so the free
  // count is clamped at zero.
  const std::int64_t left = std::max<std::int64_t>(apps - slots.clientBackends, 0);
  // The percentage uses integer division, so with few slots the fraction truncates and the floor
  // kFewSlotsMin takes over.
  const std::int64_t few = std::max(apps * kFewSlotsPercent / 100, kFewSlotsMin);
  // Exactly the threshold still warns; only strictly more free slots pass.
  if (left > few) return std::nullopt;
  const std::string message = util::strfmt(
      "%d client backends are connected; max_connections=%d less "
      "superuser_reserved_connections=%d and reserved_connections=%d leaves %d slots for roles "
      "without a reservation, with %d free (a warning at %d or fewer).",
      slots.clientBackends, slots.maxConnections, slots.superuserReserved, slots.reserved, apps,
      left, few);
  constexpr std::string_view kDetail =
      "Find what holds the connections in pg_stat_activity and close idle ones, put a connection "
      "pooler in front of the server, or raise max_connections (a restart) if memory allows.";
  // Zero free slots is the only bad case; any other count at or below the threshold is a warning.
  if (left == 0) {
    return kSection.bad({.id = "no-app-slots-left",
                         .title = "No connection slots left for applications",
                         .message = message,
                         .detail = kDetail,
                         .doc = kSlotsDoc});
  }
  return kSection.warn({.id = "few-app-slots-left",
                        .title = "Few connection slots left for applications",
                        .message = message,
                        .detail = kDetail,
                        .doc = kSlotsDoc});
}

// Computes maxConnections × (work_mem in bytes + 2 MiB baseline). For example, work_mem=4096 kB
// and 100 connections give (4 MiB + 2 MiB) × 100 = 600 MiB.
double worstCaseBackendBytes(std::int64_t maxConnections, std::int64_t workMemKB) {
  std::int64_t perBackend = 0;
  std::int64_t total = 0;
  // Each step is checked for int64 overflow, and the first overflow stops the chain.
  if (!__builtin_mul_overflow(workMemKB, util::kKiB, &perBackend) &&
      !__builtin_add_overflow(perBackend, kBackendBaselineBytes, &perBackend) &&
      !__builtin_mul_overflow(perBackend, maxConnections, &total)) {
    return static_cast<double>(total);
  }
  // On overflow the same formula is evaluated in double, so absurd settings give a huge
  // approximate total instead of a wrapped, possibly negative one.
  return (static_cast<double>(workMemKB) * util::kKiB +
          static_cast<double>(kBackendBaselineBytes)) *
         static_cast<double>(maxConnections);
}

std::vector<Advice> evalEncryption(const pg::Settings &settings) {
  if (settings.Bool("ssl")) return {};
  // Only the exact value '*' takes this branch; any other listen_addresses, lists included, falls
  // through to the plain ssl-disabled warning.
  if (settings.Get("listen_addresses") == "*") {
    return {kSection.warn(
        {.id = "listening-everywhere-without-ssl",
         .title = "Listening on all interfaces without SSL",
         .message = "listen_addresses='*' with ssl=off exposes the PostgreSQL port on every "
                    "network interface without encryption.",
         .detail = "Set ssl=on and configure ssl_cert_file/ssl_key_file, or restrict "
                   "listen_addresses to trusted interfaces.",
         .doc = kConnectionDoc})};
  }
  return {kSection.warn(
      {.id = "ssl-disabled",
       .title = "SSL disabled",
       .message = "ssl=off; all client traffic (including passwords) is transmitted in plaintext.",
       .detail = "Enable SSL to encrypt client–server traffic.",
       .doc = kConnectionDoc})};
}

std::vector<Advice> evalPooler(std::optional<std::int64_t> maxConnections) {
  // A missing setting or any value up to 200 gives nothing; 201 is the first count that triggers
  // the note.
  if (!maxConnections || *maxConnections <= kPoolerThreshold) return {};
  return {kSection.info(
      {.id = "max-connections-high",
       .title = "High max_connections; consider a connection pooler",
       .message = util::strfmt("max_connections=%d. Each backend consumes memory and a "
                               "shared-memory slot; at this count a pooler (e.g. PgBouncer) is "
                               "recommended.",
                               *maxConnections),
       .detail = "A connection pooler reduces per-backend overhead and improves scalability under "
                 "bursty workloads.",
       .doc = kConnectionDoc})};
}

std::vector<Advice> evalMemoryHeadroom(std::int64_t maxConnections, std::int64_t workMemKB,
                                       const util::Result<osinspect::MemoryLimit> &memory) {
  const double worst = worstCaseBackendBytes(maxConnections, workMemKB);
  // Only the absence of an OS inspector produces the informational finding; any other failure to
  // read the memory limit gives no finding at all.
  if (!memory) {
    if (!memory.error().is(osinspect::ErrNoInspector())) return {};
    return {kSection.info(
        {.id = "ram-headroom-unverifiable",
         .title = "Cannot verify RAM headroom (no OS facts)",
         .message = util::strfmt("Worst-case backend memory is approximately %.1f GiB "
                                 "(max_connections=%d × (work_mem=%d kB + 2 MiB baseline)). "
                                 "Verify this fits within available RAM.",
                                 util::toGiB(worst), maxConnections, workMemKB),
         .doc = kWorkMemDoc})};
  }
  const auto available = static_cast<double>(memory->bytes);
  // A reported limit of zero bytes is treated as unknown and skipped. For example, with 8 GiB
  // available the ceiling is 6.4 GiB, so the 600 MiB worst case above passes.
  if (memory->bytes == 0 || worst <= kMaxMemoryShare * available) return {};
  return {kSection.bad(
      {.id = "backend-memory-exceeds-ram",
       .title = "work_mem × max_connections can exhaust RAM",
       .message =
           util::strfmt("Worst-case memory (max_connections=%d × (work_mem=%d kB + 2 MiB "
                        "baseline)) = %.1f GiB, exceeding 80%% of available memory (%.1f "
                        "GiB).",
                        maxConnections, workMemKB, util::toGiB(worst), util::toGiB(available)),
       .detail = "Reduce work_mem, lower max_connections, or use a connection pooler. Under "
                 "concurrent sort/hash workloads each backend may allocate work_mem multiple "
                 "times.",
       .doc = kWorkMemDoc})};
}

std::vector<Advice> evalConnection(const Probe &probe, std::vector<Advice> slots) {
  // Both probe.settings and probe.os are dereferenced without a check, so the probe must carry
  // both.
  const pg::Settings &settings = *probe.settings;
  std::vector<Advice> out = evalEncryption(settings);
  const auto maxConnections = settings.Int("max_connections");
  util::append(out, evalPooler(maxConnections));
  const auto workMem = settings.Int("work_mem");
  // Memory is judged only when both settings parse as integers; if either is missing, no memory
  // finding appears, not even the unverifiable one.
  if (maxConnections && workMem) {
    util::append(out,
                 evalMemoryHeadroom(*maxConnections, *workMem, probe.os->EffectiveMemoryBytes()));
  }
  // Slot findings go last so the output keeps the order of kKinds.
  util::append(out, std::move(slots));
  // The healthy finding is the fallback when none of the steps above produced anything.
  return kSection.okIfNone(std::move(out),
                           {.id = "healthy",
                            .title = "Connection settings look healthy",
                            .message = "SSL is enabled, max_connections is moderate, and no "
                                       "memory-exhaustion risk was detected."});
}

std::span<const Kind> ConnectionCheck::Kinds() const {
  return kKinds;
}

// The client backends are counted only when there are slots to judge them by.
Findings ConnectionCheck::Plan(const Probe &probe, Reads &reads) const {
  const pg::Settings &settings = *probe.settings;
  // Missing settings read as 0, so a server before 16, which has no reserved_connections, simply
  // reserves none; a missing max_connections gives no application slots and thus no query.
  const ConnectionSlots slots{.maxConnections = settings.Int("max_connections").value_or(0),
                              .superuserReserved =
                                  settings.Int("superuser_reserved_connections").value_or(0),
                              .reserved = settings.Int("reserved_connections").value_or(0)};
  // The client-backend query is requested only when there are application slots to judge;
  // otherwise clients is empty and no slot or visibility finding is made.
  auto clients = reads.AskIf(appSlots(slots) > 0, kClientBackends);
  // The slots are copied into the closure while the probe is captured by reference; mutable is
  // required to move the read result out when the closure runs.
  return [&probe, slots, clients = std::move(clients)]() mutable {
    return evalConnection(probe, clients ? slotFindings(probe, clients->row(), slots)
                                         : std::vector<Advice>{});
  };
}

} // namespace dbsage::checks

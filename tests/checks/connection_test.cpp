/*
 * Table-driven tests for the connection check. Each Run case builds settings and a host inspector,
 * wraps them in a probe and compares the findings of evalConnection with an expected ordered list.
 * The expected findings come from shared constants and helper functions, so a case names only the
 * findings that should fire. WorstCaseBytes pins the memory arithmetic on its own, including a
 * product that overflows 64-bit integers. The AppSlots tests cover the free-slot thresholds, and
 * how the full check plans and settles its one statement for client backends.
 */
#include "checks/connection.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "check_test_support.h"
#include "fake_inspector.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// 8 × 1073741824 bytes; the memory messages print it as 8.0 GiB of available memory.
constexpr std::uint64_t kEightGiB = 8589934592;
// Built with docURL so the expected doc fields equal the full links the findings carry.
const std::string kConnectionDoc = docURL("/docs/current/runtime-config-connection.html");
const std::string kWorkMemDoc = docURL("/docs/current/runtime-config-resource.html#GUC-WORK-MEM");

// A host that answers only EffectiveMemoryBytes, the one fact this check reads.
FakeInspector hostWith(util::Result<osinspect::MemoryLimit> memory) {
  // Starting from a fully failing fake means any other inspector call the check makes returns an
  // error rather than a zero value.
  FakeInspector fake = FakeInspector::withoutHost();
  fake.effectiveMemory = std::move(memory);
  return fake;
}

// The limit flag is false, so the figure stands as plain host memory and not a cgroup limit.
FakeInspector hostWith(std::uint64_t bytes) {
  return hostWith(osinspect::MemoryLimit{bytes, false});
}

// Expected only when the check raises nothing else; it carries no detail and no doc link.
const Finding kHealthy{Level::Ok,
                       "Connection",
                       "Connection settings look healthy",
                       "SSL is enabled, max_connections is moderate, and no memory-exhaustion risk "
                       "was detected.",
                       "",
                       ""};

const Finding kAllInterfaces{
    Level::Warn,
    "Connection",
    "Listening on all interfaces without SSL",
    "listen_addresses='*' with ssl=off exposes the PostgreSQL port on every network interface "
    "without encryption.",
    "Set ssl=on and configure ssl_cert_file/ssl_key_file, or restrict listen_addresses to trusted "
    "interfaces.",
    kConnectionDoc};

const Finding kSSLDisabled{
    Level::Warn,
    "Connection",
    "SSL disabled",
    "ssl=off; all client traffic (including passwords) is transmitted in plaintext.",
    "Enable SSL to encrypt client–server traffic.",
    kConnectionDoc};

// Info finding for max_connections above 200; the count is echoed exactly as the setting's string,
// however large.
Finding pooler(std::string_view count) {
  return {Level::Info,
          "Connection",
          "High max_connections; consider a connection pooler",
          "max_connections=" + std::string(count) +
              ". Each backend consumes memory and a shared-memory slot; at this count a pooler "
              "(e.g. PgBouncer) is recommended.",
          "A connection pooler reduces per-backend overhead and improves scalability under "
          "bursty workloads.",
          kConnectionDoc};
}

// Callers pass the whole message because the worst-case and available figures differ per case.
Finding exhaustsRAM(std::string message) {
  return {Level::Bad,
          "Connection",
          "work_mem × max_connections can exhaust RAM",
          std::move(message),
          "Reduce work_mem, lower max_connections, or use a connection pooler. Under concurrent "
          "sort/hash workloads each backend may allocate work_mem multiple times.",
          kWorkMemDoc};
}

TEST(ConnectionCheck, Run) {
  const osinspect::NoopInspector noFacts;
  const FakeInspector eightGiB = hostWith(kEightGiB);
  const FakeInspector zeroBytes = hostWith(0);
  // An error from EffectiveMemoryBytes skips the memory comparison without a note: this case
  // expects kHealthy, not the 'Cannot verify' note given for the no-op inspector.
  const FakeInspector unreadable = hostWith(std::unexpected(util::Error("cgroup unreadable")));
  // W = 100 × 6291456 = 629145600 bytes; 0.8 × 786432000 is exactly W.
  const FakeInspector exactShare = hostWith(786432000);
  // One byte less than exactShare: 0.8 × 786431999 = 629145599.2, just under the 629145600 worst
  // case, so the Bad finding fires. Equality therefore stays healthy.
  const FakeInspector oneByteSmallerHost = hostWith(786431999);

  struct Case {
    std::string label;
    pg::Settings settings;
    // Non-owning; it points at one of the inspectors above, which outlive the loop.
    const osinspect::Inspector *os;
    std::vector<Finding> want;
  };
  // SSL on with '*' never warns, so these settings isolate the max_connections and work_mem rules.
  const auto healthy = [](std::string maxConnections, std::string workMem) {
    return settingsOf({{"ssl", "on"},
                       {"listen_addresses", "*"},
                       {"max_connections", std::move(maxConnections)},
                       {"work_mem", std::move(workMem)}});
  };
  // max_connections=100 and work_mem=4096 stay below the pooler and 8 GiB memory thresholds, so
  // only the SSL findings differ; nullopt leaves listen_addresses unset.
  const auto sslOff = [](std::optional<std::string> listen) {
    auto settings = settingsOf({{"ssl", "off"}, {"max_connections", "100"}, {"work_mem", "4096"}});
    if (listen) settings.Set("listen_addresses", *listen);
    return settings;
  };
  // Rules these cases pin: a missing ssl counts as off, and the pooler note starts above 200. A
  // zero-byte host, an unreadable limit, a missing or unparsable max_connections, and a work_mem
  // with a unit all skip the memory comparison without a note. The 'Cannot verify' note appears
  // only with the no-op inspector and parseable values.
  const Case cases[] = {
      {"ssl on with listen_addresses *", healthy("100", "4096"), &eightGiB, {kHealthy}},
      {"ssl off with listen_addresses *", sslOff("*"), &eightGiB, {kAllInterfaces}},
      {"ssl off with localhost", sslOff("localhost"), &eightGiB, {kSSLDisabled}},
      {"ssl off with a list holding *", sslOff("localhost,*"), &eightGiB, {kSSLDisabled}},
      {"ssl off with 0.0.0.0", sslOff("0.0.0.0"), &eightGiB, {kSSLDisabled}},
      {"ssl off without listen_addresses", sslOff(std::nullopt), &eightGiB, {kSSLDisabled}},
      {"ssl missing",
       settingsOf({{"listen_addresses", "localhost"}, {"max_connections", "100"}}),
       &eightGiB,
       {kSSLDisabled}},
      {"max_connections 200", healthy("200", "4096"), &eightGiB, {kHealthy}},
      {"max_connections 201", healthy("201", "4096"), &eightGiB, {pooler("201")}},
      {"no host facts",
       healthy("100", "4096"),
       &noFacts,
       {{Level::Info, "Connection", "Cannot verify RAM headroom (no OS facts)",
         "Worst-case backend memory is approximately 0.6 GiB (max_connections=100 × (work_mem=4096 "
         "kB + 2 MiB baseline)). Verify this fits within available RAM.",
         "", kWorkMemDoc}}},
      {"host facts unreadable", healthy("100", "4096"), &unreadable, {kHealthy}},
      {"host reports 0 bytes", healthy("100000", "65536"), &zeroBytes, {pooler("100000")}},
      {"worst case far above 80% of 8 GiB",
       healthy("1000", "65536"),
       &eightGiB,
       {pooler("1000"),
        exhaustsRAM("Worst-case memory (max_connections=1000 × (work_mem=65536 kB + 2 MiB "
                    "baseline)) = 64.5 GiB, exceeding 80% of available memory (8.0 GiB).")}},
      {"worst case exactly 80% of the host", healthy("100", "4096"), &exactShare, {kHealthy}},
      {"worst case just above 80% of the host",
       healthy("100", "4096"),
       &oneByteSmallerHost,
       {exhaustsRAM("Worst-case memory (max_connections=100 × (work_mem=4096 kB + 2 MiB "
                    "baseline)) = 0.6 GiB, exceeding 80% of available memory (0.7 GiB).")}},
      {"max_connections missing skips pooler and memory",
       settingsOf({{"ssl", "on"}, {"work_mem", "4096"}}),
       &noFacts,
       {kHealthy}},
      {"max_connections unparsable", healthy("lots", "4096"), &noFacts, {kHealthy}},
      {"work_mem missing skips memory",
       settingsOf({{"ssl", "on"}, {"max_connections", "300"}}),
       &noFacts,
       {pooler("300")}},
      {"work_mem with a unit does not parse", healthy("100", "4MB"), &noFacts, {kHealthy}},
      {"largest settings a server accepts",
       healthy("262143", "2147483647"),
       &eightGiB,
       {pooler("262143"),
        exhaustsRAM("Worst-case memory (max_connections=262143 × (work_mem=2147483647 kB + 2 MiB "
                    "baseline)) = 536869375.7 GiB, exceeding 80% of available memory (8.0 "
                    "GiB).")}},
      // In 64-bit arithmetic this product wraps to exactly 0 bytes.
      {"worst case beyond 64 bits",
       healthy("4611686018427387904", "4096"),
       &eightGiB,
       {pooler("4611686018427387904"),
        exhaustsRAM("Worst-case memory (max_connections=4611686018427387904 × (work_mem=4096 kB "
                    "+ 2 MiB baseline)) = 27021597764222976.0 GiB, exceeding 80% of available "
                    "memory (8.0 GiB).")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The {16, 4} argument is the same for every case, so only the settings and the inspector
    // vary.
    const auto probe = serverlessProbe(c.settings, {16, 4}, *c.os);
    // The whole ordered list is compared, so the pooler finding must come before the memory
    // finding.
    EXPECT_EQ(findingsOf(evalConnection(probe, {})), c.want);
  }
}

// Bytes = max_connections × (work_mem kB × 1024 + 2 MiB); typical: 100 × (4194304 + 2097152) =
// 629145600.
TEST(ConnectionCheck, WorstCaseBytes) {
  struct Case {
    std::string label;
    std::int64_t maxConnections, workMem;
    // A double, so a product beyond 64 bits keeps its magnitude instead of wrapping.
    double want;
  };
  // 262143 × 2147485695 kB = 562948342544385 kB, below 2^53, and × 1024 that is still exact in a
  // double, so EXPECT_EQ needs no tolerance. 2^62 × 6291456 = 3 × 2^83, written 0x3p83, which is 0
  // modulo 2^64.
  const Case cases[] = {
      {"typical", 100, 4096, 629145600.0},
      {"largest server settings, exact", 262143, 2147483647, 576459102765450240.0},
      {"product beyond 64 bits", std::int64_t{1} << 62, 4096, 0x3p83},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(worstCaseBackendBytes(c.maxConnections, c.workMem), c.want);
  }
}

const std::string kSlotsDoc =
    docURL("/docs/current/runtime-config-connection.html#GUC-SUPERUSER-RESERVED-CONNECTIONS");

// Warn and Bad share the message and the advice text; only the title switches on the level.
Finding slotsLeft(Level level, std::string message) {
  return {level,
          "Connection",
          level == Level::Bad ? "No connection slots left for applications"
                              : "Few connection slots left for applications",
          std::move(message),
          "Find what holds the connections in pg_stat_activity and close idle ones, put a "
          "connection pooler in front of the server, or raise max_connections (a restart) if "
          "memory allows.",
          kSlotsDoc};
}

// The warning comes at a tenth of the application slots or two, whichever
// is more; none left is bad, also when superusers hold reserved slots too.
TEST(AppSlots, Thresholds) {
  struct Case {
    std::string label;
    // In order: max_connections, superuser_reserved_connections, reserved_connections and
    // connected client backends, as the expected messages show.
    ConnectionSlots slots;
    // nullopt when the slot count raises no finding at all.
    std::optional<Finding> want;
  };
  // Worked thresholds: 20 − 3 − 0 = 17 slots, and a tenth is 1, so the floor of 2 applies; 15
  // connected leaves 2 free, a warning. 100 − 3 − 5 = 92 slots give a threshold of 9, so 10 free
  // is quiet and 9 free warns. 19 connected on 17 slots reports 0 free, not −2. Zero application
  // slots gives no finding.
  const Case cases[] = {
      {"17 slots, 3 left", {20, 3, 0, 14}, std::nullopt},
      {"17 slots, 2 left",
       {20, 3, 0, 15},
       slotsLeft(Level::Warn,
                 "15 client backends are connected; max_connections=20 less "
                 "superuser_reserved_connections=3 and reserved_connections=0 leaves 17 slots "
                 "for roles without a reservation, with 2 free (a warning at 2 or fewer).")},
      {"17 slots, 1 left",
       {20, 3, 0, 16},
       slotsLeft(Level::Warn,
                 "16 client backends are connected; max_connections=20 less "
                 "superuser_reserved_connections=3 and reserved_connections=0 leaves 17 slots "
                 "for roles without a reservation, with 1 free (a warning at 2 or fewer).")},
      {"17 slots, none left",
       {20, 3, 0, 17},
       slotsLeft(Level::Bad,
                 "17 client backends are connected; max_connections=20 less "
                 "superuser_reserved_connections=3 and reserved_connections=0 leaves 17 slots "
                 "for roles without a reservation, with 0 free (a warning at 2 or fewer).")},
      {"superusers in their reserved slots",
       {20, 3, 0, 19},
       slotsLeft(Level::Bad,
                 "19 client backends are connected; max_connections=20 less "
                 "superuser_reserved_connections=3 and reserved_connections=0 leaves 17 slots "
                 "for roles without a reservation, with 0 free (a warning at 2 or fewer).")},
      {"100 slots, 11 left", {103, 3, 0, 89}, std::nullopt},
      {"100 slots, 10 left",
       {103, 3, 0, 90},
       slotsLeft(Level::Warn,
                 "90 client backends are connected; max_connections=103 less "
                 "superuser_reserved_connections=3 and reserved_connections=0 leaves 100 slots "
                 "for roles without a reservation, with 10 free (a warning at 10 or fewer).")},
      {"reserved_connections, 10 left", {100, 3, 5, 82}, std::nullopt},
      {"reserved_connections, 9 left",
       {100, 3, 5, 83},
       slotsLeft(Level::Warn,
                 "83 client backends are connected; max_connections=100 less "
                 "superuser_reserved_connections=3 and reserved_connections=5 leaves 92 slots "
                 "for roles without a reservation, with 9 free (a warning at 9 or fewer).")},
      {"an idle server", {100, 3, 0, 0}, std::nullopt},
      {"no slot for applications at all", {3, 3, 0, 3}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingOf(evalAppSlots(c.slots)), c.want);
  }
}

// The client backends are read only where there are slots to judge them by.
TEST(AppSlots, FromTheCheck) {
  const FakeInspector host = hostWith(kEightGiB);
  const pg::Settings fine = settingsOf({{"ssl", "on"},
                                        {"max_connections", "100"},
                                        {"superuser_reserved_connections", "3"},
                                        {"work_mem", "4096"}});
  const pg::Settings noMax = settingsOf({{"ssl", "on"}, {"work_mem", "4096"}});
  // With max_connections set, the check plans exactly one statement. Without it nothing is
  // planned, and the settled run gives only kHealthy.
  EXPECT_EQ(plannedStatements(ConnectionCheck{}, serverlessProbe(fine, {15, 0}, host)).size(), 1u);
  EXPECT_TRUE(plannedStatements(ConnectionCheck{}, serverlessProbe(noMax, {15, 0}, host)).empty());
  EXPECT_EQ(findingsOf(runSettled(ConnectionCheck{}, serverlessProbe(noMax, {15, 0}, host))),
            std::vector<Finding>{kHealthy});

  // The serverless probe fails that statement with 'no server', and the Unknown finding then
  // stands alone instead of joining kHealthy.
  EXPECT_EQ(
      findingsOf(runSettled(ConnectionCheck{}, serverlessProbe(fine, {15, 0}, host))),
      (std::vector<Finding>{{Level::Unknown, "Connection", "Connection slot count unavailable",
                             "Could not query pg_stat_activity for the client backends holding "
                             "connection slots: no server",
                             "", kSlotsDoc}}));
}

} // namespace
} // namespace dbsage::checks

/*
 * Tests WALCheck by pairing each WAL setting combination and server version with the exact list of
 * findings Run should return. Shared Finding constants hold the expected texts. compressionOff
 * builds the three version-dependent compression findings. walSettings starts from a baseline that
 * raises nothing, so each case states only what it changes. Each case runs through serverlessProbe
 * with a no-op OS inspector, so only settings and version drive the result.
 */
#include "checks/wal.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Every fixed WAL finding, the healthy one included, links to this same page; only the advice for
// version 15 and later links to a versioned anchor instead.
const std::string kWALDoc = docURL("/docs/current/runtime-config-wal.html");

// Expected when fsync is off or absent: the "fsync missing" case, whose settings lack fsync
// entirely, expects this finding too.
const Finding kFsyncOff{
    Level::Bad,
    "WAL",
    "fsync disabled — crash can corrupt the cluster",
    "fsync=off means PostgreSQL never flushes dirty pages to disk after writes. A crash or power "
    "loss can leave the data directory in a corrupted, unrecoverable state.",
    "Enable fsync=on immediately. Only disable it in fully disposable test environments.",
    kWALDoc};

const Finding kFullPageWritesOff{
    Level::Bad,
    "WAL",
    "full_page_writes disabled",
    "full_page_writes=off disables protection against partial-page writes after an OS or "
    "hardware crash. Combined with fsync=on this reduces WAL volume but risks silent data "
    "corruption on a crash mid-write.",
    "Enable full_page_writes=on unless you are using a filesystem that guarantees atomic page "
    "writes (e.g. ZFS with sync=always, or a CoW filesystem) and have tested your recovery path.",
    kWALDoc};

// Only the value "off" raises this finding; the "synchronous_commit local" case expects the
// healthy result.
const Finding kAsyncCommit{
    Level::Info,
    "WAL",
    "synchronous_commit=off — durability traded for throughput",
    "synchronous_commit=off: transactions are acknowledged before their WAL record is flushed. In "
    "a crash, committed transactions within the last wal_writer_delay window may be silently lost "
    "(though the cluster stays consistent). Intentional?",
    "This is a safe trade-off for workloads where losing a few recent commits is acceptable (e.g. "
    "session data, counters). Set synchronous_commit=on for financial or audit data.",
    kWALDoc};

const Finding kMinimalLevel{
    Level::Info,
    "WAL",
    "wal_level=minimal: no replication or PITR possible",
    "wal_level=minimal writes the absolute minimum WAL needed for crash recovery. Streaming "
    "replication, standby servers, PITR (point-in-time recovery), and logical decoding are all "
    "unavailable.",
    "Set wal_level=replica for streaming replication or PITR, or wal_level=logical for logical "
    "replication.",
    kWALDoc};

// The title and message are fixed, and only the advice and link vary with the server version, so
// the cases below pick among three variants built from this.
Finding compressionOff(std::string detail, std::string docRef) {
  return {Level::Info,
          "WAL",
          "WAL compression is disabled",
          "wal_compression=off; enabling it reduces WAL volume (less disk I/O, smaller replication "
          "lag) at the cost of a small amount of CPU at WAL-write time.",
          std::move(detail),
          std::move(docRef)};
}

// The baseline values raise no finding, as the "all fine" case shows. Overrides are applied after
// the baseline, so a case changes only the keys it names.
pg::Settings walSettings(std::initializer_list<std::pair<std::string, std::string>> overrides) {
  auto settings = settingsOf({{"fsync", "on"},
                              {"full_page_writes", "on"},
                              {"synchronous_commit", "on"},
                              {"wal_compression", "lz4"},
                              {"wal_level", "replica"}});
  for (const auto &[name, value] : overrides)
    settings.Set(name, value);
  return settings;
}

TEST(WALCheck, Run) {
  // Expected for servers at major version 15 or later: the 16.2 and 15.0 cases both get it.
  const Finding lz4AndZstd = compressionOff(
      "Consider setting wal_compression=lz4 or wal_compression=zstd for better throughput. Both "
      "lz4 and zstd are available on PostgreSQL 15+.",
      docURL("/docs/15/runtime-config-wal.html#GUC-WAL-COMPRESSION"));
  // Expected for major version 14 (the 14.11 case), where lz4 and pglz are the suggestions.
  const Finding lz4AndPglz =
      compressionOff("Consider setting wal_compression=lz4 (available since PostgreSQL 14) or "
                     "wal_compression=on (pglz) for reduced WAL volume.",
                     kWALDoc);
  // Expected below version 14 (the 13.4 case), where only pglz is suggested.
  const Finding pglzOnly = compressionOff("Consider setting wal_compression=on to reduce WAL "
                                          "volume. Only pglz is available on this PostgreSQL "
                                          "version.",
                                          kWALDoc);
  // Returned alone when no rule fires; its advice text is empty.
  const Finding healthy{Level::Ok,
                        "WAL",
                        "WAL settings look healthy",
                        "fsync, full_page_writes, synchronous_commit, wal_compression, and "
                        "wal_level are all within recommended parameters.",
                        "",
                        kWALDoc};
  struct Case {
    std::string label;
    pg::Settings settings;
    pg::ServerVersion version;
    std::vector<Finding> want;
  };
  // In "fsync missing", the absent synchronous_commit and wal_level raise nothing and
  // wal_compression=on counts as enabled, so only the fsync finding is expected; pglz and zstd
  // likewise count as enabled compression.
  const Case cases[] = {
      {"all fine", walSettings({}), {16, 2}, {healthy}},
      {"fsync and full_page_writes off",
       walSettings({{"fsync", "off"}, {"full_page_writes", "off"}}),
       {16, 2},
       {kFsyncOff, kFullPageWritesOff}},
      {"fsync missing",
       settingsOf({{"full_page_writes", "on"}, {"wal_compression", "on"}}),
       {16, 2},
       {kFsyncOff}},
      {"synchronous_commit off",
       walSettings({{"synchronous_commit", "off"}}),
       {16, 2},
       {kAsyncCommit}},
      {"synchronous_commit local",
       walSettings({{"synchronous_commit", "local"}}),
       {16, 2},
       {healthy}},
      {"compression off on 16.2", walSettings({{"wal_compression", "off"}}), {16, 2}, {lz4AndZstd}},
      {"compression off on 15.0", walSettings({{"wal_compression", "off"}}), {15, 0}, {lz4AndZstd}},
      {"compression off on 14.11",
       walSettings({{"wal_compression", "off"}}),
       {14, 11},
       {lz4AndPglz}},
      {"compression off on 13.4", walSettings({{"wal_compression", "off"}}), {13, 4}, {pglzOnly}},
      {"compression pglz", walSettings({{"wal_compression", "pglz"}}), {13, 4}, {healthy}},
      {"compression zstd", walSettings({{"wal_compression", "zstd"}}), {16, 2}, {healthy}},
      {"wal_level minimal", walSettings({{"wal_level", "minimal"}}), {16, 2}, {kMinimalLevel}},
      {"wal_level logical", walSettings({{"wal_level", "logical"}}), {16, 2}, {healthy}},
      {"everything at once, in order",
       walSettings({{"fsync", "off"},
                    {"full_page_writes", "off"},
                    {"synchronous_commit", "off"},
                    {"wal_compression", "off"},
                    {"wal_level", "minimal"}}),
       {13, 4},
       {kFsyncOff, kFullPageWritesOff, kAsyncCommit, pglzOnly, kMinimalLevel}},
  };
  const osinspect::NoopInspector os;
  for (const Case &c : cases) {
    // All cases share one loop, so the label marks which case a failure belongs to.
    SCOPED_TRACE(c.label);
    // Whole vectors are compared, so order matters. The last case fixes the order as fsync,
    // full_page_writes, synchronous_commit, compression, then wal_level. The healthy finding
    // appears only in cases where no other finding is expected.
    EXPECT_EQ(findingsOf(WALCheck{}.Run(serverlessProbe(c.settings, c.version, os))), c.want);
  }
}

} // namespace
} // namespace dbsage::checks

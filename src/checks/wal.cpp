/*
 * Judges the server's WAL durability and volume settings by running a fixed table of rules over
 * the settings and version, one finding per rule that fires, in table order. `evalWAL` does only
 * that evaluation, and `Run` feeds it the probe's settings and adds the healthy texts for when it
 * returns nothing. Three rules share the compression-off kind, and their version ranges split
 * every version among them, so at most one of them fires for a given server. `Kinds` publishes the
 * catalog of finding kinds, whose ids, levels and titles match the rules and the healthy finding.
 */
#include "checks/wal.h"

namespace dbsage::checks {

namespace {

// Taken from the check's own info, so every finding made here carries the WAL section.
constexpr Section kSection = WALCheck::kInfo.findings();
// The relative doc path that most rules and the healthy finding link to; only the PostgreSQL 15+
// compression rule points at a versioned page.
constexpr std::string_view kWALDoc = "/docs/current/runtime-config-wal.html";

// Shared by the three compression rules so that they report the same title and message and differ
// only in detail and doc. This title must stay equal to the compression-off entry in kKinds.
constexpr std::string_view kCompressionOff = "WAL compression is disabled";
constexpr std::string_view kCompressionOffMessage =
    "wal_compression=off; enabling it reduces WAL volume (less disk I/O, smaller replication lag) "
    "at the cost of a small amount of CPU at WAL-write time.";

// Only the exact value "off" counts as disabled; "on", "pglz", "lz4", "zstd" or any other text
// leaves the three compression rules quiet.
bool compressionOff(const ServerFacts &f) {
  return f.settings.Get("wal_compression") == "off";
}

// In the order the findings are reported. The compression methods on offer
// grow with the version: lz4 from 14, zstd from 15.
constexpr Rule<ServerFacts> kRules[] = {
    {.fires = [](const ServerFacts &f) { return !f.settings.Bool("fsync"); },
     .level = Level::Bad,
     .texts = {.id = "fsync-disabled",
               .title = "fsync disabled — crash can corrupt the cluster",
               .message = "fsync=off means PostgreSQL never flushes dirty pages to disk after "
                          "writes. A crash or power loss can leave the data directory in a "
                          "corrupted, unrecoverable state.",
               .detail = "Enable fsync=on immediately. Only disable it in fully disposable test "
                         "environments.",
               .doc = kWALDoc}},
    {.fires = [](const ServerFacts &f) { return !f.settings.Bool("full_page_writes"); },
     .level = Level::Bad,
     .texts = {.id = "full-page-writes-disabled",
               .title = "full_page_writes disabled",
               .message = "full_page_writes=off disables protection against partial-page writes "
                          "after an OS or hardware crash. Combined with fsync=on this reduces WAL "
                          "volume but risks silent data corruption on a crash mid-write.",
               .detail = "Enable full_page_writes=on unless you are using a filesystem that "
                         "guarantees atomic page writes (e.g. ZFS with sync=always, or a CoW "
                         "filesystem) and have tested your recovery path.",
               .doc = kWALDoc}},
    {.fires = [](const ServerFacts &f) { return f.settings.Get("synchronous_commit") == "off"; },
     .level = Level::Info,
     .texts = {.id = "synchronous-commit-off",
               .title = "synchronous_commit=off — durability traded for throughput",
               .message = "synchronous_commit=off: transactions are acknowledged before their "
                          "WAL record is flushed. In a crash, committed transactions within the "
                          "last wal_writer_delay window may be silently lost (though the cluster "
                          "stays consistent). Intentional?",
               .detail = "This is a safe trade-off for workloads where losing a few recent "
                         "commits is acceptable (e.g. session data, counters). Set "
                         "synchronous_commit=on for financial or audit data.",
               .doc = kWALDoc}},
    {.fires = [](const ServerFacts &f) { return compressionOff(f) && f.version.AtLeast(15, 0); },
     .level = Level::Info,
     .texts = {.id = "compression-off",
               .title = kCompressionOff,
               .message = kCompressionOffMessage,
               .detail = "Consider setting wal_compression=lz4 or wal_compression=zstd for better "
                         "throughput. Both lz4 and zstd are available on PostgreSQL 15+.",
               .doc = "/docs/15/runtime-config-wal.html#GUC-WAL-COMPRESSION"}},
    {.fires =
         [](const ServerFacts &f) {
           // Covers 14.x only. For example, 14.9 passes AtLeast(14, 0) and fails AtLeast(15, 0),
           // so only this rule fires; 15.2 goes to the rule above and 13.11 to the rule below.
           return compressionOff(f) && f.version.AtLeast(14, 0) && !f.version.AtLeast(15, 0);
         },
     .level = Level::Info,
     .texts = {.id = "compression-off",
               .title = kCompressionOff,
               .message = kCompressionOffMessage,
               .detail = "Consider setting wal_compression=lz4 (available since PostgreSQL 14) or "
                         "wal_compression=on (pglz) for reduced WAL volume.",
               .doc = kWALDoc}},
    {.fires = [](const ServerFacts &f) { return compressionOff(f) && !f.version.AtLeast(14, 0); },
     .level = Level::Info,
     .texts = {.id = "compression-off",
               .title = kCompressionOff,
               .message = kCompressionOffMessage,
               .detail = "Consider setting wal_compression=on to reduce WAL volume. Only pglz is "
                         "available on this PostgreSQL version.",
               .doc = kWALDoc}},
    {.fires = [](const ServerFacts &f) { return f.settings.Get("wal_level") == "minimal"; },
     .level = Level::Info,
     .texts = {.id = "wal-level-minimal",
               .title = "wal_level=minimal: no replication or PITR possible",
               .message = "wal_level=minimal writes the absolute minimum WAL needed for crash "
                          "recovery. Streaming replication, standby servers, PITR (point-in-time "
                          "recovery), and logical decoding are all unavailable.",
               .detail = "Set wal_level=replica for streaming replication or PITR, or "
                         "wal_level=logical for logical replication.",
               .doc = kWALDoc}},
};

// The kinds of finding, in the order the rules report them. The compression
// rules differ only in the methods they name, so they make one kind.
constexpr Kind kKinds[] = {
    {.id = "fsync-disabled",
     .levels = {Level::Bad},
     .title = "fsync disabled — crash can corrupt the cluster",
     .meaning = "The server never forces its writes to disk: a crash or power loss can leave the "
                "data directory corrupt beyond recovery."},
    {.id = "full-page-writes-disabled",
     .levels = {Level::Bad},
     .title = "full_page_writes disabled",
     .meaning = "Without full-page images in the WAL, a crash in the middle of a page write can "
                "corrupt data silently, unless the filesystem guarantees atomic page writes."},
    {.id = "synchronous-commit-off",
     .levels = {Level::Info},
     .title = "synchronous_commit=off — durability traded for throughput",
     .meaning = "Commits are acknowledged before their WAL is flushed, so a crash may lose the "
                "latest committed transactions (the cluster stays consistent)."},
    {.id = "compression-off",
     .levels = {Level::Info},
     .title = "WAL compression is disabled",
     .meaning = "Full-page images are written to the WAL uncompressed; compressing them cuts "
                "WAL volume, disk I/O and replication lag for a little CPU."},
    {.id = "wal-level-minimal",
     .levels = {Level::Info},
     .title = "wal_level=minimal: no replication or PITR possible",
     .meaning = "The WAL holds only what crash recovery needs: streaming replication, standbys, "
                "point-in-time recovery and logical decoding are unavailable."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "WAL settings look healthy",
     .meaning = "fsync, full_page_writes, synchronous_commit, wal_compression and wal_level are "
                "all as recommended."},
};

} // namespace

// Builds the facts from the settings and version and returns whatever rules fire, in kRules order.
// It takes no Probe, so the rules can be judged from settings and a version alone.
std::vector<Advice> evalWAL(const pg::Settings &settings, const pg::ServerVersion &version) {
  return evalRules(kSection, kRules, ServerFacts{settings, version});
}

// The static catalog; its ids must match the rules' ids and the "healthy" id that Run passes.
std::span<const Kind> WALCheck::Kinds() const {
  return kKinds;
}

// Dereferences probe.settings without a check, so the probe must carry settings before Run is
// called.
std::vector<Advice> WALCheck::Run(const Probe &probe) const {

  // The healthy texts are passed alongside the findings, for the case where evalWAL returns none;
  // their id matches the Ok-level "healthy" kind.
  return kSection.okIfNone(evalWAL(*probe.settings, probe.version),
                           {.id = "healthy",
                            .title = "WAL settings look healthy",
                            .message = "fsync, full_page_writes, synchronous_commit, "
                                       "wal_compression, and wal_level are all within "
                                       "recommended parameters.",
                            .doc = kWALDoc});
}

} // namespace dbsage::checks

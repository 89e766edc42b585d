#include "checks/wal.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "WAL";
constexpr std::string_view kWALDoc = "/docs/current/runtime-config-wal.html";

// The compression methods on offer grow with the version: lz4 from 14, zstd from 15.
Advice walCompressionAdvice(const pg::ServerVersion &version) {
  constexpr std::string_view title = "WAL compression is disabled";
  constexpr std::string_view message =
      "wal_compression=off; enabling it reduces WAL volume (less disk I/O, smaller replication "
      "lag) at the cost of a small amount of CPU at WAL-write time.";
  const auto make = [&](std::string detail, std::string_view path) {
    return advice(Level::Info, kSection, std::string(title), std::string(message),
                  std::move(detail), path);
  };
  if (version.AtLeast(15, 0)) {
    return make("Consider setting wal_compression=lz4 or wal_compression=zstd for better "
                "throughput. Both lz4 and zstd are available on PostgreSQL 15+.",
                "/docs/15/runtime-config-wal.html#GUC-WAL-COMPRESSION");
  }
  if (version.AtLeast(14, 0)) {
    return make("Consider setting wal_compression=lz4 (available since PostgreSQL 14) or "
                "wal_compression=on (pglz) for reduced WAL volume.",
                kWALDoc);
  }
  return make("Consider setting wal_compression=on to reduce WAL volume. Only pglz is available "
              "on this PostgreSQL version.",
              kWALDoc);
}

} // namespace

std::vector<Advice> evalWAL(const pg::Settings &settings, const pg::ServerVersion &version) {
  std::vector<Advice> out;
  if (!settings.Bool("fsync")) {
    out.push_back(advice(Level::Bad, kSection, "fsync disabled — crash can corrupt the cluster",
                         "fsync=off means PostgreSQL never flushes dirty pages to disk after "
                         "writes. A crash or power loss can leave the data directory in a "
                         "corrupted, unrecoverable state.",
                         "Enable fsync=on immediately. Only disable it in fully disposable test "
                         "environments.",
                         kWALDoc));
  }
  if (!settings.Bool("full_page_writes")) {
    out.push_back(advice(Level::Bad, kSection, "full_page_writes disabled",
                         "full_page_writes=off disables protection against partial-page writes "
                         "after an OS or hardware crash. Combined with fsync=on this reduces WAL "
                         "volume but risks silent data corruption on a crash mid-write.",
                         "Enable full_page_writes=on unless you are using a filesystem that "
                         "guarantees atomic page writes (e.g. ZFS with sync=always, or a CoW "
                         "filesystem) and have tested your recovery path.",
                         kWALDoc));
  }
  if (settings.Get("synchronous_commit") == "off") {
    out.push_back(advice(
        Level::Info, kSection, "synchronous_commit=off — durability traded for throughput",
        "synchronous_commit=off: transactions are acknowledged before their WAL record is "
        "flushed. In a crash, committed transactions within the last wal_writer_delay window may "
        "be silently lost (though the cluster stays consistent). Intentional?",
        "This is a safe trade-off for workloads where losing a few recent commits is acceptable "
        "(e.g. session data, counters). Set synchronous_commit=on for financial or audit data.",
        kWALDoc));
  }
  if (settings.Get("wal_compression") == "off") out.push_back(walCompressionAdvice(version));
  if (settings.Get("wal_level") == "minimal") {
    out.push_back(advice(Level::Info, kSection,
                         "wal_level=minimal: no replication or PITR possible",
                         "wal_level=minimal writes the absolute minimum WAL needed for crash "
                         "recovery. Streaming replication, standby servers, PITR (point-in-time "
                         "recovery), and logical decoding are all unavailable.",
                         "Set wal_level=replica for streaming replication or PITR, or "
                         "wal_level=logical for logical replication.",
                         kWALDoc));
  }
  return out;
}

std::vector<Advice> WALCheck::Run(const Probe &probe) const {
  auto out = evalWAL(*probe.settings, probe.version);
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "WAL settings look healthy",
                 "fsync, full_page_writes, synchronous_commit, wal_compression, and wal_level are "
                 "all within recommended parameters.",
                 {}, kWALDoc)};
}

} // namespace dbsage::checks

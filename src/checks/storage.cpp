#include "checks/storage.h"

#include <optional>

#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr std::string_view kSection = "Storage";
constexpr std::string_view kDatabaseStatsDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW";
// More than 1 GiB of spilled data is worth a look at work_mem.
constexpr std::int64_t kSpillBytes = 1073741824;

std::optional<Advice> evalChecksums(const pg::Settings &settings,
                                    const pg::ServerVersion &version) {
  if (settings.Get("data_checksums") != "off") return std::nullopt;
  constexpr std::string_view title = "Data checksums are disabled";
  // Checksums are the initdb default from 18 on, so their absence is a choice worth questioning.
  if (version.AtLeast(18, 0)) {
    return advice(Level::Warn, kSection, std::string(title),
                  "data_checksums=off. Since PostgreSQL 18, checksum-enabled clusters are the "
                  "initdb default. Without checksums, silent storage corruption (bit rot, "
                  "controller bugs) can go undetected and spread to backups.",
                  "Enable checksums by running pg_checksums --enable on a stopped cluster "
                  "(PG12+) or reinitialise. In PG18+ prefer initdb --checksums.",
                  "/docs/18/runtime-config-preset.html");
  }
  return advice(Level::Info, kSection, std::string(title),
                "data_checksums=off. Without checksums, silent storage corruption (bit rot, "
                "faulty RAID controllers, bad cables) can go undetected and propagate to "
                "backups.",
                "Enable checksums by running pg_checksums --enable on a stopped cluster "
                "(PostgreSQL 12+). This is a one-time offline operation.",
                "/docs/current/runtime-config-preset.html");
}

std::optional<Advice> evalToastCompression(const pg::Settings &settings,
                                           const pg::ServerVersion &version) {
  // lz4 exists only from 14 on.
  if (!version.AtLeast(14, 0) || settings.Get("default_toast_compression") != "pglz")
    return std::nullopt;
  return advice(Level::Info, kSection, "Consider lz4 for TOAST compression",
                "default_toast_compression=pglz (legacy default). lz4 generally offers faster "
                "compression and decompression at comparable compression ratios for "
                "variable-length column data.",
                "Set default_toast_compression=lz4 to benefit from faster TOAST compression. "
                "Existing TOAST data is not recompressed; run VACUUM FULL on affected tables if "
                "you want to rewrite old TOASTed values.",
                "/docs/14/runtime-config-client.html");
}

std::optional<Advice> evalTempFileLogging(const pg::Settings &settings) {
  if (settings.Int("log_temp_files") != -1) return std::nullopt;
  return advice(Level::Info, kSection, "log_temp_files is disabled",
                "log_temp_files=-1 means temp-file spills are never logged. Enabling it helps "
                "identify queries that exceed work_mem without requiring continuous "
                "monitoring.",
                "Set log_temp_files=0 to log all temp file creation, or to a kilobyte threshold "
                "(e.g. 65536 for 64 MiB) to reduce log noise.",
                "/docs/current/runtime-config-logging.html#GUC-LOG-TEMP-FILES");
}

} // namespace

std::vector<Advice> evalStorageSettings(const pg::Settings &settings,
                                        const pg::ServerVersion &version) {
  std::vector<Advice> out;
  for (const auto &found :
       {evalChecksums(settings, version), evalToastCompression(settings, version),
        evalTempFileLogging(settings)}) {
    if (found) out.push_back(*found);
  }
  return out;
}

std::vector<Advice> evalTempFiles(std::int64_t tempFiles, std::int64_t tempBytes) {
  if (tempFiles <= 0 || tempBytes <= kSpillBytes) return {};
  return {advice(Level::Warn, kSection, "Queries are spilling to temp files",
                 util::strfmt("pg_stat_database reports %d temp file(s) totalling %.1f GiB for "
                              "the current database. Query sorts and hash operations that exceed "
                              "work_mem spill to disk, increasing latency.",
                              tempFiles,
                              static_cast<double>(tempBytes) / static_cast<double>(kSpillBytes)),
                 "Raise work_mem for sessions or queries that perform large sorts/joins, or "
                 "identify and optimise the queries responsible. Check pg_stat_statements for "
                 "queries with high temp_blks_written.",
                 kDatabaseStatsDoc)};
}

namespace {

constexpr std::string_view kTempFilesSql =
    "SELECT temp_files, temp_bytes FROM pg_stat_database WHERE datname = current_database()";

} // namespace

util::Result<TempFileRow> runTempFiles(pg::Conn &conn) {
  TempFileRow row;
  auto status = conn.QueryRow(kTempFilesSql).Scan(row.tempFiles, row.tempBytes);
  if (!status) return std::unexpected(status.error());
  return row;
}

std::vector<Advice> StorageSettingsCheck::Run(const Probe &probe) const {
  auto out = evalStorageSettings(*probe.settings, probe.version);
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Storage settings look healthy",
                 "No storage-setting concerns detected: data checksums, TOAST compression, and "
                 "temp-file logging are all within acceptable ranges.",
                 {}, "/docs/current/runtime-config-preset.html")};
}

std::vector<pg::Statement> StorageCheck::Statements(const Probe &) const {
  return {statement(kTempFilesSql)};
}

std::vector<Advice> StorageCheck::Run(const Probe &probe) const {
  const auto row = runTempFiles(*probe.conn);
  if (!row) {
    return {advice(Level::Unknown, kSection, "Temp-file stats unavailable",
                   util::strfmt("Could not query pg_stat_database for temp-file statistics: %v",
                                row.error()))};
  }
  auto out = evalTempFiles(row->tempFiles, row->tempBytes);
  if (!out.empty()) return out;
  return {advice(Level::Ok, kSection, "Temp-file usage looks healthy",
                 "No significant temp-file spills detected for this database; query sorts and "
                 "hash operations are staying within work_mem.",
                 {}, kDatabaseStatsDoc)};
}

} // namespace dbsage::checks

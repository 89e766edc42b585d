/*
 * Two checks share the Storage section. StorageSettingsCheck bundles the settings and server
 * version into ServerFacts, runs kSettingRules over them, and adds a healthy finding when no rule
 * fires. StorageCheck works in two steps: Plan registers the pg_stat_database temp-file query with
 * Reads and returns a callable that later turns the row, or its error, into findings through
 * evalTempFileRead and evalTempFiles. Each kinds table must list every id its check can make, in
 * the order the findings come.
 */
#include "checks/storage.h"

#include "checks/reads.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

constexpr Section kSettingsSection = StorageSettingsCheck::kInfo.findings();
constexpr Section kSection = StorageCheck::kInfo.findings();
constexpr std::string_view kDatabaseStatsDoc =
    "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW";
// More than 1 GiB of spilled data is worth a look at work_mem.
constexpr std::int64_t kSpillBytes = util::kGiB;

// One title for both checksum rules and their kind, so the Warn and Info versions read alike.
constexpr std::string_view kChecksumsOff = "Data checksums are disabled";

// An unreported data_checksums does not compare equal to "off", so neither checksum rule fires
// then.
bool checksumsOff(const ServerFacts &f) {
  return f.settings.Get("data_checksums") == "off";
}

// The two checksum rules split on version 18.0, so at most one fires, and both carry the id
// data-checksums-off; that is why its kind lists both Warn and Info. For example, version 17 with
// data_checksums=off gives the Info rule, and 18 gives Warn.
constexpr Rule<ServerFacts> kSettingRules[] = {
    // Checksums are the initdb default from 18 on, so their absence is a
    // choice worth questioning.
    {.fires = [](const ServerFacts &f) { return checksumsOff(f) && f.version.AtLeast(18, 0); },
     .level = Level::Warn,
     .texts = {.id = "data-checksums-off",
               .title = kChecksumsOff,
               .message = "data_checksums=off. Since PostgreSQL 18, checksum-enabled clusters are "
                          "the initdb default. Without checksums, silent storage corruption (bit "
                          "rot, controller bugs) can go undetected and spread to backups.",
               .detail = "Enable checksums by running pg_checksums --enable on a stopped cluster "
                         "(PG12+) or reinitialise. In PG18+ prefer initdb --checksums.",
               .doc = "/docs/18/runtime-config-preset.html"}},
    {.fires = [](const ServerFacts &f) { return checksumsOff(f) && !f.version.AtLeast(18, 0); },
     .level = Level::Info,
     .texts = {.id = "data-checksums-off",
               .title = kChecksumsOff,
               .message = "data_checksums=off. Without checksums, silent storage corruption (bit "
                          "rot, faulty RAID controllers, bad cables) can go undetected and "
                          "propagate to backups.",
               .detail = "Enable checksums by running pg_checksums --enable on a stopped cluster "
                         "(PostgreSQL 12+). This is a one-time offline operation.",
               .doc = "/docs/current/runtime-config-preset.html"}},
    // lz4 exists only from 14 on.
    {.fires =
         [](const ServerFacts &f) {
           // The version test comes first, so on 13 and earlier the setting is not judged at all.
           return f.version.AtLeast(14, 0) && f.settings.Get("default_toast_compression") == "pglz";
         },
     .level = Level::Info,
     .texts = {.id = "toast-compression-pglz",
               .title = "Consider lz4 for TOAST compression",
               .message = "default_toast_compression=pglz (legacy default). lz4 generally offers "
                          "faster compression and decompression at comparable compression ratios "
                          "for variable-length column data.",
               .detail = "Set default_toast_compression=lz4 to benefit from faster TOAST "
                         "compression. Existing TOAST data is not recompressed; run VACUUM FULL "
                         "on affected tables if you want to rewrite old TOASTed values.",
               .doc = "/docs/14/runtime-config-client.html"}},
    {.fires = [](const ServerFacts &f) { return f.settings.Int("log_temp_files") == -1; },
     .level = Level::Info,
     .texts = {.id = "log-temp-files-off",
               .title = "log_temp_files is disabled",
               .message = "log_temp_files=-1 means temp-file spills are never logged. Enabling it "
                          "helps identify queries that exceed work_mem without requiring "
                          "continuous monitoring.",
               .detail = "Set log_temp_files=0 to log all temp file creation, or to a kilobyte "
                         "threshold (e.g. 65536 for 64 MiB) to reduce log noise.",
               .doc = "/docs/current/runtime-config-logging.html#GUC-LOG-TEMP-FILES"}},
};

// Filtered to current_database(), so the counts describe only the connected database, matching
// Scope::Database. Scan fills the two fields in column order, and the counters are cumulative
// since the statistics were last reset.
constexpr Read<TempFileRow> kTempFiles{
    "SELECT temp_files, temp_bytes FROM pg_stat_database WHERE datname = current_database()",
    [](pg::Rows &rows, TempFileRow &row) { return rows.Scan(row.tempFiles, row.tempBytes); }};

// The settings check's kinds, in the order of its rules.
constexpr Kind kSettingsKinds[] = {
    {.id = "data-checksums-off",
     .levels = {Level::Warn, Level::Info},
     .title = kChecksumsOff,
     .meaning = "The cluster was initialised without data checksums, so pages corrupted by the "
                "storage go undetected and can spread to backups; a warning from PostgreSQL 18 "
                "on, where checksums are the initdb default."},
    {.id = "toast-compression-pglz",
     .levels = {Level::Info},
     .title = "Consider lz4 for TOAST compression",
     .meaning = "New TOAST values are compressed with the legacy pglz method; lz4 (PostgreSQL 14 "
                "on) compresses and decompresses faster at a similar ratio."},
    {.id = "log-temp-files-off",
     .levels = {Level::Info},
     .title = "log_temp_files is disabled",
     .meaning = "Temp files written by sorts and hashes that exceed work_mem are never logged, so "
                "the queries that spill are hard to find."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Storage settings look healthy",
     .meaning = "Data checksums, TOAST compression and temp-file logging raise no concern."},
};

// The temp-file check's kinds, in the order its findings come.
constexpr Kind kKinds[] = {
    {.id = "temp-file-stats-unreadable",
     .levels = {Level::Unknown},
     .title = "Temp-file stats unavailable",
     .meaning = "pg_stat_database could not be read, so temp-file spills are not judged."},
    {.id = "temp-file-spills-high",
     .levels = {Level::Warn},
     .title = "Queries are spilling to temp files",
     .meaning = "Sorts and hashes in this database have written more than 1 GiB to temp files "
                "since statistics were reset: queries exceed work_mem and pay for it in disk "
                "I/O."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Temp-file usage looks healthy",
     .meaning = "The database's sorts and hashes stay within work_mem, or spill too little to "
                "matter."},
};

} // namespace

std::vector<Advice> evalStorageSettings(const pg::Settings &settings,
                                        const pg::ServerVersion &version) {
  // Returns only the rules that fired; Run adds the healthy finding when none did.
  return evalRules(kSettingsSection, kSettingRules, ServerFacts{settings, version});
}

std::vector<Advice> evalTempFiles(std::int64_t tempFiles, std::int64_t tempBytes) {
  // Firing needs at least one file and strictly more than 1 GiB, so exactly kSpillBytes stays
  // silent, as do zero or negative counts. For example, 3 files with 1.5 GiB give a warning
  // reading "3 temp file(s) totalling 1.5 GiB"; the empty result lets evalTempFileRead add the
  // healthy finding.
  if (tempFiles <= 0 || tempBytes <= kSpillBytes) return {};
  return {kSection.warn(
      {.id = "temp-file-spills-high",
       .title = "Queries are spilling to temp files",
       .message = util::strfmt("pg_stat_database reports %d temp file(s) totalling %.1f GiB for "
                               "the current database. Query sorts and hash operations that "
                               "exceed work_mem spill to disk, increasing latency.",
                               tempFiles, util::toGiB(tempBytes)),
       .detail = "Raise work_mem for sessions or queries that perform large sorts/joins, or "
                 "identify and optimise the queries responsible. Check pg_stat_statements for "
                 "queries with high temp_blks_written.",
       .doc = kDatabaseStatsDoc})};
}

std::span<const Kind> StorageSettingsCheck::Kinds() const {
  return kSettingsKinds;
}

// The healthy finding is added here only when evalStorageSettings returns an empty list.
std::vector<Advice> StorageSettingsCheck::Run(const Probe &probe) const {
  return kSettingsSection.okIfNone(
      evalStorageSettings(*probe.settings, probe.version),
      {.id = "healthy",
       .title = "Storage settings look healthy",
       .message = "No storage-setting concerns detected: data checksums, TOAST compression, and "
                  "temp-file logging are all within acceptable ranges.",
       .doc = "/docs/current/runtime-config-preset.html"});
}

std::span<const Kind> StorageCheck::Kinds() const {
  return kKinds;
}

// The probe is not used. The read is asked for at plan time, and the returned lambda, run later,
// evaluates the row. It is mutable so it may call non-const members of its own copy of the read
// handle.
Findings StorageCheck::Plan(const Probe &, Reads &reads) const {
  return [temp = reads.Ask(kTempFiles)]() mutable { return evalTempFileRead(temp.row()); };
}

std::vector<Advice> evalTempFileRead(const util::Result<TempFileRow> &row) {
  // A failed read gives a single finding whose message takes the error through %v; no temp-file
  // judgement is made then.
  if (!row) {
    return {kSection.failed(
        {.id = "temp-file-stats-unreadable",
         .title = "Temp-file stats unavailable",
         .message = "Could not query pg_stat_database for temp-file statistics: %v"},
        row.error())};
  }
  // On success, the spill warning or, when evalTempFiles returns nothing, the healthy finding.
  return kSection.okIfNone(
      evalTempFiles(row->tempFiles, row->tempBytes),
      {.id = "healthy",
       .title = "Temp-file usage looks healthy",
       .message = "No significant temp-file spills detected for this database; query sorts and "
                  "hash operations are staying within work_mem.",
       .doc = kDatabaseStatsDoc});
}

} // namespace dbsage::checks

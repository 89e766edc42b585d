/*
 * Tests the storage checks. evalStorageSettings judges checksums, TOAST compression and temp-file
 * logging against the server version. StorageSettingsCheck::Run is driven through a probe with no
 * server behind it. evalTempFiles is tested against its byte threshold, and evalTempFileRead turns
 * a failed or successful pg_stat_database read into findings. The expected findings are built once
 * as constants so several cases can share them.
 */
#include "checks/storage.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Used for servers from major 18 on. Here the disabled-checksums finding is a Warn and links to
// the version 18 docs.
const Finding kChecksumsWarn18{
    Level::Warn,
    "Storage",
    "Data checksums are disabled",
    "data_checksums=off. Since PostgreSQL 18, checksum-enabled clusters are the initdb default. "
    "Without checksums, silent storage corruption (bit rot, controller bugs) can go undetected "
    "and spread to backups.",
    "Enable checksums by running pg_checksums --enable on a stopped cluster (PG12+) or "
    "reinitialise. In PG18+ prefer initdb --checksums.",
    docURL("/docs/18/runtime-config-preset.html")};

// Used for servers before 18. The same title drops to Info and links to the current docs.
const Finding kChecksumsInfo{
    Level::Info,
    "Storage",
    "Data checksums are disabled",
    "data_checksums=off. Without checksums, silent storage corruption (bit rot, faulty RAID "
    "controllers, bad cables) can go undetected and propagate to backups.",
    "Enable checksums by running pg_checksums --enable on a stopped cluster (PostgreSQL 12+). "
    "This is a one-time offline operation.",
    docURL("/docs/current/runtime-config-preset.html")};

// Raised only from major 14 on: the 13.9 case with pglz yields nothing. The link points at the
// version 14 docs.
const Finding kToast{
    Level::Info,
    "Storage",
    "Consider lz4 for TOAST compression",
    "default_toast_compression=pglz (legacy default). lz4 generally offers faster compression and "
    "decompression at comparable compression ratios for variable-length column data.",
    "Set default_toast_compression=lz4 to benefit from faster TOAST compression. Existing TOAST "
    "data is not recompressed; run VACUUM FULL on affected tables if you want to rewrite old "
    "TOASTed values.",
    docURL("/docs/14/runtime-config-client.html")};

// Raised only for -1. Both 0 and a threshold such as 65536 leave temp-file logging unflagged.
const Finding kTempFileLogging{
    Level::Info,
    "Storage",
    "log_temp_files is disabled",
    "log_temp_files=-1 means temp-file spills are never logged. Enabling it helps identify "
    "queries that exceed work_mem without requiring continuous monitoring.",
    "Set log_temp_files=0 to log all temp file creation, or to a kilobyte threshold (e.g. 65536 "
    "for 64 MiB) to reduce log noise.",
    docURL("/docs/current/runtime-config-logging.html#GUC-LOG-TEMP-FILES")};

// Builds just the three keys the storage evaluation reads. The parameters are taken by value and
// moved into the map.
pg::Settings storageSettings(std::string checksums, std::string toast, std::string logTempFiles) {
  return settingsOf({{"data_checksums", std::move(checksums)},
                     {"default_toast_compression", std::move(toast)},
                     {"log_temp_files", std::move(logTempFiles)}});
}

TEST(StorageSettings, Evaluation) {
  struct Case {
    std::string label;
    pg::Settings settings;
    pg::ServerVersion version;
    std::vector<Finding> want;
  };
  // evalStorageSettings returns an empty list when nothing is wrong, and the healthy finding comes
  // only from Run. A missing data_checksums key raises nothing. When all three concerns fire, they
  // come out as checksums, then TOAST, then temp-file logging.
  const Case cases[] = {
      {"checksums off on 18", storageSettings("off", "lz4", "0"), {18, 0}, {kChecksumsWarn18}},
      {"checksums off on 17", storageSettings("off", "lz4", "0"), {17, 6}, {kChecksumsInfo}},
      {"checksums on", storageSettings("on", "lz4", "0"), {18, 0}, {}},
      {"checksums missing", settingsOf({{"log_temp_files", "0"}}), {16, 0}, {}},
      {"pglz on 13", storageSettings("on", "pglz", "0"), {13, 9}, {}},
      {"pglz on 14", storageSettings("on", "pglz", "0"), {14, 0}, {kToast}},
      {"temp-file logging disabled",
       storageSettings("on", "lz4", "-1"),
       {16, 0},
       {kTempFileLogging}},
      {"temp-file logging threshold", storageSettings("on", "lz4", "65536"), {16, 0}, {}},
      {"all three, in order",
       storageSettings("off", "pglz", "-1"),
       {18, 0},
       {kChecksumsWarn18, kToast, kTempFileLogging}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalStorageSettings(c.settings, c.version)), c.want);
  }
}

TEST(StorageSettings, RunAllFine) {
  // These values are the passing ones: checksums on, lz4 and log_temp_files 0.
  const auto settings = storageSettings("on", "lz4", "0");
  // Supplies the OS side of the probe without inspecting anything.
  const osinspect::NoopInspector os;
  const std::vector<Finding> want{{Level::Ok, "Storage", "Storage settings look healthy",
                                   "No storage-setting concerns detected: data checksums, TOAST "
                                   "compression, and temp-file logging are all within acceptable "
                                   "ranges.",
                                   "", docURL("/docs/current/runtime-config-preset.html")}};
  // With every setting passing, Run turns the empty evaluation into a single Ok finding that links
  // to the preset docs.
  EXPECT_EQ(findingsOf(StorageSettingsCheck{}.Run(serverlessProbe(settings, {16, 4}, os))), want);
}

// The warning needs more than 1 GiB (1073741824 bytes) and at least one file. 1073741825 bytes
// passes the limit and is rendered as 1.0 GiB, so the size is shown to one decimal.
TEST(StorageTempFiles, Thresholds) {
  const Finding spilling{
      Level::Warn,
      "Storage",
      "Queries are spilling to temp files",
      "pg_stat_database reports 12 temp file(s) totalling 1.0 GiB for the current database. "
      "Query "
      "sorts and hash operations that exceed work_mem spill to disk, increasing latency.",
      "Raise work_mem for sessions or queries that perform large sorts/joins, or identify and "
      "optimise the queries responsible. Check pg_stat_statements for queries with high "
      "temp_blks_written.",
      docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW")};
  struct Case {
    std::string label;
    std::int64_t files, bytes;
    std::vector<Finding> want;
  };
  // Exactly 1 GiB stays quiet and one byte more warns, so the comparison is strictly greater. Zero
  // files with 1 TiB also stays quiet, so the byte total alone is not enough.
  const Case cases[] = {
      {"exactly 1 GiB", 12, 1073741824, {}},
      {"one byte more", 12, 1073741825, {spilling}},
      {"no temp files", 0, 1099511627776, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findingsOf(evalTempFiles(c.files, c.bytes)), c.want);
  }
}

TEST(StorageTempFiles, FromItsRead) {
  // A failed read yields an Unknown finding whose message ends with the error text as given, and
  // which has no advice or link.
  EXPECT_EQ(findingsOf(evalTempFileRead(std::unexpected(util::Error("ERROR: boom")))),
            (std::vector<Finding>{{Level::Unknown, "Storage", "Temp-file stats unavailable",
                                   "Could not query pg_stat_database for temp-file statistics: "
                                   "ERROR: boom",
                                   "", ""}}));
  // A successful read under the threshold yields the Ok healthy finding instead of an empty list.
  EXPECT_EQ(
      findingsOf(evalTempFileRead(TempFileRow{3, 1024})),
      (std::vector<Finding>{
          {Level::Ok, "Storage", "Temp-file usage looks healthy",
           "No significant temp-file spills detected for this database; query sorts and "
           "hash operations are staying within work_mem.",
           "", docURL("/docs/current/monitoring-stats.html#MONITORING-PG-STAT-DATABASE-VIEW")}}));
  // A second value of 1073741825, one byte over the limit above, reaches the spilling warning
  // through the same path as evalTempFiles.
  EXPECT_EQ(titlesOf(evalTempFileRead(TempFileRow{3, 1073741825})),
            std::vector<std::string>{"Queries are spilling to temp files"});
}

} // namespace
} // namespace dbsage::checks

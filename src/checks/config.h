#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"
#include "pg/role.h"
#include "pg/version.h"

namespace dbsage::checks {

// Configuration in effect that deserves attention: pending restarts,
// parallelism, diagnostic logging, timeouts, archiving, extension versions.
class ConfigCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"config", Scope::Cluster, "Configuration"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct ArchiverRow {
  std::int64_t failedCount = 0;
  std::optional<pg::Timestamp> lastFailedTime;
  std::optional<pg::Timestamp> lastArchivedTime;
};

// The diagnostic-logging settings judged; a missing number reads as 0.
struct LoggingSettings {
  std::int64_t minDurationStatement = 0;  // log_min_duration_statement
  bool lockWaits = false;                 // log_lock_waits
  std::int64_t autovacuumMinDuration = 0; // log_autovacuum_min_duration
  std::optional<bool> checkpoints;        // log_checkpoints; absent when not reported
  // Whether log_checkpoints=off is the server's own default (before 15).
  pg::ServerVersion version;
};

// The timeouts judged, each in milliseconds; 0 means no ceiling, as does a
// missing setting.
struct TimeoutSettings {
  std::int64_t statement = 0;                // statement_timeout
  std::int64_t idleInTransactionSession = 0; // idle_in_transaction_session_timeout
  std::int64_t lock = 0;                     // lock_timeout
  std::optional<std::int64_t> transaction;   // transaction_timeout; absent before 17
};

// A read of one text per row.
using TextsRead = std::expected<std::vector<std::string>, QueryFailure>;

// The check's steps, in the order of its findings.
Findings planPendingRestart(const Probe &probe, Reads &reads);
std::vector<Advice> runParallelism(const Probe &probe);
std::vector<Advice> runLoggingHygiene(const Probe &probe);
std::vector<Advice> runTimeouts(const Probe &probe);
Findings planArchiver(const Probe &probe, Reads &reads);
Findings planOutdatedExtensions(const Probe &probe, Reads &reads);

std::vector<Advice> evalPendingRestartRead(const TextsRead &names,
                                           const pg::Visibility &visibility);
std::vector<Advice> evalArchiverRead(const util::Result<ArchiverRow> &archiver);
std::vector<Advice> evalOutdatedExtensionsRead(const TextsRead &entries);

// Without pg_read_all_settings the superuser-only settings, most of them
// read only at server start, are missing from `names` whether pending or not.
std::vector<Advice> evalPendingRestart(std::span<const std::string> names,
                                       const pg::Visibility &visibility);
// cpus is -1 when the host's CPU count is unknown.
std::vector<Advice> evalParallelism(std::int64_t maxWorkerProcesses,
                                    std::int64_t maxParallelWorkers,
                                    std::int64_t maxParallelWorkersPerGather, double cpus);
std::vector<Advice> evalLoggingHygiene(const LoggingSettings &settings);
std::vector<Advice> evalTimeouts(const TimeoutSettings &settings);
std::vector<Advice> evalArchiver(std::int64_t failedCount,
                                 std::optional<pg::Timestamp> lastFailedTime,
                                 std::optional<pg::Timestamp> lastArchivedTime);
// Entries formatted "name (installed→default)".
std::vector<Advice> evalOutdatedExtensions(std::span<const std::string> entries);

} // namespace dbsage::checks

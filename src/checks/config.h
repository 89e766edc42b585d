#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/conn.h"

namespace dbsage::checks {

// Configuration in effect that deserves attention: pending restarts,
// parallelism, diagnostic logging, timeouts, archiving, extension versions.
class ConfigCheck final : public clusterScoped {
public:
  std::string_view Name() const override { return "config"; }
  std::vector<Advice> Run(const Probe &probe) const override;
  std::vector<pg::Statement> Statements(const Probe &probe) const override;
};

struct ArchiverRow {
  std::int64_t failedCount = 0;
  std::optional<pg::Timestamp> lastFailedTime;
  std::optional<pg::Timestamp> lastArchivedTime;
};

// The items joined with ", ", at most ten, then the " … and %d more" tail.
std::string configCapList(std::span<const std::string> items);

std::vector<Advice> runPendingRestart(const Probe &probe);
std::vector<Advice> runParallelism(const Probe &probe);
std::vector<Advice> runLoggingHygiene(const Probe &probe);
std::vector<Advice> runTimeouts(const Probe &probe);
std::vector<Advice> runArchiver(const Probe &probe);
std::vector<Advice> runOutdatedExtensions(const Probe &probe);

std::vector<Advice> evalPendingRestart(std::span<const std::string> names);
// cpus is -1 when the host's CPU count is unknown.
std::vector<Advice> evalParallelism(std::int64_t maxWorkerProcesses,
                                    std::int64_t maxParallelWorkers,
                                    std::int64_t maxParallelWorkersPerGather, double cpus);
std::vector<Advice> evalLoggingHygiene(std::int64_t logMinDurationStatement, bool logLockWaitsOn,
                                       std::int64_t logAutovacuumMinDuration, bool logCheckpointsOn,
                                       bool logCheckpointsPresent, bool atLeast15);
std::vector<Advice> evalTimeouts(std::int64_t statementTimeout,
                                 std::int64_t idleInTransactionSessionTimeout,
                                 std::int64_t lockTimeout, std::int64_t transactionTimeout,
                                 bool transactionTimeoutRead);
std::vector<Advice> evalArchiver(std::int64_t failedCount,
                                 std::optional<pg::Timestamp> lastFailedTime,
                                 std::optional<pg::Timestamp> lastArchivedTime);
// Entries formatted "name (installed→default)".
std::vector<Advice> evalOutdatedExtensions(std::span<const std::string> entries);

} // namespace dbsage::checks

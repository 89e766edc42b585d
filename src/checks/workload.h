#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// A point-in-time snapshot of server activity.
class WorkloadCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"workload", Scope::Database, "Workload"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// The sessions that hold max_connections slots: superusers' among them, but
// no background worker, autovacuum process or WAL sender, which have slots
// of their own (max_worker_processes, autovacuum_max_workers,
// max_wal_senders). The connection check counts the slots left from it.
inline constexpr auto kClientBackends = columnRead<std::int64_t>(
    "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'");

struct CountAgeRow {
  std::int64_t count = 0;
  double ageSeconds = 0;
};

// A session, or a prepared transaction (pid 0), that others wait for, with
// the count of every waiting session on each row. What the role may not see
// of another role's session is missing.
struct BlockerRow {
  std::int64_t blocked = 0;
  std::int64_t pid = 0;
  std::optional<std::string> user;
  std::optional<std::string> state;
  std::optional<double> ageSeconds; // of its transaction
  std::optional<std::string> query; // its latest statement, cut short
  bool waitingItself = false;
  std::int64_t waiters = 0;
  std::vector<std::string> waiterPids; // the first few
};

// The check's steps, in the order of their findings.
Findings planConnUtilization(const Probe &probe, Reads &reads);
Findings planIdleInTransaction(const Probe &probe, Reads &reads);
Findings planLongRunningQueries(const Probe &probe, Reads &reads);
Findings planBlockedSessions(const Probe &probe, Reads &reads);
Findings planDanglingPreparedXacts(const Probe &probe, Reads &reads);

std::optional<Advice> evalConnUtilization(std::int64_t clientBackends, std::int64_t maxConnections);
std::optional<Advice> evalIdleInTransaction(std::int64_t count, double oldestAgeSeconds);
std::optional<Advice> evalLongRunningQueries(std::int64_t count, double longestAgeSeconds);
// `rows` are the blockers most waited for first.
std::optional<Advice> evalBlockedSessions(std::span<const BlockerRow> rows);
std::optional<Advice> evalDanglingPreparedXacts(std::int64_t count, double oldestAgeSeconds);
// The steps' findings, then what the role could not see of other roles'
// sessions; the all-fine finding only when there is neither.
std::vector<Advice> evalWorkload(std::vector<Advice> findings, const pg::Visibility &visibility);

} // namespace dbsage::checks

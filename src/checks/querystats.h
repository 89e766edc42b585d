#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "pg/role.h"
#include "pg/version.h"
#include "util/error.h"

namespace dbsage::checks {

// The statements pg_stat_statements ranks highest by cumulative time.
class QueryStatsCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"querystats", Scope::Database, "Query Performance"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// One row of the statistics statement; times in milliseconds.
struct queryStatsRow {
  std::string query;
  std::int64_t calls = 0;
  double totalExecMs = 0;
  double meanExecMs = 0;
  std::int64_t rows = 0;
  std::int64_t sharedBlksHit = 0;
  std::int64_t sharedBlksRead = 0;
  std::int64_t tempBlksWritten = 0;
};

// A statement that reads too much from outside the shared buffer cache.
struct offender {
  queryStatsRow row;
  double hitRatio = 0;
  std::int64_t totalBlocks = 0;
};

struct QueryStatsColumns {
  std::string_view totalTime;
  std::string_view meanTime;
};

QueryStatsColumns queryStatsColumns(const pg::ServerVersion &version);
// The statements of the connected database only where `thisDatabase`, else
// those of the whole cluster.
util::Result<std::vector<queryStatsRow>> fetchQueryStats(Reads &reads,
                                                         const pg::ServerVersion &version,
                                                         std::string_view schema,
                                                         bool thisDatabase);
// Trimmed, runs of white space collapsed to one blank, and cut after 100 code
// points with "…" appended.
std::string truncateQuery(std::string_view text);

// The detection's row: the extension's schema, whether the view of that
// name there is the extension's own, the schema's owner and the role that
// owner stands for (the database's owner for pg_database_owner, else the
// same), whether that role is a superuser or the connecting role, and the
// connecting role.
struct ExtensionRow {
  std::string schema;
  bool ownView = false;
  std::string owner;
  std::string actingOwner;
  bool trusted = false;
  std::string loginRole;
};

// The finding that the statistics were left unread because the schema's
// owner could swap the view for one of their own; none for a schema that
// only a superuser or the connecting role controls.
std::optional<Advice> evalExtensionSchema(const ExtensionRow &row);

std::vector<Advice> evalTopQueryByTime(std::span<const queryStatsRow> rows);
std::vector<Advice> evalLowCacheHitQueries(std::span<const queryStatsRow> rows);
std::vector<Advice> evalTempHeavyQueries(std::span<const queryStatsRow> rows);
// The three evaluations above, then, for rows read, whether other roles'
// texts were hidden; the all-fine finding only when there is nothing else.
std::vector<Advice> evalQueryStats(std::span<const queryStatsRow> rows,
                                   const pg::Visibility &visibility);

} // namespace dbsage::checks

/*
 * Reads the server's replication standing and the login role's visibility grants through
 * single-row queries on the connection. Each Detect function has a matching Statement function
 * that builds the same text and parameters, so a caller can Prefetch them and the later QueryRow
 * is answered from that prefetch instead of a new round trip. DetectReplication runs the recovery
 * check first and the standby count second, and returns on the first failure.
 */
#include "pg/role.h"

namespace dbsage::pg {

namespace {

constexpr std::string_view kInRecovery = "SELECT pg_catalog.pg_is_in_recovery()";
constexpr std::string_view kStandbys = "SELECT count(*) FROM pg_catalog.pg_stat_replication";
constexpr std::string_view kGrants =
    "SELECT pg_catalog.pg_has_role(current_user, 'pg_read_all_stats', $1), "
    "pg_catalog.pg_has_role(current_user, 'pg_read_all_settings', $1), "
    "pg_catalog.has_table_privilege('pg_catalog.pg_hba_file_rules', 'SELECT'), "
    "pg_catalog.has_function_privilege('pg_catalog.pg_hba_file_rules()', 'EXECUTE')";

// From version 15 on the server honours a predefined role only where its
// privileges are inherited (a NOINHERIT membership grants nothing); before,
// any membership counted.
std::string_view grantMode(const ServerVersion &version) {
  // The result is bound as $1 of both pg_has_role calls: a 15.0 server gets "USAGE", a 14.x server
  // gets "MEMBER".
  return version.AtLeast(15, 0) ? "USAGE" : "MEMBER";
}

} // namespace

std::vector<Statement> DetectReplicationStatements() {
  return {{std::string(kInRecovery), {}}, {std::string(kStandbys), {}}};
}

util::Result<Replication> DetectReplication(Conn &conn) {
  bool inRecovery = false;
  // A failure of either statement returns at once, so no partly filled Replication is ever
  // returned.
  if (auto status = conn.QueryRow(kInRecovery).Scan(inRecovery); !status) {
    return std::unexpected(status.error());
  }
  std::int64_t standbys = 0;
  if (auto status = conn.QueryRow(kStandbys).Scan(standbys); !status) {
    return std::unexpected(status.error());
  }
  // A cascading standby reports its own downstream standbys.
  if (inRecovery) return Replication{ReplicationRole::Standby, true, standbys};
  // Outside recovery, any connected standby makes the server a primary: a count of 2 gives Primary
  // and 0 gives Standalone.
  return Replication{standbys > 0 ? ReplicationRole::Primary : ReplicationRole::Standalone, false,
                     standbys};
}

Statement DetectVisibilityStatement(const ServerVersion &version) {
  // The parameter must equal the one DetectVisibility passes, or its QueryRow would not match this
  // prefetch and would send the statement again.
  return {std::string(kGrants), {Param(grantMode(version))}};
}

util::Result<Visibility> DetectVisibility(Conn &conn, const ServerVersion &version) {
  Visibility visibility;
  if (auto status = conn.QueryRow(kGrants, grantMode(version))
                        .Scan(visibility.allStats, visibility.allSettings, visibility.hbaRulesView,
                              visibility.hbaRulesFunction);
      !status) {
    return std::unexpected(status.error());
  }
  return visibility;
}

} // namespace dbsage::pg

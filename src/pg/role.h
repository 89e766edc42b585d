#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pg/conn.h"
#include "pg/version.h"

namespace dbsage::pg {

// Where the server stands in replication, as pg_is_in_recovery() and its
// connected standbys say.
enum class ReplicationRole { Unknown, Primary, Standby, Standalone };

struct Replication {
  ReplicationRole role = ReplicationRole::Unknown;
  bool inRecovery = false;
  std::int64_t connectedStandbys = 0; // rows of pg_stat_replication
};

// On failure the caller goes on with Replication{} (role Unknown).
util::Result<Replication> DetectReplication(Conn &conn);
// The statements DetectReplication reads, for Prefetch.
std::vector<Statement> DetectReplicationStatements();

// What the login role may see beyond its own sessions and the settings every
// role sees. A superuser has both grants, and so has a member of pg_monitor,
// which includes them. The default claims nothing is hidden.
struct Visibility {
  // pg_read_all_stats: other roles' sessions in pg_stat_activity, standby
  // details in pg_stat_replication, other roles' statement texts in
  // pg_stat_statements.
  bool allStats = true;
  // pg_read_all_settings: the settings marked superuser-only, which
  // pg_settings leaves out.
  bool allSettings = true;
  // SELECT on the view pg_hba_file_rules and EXECUTE on the function under
  // it, which only superusers hold unless granted: the authentication rules.
  bool hbaRulesView = true;
  bool hbaRulesFunction = true;
};

// On failure the caller goes on with Visibility{}: the report is then the
// one a fully privileged role would get from the rows it is shown.
util::Result<Visibility> DetectVisibility(Conn &conn, const ServerVersion &version);
// The statement DetectVisibility reads, for Prefetch.
Statement DetectVisibilityStatement(const ServerVersion &version);

} // namespace dbsage::pg

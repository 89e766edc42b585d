#include "pg/role.h"

namespace dbsage::pg {

namespace {

constexpr std::string_view kInRecovery = "SELECT pg_catalog.pg_is_in_recovery()";
constexpr std::string_view kStandbys = "SELECT count(*) FROM pg_catalog.pg_stat_replication";

} // namespace

std::vector<Statement> DetectRoleStatements() {
  return {{std::string(kInRecovery), {}}, {std::string(kStandbys), {}}};
}

util::Result<Role> DetectRole(Conn &conn) {
  bool inRecovery = false;
  if (auto status = conn.QueryRow(kInRecovery).Scan(inRecovery); !status) {
    return std::unexpected(status.error());
  }
  std::int64_t standbys = 0;
  if (auto status = conn.QueryRow(kStandbys).Scan(standbys); !status) {
    return std::unexpected(status.error());
  }
  // A cascading standby reports its own downstream standbys.
  if (inRecovery) return Role{"standby", true, standbys};
  return Role{standbys > 0 ? "primary" : "standalone", false, standbys};
}

} // namespace dbsage::pg

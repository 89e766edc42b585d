#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pg/conn.h"

namespace dbsage::pg {

// "primary", "standby", "standalone" or "unknown".
using ServerRole = std::string;

struct Role {
  ServerRole role = "unknown";
  bool inRecovery = false;
  std::int64_t connectedStandbys = 0; // rows of pg_stat_replication
};

// On failure the caller goes on with Role{} (role "unknown").
util::Result<Role> DetectRole(Conn &conn);
// The statements DetectRole reads, for Prefetch.
std::vector<Statement> DetectRoleStatements();

} // namespace dbsage::pg

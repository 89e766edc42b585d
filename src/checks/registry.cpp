#include "checks/autovacuum.h"
#include "checks/cache.h"
#include "checks/check.h"
#include "checks/checkpoints.h"
#include "checks/config.h"
#include "checks/connection.h"
#include "checks/environment.h"
#include "checks/hugepages.h"
#include "checks/io.h"
#include "checks/memory.h"
#include "checks/os_kernel.h"
#include "checks/planner.h"
#include "checks/querystats.h"
#include "checks/replication.h"
#include "checks/schema.h"
#include "checks/security.h"
#include "checks/statistics.h"
#include "checks/storage.h"
#include "checks/version.h"
#include "checks/wal.h"
#include "checks/workload.h"

namespace dbsage::checks {

// The one ordered list of checks; findings of a run come in this order.
Registry Default() {
  return Registry({
      std::make_shared<ConnectionCheck>(),
      std::make_shared<VersionCheck>(),
      std::make_shared<EnvironmentCheck>(),
      std::make_shared<MemoryCheck>(),
      std::make_shared<HugePagesCheck>(),
      std::make_shared<KernelCheck>(),
      std::make_shared<CacheCheck>(),
      std::make_shared<WALCheck>(),
      std::make_shared<CheckpointsCheck>(),
      std::make_shared<PlannerCheck>(),
      std::make_shared<StorageSettingsCheck>(),
      std::make_shared<StorageCheck>(),
      std::make_shared<IOCheck>(),
      std::make_shared<AutovacuumSettingsCheck>(),
      std::make_shared<AutovacuumCheck>(),
      std::make_shared<SecurityCheck>(),
      std::make_shared<StatisticsCheck>(),
      std::make_shared<ReplicationCheck>(),
      std::make_shared<SchemaCheck>(),
      std::make_shared<WorkloadCheck>(),
      std::make_shared<QueryStatsCheck>(),
      std::make_shared<ConfigCheck>(),
  });
}

} // namespace dbsage::checks

/*
 * Assembles the default Registry from every check header included here, one entry per check class,
 * in a fixed sequence. Adding a check takes both its include and an entry placed where its
 * findings belong.
 */
#include "checks/autovacuum.h"
#include "checks/cache.h"
#include "checks/check.h"
#include "checks/checkpoints.h"
#include "checks/config.h"
#include "checks/connection.h"
#include "checks/environment.h"
#include "checks/horizon.h"
#include "checks/hugepages.h"
#include "checks/integrity.h"
#include "checks/io.h"
#include "checks/memory.h"
#include "checks/os_kernel.h"
#include "checks/planner.h"
#include "checks/querystats.h"
#include "checks/replay.h"
#include "checks/replication.h"
#include "checks/schema.h"
#include "checks/security.h"
#include "checks/sequences.h"
#include "checks/slot_retention.h"
#include "checks/statistics.h"
#include "checks/storage.h"
#include "checks/version.h"
#include "checks/wal.h"
#include "checks/workload.h"

namespace dbsage::checks {

// The one ordered list of checks; findings of a run come in this order.
Registry Default() {
  // Connection and version checks lead, QueryStatsCheck follows WorkloadCheck, and ConfigCheck
  // comes last. Moving an entry moves its findings in the report, so keep each position deliberate
  // when reordering.
  return Registry({
      entry<ConnectionCheck>(),
      entry<VersionCheck>(),
      entry<EnvironmentCheck>(),
      entry<MemoryCheck>(),
      entry<HugePagesCheck>(),
      entry<KernelCheck>(),
      entry<CacheCheck>(),
      entry<WALCheck>(),
      entry<CheckpointsCheck>(),
      entry<PlannerCheck>(),
      entry<StorageSettingsCheck>(),
      entry<StorageCheck>(),
      entry<IntegrityCheck>(),
      entry<IOCheck>(),
      entry<AutovacuumSettingsCheck>(),
      entry<AutovacuumCheck>(),
      entry<HorizonCheck>(),
      entry<SecurityCheck>(),
      entry<StatisticsCheck>(),
      entry<ReplicationCheck>(),
      entry<StandbyReplayCheck>(),
      entry<SlotRetentionCheck>(),
      entry<SchemaCheck>(),
      entry<SequencesCheck>(),
      entry<WorkloadCheck>(),
      entry<QueryStatsCheck>(),
      entry<ConfigCheck>(),
  });
}

} // namespace dbsage::checks

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"

namespace dbsage::checks {

// Indexes and tables of the connected database: unused, invalid and
// duplicate indexes, foreign keys without an index, tables without a primary
// key, never analysed, analysed long ago for what they hold or bloated, and
// the largest tables.
class SchemaCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"schema", Scope::Database, "Schema"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct UnusedIndexRow {
  std::string schemaName;
  std::string relName; // the table
  std::string indexName;
  std::int64_t sizeBytes = 0;
};

struct InvalidIndexRow {
  std::string schemaName;
  std::string relName; // the table
  std::string indexName;
  bool unique = false;
  // For a unique index, the statement that lists its duplicate keys; none
  // while another session locks the table.
  std::optional<std::string> duplicatesQuery;
};

// Indexes of one table that share one definition, in name order.
struct DuplicateIndexGroup {
  std::string relName;
  std::vector<std::string> indexNames;
};

struct FKNoIndexRow {
  std::string schemaName;
  std::string relName; // the referencing table
  std::string constraintName;
};

struct NoPKRow {
  std::string schemaName;
  std::string relName;
  std::int64_t sizeBytes = 0; // heap only
};

struct NeverAnalyzedRow {
  std::string schemaName;
  std::string relName;
  std::int64_t liveTuples = 0;
  bool neverVacuum = false; // neither a manual nor an automatic vacuum yet
};

// A table analysed at least once, with what its statistics were made from.
struct StaleStatsRow {
  std::string schemaName;
  std::string relName;
  double relTuples = 0; // rows at the last analyze; -1 from 14 on for never counted
  std::int64_t liveTuples = 0;
  std::int64_t modifiedSinceAnalyze = 0;
  bool analyzed = false; // by ANALYZE or autoanalyze, at least once
  // The table's own autovacuum_analyze_threshold and scale factor, where set.
  std::optional<double> threshold;
  std::optional<double> scaleFactor;
  std::int64_t found = 0; // of every stale table, listed or not: the same on each row
};

// When autovacuum analyzes a table: once the rows modified since its last
// analyze exceed threshold + scaleFactor × reltuples.
struct AnalyzeTrigger {
  double threshold = 0;
  double scaleFactor = 0;
};

// Ten triggers' worth of changes unanalyzed means autoanalyze is off for the
// table or far behind, not merely between two rounds.
inline constexpr double kStaleTriggerFactor = 10;
// Below this many changed rows a plan is rarely far off: small tables are
// cheap to scan whatever the estimate.
inline constexpr std::int64_t kStaleMinModified = 100'000;

struct BloatRow {
  std::string schemaName;
  std::string relName;
  std::int64_t deadTuples = 0;
  std::int64_t liveTuples = 0;
  std::int64_t sizeBytes = 0;      // heap only
  std::optional<double> relTuples; // pg_class.reltuples
};

struct LargestRelRow {
  std::string schemaName;
  std::string relName;
  std::int64_t totalBytes = 0; // heap, TOAST and indexes
};

// A relation another session locks, which the check's reads left out.
struct SkippedRelRow {
  std::string schemaName;
  std::string relName;
};

// The check's steps, in the order of its findings: each reads one statement
// and makes zero or one finding.
Findings planUnusedIndexes(const Probe &probe, Reads &reads);
Findings planInvalidIndexes(const Probe &probe, Reads &reads);
Findings planDuplicateIndexes(const Probe &probe, Reads &reads);
Findings planFKWithoutIndex(const Probe &probe, Reads &reads);
Findings planNoPrimaryKey(const Probe &probe, Reads &reads);
Findings planNeverAnalyzed(const Probe &probe, Reads &reads);
Findings planStaleStatistics(const Probe &probe, Reads &reads);
Findings planBloat(const Probe &probe, Reads &reads);
Findings planLargestRelations(const Probe &probe, Reads &reads);
Findings planSkippedRelations(const Probe &probe, Reads &reads);

std::vector<Advice> evalUnusedIndexes(std::span<const UnusedIndexRow> rows);
std::vector<Advice> evalInvalidIndexes(std::span<const InvalidIndexRow> rows);
std::vector<Advice> evalDuplicateIndexes(std::span<const DuplicateIndexGroup> rows);
std::vector<Advice> evalFKWithoutIndex(std::span<const FKNoIndexRow> rows);
std::vector<Advice> evalNoPrimaryKey(std::span<const NoPKRow> rows);
std::vector<Advice> evalNeverAnalyzed(std::span<const NeverAnalyzedRow> rows);
// The server's trigger from its settings, as a table without options of its own has it.
AnalyzeTrigger analyzeTriggerOf(const pg::Settings &settings);
// The analysed tables whose modified rows pass both stale thresholds against
// their trigger (their own options over `server`), most modified first.
std::vector<Advice> evalStaleStatistics(std::span<const StaleStatsRow> rows, AnalyzeTrigger server);
std::vector<Advice> evalBloat(std::span<const BloatRow> rows);
std::vector<Advice> evalLargestRelations(std::span<const LargestRelRow> rows);
std::vector<Advice> evalSkippedRelations(std::span<const SkippedRelRow> rows);

} // namespace dbsage::checks

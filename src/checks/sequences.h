#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/schema.h"

namespace dbsage::checks {

// Sequences of the connected database that are running out of values,
// each judged against the tighter of its own range and that of the column
// it feeds.
class SequencesCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"sequences", Scope::Database, SchemaCheck::kInfo.section};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// At the pace a sequence has gone so far, what is left past three quarters
// of its range lasts a third of the time it has run: time to plan the move
// to a wider type, which rewrites the table.
inline constexpr int kSequenceWarnPercent = 75;
// Past nine tenths what is left lasts a ninth of that time: days or weeks
// for a busy table, and the rewrite cannot wait.
inline constexpr int kSequenceBadPercent = 90;

// The share misleads where each call takes a large step: with 32 calls
// left or fewer, a crash or a standby's promotion can use them all up at
// once, as the server logs a sequence 32 calls ahead of the last one given
// and loses those calls when it recovers. Such a sequence may run out at
// the next crash or failover, or within as many inserts, whatever share of
// its range it has used.
inline constexpr std::int64_t kSequenceFewCalls = 32;

// Reading a sequence's last value locks it until the transaction ends, in
// the lock table every session shares: 64 entries a connection slot by
// default, some 8,000 on a stock server. No statement reads more than a
// thousand sequences, so that the rest is left to the other sessions.
inline constexpr std::int64_t kSequencesPerBatch = 1000;
// A batch also holds a lock on each catalog and index it reads, and its
// transaction's own: 20 in all on 15; the margin covers a catalog more.
inline constexpr std::int64_t kBatchCatalogLocks = 32;
// A run holds at most a quarter of the lock table, so that three runs at
// once still leave a quarter to the application's sessions.
inline constexpr std::int64_t kLockTableShare = 4;

// The sequences one batch reads on this server: at most kSequencesPerBatch,
// and few enough that the batch's locks stay within its share of the lock
// table, and at least one.
std::int64_t sequencesPerBatch(const pg::Settings &settings);

// Each sequence read also leaves its relation in the cache of dbsage's
// server backend until the connection closes, about 2.5 kB and 0.1 ms
// each: 100,000 sequences cost some 250 MB and 10 s at most.
inline constexpr std::int64_t kMostSequencesRead = 100000;
// Batches of a thousand read those in 100 statements, smaller ones in more
// but in no more than a thousand: each reads a range of the catalog by its
// index, in a millisecond or so, and all go in one round trip.
inline constexpr std::int64_t kMostSequenceBatches = 1000;

// How many batches of `perBatch` sequences a run reads, the first included:
// enough for kMostSequencesRead, and at most kMostSequenceBatches.
std::int64_t sequenceBatches(std::int64_t perBatch);

// The largest OID: the end of a batch that runs to the last sequence.
inline constexpr std::int64_t kLastOid = 4294967295;

// One sequence a batch passed on: one the role may not read, one past
// kSequenceWarnPercent of its range, or one with kSequenceFewCalls calls
// left or fewer. Cycling sequences never run out and
// are not read.
struct SequenceRow {
  std::string name;     // schema-qualified, quoted where SQL needs it
  bool readable = true; // the role holds SELECT or USAGE on it
  std::int64_t increment = 1;
  std::int64_t minValue = 0;
  std::int64_t maxValue = 0;
  std::optional<std::int64_t> lastValue; // NULL until the first nextval
  // The column it feeds (serial, OWNED BY, identity or a DEFAULT that
  // calls nextval on it), the narrowest where it feeds several, its type,
  // and that type's range where it is narrower than bigint.
  std::optional<std::string> column;
  std::optional<std::string> columnType;
  std::optional<std::int64_t> columnMin;
  std::optional<std::int64_t> columnMax;
};

// Where one batch after the first starts: the OID of its first sequence,
// that sequence's place in OID order, and how many sequences there are.
struct BatchStartRow {
  std::int64_t oid = 0;
  std::int64_t position = 0;
  std::int64_t total = 0;
};

// The OIDs of one batch, both ends included.
struct OidRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct BatchPlan {
  std::vector<OidRange> batches;
  std::int64_t unread = 0; // sequences past the last batch
};

// The batches after the first from where each starts; the statement gives
// at most `batches` starts, and a start past the last batch read marks the
// sequences left unread.
BatchPlan planLaterBatches(std::span<const BatchStartRow> starts, std::int64_t batches);

// What the batches read: their rows, how many sequences were left unread,
// the first read that failed, and how many sequences a batch read.
struct SequencesRead {
  std::vector<SequenceRow> rows;
  std::int64_t unread = 0;
  std::optional<QueryFailure> failure;
  std::int64_t perBatch = kSequencesPerBatch;
};

// One finding a level for the sequences past each threshold, fullest
// first, and one for those with kSequenceFewCalls calls left or fewer
// that are not past kSequenceBadPercent; the sequences the role may not read, those left unread and
// a failed read each become an unknown finding. No all-fine finding: the schema check's speaks for
// the section.
std::vector<Advice> evalSequences(const SequencesRead &read);

} // namespace dbsage::checks

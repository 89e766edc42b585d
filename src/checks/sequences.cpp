#include "checks/sequences.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "checks/lockfree.h"
#include "checks/reads.h"
#include "checks/visibility.h"
#include "util/append.h"
#include "util/strfmt.h"

namespace dbsage::checks {

namespace {

constexpr Section kSection = SequencesCheck::kInfo.findings();
// The first batch runs from the lowest OID.
constexpr std::int64_t kFirstOid = 0;
constexpr std::string_view kDoc = "/docs/current/datatype-numeric.html#DATATYPE-SERIAL";

// One batch: the sequences of an OID range ($3 to $4), at most $2 of them,
// and of those the ones the role may not read or that are past $1 percent
// of their range. The LIMIT comes before pg_sequence_last_value, which
// locks each sequence it reads until the statement's transaction ends, so
// that no more than a batch is ever locked; the materialized step reads
// each once. Cycling sequences never run out, other sessions' temporary
// ones cannot be read, and unlogged ones hold no data on a standby: none
// of these is read. The share used, and whether a next value is left at
// all, are judged as evalSequences judges them, in the server's exact
// arithmetic, so that the reply carries only what it may list. A bigint
// column bounds no sequence more than its own range does. Those with $5
// calls left or fewer are passed on too, whatever their share. A sequence
// feeds the column it is owned by (serial, OWNED BY, identity) and those
// whose default draws from it, which the default records as a normal
// dependency; the narrowest of their types bounds it.
constexpr auto kBatchSql = sqlText(
    "SELECT * FROM (WITH batch AS (SELECT s.seqrelid, format('%I.%I', n.nspname, c.relname) AS "
    "name, "
    "s.seqincrement, s.seqmin, s.seqmax, has_sequence_privilege(s.seqrelid, 'SELECT,USAGE') AS "
    "readable FROM (SELECT seqrelid, seqincrement, seqmin, seqmax, seqcycle FROM pg_sequence "
    "WHERE seqrelid BETWEEN $3 AND $4 ORDER BY seqrelid LIMIT $2) s JOIN pg_class c ON c.oid = "
    "s.seqrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE NOT s.seqcycle AND NOT "
    "pg_is_other_temp_schema(c.relnamespace) AND (c.relpersistence <> 'u' OR NOT "
    "pg_is_in_recovery()) AND s.seqrelid NOT IN ",
    kSkippedRelations,
    "), "
    "last AS MATERIALIZED (SELECT b.*, CASE WHEN b.readable THEN "
    "pg_sequence_last_value(b.seqrelid) END AS last_value FROM batch b), "
    "fed AS (SELECT l.*, f.column_name, f.column_type, f.column_min, f.column_max, "
    "GREATEST(l.seqmin, f.column_min) AS low, LEAST(l.seqmax, f.column_max) AS high FROM last "
    "l LEFT JOIN LATERAL (SELECT format('%I.%I.%I', tn.nspname, t.relname, a.attname) AS "
    "column_name, format_type(a.atttypid, NULL) AS column_type, CASE a.atttypid WHEN "
    "'int2'::regtype THEN -32768 WHEN 'int4'::regtype THEN -2147483648 END AS column_min, CASE "
    "a.atttypid WHEN 'int2'::regtype THEN 32767 WHEN 'int4'::regtype THEN 2147483647 END AS "
    "column_max FROM (SELECT d.refobjid AS attrelid, d.refobjsubid AS attnum, 0 AS owned FROM "
    "pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = l.seqrelid AND "
    "d.refclassid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') UNION SELECT ad.adrelid, "
    "ad.adnum, 1 FROM pg_depend d JOIN pg_attrdef ad ON ad.oid = d.objid WHERE d.refclassid = "
    "'pg_class'::regclass AND d.refobjid = l.seqrelid AND d.classid = 'pg_attrdef'::regclass "
    "AND d.deptype = 'n') c JOIN pg_attribute a ON a.attrelid = c.attrelid AND a.attnum = "
    "c.attnum JOIN pg_class t ON t.oid = c.attrelid JOIN pg_namespace tn ON tn.oid = "
    "t.relnamespace ORDER BY column_max NULLS LAST, c.owned, c.attrelid, c.attnum LIMIT 1) f ON "
    "true), "
    "along AS (SELECT f.*, CASE WHEN f.seqincrement > 0 THEN f.last_value::numeric - f.low "
    "ELSE f.high::numeric - f.last_value END AS done, CASE WHEN f.seqincrement > 0 THEN "
    "f.high::numeric - f.last_value ELSE f.last_value::numeric - f.low END AS remaining FROM "
    "fed f) "
    "SELECT name, readable, seqincrement, seqmin, seqmax, last_value, column_name, "
    "column_type, column_min, column_max FROM along WHERE NOT readable OR div(remaining, "
    "abs(seqincrement::numeric)) <= $5 OR done * 100 > $1 * (done + remaining)) batch_rows");
constexpr Read<SequenceRow> kBatch{kBatchSql.view(), [](pg::Rows &rows, SequenceRow &r) {
                                     return rows.Scan(r.name, r.readable, r.increment, r.minValue,
                                                      r.maxValue, r.lastValue, r.column,
                                                      r.columnType, r.columnMin, r.columnMax);
                                   }};

// Where each batch after the first starts: every $1-th sequence in OID
// order, at most $2 of them. The catalog alone is read; nothing is locked.
constexpr Read<BatchStartRow> kBatchStarts{
    "SELECT seqrelid, position, total FROM (SELECT seqrelid, row_number() OVER (ORDER BY "
    "seqrelid) AS position, count(*) OVER () AS total FROM pg_sequence) numbered WHERE (position "
    "- 1) % $1 = 0 AND position > 1 ORDER BY seqrelid LIMIT $2",
    [](pg::Rows &rows, BatchStartRow &r) { return rows.Scan(r.oid, r.position, r.total); }};

constexpr FailureTexts kFailures{
    "Sequence query failed", "Could not read the sequences' last values: %v",
    "Sequence scan failed",  "Could not scan sequence row: %v",
    "query-failed",          "scan-failed",
};

constexpr std::string_view kDetail =
    "Give each one room before it runs out. Where a column's type is the bound, change the "
    "column to bigint (ALTER TABLE … ALTER COLUMN … TYPE bigint rewrites the table and its "
    "indexes under an exclusive lock: plan the window, and widen the columns that reference it "
    "as well); the sequence of a serial column stays integer and then also needs ALTER SEQUENCE "
    "… AS bigint. Where the sequence's own limit is the bound, widen it with ALTER SEQUENCE … AS "
    "bigint, or move MAXVALUE (MINVALUE for a descending sequence) within what its column holds.";

constexpr util::Format<3> kUsedMessage =
    "%d sequence(s) have used more than %d%% of the values they can give: %s. Once a sequence "
    "reaches its end, nextval fails, and so does every insert that draws from it.";

constexpr ListTexts<1> kRunningOut{.level = Level::Bad,
                                   .title = "Sequences about to run out of values (%d)",
                                   .message = kUsedMessage,
                                   .detail = kDetail,
                                   .doc = kDoc,
                                   .id = "running-out"};
constexpr ListTexts<1> kFewCallsLeft{
    .level = Level::Bad,
    .title = "Sequences with few calls left (%d)",
    .message = "%d sequence(s) have %d nextval calls left or fewer, whatever share of their range "
               "they have used: %s. A crash or a standby's promotion can skip that many calls at "
               "once; once a sequence reaches its end, nextval fails, and so does every insert "
               "that draws from it.",
    .detail = kDetail,
    .doc = kDoc,
    .id = "few-calls-left"};
constexpr ListTexts<1> kRunningLow{.level = Level::Warn,
                                   .title = "Sequences running low on values (%d)",
                                   .message = kUsedMessage,
                                   .detail = kDetail,
                                   .doc = kDoc,
                                   .id = "running-low"};

constexpr DeniedObjects kDeniedSequences{
    .id = "not-readable",
    .kind = "sequence",
    .effect = "How much of its range each has used was not judged.",
};

// How far one sequence has gone through the values it can give: `done` of
// `range` (long double holds every 64-bit integer exactly).
struct Use {
  const SequenceRow *row;
  long double done;
  long double range;
  std::uint64_t left; // the nextval calls that still succeed
  bool columnBound;   // its column's type, not the sequence, sets the end
};

// How far `to` lies past `from` in the sequence's direction, for `to` not
// before `from`: exact, as two 64-bit values are at most 2^64 - 1 apart.
std::uint64_t along(bool ascending, std::int64_t from, std::int64_t to) {
  const auto low = static_cast<std::uint64_t>(ascending ? from : to);
  const auto high = static_cast<std::uint64_t>(ascending ? to : from);
  return high - low;
}

bool before(bool ascending, std::int64_t a, std::int64_t b) {
  return ascending ? a < b : a > b;
}

// Nothing for a sequence never used or not readable. A descending one goes
// from its maximum down; a column's type narrows the range where it is
// tighter. One with no next value left (a bigint sequence past its integer
// column, say) has used all of it.
std::optional<Use> useOf(const SequenceRow &row) {
  if (!row.readable || !row.lastValue) return std::nullopt;
  const bool ascending = row.increment > 0;
  const std::int64_t low = std::max(row.minValue, row.columnMin.value_or(row.minValue));
  const std::int64_t high = std::min(row.maxValue, row.columnMax.value_or(row.maxValue));
  const std::int64_t start = ascending ? low : high;
  const std::int64_t end = ascending ? high : low;
  const std::int64_t last = *row.lastValue;
  const bool columnBound = ascending ? high < row.maxValue : low > row.minValue;
  const std::uint64_t remaining = before(ascending, last, end) ? along(ascending, last, end) : 0;
  const std::uint64_t step = ascending
                                 ? static_cast<std::uint64_t>(row.increment)
                                 : std::uint64_t{0} - static_cast<std::uint64_t>(row.increment);
  const std::uint64_t left = remaining / step;
  if (left == 0) return Use{&row, 1, 1, 0, columnBound};
  // Short of the column's range, it has used none of it.
  const std::uint64_t done = before(ascending, last, start) ? 0 : along(ascending, start, last);
  return Use{&row, static_cast<long double>(done),
             static_cast<long double>(done) + static_cast<long double>(remaining), left,
             columnBound};
}

bool past(const Use &use, int percent) {
  return use.done * 100 > use.range * percent;
}

std::string useItem(const Use &use) {
  // Cut, not rounded, and never 100.0% while a value is left.
  constexpr double kMostShownWhileLeft = 99.9;
  const double percent =
      use.left == 0 ? 100
                    : std::min(kMostShownWhileLeft,
                               static_cast<double>(std::floor(use.done * 1000 / use.range) / 10));
  const SequenceRow &row = *use.row;
  if (!row.column) return util::strfmt("%s (%.1f%% used, %d left)", row.name, percent, use.left);
  if (!use.columnBound) {
    return util::strfmt("%s (%.1f%% used, %d left, feeds %s)", row.name, percent, use.left,
                        *row.column);
  }
  return util::strfmt("%s (%.1f%% used, %d left, bounded by %s column %s)", row.name, percent,
                      use.left, row.columnType.value_or(""), *row.column);
}

// Fullest first: the larger share, then the fewer values left.
bool fuller(const Use &a, const Use &b) {
  const long double shareA = a.done / a.range, shareB = b.done / b.range;
  if (shareA != shareB) return shareA > shareB;
  if (a.left != b.left) return a.left < b.left;
  return a.row->name < b.row->name;
}

// The findings of the sequences past each threshold.
std::vector<Advice> useFindings(std::span<const SequenceRow> rows) {
  std::vector<Use> uses;
  for (const SequenceRow &row : rows) {
    if (auto use = useOf(row)) uses.push_back(*use);
  }
  std::ranges::sort(uses, fuller);
  std::vector<std::string> runningOut, fewCalls, runningLow;
  for (const Use &use : uses) {
    if (past(use, kSequenceBadPercent)) {
      runningOut.push_back(useItem(use));
    } else if (use.left <= static_cast<std::uint64_t>(kSequenceFewCalls)) {
      fewCalls.push_back(useItem(use));
    } else if (past(use, kSequenceWarnPercent)) {
      runningLow.push_back(useItem(use));
    }
  }
  std::vector<Advice> out = kSection.list(kRunningOut, runningOut, kSequenceBadPercent);
  util::append(out, kSection.list(kFewCallsLeft, fewCalls, kSequenceFewCalls));
  util::append(out, kSection.list(kRunningLow, runningLow, kSequenceWarnPercent));
  return out;
}

Advice unreadAdvice(std::int64_t unread, std::int64_t perBatch) {
  return kSection.unknown(
      {.id = "left-unread",
       .title = util::strfmt("%d sequence(s) left unread", unread),
       .message = util::strfmt(
           "dbsage reads at most %d sequences of a database in one run, in statements of %d, "
           "as each sequence read stays in the cache of its server backend until the run ends. "
           "The %d sequence(s) after those in OID order were not judged.",
           sequenceBatches(perBatch) * perBatch, perBatch, unread),
       .detail = "Judge the rest from pg_sequences a thousand at a time, each part in a "
                 "transaction of its own: every sequence read stays locked until its "
                 "transaction ends.",
       .doc = "/docs/current/view-pg-sequences.html"});
}

// The later batches, of `perBatch` sequences each, all asked before any is
// taken so that they share one round trip; the first failure is kept.
SequencesRead readSequences(Reads &reads, RowsRead<SequenceRow> first,
                            const std::expected<std::vector<BatchStartRow>, QueryFailure> &starts,
                            std::int64_t perBatch) {
  SequencesRead read{std::move(first.rows), 0, std::move(first.failure), perBatch};
  if (!starts) {
    if (!read.failure) read.failure = starts.error();
    return read;
  }
  const BatchPlan plan = planLaterBatches(*starts, sequenceBatches(perBatch));
  read.unread = plan.unread;
  std::vector<Reply<SequenceRow>> later;
  later.reserve(plan.batches.size());
  for (const OidRange &batch : plan.batches) {
    later.push_back(reads.AskAfter(kBatch, kSequenceWarnPercent, perBatch, batch.first, batch.last,
                                   kSequenceFewCalls));
  }
  for (Reply<SequenceRow> &reply : later) {
    RowsRead<SequenceRow> batch = reply.rowsRead();
    util::append(read.rows, std::move(batch.rows));
    if (batch.failure && !read.failure) read.failure = std::move(batch.failure);
  }
  return read;
}

// The kinds of finding, in the order evalSequences makes them.
constexpr Kind kKinds[] = {
    {.id = "running-out",
     .levels = {Level::Bad},
     .title = "Sequences about to run out of values (%d)",
     .meaning = "Sequences have used more than 90 % of the values they can give, within their "
                "own range or their column's type: once one runs out, every insert that draws "
                "from it fails, and widening the column rewrites the table."},
    {.id = "few-calls-left",
     .levels = {Level::Bad},
     .title = "Sequences with few calls left (%d)",
     .meaning = "Sequences have 32 nextval calls left or fewer, however little of their range "
                "they have used (a large increment): a crash or a standby's promotion can skip "
                "that many at once, and a few inserts use the rest."},
    {.id = "running-low",
     .levels = {Level::Warn},
     .title = "Sequences running low on values (%d)",
     .meaning = "Sequences have used more than 75 % of the values they can give: time to plan "
                "the move to a wider type before they run out."},
    {.id = "not-readable",
     .levels = {Level::Unknown},
     .title = "%d sequence(s) not readable by the connecting role",
     .meaning = "The connecting role holds neither SELECT nor USAGE on some sequences, so how "
                "much of their range they have used is not judged."},
    {.id = "left-unread",
     .levels = {Level::Unknown},
     .title = "%d sequence(s) left unread",
     .meaning = "The database has more sequences than dbsage reads in one run, so those past "
                "the limit, in OID order, are not judged."},
    {.id = "query-failed",
     .levels = {Level::Unknown},
     .title = "Sequence query failed",
     .meaning = "A statement that reads the sequences failed, so the sequences it was to read "
                "are not judged."},
    {.id = "scan-failed",
     .levels = {Level::Unknown},
     .title = "Sequence scan failed",
     .meaning = "A sequence's row could not be read as expected, so it and the rest of its "
                "batch are not judged."},
};

} // namespace

std::span<const Kind> SequencesCheck::Kinds() const {
  return kKinds;
}

// A database of up to one batch costs no round trip of its own: the first
// batch and the starts of the others go with every check's statements, and
// only a larger one reads its later batches in a second phase.
Findings SequencesCheck::Plan(const Probe &probe, Reads &reads) const {
  const std::int64_t perBatch = sequencesPerBatch(*probe.settings);
  auto first =
      reads.Ask(kBatch, kSequenceWarnPercent, perBatch, kFirstOid, kLastOid, kSequenceFewCalls);
  auto starts = reads.Ask(kBatchStarts, perBatch, sequenceBatches(perBatch));
  return [&reads, perBatch, first = std::move(first), starts = std::move(starts)]() mutable {
    return evalSequences(readSequences(reads, first.rowsRead(), starts.rows(), perBatch));
  };
}

// The server sizes its lock table for max_locks_per_transaction locks a
// slot, with a slot for each connection, prepared transaction and process
// of its own (autovacuum workers, WAL senders, background workers), and can
// grow it into spare shared memory. Counting connections and prepared
// transactions only gives less than the real table: on the safe side. A
// batch holds its catalogs' locks however few sequences it reads, as every
// other statement does, so it reads at least one.
std::int64_t sequencesPerBatch(const pg::Settings &settings) {
  // PostgreSQL's default for a setting not reported; within the server's
  // 32-bit range, so that the product cannot overflow.
  const auto setting = [&settings](std::string_view name, std::int64_t fallback) {
    return std::clamp(settings.Int(name).value_or(fallback), std::int64_t{0},
                      std::int64_t{std::numeric_limits<std::int32_t>::max()});
  };
  const std::int64_t slots =
      std::min(setting("max_connections", 100) + setting("max_prepared_transactions", 0),
               std::int64_t{std::numeric_limits<std::int32_t>::max()});
  const std::int64_t share = setting("max_locks_per_transaction", 64) * slots / kLockTableShare;
  return std::clamp(share - kBatchCatalogLocks, std::int64_t{1}, kSequencesPerBatch);
}

std::int64_t sequenceBatches(std::int64_t perBatch) {
  return std::min((kMostSequencesRead + perBatch - 1) / perBatch, kMostSequenceBatches);
}

BatchPlan planLaterBatches(std::span<const BatchStartRow> starts, std::int64_t batches) {
  // The first batch is read apart, so the last start given marks where the
  // batches read end once there are more than they.
  const bool capped = starts.size() >= static_cast<std::size_t>(batches);
  const std::span<const BatchStartRow> read = capped ? starts.first(starts.size() - 1) : starts;
  BatchPlan plan;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::int64_t last = i + 1 < starts.size() ? starts[i + 1].oid - 1 : kLastOid;
    plan.batches.push_back({read[i].oid, last});
  }
  if (capped) plan.unread = starts.back().total - starts.back().position + 1;
  return plan;
}

std::vector<Advice> evalSequences(const SequencesRead &read) {
  std::vector<Advice> out = useFindings(read.rows);
  std::vector<Denied> gaps;
  for (const SequenceRow &row : read.rows) {
    if (!row.readable) gaps.push_back({row.name, "SELECT"});
  }
  if (auto gap = denied(kSection, Level::Unknown, kDeniedSequences, gaps))
    out.push_back(std::move(*gap));
  if (read.unread > 0) out.push_back(unreadAdvice(read.unread, read.perBatch));
  if (read.failure) out.push_back(failureAdvice(kSection, kFailures, *read.failure, kDoc));
  return out;
}

} // namespace dbsage::checks

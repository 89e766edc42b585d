/*
 * Tests the sequence check through pure functions. evalSequences turns rows read from the server
 * into findings grouped by level. Each row holds a name, increment, bounds, last value and, where
 * it feeds a column, that column's type bounds. sequencesPerBatch, sequenceBatches and
 * planLaterBatches size the reads and split them by OID. Helpers build the rows and the exact
 * findings expected, so each case compares whole findings, message text included. The last test
 * runs the check's plan through a server-less probe and counts the statements it asks.
 */
#include "checks/sequences.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// The bounds of an integer column, held as int64 so they compare with sequence values directly;
// feedingInt4 sets them as columnMin and columnMax.
constexpr std::int64_t kInt4Max = 2147483647;
constexpr std::int64_t kInt4Min = -2147483648;

// Every finding built from sequence rows shares this detail and this reference, so listing and
// fewCallsLeft differ only in level, title and message; the failed-read finding reuses kDoc with
// an empty detail.
const std::string kDoc = docURL("/docs/current/datatype-numeric.html#DATATYPE-SERIAL");
const std::string kDetail =
    "Give each one room before it runs out. Where a column's type is the bound, change the "
    "column to bigint (ALTER TABLE … ALTER COLUMN … TYPE bigint rewrites the table and its "
    "indexes under an exclusive lock: plan the window, and widen the columns that reference it "
    "as well); the sequence of a serial column stays integer and then also needs ALTER SEQUENCE "
    "… AS bigint. Where the sequence's own limit is the bound, widen it with ALTER SEQUENCE … AS "
    "bigint, or move MAXVALUE (MINVALUE for a descending sequence) within what its column holds.";
// Ends each threshold message; fewCallsLeft writes its own ending, with the clause about crashes
// and promotion placed before the same sentence.
const std::string kTail = ". Once a sequence reaches its end, nextval fails, and so does every "
                          "insert that draws from it.";

// A sequence of its own range only, used up to `last`.
SequenceRow sequence(std::string name, std::int64_t increment, std::int64_t min, std::int64_t max,
                     std::optional<std::int64_t> last) {
  return {.name = std::move(name),
          .increment = increment,
          .minValue = min,
          .maxValue = max,
          .lastValue = last};
}

// The same sequence feeding an integer column.
SequenceRow feedingInt4(SequenceRow row) {
  // Setting all four column fields is what makes an expected message add "bounded by integer
  // column public.t.id" once that column is tighter than the sequence's own range.
  row.column = "public.t.id";
  row.columnType = "integer";
  row.columnMin = kInt4Min;
  row.columnMax = kInt4Max;
  return row;
}

// The finding of one level: its title, the threshold its message names.
Finding listing(Level level, const std::string &title, int percent, int count,
                const std::string &items) {
  // The count goes into the title in parentheses and at the head of the message: with count 2 and
  // percent 90 the title ends "(2)" and the message starts "2 sequence(s) have used more than
  // 90%".
  return {level,
          "Schema",
          title + " (" + std::to_string(count) + ")",
          std::to_string(count) + " sequence(s) have used more than " + std::to_string(percent) +
              "% of the values they can give: " + items + kTail,
          kDetail,
          kDoc};
}

Finding runningOut(int count, const std::string &items) {
  return listing(Level::Bad, "Sequences about to run out of values", 90, count, items);
}

Finding runningLow(int count, const std::string &items) {
  return listing(Level::Warn, "Sequences running low on values", 75, count, items);
}

// The read carries rows only, with no failure and no unread count, so only findings judged from
// rows come back.
std::vector<Finding> judged(std::vector<SequenceRow> rows) {
  return findingsOf(evalSequences({.rows = std::move(rows)}));
}

// Over a range of 1000 values from 0, a tenth of the last value is the
// share used: each threshold at, just below and just above. A range that
// small leaves more than kSequenceFewCalls calls past each threshold.
TEST(SequencesEval, Thresholds) {
  struct Case {
    std::string label;
    std::int64_t last;
    std::vector<Finding> want;
  };
  // A level applies only strictly past its threshold: 750 of 1000 is exactly 75% and gives
  // nothing, 900 is exactly 90% and stays running low, and 901 runs out. The count left is max
  // minus last at increment 1, so 751 leaves 249.
  const Case cases[] = {
      {"just below 75%", 749, {}},
      {"at 75%", 750, {}},
      {"just above 75%", 751, {runningLow(1, "public.s (75.1% used, 249 left)")}},
      {"just below 90%", 899, {runningLow(1, "public.s (89.9% used, 101 left)")}},
      {"at 90%", 900, {runningLow(1, "public.s (90.0% used, 100 left)")}},
      {"just above 90%", 901, {runningOut(1, "public.s (90.1% used, 99 left)")}},
      {"at the end", 1000, {runningOut(1, "public.s (100.0% used, 0 left)")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(judged({sequence("public.s", 1, 0, 1000, c.last)}), c.want);
  }
}

// Bad like running out, but under its own title; the 32 in its message is the same few-calls limit
// the planned first statement passes as a parameter.
Finding fewCallsLeft(int count, const std::string &items) {
  return {Level::Bad,
          "Schema",
          "Sequences with few calls left (" + std::to_string(count) + ")",
          std::to_string(count) +
              " sequence(s) have 32 nextval calls left or fewer, whatever share of their range "
              "they have used: " +
              items +
              ". A crash or a standby's promotion can skip that many calls at once; once a "
              "sequence reaches its end, nextval fails, and so does every insert that draws "
              "from it.",
          kDetail,
          kDoc};
}

// Counted in calls, not values: a sequence with kSequenceFewCalls calls
// left or fewer is flagged whatever its share, and one past nine tenths
// stays with the others that are.
TEST(SequencesEval, FewCallsLeftWhateverTheShare) {
  // Twice kHalf is kInt64Max minus one, so a range from 0 to 2 * kHalf still fits an int64 while
  // one step covers half of it: from last kHalf one call is left, and from 0 two are.
  constexpr std::int64_t kHalf = 4611686018427387903; // (2^63 - 2) / 2
  struct Case {
    std::string label;
    SequenceRow row;
    std::vector<Finding> want;
  };
  // Calls left are whole steps: (10000 - 6800) / 100 is 32 and is flagged, while 6700 leaves 33
  // and gives nothing. 10099 - 6899 is 3200, whose leftover 99 is short of a step, so it is still
  // 32. Past 75% with 33 calls the row is running low, and past 90% with 9 calls it is running out
  // rather than few calls.
  const Case cases[] = {
      {"a huge increment halfway, one call left",
       sequence("public.huge", kHalf, 0, 2 * kHalf, kHalf),
       {fewCallsLeft(1, "public.huge (50.0% used, 1 left)")}},
      {"a huge increment called once, two calls left",
       sequence("public.huge", kHalf, 0, 2 * kHalf, 0),
       {fewCallsLeft(1, "public.huge (0.0% used, 2 left)")}},
      {"at 32 calls",
       sequence("public.s", 100, 0, 10000, 6800),
       {fewCallsLeft(1, "public.s (68.0% used, 32 left)")}},
      {"at 33 calls", sequence("public.s", 100, 0, 10000, 6700), {}},
      {"at 33 calls and past 75%",
       sequence("public.s", 10, 0, 1330, 1000),
       {runningLow(1, "public.s (75.1% used, 33 left)")}},
      {"a remainder short of a call counts for none",
       sequence("public.s", 100, 0, 10099, 6899),
       {fewCallsLeft(1, "public.s (68.3% used, 32 left)")}},
      {"descending in large steps",
       sequence("public.down", -kHalf, -2 * kHalf, 0, -kHalf),
       {fewCallsLeft(1, "public.down (50.0% used, 1 left)")}},
      {"past 90% it is running out as before",
       sequence("public.s", 1, 0, 100, 91),
       {runningOut(1, "public.s (91.0% used, 9 left)")}},
      {"a column's type counts the calls",
       feedingInt4(sequence("public.big", 100000000, 1, kInt64Max, 1000000001)),
       {fewCallsLeft(1, "public.big (46.5% used, 11 left, bounded by integer column "
                        "public.t.id)")}},
      {"never used", sequence("public.huge", kHalf, 0, 2 * kHalf, std::nullopt), {}},
  };
  // Shares print cut to one decimal, not rounded: 1000 of 1330 is 75.19% and shows 75.1. In the
  // int4 case the column caps the range at kInt4Max, so (2147483647 - 1000000001) / 100000000
  // leaves 11 calls, and 1000000000 of 2147483646 shows 46.5.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(judged({c.row}), c.want);
  }

  // Each in its own finding, running out first and running low last.
  EXPECT_EQ(titlesOf(evalSequences({.rows = {sequence("public.low", 1, 0, 1000, 800),
                                             sequence("public.few", 100, 0, 10000, 6800),
                                             sequence("public.out", 1, 0, 1000, 950)}})),
            (std::vector<std::string>{"Sequences about to run out of values (1)",
                                      "Sequences with few calls left (1)",
                                      "Sequences running low on values (1)"}));
}

// Each sequence against the end it moves to, in steps of its increment; a
// column's type narrows the range where it is tighter.
TEST(SequencesEval, RangeDirectionAndColumn) {
  // A sequence with a bigint range behind a smallint column: columnMax 32767 bounds it, so 32000
  // leaves 767, and 31999 of 32766 shows 97.6% used.
  SequenceRow smallint = sequence("public.u_id_seq", 1, 1, kInt64Max, 32000);
  smallint.column = "public.u.id";
  smallint.columnType = "smallint";
  smallint.columnMin = -32768;
  smallint.columnMax = 32767;
  // The column type is set but its bounds are not, so the column limits nothing. The expected
  // message only says the sequence feeds it, and kInt4Max - 100 leaves 100 on the sequence's own
  // range.
  SequenceRow bigintColumn = sequence("public.v_id_seq", 1, 1, kInt4Max, kInt4Max - 100);
  bigintColumn.column = "public.v.id";
  bigintColumn.columnType = "bigint";
  struct Case {
    std::string label;
    SequenceRow row;
    std::vector<Finding> want;
  };
  // Descending sequences count from max down to min: -800 on -1000..0 is 80% used with 200 left,
  // and -95 in steps of -3 toward -100 has 5 values, one whole call, left. A step of 50 from 60
  // toward 100 counts as 0 left and shows 100.0% used. A descending sequence still above its
  // integer column's range gives nothing.
  const Case cases[] = {
      {"serial 647 from the integer maximum",
       sequence("public.s", 1, 1, kInt4Max, 2147483000),
       {runningOut(1, "public.s (99.9% used, 647 left)")}},
      {"bigint sequence on its own range", sequence("public.big", 1, 1, kInt64Max, 2147482647), {}},
      {"bigint sequence behind an integer key",
       feedingInt4(sequence("public.big", 1, 1, kInt64Max, 2147482647)),
       {runningOut(1,
                   "public.big (99.9% used, 1000 left, bounded by integer column public.t.id)")}},
      {"bigint sequence past its integer key",
       feedingInt4(sequence("public.big", 1, 1, kInt64Max, kInt4Max + 5)),
       {runningOut(1, "public.big (100.0% used, 0 left, bounded by integer column public.t.id)")}},
      {"a column that does not bound it is named",
       bigintColumn,
       {runningOut(1, "public.v_id_seq (99.9% used, 100 left, feeds public.v.id)")}},
      {"smallint identity column",
       smallint,
       {runningOut(1, "public.u_id_seq (97.6% used, 767 left, bounded by smallint column "
                      "public.u.id)")}},
      {"increment 10",
       sequence("public.ten", 10, 0, 10000, 8000),
       {runningLow(1, "public.ten (80.0% used, 200 left)")}},
      {"descending, from the maximum down",
       sequence("public.down", -1, -1000, 0, -800),
       {runningLow(1, "public.down (80.0% used, 200 left)")}},
      {"descending, far from its minimum", sequence("public.down", -1, -100, 0, -20), {}},
      {"descending in steps of 3",
       sequence("public.down", -3, -100, -1, -95),
       {runningOut(1, "public.down (94.9% used, 1 left)")}},
      {"descending bigint behind an integer column",
       feedingInt4(sequence("public.down", -1, kInt64Min, -1, kInt4Min + 10)),
       {runningOut(1, "public.down (99.9% used, 10 left, bounded by integer column public.t.id)")}},
      {"descending bigint not yet in the integer range",
       feedingInt4(sequence("public.down", -1, kInt64Min, kInt64Max, kInt4Max + 10)),
       {}},
      {"the whole 64-bit range, ten values left",
       sequence("public.wide", 1, kInt64Min, kInt64Max, kInt64Max - 10),
       {runningOut(1, "public.wide (99.9% used, 10 left)")}},
      {"a step longer than what is left",
       sequence("public.step", 50, 0, 100, 60),
       {runningOut(1, "public.step (100.0% used, 0 left)")}},
      {"never used", feedingInt4(sequence("public.fresh", 1, 1, kInt64Max, std::nullopt)), {}},
  };
  // The whole 64-bit case spans more values than an int64 holds, and it is still expected to show
  // 99.9% with 10 left.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(judged({c.row}), c.want);
  }
}

// One finding a level, each listing the fullest first; past ten items the
// house tail.
TEST(SequencesEval, FullestFirstInOneFindingALevel) {
  // The same share goes to the one with fewer values left.
  std::vector<SequenceRow> rows{
      sequence("public.low", 1, 0, 1000, 800), sequence("public.c", 1, 0, 200, 190),
      sequence("public.a", 1, 0, 100, 99),     sequence("public.b", 1, 0, 1000, 995),
      sequence("public.tie", 1, 0, 100, 95),   sequence("public.fine", 1, 0, 100, 10)};
  // Ordered by share: b at 99.5%, a at 99%, then tie and c both at 95%, where tie with 5 left
  // comes before c with 10 left. low at 80% goes to the running-low finding, and fine at 10% gives
  // nothing.
  EXPECT_EQ(judged(rows),
            (std::vector<Finding>{
                runningOut(4, "public.b (99.5% used, 5 left), public.a (99.0% used, 1 left), "
                              "public.tie (95.0% used, 5 left), public.c (95.0% used, 10 left)"),
                runningLow(1, "public.low (80.0% used, 200 left)")}));

  // Twelve rows at 99, 98 and 97% in groups of four (99 - i / 4), all running out; padding the
  // names below ten keeps their name order the same as their push order.
  std::vector<SequenceRow> many;
  std::string items;
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i < 10 ? "public.s0" : "public.s") + std::to_string(i);
    many.push_back(sequence(name, 1, 0, 100, 99 - i / 4));
    // Only the first ten items are spelled out; the other two become the " … and 2 more" tail,
    // while the count in the title and message stays 12.
    if (i < 10) {
      items += (i ? ", " : "") + name + " (" + std::to_string(99 - i / 4) + ".0% used, " +
               std::to_string(1 + i / 4) + " left)";
    }
  }
  EXPECT_EQ(judged(many), (std::vector<Finding>{runningOut(12, items + " … and 2 more")}));
}

// A sequence the role may not read is never healthy: it is named with the
// privilege that would let dbsage read it, whatever the others show.
TEST(SequencesEval, UnreadableSequencesAreNamed) {
  // No last value and ordinary bounds, so readable = false is what puts these rows in the unknown
  // finding instead of any level.
  SequenceRow hidden = sequence("public.secret", 1, 1, kInt4Max, std::nullopt);
  hidden.readable = false;
  // A quoted schema name is listed as given, quotes included.
  SequenceRow odd = sequence("\"odd name\".s", 1, 1, kInt4Max, std::nullopt);
  odd.readable = false;
  const Finding unreadable{Level::Unknown,
                           "Schema",
                           "2 sequence(s) not readable by the connecting role",
                           "The connecting role lacks the privilege shown on 2 sequence(s): "
                           "public.secret (SELECT), \"odd name\".s (SELECT). How much of its "
                           "range each has used was not judged.",
                           "Grant the role that privilege on each object listed (GRANT "
                           "<privilege> ON <object> TO <role>), or, from PostgreSQL 14 on, grant "
                           "it pg_read_all_data, which may read every table, view and sequence.",
                           docURL("/docs/current/ddl-priv.html")};
  EXPECT_EQ(judged({hidden, odd}), std::vector<Finding>{unreadable});
  // A readable row placed between the unreadable ones still gets its level finding, and that
  // finding comes before the unreadable one.
  EXPECT_EQ(judged({hidden, sequence("public.s", 1, 0, 1000, 800), odd}),
            (std::vector<Finding>{runningLow(1, "public.s (80.0% used, 200 left)"), unreadable}));
}

// Past the most batches a run reads, the rest is said to be unread; a failed
// read is an unknown finding after what the other batches found.
TEST(SequencesEval, UnreadAndFailedBatches) {
  // The default of 1000 per batch gives 100 statements, hence the cap of 100000 in the message.
  const Finding unread{
      Level::Unknown,
      "Schema",
      "2500 sequence(s) left unread",
      "dbsage reads at most 100000 sequences of a database in one run, in statements of 1000, "
      "as each sequence read stays in the cache of its server backend until the run ends. The "
      "2500 sequence(s) after those in OID order were not judged.",
      "Judge the rest from pg_sequences a thousand at a time, each part in a transaction of its "
      "own: every sequence read stays locked until its transaction ends.",
      docURL("/docs/current/view-pg-sequences.html")};
  // A read with only an unread count yields just this finding; with perBatch 218 the cap becomes
  // 459 statements times 218, or 100062.
  EXPECT_EQ(findingsOf(evalSequences({.unread = 2500})), std::vector<Finding>{unread});
  // Smaller batches come in more statements, and say so.
  EXPECT_EQ(findingsOf(evalSequences({.unread = 2500, .perBatch = 218}))[0].message,
            "dbsage reads at most 100062 sequences of a database in one run, in statements of "
            "218, as each sequence read stays in the cache of its server backend until the run "
            "ends. The 2500 sequence(s) after those in OID order were not judged.");

  // The detail is empty, and the error text goes into the message as given.
  const Finding failed{Level::Unknown,
                       "Schema",
                       "Sequence query failed",
                       "Could not read the sequences' last values: ERROR: canceling statement "
                       "due to lock timeout (SQLSTATE 55P03)",
                       "",
                       kDoc};
  // Rows read before the failure are still judged, and their finding comes before the failure's.
  const SequencesRead partly{
      .rows = {sequence("public.s", 1, 0, 100, 95)},
      .failure = QueryFailure{FailureStep::Query,
                              util::Error("ERROR: canceling statement due to lock timeout "
                                          "(SQLSTATE 55P03)")}};
  EXPECT_EQ(findingsOf(evalSequences(partly)),
            (std::vector<Finding>{runningOut(1, "public.s (95.0% used, 5 left)"), failed}));

  // A failure while scanning a row is titled apart from a failure of the query.
  const SequencesRead badRow{
      .failure = QueryFailure{FailureStep::Scan, util::Error("cannot scan NULL into int64")}};
  EXPECT_EQ(titlesOf(evalSequences(badRow)), std::vector<std::string>{"Sequence scan failed"});
}

// Every batch after the first runs from its start to the next one's, the
// last to the largest OID; past the most batches a run reads, the start
// after the last batch read ends it and counts the rest.
TEST(SequencesBatches, FromTheirStarts) {
  // Batches of a thousand: a hundred of them in a run.
  const std::int64_t batches = sequenceBatches(kSequencesPerBatch);
  // 100000 sequences at 1000 a statement make 100 statements.
  ASSERT_EQ(batches, 100);
  EXPECT_TRUE(planLaterBatches({}, batches).batches.empty());

  // Each later batch ends one OID before the next start, 8999 before 9000, and the last runs to
  // kLastOid; with a total of 2500, nothing is left unread.
  const std::vector<BatchStartRow> three{{5000, 1001, 2500}, {9000, 2001, 2500}};
  const BatchPlan two = planLaterBatches(three, batches);
  EXPECT_EQ(two.unread, 0);
  ASSERT_EQ(two.batches.size(), 2u);
  EXPECT_EQ(two.batches[0].first, 5000);
  EXPECT_EQ(two.batches[0].last, 8999);
  EXPECT_EQ(two.batches[1].first, 9000);
  EXPECT_EQ(two.batches[1].last, kLastOid);

  // Start i sits at OID 100 * i and carries i * 1000 + 1 in its second field, so with 100 batches
  // the start at OID 10000 carries 100001.
  const auto starts = [](std::int64_t count, std::int64_t total) {
    std::vector<BatchStartRow> rows;
    for (std::int64_t i = 1; i <= count; ++i)
      rows.push_back({100 * i, i * kSequencesPerBatch + 1, total});
    return rows;
  };
  struct Case {
    std::string label;
    std::vector<BatchStartRow> starts;
    std::size_t batches;
    std::int64_t lastOid, unread;
  };
  // With 99 starts all later batches fit and the last reaches kLastOid. With 100 starts the last
  // lies beyond the run, so batch 99 ends at 9999, and unread is the total less 100000: 1 or
  // 900000.
  const Case cases[] = {
      {"all batches read", starts(batches - 1, 100000), 99, kLastOid, 0},
      {"one sequence past them", starts(batches, 100001), 99, 100 * 100 - 1, 1},
      {"many past them", starts(batches, 1000000), 99, 100 * 100 - 1, 900000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const BatchPlan plan = planLaterBatches(c.starts, batches);
    ASSERT_EQ(plan.batches.size(), c.batches);
    EXPECT_EQ(plan.batches.back().last, c.lastOid);
    EXPECT_EQ(plan.unread, c.unread);
    // The batches must follow one another with no gap or overlap of OIDs.
    for (std::size_t i = 0; i + 1 < plan.batches.size(); ++i)
      EXPECT_EQ(plan.batches[i].last + 1, plan.batches[i + 1].first);
  }
}

// A batch holds at most a quarter of the lock table the settings count,
// its catalogs' locks included, and reads a thousand sequences at most and
// one at least.
TEST(SequencesBatches, SizedFromTheLockTable) {
  const auto table = [](std::string locks, std::string connections, std::string prepared) {
    return settingsOf({{"max_locks_per_transaction", std::move(locks)},
                       {"max_connections", std::move(connections)},
                       {"max_prepared_transactions", std::move(prepared)}});
  };
  struct Case {
    std::string label;
    pg::Settings settings;
    std::int64_t want;
  };
  // Expected sizes are locks times (connections + prepared) / 4 less kBatchCatalogLocks, capped at
  // 1000 and floored at 1: 10 * 105 / 4 is 262, less 32 is 230; 10 * 412 / 4 is 1030, giving 998,
  // while 413 gives 1032 - 32 = 1000. Unreported or non-numeric settings expect 1000, and negative
  // ones expect 1.
  const Case cases[] = {
      {"a stock server", table("64", "100", "0"), 1000},
      {"ten locks a slot", table("10", "100", "0"), 10 * 100 / 4 - kBatchCatalogLocks},
      {"prepared transactions have slots too", table("10", "100", "5"), 10 * 105 / 4 - 32},
      {"just short of a thousand", table("10", "412", "0"), 998},
      {"at a thousand", table("10", "413", "0"), 1000},
      {"past a thousand", table("10", "414", "0"), 1000},
      {"no room past the catalogs' locks", table("10", "10", "0"), 1},
      {"settings not reported, as on a stock server", settingsOf({}), 1000},
      {"the largest values", table("9223372036854775807", "9223372036854775807", "1"), 1000},
      {"negative values", table("-10", "100", "0"), 1},
      {"not a number", table("ten", "100", "0"), 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sequencesPerBatch(c.settings), c.want);
  }

  // Smaller batches come in more statements, as many as a hundred thousand
  // sequences need, and a thousand at most.
  const std::pair<std::int64_t, std::int64_t> batchesOf[] = {{1000, 100}, {218, 459}, {101, 991},
                                                             {100, 1000}, {99, 1000}, {1, 1000}};
  // Statements are 100000 over the batch size, rounded up and capped at 1000: 218 gives 458.7, so
  // 459; 101 gives 991; 99 would need 1011 and is capped.
  for (const auto &[perBatch, want] : batchesOf) {
    SCOPED_TRACE(perBatch);
    EXPECT_EQ(sequenceBatches(perBatch), want);
  }
}

// The plan asks for the first batch, capped at a batch, and for where the
// others start, in the round trip of every check; the later batches follow
// only from those starts.
TEST(SequencesCheck, PlanAsksTwoBoundedStatements) {
  const auto settings = settingsOf({});
  const osinspect::NoopInspector os;
  // The probe carries no connection, so only the planned statements are inspected.
  const auto asked = plannedStatements(SequencesCheck{}, serverlessProbe(settings, {15, 0}, os));
  ASSERT_EQ(asked.size(), 2u);
  const auto params = [](const pg::Statement &statement) {
    std::vector<std::string> texts;
    for (const pg::Param &p : statement.params)
      texts.push_back(p.text());
    return texts;
  };
  // 75, 1000 and 32 match the running-low threshold, the batch size and the few-calls limit; the
  // second statement carries the batch size and the number of batches.
  EXPECT_EQ(params(asked[0]), (std::vector<std::string>{"75", "1000", "0", "4294967295", "32"}));
  EXPECT_EQ(params(asked[1]), (std::vector<std::string>{"1000", "100"}));
  // A small lock table makes smaller batches, and the starts follow them.
  const auto small = settingsOf({{"max_locks_per_transaction", "10"}, {"max_connections", "100"}});
  const auto smallAsked = plannedStatements(SequencesCheck{}, serverlessProbe(small, {15, 0}, os));
  ASSERT_EQ(smallAsked.size(), 2u);
  // 218 and 459 are the sizes sequencesPerBatch and sequenceBatches give for ten locks and 100
  // connections.
  EXPECT_EQ(params(smallAsked[0]),
            (std::vector<std::string>{"75", "218", "0", "4294967295", "32"}));
  EXPECT_EQ(params(smallAsked[1]), (std::vector<std::string>{"218", "459"}));

  // Empty replies to both statements produce no findings, and both statements are still asked.
  SettledReads empty(SettledReads::Reply::Empty);
  EXPECT_TRUE(runSettled(SequencesCheck{}, serverlessProbe(settings, {15, 0}, os), empty).empty());
  EXPECT_EQ(empty.Asked().size(), 2u);
  // Without settled replies, the check reports only the query failure.
  EXPECT_EQ(titlesOf(runSettled(SequencesCheck{}, serverlessProbe(settings, {15, 0}, os))),
            std::vector<std::string>{"Sequence query failed"});
}

} // namespace
} // namespace dbsage::checks

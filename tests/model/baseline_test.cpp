/*
 * Tests how CompareWithBaseline compares a run's findings with stored baseline entries. Entries
 * and findings are matched by check id and database. Each current finding is marked New or Same.
 * Baseline entries that went away are returned split into resolved and not seen, depending on
 * which checks the run's Coverage says ran in which database. The builders below give every
 * finding and entry the title id@database, so keys() turns returned entries into readable match
 * keys. SameTarget is checked in both argument orders, so its answer does not depend on which
 * target comes first.
 */
#include "model/baseline.h"

#include <gtest/gtest.h>

namespace dbsage::model {
namespace {

// Sets id and database after construction, and builds the title the same way entry() does so an
// expected key can be written as id@database.
Advice finding(std::string id, std::string database, Level level) {
  Advice a{level, "Cache", id + "@" + database, "m"};
  a.id = std::move(id);
  a.database = std::move(database);
  return a;
}

BaselineEntry entry(std::string id, std::string database, Level level) {
  return BaselineEntry{id, database, level, id + "@" + database, "Cache"};
}

// Every check named in these tests ran everywhere they look.
const Coverage kAllRan{{"", {"cache", "vacuum", "odd", "security", "a"}},
                       {"app", {"cache", "vacuum"}},
                       {"billing", {"cache"}},
                       {"x", {"a"}}};

// Returned entries are told apart by title, which entry() always builds as id@database.
std::vector<std::string> keys(const std::vector<BaselineEntry> &entries) {
  std::vector<std::string> out;
  for (const BaselineEntry &e : entries)
    out.push_back(e.title);
  return out;
}

TEST(CompareWithBaseline, MarksEachFindingNewOrSame) {
  struct Row {
    std::string label;
    Advice current;
    Change want;
  };
  // Where one id and database pair appears twice, the higher level counts, whichever entry comes
  // first. A finding is Same when its level ranks no higher than that.
  const std::vector<BaselineEntry> baseline{
      entry("cache.ratio", "", Level::Warn),
      entry("cache.ratio", "app", Level::Info),
      entry("vacuum.dead", "app", Level::Info),
      entry("vacuum.dead", "app", Level::Bad), // the same kind twice: the higher counts
      entry("vacuum.freeze", "", Level::Bad),
      entry("vacuum.freeze", "", Level::Info),
      entry("odd.level", "", Level::Unknown),
  };
  // For example, "level rose" meets the app entry at Info with Warn, which ranks higher, so it is
  // New. "unknown ranks above bad" meets Unknown with Bad, so it is Same.
  const Row rows[] = {
      {"same level", finding("cache.ratio", "", Level::Warn), Change::Same},
      {"level fell", finding("cache.ratio", "", Level::Info), Change::Same},
      {"level rose", finding("cache.ratio", "app", Level::Warn), Change::New},
      {"same level in its database", finding("cache.ratio", "app", Level::Info), Change::Same},
      {"another database", finding("cache.ratio", "billing", Level::Info), Change::New},
      {"cluster-wide is not a database's", finding("vacuum.dead", "", Level::Info), Change::New},
      {"highest of two entries", finding("vacuum.dead", "app", Level::Warn), Change::Same},
      {"rose to bad, the highest", finding("vacuum.dead", "app", Level::Bad), Change::Same},
      {"highest listed first", finding("vacuum.freeze", "", Level::Warn), Change::Same},
      {"unknown ranks above bad", finding("odd.level", "", Level::Bad), Change::Same},
      {"absent from the baseline", finding("security.trust", "", Level::Ok), Change::New},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    // Each row runs on its own one-element list, so no row's finding can match or shadow
    // another's.
    std::vector<Advice> findings{r.current};
    CompareWithBaseline(findings, baseline, kAllRan);
    EXPECT_EQ(findings.front().change, r.want);
  }
}

// Resolved holds baseline keys with no current finding at all, once each, in first-seen baseline
// order. A key whose entries are all ok is left out. cache.mixed still appears because one of its
// entries is Warn.
TEST(CompareWithBaseline, ListsResolvedOnceInBaselineOrderWithoutOk) {
  const std::vector<BaselineEntry> baseline{
      entry("cache.gone", "app", Level::Warn),
      entry("cache.still", "", Level::Bad),
      entry("cache.ok", "", Level::Ok), // an all-fine finding that went away is not news
      entry("cache.gone", "", Level::Info),
      entry("cache.gone", "app", Level::Bad), // same key again: listed once, first entry
      entry("cache.still", "billing", Level::Warn),
      entry("cache.fell", "", Level::Bad),
      entry("cache.mixed", "", Level::Ok),
      entry("cache.mixed", "", Level::Warn),
  };
  std::vector<Advice> findings{
      finding("cache.still", "", Level::Bad),
      finding("cache.fell", "", Level::Ok),
      finding("cache.new", "", Level::Warn),
  };
  // cache.fell is still reported, though at Ok, so it counts as Same and is not resolved.
  const auto [resolved, notSeen] = CompareWithBaseline(findings, baseline, kAllRan);
  EXPECT_TRUE(notSeen.empty()) << keys(notSeen).front();
  EXPECT_EQ(keys(resolved), (std::vector<std::string>{"cache.gone@app", "cache.gone@",
                                                      "cache.still@billing", "cache.mixed@"}));
  // cache.gone@app keeps its first entry's Warn, not the later Bad.
  EXPECT_EQ(resolved.front().level, Level::Warn);
  EXPECT_EQ(findings[0].change, Change::Same);
  EXPECT_EQ(findings[1].change, Change::Same);
  EXPECT_EQ(findings[2].change, Change::New);
}

TEST(CompareWithBaseline, EmptyBaselineMakesEverythingNew) {
  std::vector<Advice> findings{finding("a.b", "", Level::Ok), finding("a.b", "x", Level::Bad)};
  const Comparison nothing = CompareWithBaseline(findings, {}, kAllRan);
  EXPECT_TRUE(nothing.resolved.empty());
  EXPECT_TRUE(nothing.notSeen.empty());
  for (const Advice &a : findings)
    EXPECT_EQ(a.change, Change::New);
  // With no findings and a coverage that ran the check, a non-ok baseline entry is resolved.
  std::vector<Advice> none;
  EXPECT_EQ(
      keys(CompareWithBaseline(none, std::vector{entry("a.b", "", Level::Warn)}, kAllRan).resolved),
      std::vector<std::string>{"a.b@"});
}

// A finding gone from the run is resolved only where the run looked for it
// and could judge; else it is not seen, and never both.
TEST(CompareWithBaseline, ResolvesOnlyWhereItsCheckRanAndCouldJudge) {
  // ran names, for each database, the checks whose findings the run could have produced there. A
  // check is named by the part of the finding id before the dot.
  struct Row {
    std::string label;
    BaselineEntry gone;
    Coverage ran;
    std::vector<Advice> current;
    bool resolved;
  };
  const BaselineEntry seqBad = entry("sequences.running-out", "", Level::Bad);
  const BaselineEntry seqInApp = entry("sequences.running-out", "app", Level::Bad);
  // An Unknown finding from the same check blocks resolution when it is in the entry's database or
  // run-wide, as the seqInApp rows show. Another check's Unknown, or one in another database, does
  // not block it. A database absent from ran counts as not reached.
  const Row rows[] = {
      {"its check ran and found nothing", seqBad, {{"", {"sequences"}}}, {}, true},
      {"its check ran, with an ok finding",
       seqBad,
       {{"", {"sequences"}}},
       {finding("sequences.healthy", "", Level::Ok)},
       true},
      {"its check could not read",
       seqBad,
       {{"", {"sequences"}}},
       {finding("sequences.not-readable", "", Level::Unknown)},
       false},
      {"its check failed",
       seqBad,
       {{"", {"sequences"}}},
       {finding("sequences.query-failed", "", Level::Unknown)},
       false},
      {"another check's unknown",
       seqBad,
       {{"", {"sequences"}}},
       {finding("cache.query-failed", "", Level::Unknown)},
       true},
      {"nothing ran (connection lost)", seqBad, {}, {}, false},
      {"other checks ran", seqBad, {{"", {"cache"}}}, {}, false},
      {"ran in its database", seqInApp, {{"app", {"sequences"}}}, {}, true},
      {"its database not reached",
       seqInApp,
       {{"", {"sequences"}}, {"billing", {"sequences"}}},
       {},
       false},
      {"unknown in another database",
       seqInApp,
       {{"app", {"sequences"}}, {"billing", {"sequences"}}},
       {finding("sequences.not-readable", "billing", Level::Unknown)},
       true},
      {"unknown told once for the whole run",
       seqInApp,
       {{"app", {"sequences"}}},
       {finding("sequences.not-readable", "", Level::Unknown)},
       false},
      {"cluster-wide, after a single-database run",
       entry("cache.ratio", "", Level::Warn),
       {{"", {"cache"}}},
       {},
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<Advice> current = r.current;
    const auto [resolved, notSeen] = CompareWithBaseline(current, std::vector{r.gone}, r.ran);
    // Exactly one of the two lists holds the single gone entry.
    EXPECT_EQ(keys(resolved).size(), r.resolved ? 1u : 0u);
    EXPECT_EQ(keys(notSeen).size(), r.resolved ? 0u : 1u);
  }
}

TEST(CompareWithBaseline, ListsNotSeenOnceInBaselineOrderWithoutOk) {
  const std::vector<BaselineEntry> baseline{
      entry("vacuum.dead", "billing", Level::Warn), entry("cache.ratio", "app", Level::Info),
      entry("cache.ok", "billing", Level::Ok),      entry("vacuum.dead", "billing", Level::Bad),
      entry("cache.ratio", "", Level::Warn),
  };
  std::vector<Advice> findings;
  // Only cache ran run-wide, so vacuum.dead@billing and cache.ratio@app were never looked at and
  // are not seen, while cache.ratio@ is resolved. cache.ok@billing is dropped as ok.
  // vacuum.dead@billing is listed once, keeping its first entry's Warn.
  const auto [resolved, notSeen] = CompareWithBaseline(findings, baseline, {{"", {"cache"}}});
  EXPECT_EQ(keys(resolved), std::vector<std::string>{"cache.ratio@"});
  EXPECT_EQ(keys(notSeen), (std::vector<std::string>{"vacuum.dead@billing", "cache.ratio@app"}));
  EXPECT_EQ(notSeen.front().level, Level::Warn);
}

// Host, port and database must all match; the user does not take part.
TEST(SameTarget, HostPortAndDatabaseButNotUser) {
  const Target base{"db1.example", "5432", "app", "monitor"};
  struct Row {
    std::string label;
    Target other;
    bool same;
  };
  const Row rows[] = {
      {"identical", base, true},
      {"another user", {"db1.example", "5432", "app", "postgres"}, true},
      {"another host", {"db2.example", "5432", "app", "monitor"}, false},
      {"another port", {"db1.example", "5433", "app", "monitor"}, false},
      {"another database", {"db1.example", "5432", "billing", "monitor"}, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(SameTarget(base, r.other), r.same);
    EXPECT_EQ(SameTarget(r.other, base), r.same);
  }
}

} // namespace
} // namespace dbsage::model

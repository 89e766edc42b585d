// What fleets rely on, through the binary against the sandbox: finding ids,
// accepted-finding rules, baselines, -fail-on and the metrics recipe.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auditrun/catalogue.h"
#include "checks/kind.h"
#include "harness.h"
#include "process.h"
#include "safety_support.h"
#include "scratch_db.h"
#include "util/strfmt.h"

namespace dbsage::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A directory of the test's own, removed with it.
class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "dbsage-fleet-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string file(std::string_view name, std::string_view text) const {
    const std::string at = path_ + "/" + std::string(name);
    std::ofstream(at, std::ios::binary) << text;
    return at;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

class Fleet : public ServerTest {
protected:
  ProcessResult dbsage(std::vector<std::string> args) {
    args.insert(args.begin(), {"-dsn", testDSN()});
    return runDbsage(args);
  }
  json report(const std::vector<std::string> &args = {}) { return jsonReport(testDSN(), args); }

  ScratchDir dir_;
};

std::size_t countId(const json &doc, std::string_view id) {
  std::size_t n = 0;
  for (const json &a : findings(doc))
    n += a["id"] == id ? 1u : 0u;
  return n;
}

// The id of a finding the sandbox reports at warn or worse, for the rules
// below: the sandbox's defaults always leave some.
std::string someWarnId(const json &doc) {
  for (const json &a : findings(doc)) {
    if (a["level"] == "warn") return a["id"].get<std::string>();
  }
  return {};
}

// Every finding of two runs is of a catalogued kind, at one of its levels,
// with a title that fits; a title that carries no value means one id in
// both runs. Every major of the CI matrix runs this against the one catalogue.
TEST_F(Fleet, IdsAreCataloguedAndStableAcrossRuns) {
  std::map<std::string, std::string> idOfTitle;
  for (int round = 0; round < 2; ++round) {
    const json doc = report({"-all-databases"});
    ASSERT_FALSE(findings(doc).empty());
    for (const json &a : findings(doc)) {
      const std::string id = a["id"], title = a["title"];
      SCOPED_TRACE(id + ": " + title);
      const auditrun::CatalogueEntry *entry = auditrun::FindInCatalogue(id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->section, a["section"].get<std::string>());
      EXPECT_TRUE(checks::titleFits(entry->kind->title, title));
      const auto [it, added] = idOfTitle.try_emplace(title, id);
      EXPECT_EQ(it->second, id) << "one title, two ids";
    }
  }
}

// The target as libpq resolved it, for a role that logs in with a password
// given in the connection string: never the password.
TEST_F(Fleet, ReportSaysWhatItDescribes) {
  exec("DROP ROLE IF EXISTS dbsage_pw");
  exec("SET password_encryption = 'scram-sha-256'");
  exec("CREATE ROLE dbsage_pw LOGIN PASSWORD 'right-horse-battery'");
  const auto port = admin_->scalar("SELECT current_setting('port')");
  ASSERT_TRUE(port) << port.error();
  const ProcessResult run =
      runProcess({dbsageBin(), "-dsn",
                  "postgres://dbsage_pw:right-horse-battery@127.0.0.1:" + *port + "/postgres",
                  "-format", "json"});
  exec("DROP ROLE dbsage_pw");
  ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
  EXPECT_FALSE(run.out.contains("right-horse-battery"));
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["target"], (json{{"host", "127.0.0.1"},
                                 {"port", *port},
                                 {"database", "postgres"},
                                 {"user", "dbsage_pw"}}));
  EXPECT_TRUE(std::regex_match(doc["generated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(doc["dbsage_version"], DBSAGE_VERSION);
}

TEST_F(Fleet, AcceptedFindingsLeaveTheCountAndComeBackWhenTheRuleExpires) {
  const json plain = report();
  const std::string id = someWarnId(plain);
  ASSERT_FALSE(id.empty());
  const std::size_t n = countId(plain, id);
  const std::int64_t warns = plain["summary"]["warn"];

  const std::string rules = dir_.file("accepted.txt", "# reviewed\n\n" + id + " # known risk\n");
  const json accepted = report({"-accept", rules});
  EXPECT_EQ(accepted["accepted"], n);
  EXPECT_EQ(countId(accepted, id), 0u);
  EXPECT_EQ(accepted["summary"].value("warn", 0), warns - static_cast<std::int64_t>(n));

  const json shown = report({"-accept", rules, "-show-accepted"});
  EXPECT_EQ(countId(shown, id), n);
  for (const json &a : findings(shown))
    EXPECT_EQ(a.value("accepted", false), a["id"] == id) << a["id"];

  const ProcessResult terminal = dbsage({"-accept", rules, "-no-color"});
  EXPECT_TRUE(terminal.out.contains(
      util::strfmt("%d finding%s accepted (see %s)\n", n, n == 1 ? "" : "s", rules)))
      << terminal.out;

  const std::string lapsed = dir_.file("lapsed.txt", id + " until=2000-01-01 # was known\n");
  const json expired = report({"-accept", lapsed});
  EXPECT_EQ(countId(expired, id), n);
  EXPECT_EQ(countId(expired, "run.accept-rule-expired"), 1u);
  EXPECT_EQ(expired["accepted"], 0);
}

// A bad rule file is a usage error before anything connects.
TEST_F(Fleet, ABadRuleFileIsAUsageErrorNamingItsLine) {
  const std::string rules = dir_.file("typo.txt", "# ok\ncache.no-such-kind # typo\n");
  const ProcessResult run =
      runProcess({dbsageBin(), "-dsn", "host=/nonexistent-dir", "-accept", rules});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "dbsage: -accept: " + rules + ":2: unknown finding id \"cache.no-such-kind\"\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Fleet, BaselineMarksNewSameAndResolved) {
  const std::string first = dir_.file("first.json", dbsage({"-format", "json"}).out);
  json doc = json::parse(readFile(first));
  const std::string id = someWarnId(doc);
  ASSERT_FALSE(id.empty());

  // The same server a moment later: nothing is new, nothing resolved.
  const json again = report({"-baseline", first});
  EXPECT_EQ(again["resolved"], json::array());
  for (const json &a : findings(again))
    EXPECT_EQ(a["change"], "same") << a["id"];

  // A finding the baseline lacks is new, one it had at a lower level is new
  // too, and one it had that is gone now is resolved.
  json edited = doc;
  json kept = json::array();
  for (json a : findings(doc)) {
    if (a["id"] == id) continue;
    if (a["level"] == "warn") a["level"] = "info";
    kept.push_back(a);
  }
  kept.push_back({{"level", "bad"},
                  {"section", "Security"},
                  {"title", "Gone since"},
                  {"message", "m"},
                  {"id", "security.many-superusers"}});
  edited["advice"] = kept;
  const std::string baseline = dir_.file("edited.json", edited.dump());
  const json compared = report({"-baseline", baseline});
  for (const json &a : findings(compared)) {
    EXPECT_EQ(a["change"], a["level"] == "warn" ? "new" : "same") << a["id"];
  }
  ASSERT_EQ(compared["resolved"].size(), 1u);
  EXPECT_EQ(compared["resolved"][0]["id"], "security.many-superusers");

  const ProcessResult terminal = dbsage({"-baseline", baseline, "-no-color"});
  EXPECT_TRUE(terminal.out.contains("[new] ")) << terminal.out;
  EXPECT_TRUE(terminal.out.contains("Resolved since the baseline:\n  [bad]   Gone since\n"))
      << terminal.out;

  // -fail-on: warn findings that are new fail the run, the same ones against
  // the unedited baseline do not.
  EXPECT_EQ(dbsage({"-baseline", baseline, "-fail-on", "warn,new", "-format", "json"}).status, 1);
  EXPECT_EQ(dbsage({"-baseline", first, "-fail-on", "warn,new", "-format", "json"}).status, 0);
  EXPECT_EQ(dbsage({"-fail-on", "warn", "-format", "json"}).status, 1);
}

TEST_F(Fleet, ForeignOrIdlessBaselinesAreRefused) {
  json doc = json::parse(dbsage({"-format", "json"}).out);
  json foreign = doc;
  foreign["target"]["port"] = "1";
  const std::string foreignFile = dir_.file("foreign.json", foreign.dump());
  const ProcessResult other = dbsage({"-baseline", foreignFile});
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(other.err.starts_with("dbsage: -baseline: ")) << other.err;
  EXPECT_TRUE(other.err.contains("another target")) << other.err;

  json old = doc;
  old.erase("dbsage_version");
  old.erase("target");
  old.erase("generated_at");
  for (json &a : old["advice"])
    a.erase("id");
  const std::string oldFile = dir_.file("old.json", old.dump());
  const ProcessResult older = dbsage({"-baseline", oldFile});
  EXPECT_EQ(older.status, 2);
  EXPECT_TRUE(older.err.contains("0.2.0")) << older.err;

  const std::string notReport = dir_.file("notes.json", "[1, 2, 3]");
  EXPECT_EQ(dbsage({"-baseline", notReport}).status, 2);
}

// A scratch database whose one sequence is about to run out: a bad
// finding that only a role allowed to read the sequence can see.
class FleetBaselines : public HoldingTest {
protected:
  void SetUp() override {
    HoldingTest::SetUp();
    if (HasFatalFailure()) return;
    dbExec("CREATE SEQUENCE near AS int");
    dbExec("SELECT setval('near', 2147483000)");
  }
  void TearDown() override {
    for (const std::string &role : roles_)
      dbExec("DROP OWNED BY " + role);
    HoldingTest::TearDown();
  }
  ProcessResult dbsage(const std::string &dsn, std::vector<std::string> args) {
    args.insert(args.begin(), {"-dsn", dsn});
    return runDbsage(args);
  }
  // A JSON report of the scratch database, kept as a baseline file.
  std::string baselineOf(const std::string &file, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{"-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult run = dbsage(databaseDSN(name_), args);
    EXPECT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
    return dir_.file(file, run.out);
  }

  ScratchDir dir_;
};

const std::string kRunningOut = "sequences.running-out";

std::vector<std::string> idsIn(const json &list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const json &a : list)
    ids.push_back(a["id"].get<std::string>() + "@" + a.value("database", ""));
  return ids;
}

bool lists(const json &list, const std::string &key) {
  const std::vector<std::string> ids = idsIn(list);
  return std::ranges::find(ids, key) != ids.end();
}

// A member of a report, [] when it is left out.
json member(const json &doc, const char *name) {
  return doc.value(name, json::array());
}

// A finding the run could not see is no resolved one: a role that may not
// read the sequence, or whose sequence check fails, cannot tell whether the
// sequence still runs out.
TEST_F(FleetBaselines, WhatTheRoleCannotReadIsNotSeenNotResolved) {
  const std::string baseline = baselineOf("super.json");
  ASSERT_TRUE(lists(json::parse(readFile(baseline))["advice"], kRunningOut + "@"))
      << readFile(baseline);
  // Without SELECT or USAGE on the sequence, and with its check failing
  // outright (pg_sequence_last_value revoked from it).
  createRole("dbsage_fleet_blind", "");
  createRole("dbsage_fleet_failing", "");
  dbExec("GRANT SELECT ON SEQUENCE near TO dbsage_fleet_failing");
  dbExec("REVOKE EXECUTE ON FUNCTION pg_sequence_last_value(regclass) FROM PUBLIC");
  dbExec("GRANT EXECUTE ON FUNCTION pg_sequence_last_value(regclass) TO dbsage_fleet_blind");
  struct Case {
    std::string role;
    std::string unknownId; // the sequence check's own unknown finding
  };
  for (const Case &c : {Case{"dbsage_fleet_blind", "sequences.not-readable"},
                        Case{"dbsage_fleet_failing", "sequences.query-failed"}}) {
    SCOPED_TRACE(c.role);
    const ProcessResult run = dbsage(dsnAs(c.role), {"-format", "json", "-baseline", baseline});
    ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
    const json doc = json::parse(run.out);
    ASSERT_TRUE(lists(doc["advice"], c.unknownId + "@")) << run.out;
    EXPECT_FALSE(lists(member(doc, "resolved"), kRunningOut + "@")) << member(doc, "resolved");
    EXPECT_TRUE(lists(member(doc, "not_seen"), kRunningOut + "@")) << member(doc, "not_seen");
    // Listed after the not-seen heading, never under the resolved one.
    const auto listedUnseen = [](const std::string &out, const std::string &resolved,
                                 const std::string &heading, const std::string &line) {
      const auto from = out.find(resolved), unseen = out.find(heading, from);
      return from != std::string::npos && unseen != std::string::npos &&
             out.find(line, from) > unseen && out.find(line, unseen) != std::string::npos;
    };
    const ProcessResult terminal = dbsage(dsnAs(c.role), {"-baseline", baseline, "-no-color"});
    EXPECT_TRUE(listedUnseen(terminal.out, "Resolved since the baseline",
                             "\nNot seen in this run, so not counted as resolved (their checks "
                             "did not run there or could not look):\n",
                             "\n  [bad]   Sequences about to run out of values (1)\n"))
        << terminal.out;
    const ProcessResult markdown =
        dbsage(dsnAs(c.role), {"-baseline", baseline, "-format", "markdown"});
    EXPECT_TRUE(listedUnseen(markdown.out, "### Resolved since the baseline",
                             "### Not seen in this run\n",
                             "\n- bad — Sequences about to run out of values (1)\n"))
        << markdown.out;
  }
  dbExec("GRANT EXECUTE ON FUNCTION pg_sequence_last_value(regclass) TO PUBLIC");
  // The superuser again, the sequence reset: now it is resolved.
  dbExec("ALTER SEQUENCE near RESTART");
  const json fixed =
      json::parse(dbsage(databaseDSN(name_), {"-format", "json", "-baseline", baseline}).out);
  EXPECT_TRUE(lists(member(fixed, "resolved"), kRunningOut + "@")) << member(fixed, "resolved");
  EXPECT_FALSE(lists(member(fixed, "not_seen"), kRunningOut + "@")) << member(fixed, "not_seen");
}

// A single-database run did not look at the other databases of an
// all-databases baseline: their findings are not seen, and only the
// cluster-wide ones can be resolved.
TEST_F(FleetBaselines, SingleRunSeesNoOtherDatabase) {
  const std::string baseline = baselineOf("all.json", {"-all-databases"});
  const json was = json::parse(readFile(baseline));
  ASSERT_TRUE(lists(was["advice"], kRunningOut + "@" + name_)) << readFile(baseline);
  const json doc =
      json::parse(dbsage(databaseDSN(name_), {"-format", "json", "-baseline", baseline}).out);
  for (const json &gone : member(doc, "resolved"))
    EXPECT_FALSE(gone.contains("database")) << gone;
  EXPECT_TRUE(lists(member(doc, "not_seen"), kRunningOut + "@" + name_)) << member(doc, "not_seen");
  for (const json &a : findings(was)) {
    if (!a.contains("database") || a["level"] == "ok") continue;
    const std::string key = a["id"].get<std::string>() + "@" + a["database"].get<std::string>();
    EXPECT_TRUE(lists(member(doc, "not_seen"), key)) << key;
  }
}

// A run whose connection broke half-way resolves nothing: the checks after
// the break never looked, and those before could not say the break was not
// what hid a finding.
TEST_F(FleetBaselines, ALostConnectionResolvesNothing) {
  const std::string baseline = baselineOf("before.json");
  ASSERT_NO_FATAL_FAILURE(hold({"BEGIN", kCatalogLock}));
  const std::string app = "dbsage-fleet-lost";
  auto pending = std::async(std::launch::async, [&] {
    return runDbsage({"-dsn", databaseDSN(name_), "-format", "json", "-baseline", baseline},
                     {"PGAPPNAME=" + app}, 60);
  });
  std::optional<std::string> pid;
  waitUntil([&] {
    auto found = admin_->scalar("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                app + "' AND wait_event_type = 'Lock'");
    if (found && !found->empty()) pid = *found;
    return pid.has_value();
  });
  if (pid) exec("SELECT pg_terminate_backend(" + *pid + ")");
  const ProcessResult run = pending.get();
  ASSERT_TRUE(pid) << "the run never waited for the lock: " << run.err;
  EXPECT_EQ(run.status, 2) << run.err;
  const json doc = json::parse(run.out);
  ASSERT_EQ(findings(doc).back()["id"], "run.connection-lost") << run.out;
  EXPECT_EQ(doc.at("resolved"), json::array());
  EXPECT_TRUE(lists(member(doc, "not_seen"), kRunningOut + "@")) << member(doc, "not_seen");
}

// The README's cron line, run as cron runs it (sh -c), with the sandbox for
// the service and a scratch directory for the collector's: the metrics file
// appears whole, the temporary one is gone, and promtool accepts it.
TEST_F(Fleet, TheReadmeCronLineWritesMetricsAtomically) {
  const std::string readme = readFile(std::string(DBSAGE_TEST_DATA) + "/../README.md");
  const auto from = readme.find("<!-- cron:prometheus -->\n```sh\n");
  ASSERT_NE(from, std::string::npos);
  const auto start = readme.find("dbsage ", from);
  std::string line = readme.substr(start, readme.find('\n', start) - start);
  const auto replace = [&line](std::string_view what, std::string_view with) {
    const auto at = line.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    line.replace(at, what.size(), with);
  };
  replace("dbsage ", dbsageBin() + " ");
  replace("'service=prod'", "'" + testDSN() + "'");
  for (auto at = line.find("/var/lib/node_exporter/textfile"); at != std::string::npos;
       at = line.find("/var/lib/node_exporter/textfile")) {
    line.replace(at, std::string_view("/var/lib/node_exporter/textfile").size(), dir_.path());
  }
  const ProcessResult cron = runProcess({"/bin/sh", "-c", line});
  EXPECT_EQ(cron.status, 0) << cron.err;
  const std::string metrics = dir_.path() + "/dbsage-prod.prom";
  EXPECT_FALSE(fs::exists(metrics + ".tmp"));
  ASSERT_TRUE(fs::exists(metrics));
  EXPECT_TRUE(readFile(metrics).contains("dbsage_grade{"));
  const ProcessResult check = runProcess({"/bin/sh", "-c", "promtool check metrics < " + metrics});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

} // namespace
} // namespace dbsage::testing

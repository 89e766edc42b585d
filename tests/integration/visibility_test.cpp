// What the login role may not see is said in the report, in the section of
// each check whose verdict rests on it, instead of an all-fine finding; a
// member of pg_monitor sees what a superuser sees.
#include "baseline.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

const std::string kHiddenSessions = "Other roles' sessions not visible without pg_read_all_stats";
const std::string kHiddenTexts =
    "Other roles' statement texts not visible without pg_read_all_stats";
const std::string kHiddenSettings =
    "Superuser-only settings not visible without pg_read_all_settings";
const std::string kHiddenHorizon =
    "Other roles' transaction start times not visible without pg_read_all_stats";

// A scratch database with the statement statistics installed, and in it a
// session of another role idle in a transaction: a state only a role with
// pg_read_all_stats may see.
constexpr const char *kHbaGrant =
    "GRANT SELECT ON pg_hba_file_rules TO dbsage_vis_monitor, dbsage_vis_noinherit; GRANT "
    "EXECUTE ON FUNCTION pg_hba_file_rules() TO dbsage_vis_monitor, dbsage_vis_noinherit";
constexpr const char *kHbaRevoke =
    "REVOKE SELECT ON pg_hba_file_rules FROM dbsage_vis_monitor, dbsage_vis_noinherit; REVOKE "
    "EXECUTE ON FUNCTION pg_hba_file_rules() FROM dbsage_vis_monitor, dbsage_vis_noinherit";

class Visibility : public ScratchDatabaseTest {
protected:
  void SetUp() override {
    ScratchDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto &[role, options] :
         {std::pair{"dbsage_vis_other", ""}, std::pair{"dbsage_vis_plain", ""},
          std::pair{"dbsage_vis_monitor", "IN ROLE pg_monitor"},
          std::pair{"dbsage_vis_noinherit", "NOINHERIT IN ROLE pg_monitor"}}) {
      exec(std::string("DROP ROLE IF EXISTS ") + role);
      exec(std::string("CREATE ROLE ") + role + " LOGIN " + options);
      roles_.emplace_back(role);
    }
    // pg_monitor does not include the authentication rules, which only a
    // superuser reads unless granted (in each database, as every database has
    // the view): with them granted, the monitoring roles see all a superuser
    // does.
    dbExec(kHbaGrant);
    dbExec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    auto other = AdminConn::Open(dsnAs("dbsage_vis_other"));
    ASSERT_TRUE(other) << other.error();
    idle_.emplace(std::move(*other));
    for (const char *sql : {"BEGIN", "SELECT 1"})
      ASSERT_TRUE(executes(*idle_, sql));
  }

  void TearDown() override {
    idle_.reset();
    if (!roles_.empty()) dbExec(kHbaRevoke);
    for (const std::string &role : roles_)
      exec("DROP ROLE IF EXISTS " + role);
    ScratchDatabaseTest::TearDown();
  }

  std::string dsnAs(const std::string &role) const { return userDSN(databaseDSN(name_), role); }

  nlohmann::json report(const std::string &role, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-dsn", dsnAs(role), "-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = runDbsage(args, {}, 120);
    EXPECT_TRUE(finishedReport(run)) << role << ": " << run.status << ": " << run.err;
    EXPECT_EQ(run.err, "") << role;
    const auto doc = parseReport(run.out);
    EXPECT_TRUE(doc.is_object()) << role << ": " << run.out;
    return doc;
  }

  std::optional<AdminConn> idle_;
  std::vector<std::string> roles_;
};

std::vector<nlohmann::json> titled(const nlohmann::json &report, const std::string &section,
                                   const std::string &title) {
  std::vector<nlohmann::json> out;
  for (const auto &a : findings(report)) {
    if (a["section"] == section && a["title"] == title) out.push_back(a);
  }
  return out;
}

bool hasPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
  return std::ranges::any_of(lines,
                             [&](const std::string &line) { return line.starts_with(prefix); });
}

struct Told {
  std::string section, title, level;
};

const Told kPlainTold[] = {
    {"Autovacuum", kHiddenHorizon, "unknown"},     {"Workload", kHiddenSessions, "unknown"},
    {"Query Performance", kHiddenTexts, "info"},   {"Statistics", kHiddenSettings, "unknown"},
    {"Configuration", kHiddenSettings, "unknown"},
};

TEST_F(Visibility, APlainRoleIsToldWhatItCannotSee) {
  const auto superuser = report("postgres");
  const auto plain = report("dbsage_vis_plain");

  // The fixture holds: a superuser sees the other role's idle transaction.
  EXPECT_TRUE(
      hasPrefix(headlines(superuser), " | Workload / Idle-in-transaction sessions detected ("))
      << ::testing::PrintToString(headlines(superuser));
  for (const Told &told : kPlainTold) {
    SCOPED_TRACE(told.section + " / " + told.title);
    const auto found = titled(plain, told.section, told.title);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(headlines(plain));
    EXPECT_EQ(found[0]["level"], told.level);
    EXPECT_TRUE(titled(superuser, told.section, told.title).empty());
  }
  // Verdicts that rest on what the role could not see are not given.
  for (const char *fine : {" | Autovacuum / Nothing holds back the cleanup horizon",
                           " | Workload / Workload looks healthy",
                           " | Statistics / Statistics configuration looks healthy",
                           " | Configuration / Configuration depth looks healthy"}) {
    EXPECT_EQ(std::ranges::count(headlines(plain), std::string(fine)), 0) << fine;
  }
}

// A NOINHERIT membership gives the grant's privileges from version 15 on
// only through SET ROLE, which dbsage never does; before, any membership did.
TEST_F(Visibility, PgMonitorSeesWhatASuperuserSees) {
  const auto before = headlines(report("postgres"));
  const auto monitor = headlines(report("dbsage_vis_monitor"));
  const auto noinherit = headlines(report("dbsage_vis_noinherit"));
  const auto after = headlines(report("postgres"));

  EXPECT_TRUE(matchesBaseline(monitor, before, after));
  if (conn_->Version().major < 15) {
    EXPECT_TRUE(matchesBaseline(noinherit, before, after));
    return;
  }
  for (const Told &told : kPlainTold) {
    EXPECT_EQ(std::ranges::count(noinherit, " | " + told.section + " / " + told.title), 1)
        << told.title << ::testing::PrintToString(noinherit);
  }
}

// Every database's checks see the same of the role; the run says it once,
// for the whole run, and no database's workload is called healthy.
TEST_F(Visibility, AllDatabasesTellsItOnce) {
  const auto plain = report("dbsage_vis_plain", {"-all-databases"});
  ASSERT_GE(plain["databases"].size(), 2u) << plain["databases"].dump();
  for (const Told &told : kPlainTold) {
    SCOPED_TRACE(told.section + " / " + told.title);
    const auto found = titled(plain, told.section, told.title);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(headlines(plain));
    EXPECT_EQ(found[0].value("database", ""), "");
  }
  EXPECT_TRUE(titled(plain, "Workload", "Workload looks healthy").empty());
}

} // namespace
} // namespace dbsage::testing

// Least privilege: a role with pg_monitor sees what a superuser sees; a plain
// login role gets a finished report that says, check by check, what it may
// not read, as measured here and told in the README.
#include <set>

#include "replica_pair.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

// A primary with one streaming standby of the test's own
// (tests/integration/replica.sh), so that the replication reads run too.
class Privileges : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(pair_.start(), "");
    primary_ = pair_.primaryDSN();
    standby_ = pair_.standbyDSN();

    auto primary = AdminConn::Open(primary_);
    ASSERT_TRUE(primary) << primary.error();
    primaryConn_.emplace(std::move(*primary));
    // pg_monitor does not include the authentication rules, which only a
    // superuser reads unless granted: with them granted, the monitoring role
    // sees all a superuser does.
    for (const char *sql : {"CREATE ROLE dbsage_monitor LOGIN IN ROLE pg_monitor",
                            "GRANT SELECT ON pg_hba_file_rules TO dbsage_monitor",
                            "GRANT EXECUTE ON FUNCTION pg_hba_file_rules() TO dbsage_monitor",
                            "CREATE ROLE dbsage_plain LOGIN"}) {
      ASSERT_TRUE(executes(*primaryConn_, sql));
    }
    // A superuser's session idle in a transaction: a state other roles may
    // not see.
    ASSERT_TRUE(executes(*primaryConn_, "BEGIN"));
    ASSERT_TRUE(executes(*primaryConn_, "SELECT 1"));
    auto standby = AdminConn::Open(standby_);
    ASSERT_TRUE(standby) << standby.error();
    ASSERT_TRUE(waitUntil([&] {
      return standby->scalar("SELECT count(*) FROM pg_roles WHERE rolname = 'dbsage_plain'") ==
                 "1" &&
             standby->scalar("SELECT count(*) FROM pg_stat_wal_receiver "
                             "WHERE status = 'streaming'") == "1";
    })) << "the standby never caught up";
  }

  void TearDown() override {
    primaryConn_.reset();
    (void)pair_.stop();
  }

  // The report of a run as `role` on the primary or the standby.
  nlohmann::json report(const std::string &role, bool onStandby,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-dsn", userDSN(onStandby ? standby_ : primary_, role), "-format",
                                  "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = runDbsage(args, {}, 60);
    EXPECT_TRUE(finishedReport(run)) << role << ": " << run.status << ": " << run.err;
    EXPECT_EQ(run.err, "") << role;
    const auto doc = parseReport(run.out);
    EXPECT_TRUE(doc.is_object()) << role << ": " << run.out;
    return doc;
  }

  ReplicaPair pair_;
  std::string primary_, standby_;
  std::optional<AdminConn> primaryConn_;
};

std::set<std::string> headlineSet(const nlohmann::json &report) {
  const auto list = headlines(report);
  return {list.begin(), list.end()};
}

std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b) {
  std::set<std::string> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

const std::string kHiddenSessions =
    " | Workload / Other roles' sessions not visible without pg_read_all_stats";
const std::string kHiddenPreload =
    " | Statistics / Superuser-only settings not visible without pg_read_all_settings";
const std::string kHiddenPending =
    " | Configuration / Superuser-only settings not visible without pg_read_all_settings";
// Neither server is an application's: only the slots step counts sessions.
const std::string kHiddenSlots =
    " | Connection / Other roles' sessions not visible without pg_read_all_stats";
const std::string kHbaUnread =
    " | Security / 2 catalog object(s) not readable by the connecting role";
const std::string kSecurityHealthy = " | Security / Security configuration looks healthy";
// The loopback and socket trust lines of the pair's pg_hba.conf.
const std::string kLocalTrust = " | Security / 6 pg_hba.conf rule(s) trust local connections";

TEST_F(Privileges, MonitorSeesAllAndAPlainRoleSeesLess) {
  struct Server {
    const char *label;
    bool standby;
    std::set<std::string> plainOnly;   // what a plain role gets instead
    std::set<std::string> plainMisses; // what a plain role does not get
  };
  const Server servers[] = {
      {"primary",
       false,
       {kHiddenSessions, " | Replication / Standby details not visible without pg_read_all_stats",
        " | Autovacuum / Other roles' transaction start times not visible without "
        "pg_read_all_stats",
        kHiddenPreload, kHiddenPending, kHiddenSlots, kHbaUnread},
       {" | Workload / Idle-in-transaction sessions detected (1)",
        " | Statistics / pg_stat_statements is not loaded",
        " | Autovacuum / Nothing holds back the cleanup horizon", kLocalTrust}},
      // The WAL receiver's row, all that is judged there, is shown to every role.
      {"standby",
       true,
       {kHiddenSessions, kHiddenPreload, kHiddenPending, kHiddenSlots, kHbaUnread},
       {" | Workload / Workload looks healthy", " | Statistics / pg_stat_statements is not loaded",
        kLocalTrust}},
  };
  for (const Server &server : servers) {
    SCOPED_TRACE(server.label);
    const auto before = headlineSet(report("postgres", server.standby));
    auto monitor = headlineSet(report("dbsage_monitor", server.standby));
    const auto plainReport = report("dbsage_plain", server.standby);
    auto plain = headlineSet(plainReport);
    const auto after = headlineSet(report("postgres", server.standby));
    // Findings on counters that moved while the runs went on (a first
    // checkpoint, say) say nothing about privileges.
    auto moved = minus(before, after);
    moved.merge(minus(after, before));
    const auto stable = [&](std::set<std::string> set) { return minus(set, moved); };
    const auto superuser = stable(before);
    monitor = stable(monitor);
    plain = stable(plain);

    EXPECT_EQ(monitor, superuser);
    // A plain role's losses are the reads it may not do, and in their place
    // each check that rests on them says which grant it lacks.
    EXPECT_EQ(minus(plain, superuser), server.plainOnly);
    // The healthy security verdict, where a superuser gets it, rests on the
    // rules a plain role may not read.
    auto misses = server.plainMisses;
    if (superuser.contains(kSecurityHealthy)) misses.insert(kSecurityHealthy);
    EXPECT_EQ(minus(superuser, plain), misses);
    for (const auto &a : findings(plainReport)) {
      if (a["level"] != "unknown") continue;
      const std::string message = a["message"];
      EXPECT_TRUE(message.contains("privileges of pg_read_all_stats") ||
                  message.contains("privileges of pg_read_all_settings") ||
                  message.contains("lacks the privilege shown on"))
          << a.dump();
    }
  }
  // Per database as well: every database analysed, nothing refused.
  const auto perDatabase = report("dbsage_plain", false, {"-all-databases"});
  EXPECT_EQ(perDatabase["databases"], nlohmann::json::array({"postgres"}));
  for (const auto &a : findings(perDatabase))
    EXPECT_NE(a["title"], "Database analysis failed");
}

} // namespace
} // namespace dbsage::testing

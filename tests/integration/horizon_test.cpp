// What holds back the cleanup horizon, each holder made for real on a
// primary and streaming standby of the test's own: a logical slot, a
// prepared transaction, an idle REPEATABLE READ transaction while another
// session updates, and the standby's feedback for a snapshot held there.
// While they are young none is named; a million transactions later each is.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "replica_pair.h"
#include "safety_support.h"

namespace dbsage::testing {
namespace {

const std::string kHeld = "Cleanup horizon held back by ";
const std::string kHealthy = "Nothing holds back the cleanup horizon";
const std::string kDeadTuples = "Tables with excessive dead tuples";
const std::string kHidden =
    "Other roles' transaction start times not visible without pg_read_all_stats";

// The Autovacuum findings whose title starts so.
std::vector<nlohmann::json> autovacuum(const nlohmann::json &report, std::string_view title) {
  std::vector<nlohmann::json> out;
  for (const auto &a : findings(report)) {
    if (a["section"] == "Autovacuum" && a["title"].get<std::string>().starts_with(title)) {
      out.push_back(a);
    }
  }
  return out;
}

class HorizonHolders : public ::testing::Test {
protected:
  void SetUp() override {
    // Logical decoding for the slot, two-phase commit for the prepared
    // transaction, and the standby's feedback.
    ASSERT_EQ(pair_.start(
                  {"wal_level=logical", "max_prepared_transactions=5", "hot_standby_feedback=on"}),
              "");
    auto admin = AdminConn::Open(pair_.primaryDSN());
    ASSERT_TRUE(admin) << admin.error();
    admin_.emplace(std::move(*admin));
  }

  // The primary's URL with another database and, where given, another user.
  std::string primaryURL(std::string_view database, const std::string &user = {}) const {
    const std::string &dsn = pair_.primaryDSN();
    const std::string url = dsn.substr(0, dsn.rfind('/') + 1) + std::string(database);
    return user.empty() ? url : userDSN(url, user);
  }

  static nlohmann::json report(const std::string &dsn) {
    const auto run = runDbsage({"-dsn", dsn, "-format", "json"});
    EXPECT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
    return parseReport(run.out);
  }

  // A million transactions, each with an ID of its own, as fast as one
  // session can commit them.
  void consumeMillionTransactionIDs() {
    const auto major = admin_->scalar("SELECT current_setting('server_version_num')::int / 10000");
    ASSERT_TRUE(major) << major.error();
    const std::string assign =
        parseInt(*major).value_or(0) >= 13 ? "pg_current_xact_id()" : "txid_current()";
    ASSERT_TRUE(executes(*admin_, "SET synchronous_commit = off"));
    ASSERT_TRUE(executes(*admin_, "DO $$ BEGIN FOR i IN 1..1000000 LOOP PERFORM " + assign +
                                      "; COMMIT; END LOOP; END $$"));
  }

  ReplicaPair pair_;
  std::optional<AdminConn> admin_;
};

TEST_F(HorizonHolders, EachKindIsNamedOnceAMillionTransactionsOld) {
  ASSERT_TRUE(executes(*admin_, "CREATE DATABASE shop"));
  ASSERT_TRUE(executes(*admin_, "CREATE ROLE horizon_plain LOGIN"));
  auto shop = AdminConn::Open(pair_.primaryDSN(), "shop");
  ASSERT_TRUE(shop) << shop.error();
  // The slot first: its creation waits for every transaction that holds an ID.
  for (const char *sql :
       {"CREATE TABLE stock (id int PRIMARY KEY, n int NOT NULL)",
        "INSERT INTO stock SELECT g, 0 FROM generate_series(1, 100) g",
        "SELECT pg_create_logical_replication_slot('horizon_slot', "
        "'test_decoding')",
        "BEGIN", "UPDATE stock SET n = n + 1 WHERE id = 1", "PREPARE TRANSACTION 'horizon_gid'"}) {
    ASSERT_TRUE(executes(*shop, sql));
  }
  auto reader = AdminConn::Open(pair_.primaryDSN(), "shop");
  ASSERT_TRUE(reader) << reader.error();
  const auto readerPid = reader->scalar("SELECT pg_backend_pid()");
  ASSERT_TRUE(readerPid) << readerPid.error();
  for (const char *sql : {"SET application_name = 'horizon_reader'",
                          "BEGIN ISOLATION LEVEL REPEATABLE READ", "SELECT count(*) FROM stock"}) {
    ASSERT_TRUE(executes(*reader, sql));
  }

  // A snapshot held on the standby, once it has replayed the table.
  std::optional<AdminConn> standbyReader;
  ASSERT_TRUE(waitUntil([&] {
    auto conn = AdminConn::Open(pair_.standbyDSN(), "shop");
    if (!conn || !conn->exec("BEGIN ISOLATION LEVEL REPEATABLE READ") ||
        !conn->exec("SELECT count(*) FROM stock")) {
      return false;
    }
    standbyReader.emplace(std::move(*conn));
    return true;
  }));
  std::vector<AdminConn::Row> sender;
  ASSERT_TRUE(waitUntil([&] {
    auto rows = admin_->query("SELECT pid, application_name FROM pg_stat_replication "
                              "WHERE backend_xmin IS NOT NULL");
    if (rows) sender = std::move(*rows);
    return sender.size() == 1;
  }));
  // Dead rows that neither snapshot lets VACUUM remove, beside the row the
  // prepared transaction keeps locked.
  ASSERT_TRUE(executes(*shop, "UPDATE stock SET n = n + 1 WHERE id > 1"));
  // Its statements drive the session's counts into the statistics.
  ASSERT_TRUE(waitUntil([&] {
    return shop->scalar("SELECT n_dead_tup >= 99 FROM pg_stat_user_tables WHERE relname = "
                        "'stock'") == "t";
  }));

  const auto young = report(primaryURL("shop"));
  EXPECT_TRUE(autovacuum(young, kHeld).empty()) << young.dump(2);
  EXPECT_EQ(autovacuum(young, kHealthy).size(), 1u) << young.dump(2);

  consumeMillionTransactionIDs();
  const auto old = report(primaryURL("shop"));
  const auto held = autovacuum(old, kHeld);
  ASSERT_EQ(held.size(), 1u) << old.dump(2);
  EXPECT_EQ(held[0]["title"], kHeld + "4 holder(s)");
  EXPECT_EQ(held[0]["level"], "info");
  const std::string message = held[0]["message"];
  for (const std::string &holder :
       {std::string("logical slot \"horizon_slot\" (inactive, holding catalog_xmin: system "
                    "catalogs only) in \"shop\", "),
        std::string("prepared transaction \"horizon_gid\" (owner \"postgres\") in \"shop\", "),
        "session " + *readerPid +
            " \"horizon_reader\" (user \"postgres\", state \"idle in transaction\") in "
            "\"shop\", ",
        "standby \"" + sender[0][1].value_or("") + "\" (pid " + sender[0][0].value_or("") +
            ", state \"streaming\"), "}) {
    EXPECT_TRUE(message.contains(holder)) << holder << "\n" << message;
  }
  EXPECT_TRUE(autovacuum(old, kHealthy).empty()) << old.dump(2);
  // The dead rows' advice names the oldest of what holds them back in the
  // shop, as the horizon finding lists it: the slot holds only
  // catalog_xmin, so three holders are left, none of which VACUUM can pass.
  const auto dead = autovacuum(old, kDeadTuples);
  ASSERT_EQ(dead.size(), 1u) << old.dump(2);
  const std::string detail = dead[0]["detail"];
  const std::string head = "No VACUUM can remove these dead rows while the cleanup horizon is "
                           "held back by 3 holder(s), the oldest ";
  const std::string tail = ". Once the holders are gone, run VACUUM on the listed tables.";
  ASSERT_TRUE(detail.starts_with(head) && detail.ends_with(tail)) << detail;
  const std::string oldest = detail.substr(head.size(), detail.size() - head.size() - tail.size());
  EXPECT_TRUE(message.contains(oldest + "; ") || message.contains(oldest + ". VACUUM can neither"))
      << oldest << "\n"
      << message;
  EXPECT_FALSE(oldest.starts_with("logical slot")) << oldest;

  // A standby runs no VACUUM: its holds are named on the primary.
  const auto onStandby = report(pair_.standbyDSN());
  EXPECT_TRUE(autovacuum(onStandby, kHeld).empty()) << onStandby.dump(2);
  EXPECT_TRUE(autovacuum(onStandby, kHealthy).empty()) << onStandby.dump(2);

  // A role without pg_read_all_stats is shown every horizon, but not how
  // long another role's session has held it, nor its state: it is told so.
  const auto plain = report(primaryURL("shop", "horizon_plain"));
  const auto seen = autovacuum(plain, kHeld);
  ASSERT_EQ(seen.size(), 1u) << plain.dump(2);
  EXPECT_EQ(seen[0]["title"], kHeld + "4 holder(s)");
  const std::string shown = seen[0]["message"];
  const std::string readerEntry =
      "session " + *readerPid + " \"horizon_reader\" (user \"postgres\") in \"shop\", ";
  const auto at = shown.find(readerEntry);
  ASSERT_NE(at, std::string::npos) << shown;
  // Its age in transactions, without a time.
  const std::string rest = shown.substr(at + readerEntry.size());
  const auto transactions = rest.find(" transactions");
  ASSERT_NE(transactions, std::string::npos) << shown;
  EXPECT_EQ(rest.substr(transactions, 18), " transactions old:") << shown;
  const auto hidden = autovacuum(plain, kHidden);
  ASSERT_EQ(hidden.size(), 1u) << plain.dump(2);
  EXPECT_EQ(hidden[0]["level"], "unknown");
  EXPECT_TRUE(autovacuum(plain, kHealthy).empty()) << plain.dump(2);
}

} // namespace
} // namespace dbsage::testing

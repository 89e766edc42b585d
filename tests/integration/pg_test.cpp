/*
 * Exercises the pg connection layer against a running server: version and settings, replication
 * role, connecting to another database, listing databases, scanning each kind of value, and how
 * failures come back as error values. Every test works through the shared conn_ and settings_ from
 * ServerTest. ConnectDBReplacesOnlyTheDatabase creates and drops databases of its own, and
 * ClosedConnectionFailsCleanly closes conn_ itself.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "harness.h"
#include "pg/role.h"

namespace dbsage::testing {
namespace {

class PgTest : public ServerTest {};

TEST_F(PgTest, VersionAndSettingsMatchTheServer) {
  std::string num;
  ASSERT_TRUE(conn_->QueryRow("SHOW server_version_num").Scan(num));
  // server_version_num is major * 10000 + minor, e.g. 160002 for 16.2, so the parsed version must
  // rebuild the same number.
  EXPECT_EQ(conn_->Version().major * 10000 + conn_->Version().minor, std::stoi(num));
  EXPECT_GE(conn_->Version().major, 12);

  EXPECT_GT(settings_.Int("max_connections").value_or(0), 0);
  EXPECT_TRUE(settings_.Get("shared_buffers"));
  // An unknown setting gives an empty result rather than an error.
  EXPECT_FALSE(settings_.Get("no_such_setting"));
}

TEST_F(PgTest, DetectReplicationOnAStandaloneServer) {
  const auto replication = pg::DetectReplication(*conn_);
  ASSERT_TRUE(replication) << replication.error().message();
  EXPECT_EQ(replication->role, pg::ReplicationRole::Standalone);
  EXPECT_FALSE(replication->inRecovery);
  EXPECT_EQ(replication->connectedStandbys, 0);
}

TEST_F(PgTest, ConnectDBReplacesOnlyTheDatabase) {
  // Dropping first keeps a database left from an earlier run from making CREATE fail.
  exec("DROP DATABASE IF EXISTS dbsage_pg_other");
  exec("DROP DATABASE IF EXISTS dbsage_pg_closed");
  exec("CREATE DATABASE dbsage_pg_other");
  exec("CREATE DATABASE dbsage_pg_closed");
  // With ALLOW_CONNECTIONS false, dbsage_pg_closed must be left out of the user databases listed
  // below.
  exec("ALTER DATABASE dbsage_pg_closed WITH ALLOW_CONNECTIONS false");

  std::string user;
  ASSERT_TRUE(conn_->QueryRow("SELECT current_user").Scan(user));
  {
    auto other = pg::ConnectDB(testDSN(), "dbsage_pg_other");
    ASSERT_TRUE(other) << other.error().message();
    std::string db, otherUser;
    ASSERT_TRUE(other->QueryRow("SELECT current_database(), current_user").Scan(db, otherUser));
    EXPECT_EQ(db, "dbsage_pg_other");
    EXPECT_EQ(otherUser, user);
  }
  // A database name is a name, never a connection string.
  const auto injected = pg::ConnectDB(testDSN(), "dbname=postgres user=nobody");
  ASSERT_FALSE(injected);
  // The error quotes the string whole, as the name of the database that was tried, so no part of
  // it was read as a connection option.
  EXPECT_NE(injected.error().message().find("dbname=postgres user=nobody"), std::string::npos)
      << injected.error().message();

  // The list must come sorted, contain postgres and the new database, and leave out both the
  // database closed to connections and template1.
  const auto names = pg::ListUserDatabases(*conn_);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(std::ranges::is_sorted(*names));
  EXPECT_NE(std::ranges::find(*names, "postgres"), names->end());
  EXPECT_NE(std::ranges::find(*names, "dbsage_pg_other"), names->end());
  EXPECT_EQ(std::ranges::find(*names, "dbsage_pg_closed"), names->end());
  EXPECT_EQ(std::ranges::find(*names, "template1"), names->end());

  // These drops run only when every assertion above passed; otherwise the DROP IF EXISTS at the
  // start of the next run clears them.
  exec("DROP DATABASE dbsage_pg_other");
  exec("DROP DATABASE dbsage_pg_closed");
}

TEST_F(PgTest, QueryRowWithoutRows) {
  std::string name;
  const auto status = conn_->QueryRow("SELECT datname FROM pg_database WHERE false").Scan(name);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no rows in result set");
}

TEST_F(PgTest, ScanDestinations) {
  std::string text;
  std::int64_t big = 0;
  int small = 0;
  double d = 0;
  bool b = false;
  std::optional<std::int64_t> nullInt = 5, someInt;
  std::optional<double> nullDouble = 1.0;
  std::optional<pg::Timestamp> nullTime, someTime;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> withNulls;
  // One row covers each destination kind. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so every digit must pass through the int8 path. The array elements hold a space, a
  // quote, a backslash, a comma, braces and the word NULL, each of which the array text form
  // quotes, and the quoted 'NULL' must stay a string.
  const auto status =
      conn_
          ->QueryRow("SELECT 'héllo'::text, 9007199254740993::int8, 42::int4, 0.1::float8, true, "
                     "NULL::int8, 7::int8, NULL::float8, NULL::timestamptz, "
                     "'2024-03-01 12:00:00.5+02'::timestamptz, "
                     "ARRAY['a b', 'c\"d', 'e\\f', 'x,y', '{z}', 'NULL']::text[], "
                     "ARRAY['q', NULL]::text[]")
          .Scan(text, big, small, d, b, nullInt, someInt, nullDouble, nullTime, someTime, names,
                withNulls);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(text, "héllo");
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_EQ(small, 42);
  EXPECT_EQ(d, 0.1);
  EXPECT_TRUE(b);
  // A NULL empties an optional that held a value, so the 5 and the 1.0 set above must be gone.
  EXPECT_FALSE(nullInt);
  EXPECT_EQ(someInt, 7);
  EXPECT_FALSE(nullDouble);
  EXPECT_FALSE(nullTime);
  using namespace std::chrono;
  // 12:00:00.5 at +02 is 10:00:00.5 UTC, which is what the parsed timestamp must equal.
  EXPECT_EQ(someTime, sys_days(2024y / March / 1) + 10h + 500ms);
  EXPECT_EQ(names, (std::vector<std::string>{"a b", "c\"d", "e\\f", "x,y", "{z}", "NULL"}));
  EXPECT_EQ(withNulls, (std::vector<std::optional<std::string>>{"q", std::nullopt}));
}

TEST_F(PgTest, ConversionErrorsAreValues) {
  std::int64_t n = 0;
  // A NULL into a plain int64 is an error, never zero.
  auto status = conn_->QueryRow("SELECT NULL::int8").Scan(n);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("cannot scan NULL into int64"), std::string::npos);
  // Text that is not a number fails conversion into an integer.
  status = conn_->QueryRow("SELECT 'abc'::text").Scan(n);
  ASSERT_FALSE(status);
  std::string a, b;
  // Two destinations for a row of one column must fail.
  status = conn_->QueryRow("SELECT 'one'::text").Scan(a, b);
  EXPECT_FALSE(status) << "column count must match";
}

TEST_F(PgTest, StatementErrorsAreValuesAndTheConnectionStaysUsable) {
  const auto rows = conn_->Query("SELECT * FROM dbsage_no_such_table");
  ASSERT_FALSE(rows);
  // The message carries the server's text and its SQLSTATE, and the connection must still answer
  // afterwards.
  EXPECT_EQ(rows.error().message(),
            "ERROR: relation \"dbsage_no_such_table\" does not exist (SQLSTATE 42P01)");
  std::string one;
  EXPECT_TRUE(conn_->QueryRow("SELECT '1'").Scan(one));
}

TEST_F(PgTest, ParametersAreBoundNotSpliced) {
  // Spliced into the SQL, this text would close the literal and add a statement. Bound as $1, it
  // comes back unchanged and no sleep runs.
  const std::string hostile = "x'); SELECT pg_sleep(10); --";
  std::string echoed;
  std::int64_t number = 0;
  ASSERT_TRUE(
      conn_->QueryRow("SELECT $1::text, $2::int8", hostile, std::int64_t{-3}).Scan(echoed, number));
  EXPECT_EQ(echoed, hostile);
  EXPECT_EQ(number, -3);
}

TEST_F(PgTest, RowsCursor) {
  auto rows = conn_->Query("SELECT g FROM generate_series(1, 3) g");
  ASSERT_TRUE(rows);
  std::vector<int> seen;
  while (rows->Next()) {
    int g = 0;
    ASSERT_TRUE(rows->Scan(g));
    seen.push_back(g);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // The result is whole before the cursor exists: past the last row the
  // cursor stays at the end, and once closed it has no row to scan.
  EXPECT_FALSE(rows->Next());
  // After Close, Next stays false and Scan reports that there is no current row.
  rows->Close();
  EXPECT_FALSE(rows->Next());
  int g = 0;
  const auto status = rows->Scan(g);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no current row to scan");
}

TEST_F(PgTest, ClosedConnectionFailsCleanly) {
  // After Close, a query returns an error value with this exact message.
  conn_->Close();
  std::string v;
  const auto status = conn_->QueryRow("SELECT 1").Scan(v);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection is closed");
}

} // namespace
} // namespace dbsage::testing

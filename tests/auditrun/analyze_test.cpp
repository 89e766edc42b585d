/*
 * Tests that a database that cannot be analyzed becomes an Unknown advice quoting its name, and
 * that Analyze reports a failed connection as an error.
 */
#include "auditrun/analyze.h"

#include <gtest/gtest.h>

namespace dbsage::auditrun {
namespace {

TEST(DbFailureAdvice, QuotesTheNameAndKeepsTheCause) {
  const util::Error cause("connect: FATAL: database \"b\" does not allow connections");
  const model::Advice a = dbFailureAdvice("we\"ird\n", cause);
  EXPECT_EQ(a.level, model::Level::Unknown);
  EXPECT_EQ(a.section, "Per-Database");
  EXPECT_EQ(a.title, "Database analysis failed");
  // The name is escaped inside quotes, with its quote and newline both backslashed, while the raw
  // name stays in database.
  EXPECT_EQ(a.message, "Could not analyze database \"we\\\"ird\\n\": connect: FATAL: database "
                       "\"b\" does not allow connections");
  EXPECT_EQ(a.detail, "");
  EXPECT_EQ(a.docRef, "");
  EXPECT_EQ(a.database, "we\"ird\n");
}

TEST(Analyze, ConnectFailureIsWrapped) {
  const auto report = Analyze({"host=127.0.0.1 port=1 connect_timeout=5", false, {}, false});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message().rfind("connect: ", 0), 0u) << report.error().message();
}

} // namespace
} // namespace dbsage::auditrun

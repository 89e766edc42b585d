#include <gtest/gtest.h>

#include "pg/session.h"

namespace dbsage::pg {
namespace {

using std::chrono::milliseconds;

TEST(Guard, SetsEachBoundForItsOwnTransaction) {
  const Bounds bounds{milliseconds(3000), milliseconds(30000)};
  const std::string base =
      "SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', true), "
      "pg_catalog.set_config('transaction_read_only', 'on', true), "
      "pg_catalog.set_config('role', 'none', true), "
      "pg_catalog.set_config('DateStyle', 'ISO', true), "
      "pg_catalog.set_config('IntervalStyle', 'postgres', true), "
      "pg_catalog.set_config('extra_float_digits', '1', true), ";
  const std::string check =
      "pg_catalog.set_config('client_connection_check_interval', '1s', true), ";
  const std::string timeouts = "pg_catalog.set_config('lock_timeout', '3000ms', true), "
                               "pg_catalog.set_config('statement_timeout', '30000ms', true)";
  // The running timer of a role's transaction_timeout is stopped, then the
  // tool's own starts: the client's answer bound, statement bound + 10 s.
  const std::string transaction = ", pg_catalog.set_config('transaction_timeout', '0', true), "
                                  "pg_catalog.set_config('transaction_timeout', '40000ms', true)";
  struct Case {
    int major;
    bool unconverted;
    std::string want;
  };
  const Case cases[] = {
      {13, false, base + timeouts},
      {14, false, base + check + timeouts},
      {16, true,
       base + check + "pg_catalog.set_config('client_encoding', 'SQL_ASCII', true), " + timeouts},
      {17, false, base + check + timeouts + transaction},
      {19, false, base + check + timeouts + transaction},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.major);
    EXPECT_EQ(guardStatement(bounds, ServerVersion{c.major, 0}, c.unconverted), c.want);
  }
  EXPECT_NE(
      guardStatement(Bounds{milliseconds(3000), milliseconds(500)}, ServerVersion{17, 0}, false)
          .find("'transaction_timeout', '10500ms'"),
      std::string::npos);
}

TEST(Guard, WaitEndsAtTheEarlierBound) {
  const Bounds bounds{milliseconds(3000), milliseconds(30000)}; // answer bound 40 s
  const SteadyTime now{std::chrono::hours(1)};
  struct Case {
    const char *label;
    SteadyTime workEnd;
    SteadyTime at;
    bool workBound;
  };
  const Case cases[] = {
      {"no work bound", SteadyTime::max(), now + milliseconds(40000), false},
      {"work ends later", now + milliseconds(40001), now + milliseconds(40000), false},
      {"work ends with the answer bound", now + milliseconds(40000), now + milliseconds(40000),
       false},
      {"work ends sooner", now + milliseconds(39999), now + milliseconds(39999), true},
      {"work already over", now - milliseconds(1), now - milliseconds(1), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const WaitLimit limit = unitWaitLimit(now, bounds, c.workEnd);
    EXPECT_EQ(limit.at, c.at);
    EXPECT_EQ(limit.workBound, c.workBound);
  }
}

} // namespace
} // namespace dbsage::pg

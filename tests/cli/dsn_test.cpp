#include "cli/dsn.h"

#include <gtest/gtest.h>

namespace dbsage::cli {
namespace {

TEST(BuildDSN, Composition) {
  struct Row {
    std::string user, host;
    std::int64_t port;
    std::string db, want;
  };
  // The port shows only with a host: port 0 never shows, and 6000 without a host is dropped. A
  // user without a host still ends in "@". Slashes in a database name stay literal, but a host
  // that is a path has them percent-encoded. An IPv6 host is bracketed once, even if already given
  // in brackets.
  const Row rows[] = {
      {"", "", 5432, "", ""},
      {"alice", "db1", 5432, "app", "postgres://alice@db1:5432/app"},
      {"", "", 5432, "app", "postgres:///app"},
      {"", "db1", 0, "", "postgres://db1"},
      {"alice", "", 5432, "", "postgres://alice@"},
      {"", "", 6000, "app", "postgres:///app"},
      {"alice", "", 6000, "", "postgres://alice@"},
      // Reserved characters are percent-encoded for their place.
      {"a@b:c/d?e", "", 0, "", "postgres://a%40b%3Ac%2Fd%3Fe@"},
      {"u s$&+,;=", "", 0, "", "postgres://u%20s$&+,;=@"},
      {"", "", 0, "my db/x?y#z%", "postgres:///my%20db/x%3Fy%23z%25"},
      {"", "", 0, "caf\xc3\xa9", "postgres:///caf%C3%A9"},
      {"", "/var/run/postgresql", 5432, "", "postgres://%2Fvar%2Frun%2Fpostgresql:5432"},
      {"", "::1", 5433, "", "postgres://[::1]:5433"},
      {"", "[::1]", 5433, "", "postgres://[::1]:5433"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(buildDSN(r.user, r.host, r.port, r.db), r.want);
  }
}

} // namespace
} // namespace dbsage::cli

#include "pg/redact.h"

#include <gtest/gtest.h>

namespace dbsage::pg {
namespace {

// Each connection string carries a password starting "pw" in a form libpq
// reads: neither the string's spelling nor the value as read may survive
// masking in a message that quotes them.
TEST(RedactPasswords, MasksEveryFormLibpqReads) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgresql://u:pw$1@host/db", "pw$1"},
      // A '?' inside the user information, and an unclosed IPv6 bracket.
      {"postgresql://u:pw?$1@[::1:27100/postgres", "pw?$1"},
      {"postgresql://u:pw%241@host/db", "pw$1"},
      {"postgresql://host/db?sslmode=require&password=pw$1", "pw$1"},
      // The parameter's name percent-encoded.
      {"postgresql://[::1/postgres?pass%77ord=pw%241", "pw$1"},
      {"host=x password=pw$1 bogus", "pw$1"},
      {"host=x password = 'pw $1", "pw $1"},
      {"host=x password=pw\\ $1", "pw $1"},
  };
  for (const auto &[dsn, password] : cases) {
    SCOPED_TRACE(dsn);
    const std::string message =
        "invalid URI: \"" + std::string(dsn) + "\" (" + std::string(password) + ")";
    const std::string masked = RedactPasswords(message, PasswordsIn(dsn));
    EXPECT_EQ(masked.find("pw"), std::string::npos) << masked;
    EXPECT_NE(masked.find("xxxxx"), std::string::npos) << masked;
  }
}

TEST(RedactPasswords, LeavesTheRestOfTheMessage) {
  const std::string dsn = "postgresql://alice:s3cret@db.example/app";
  EXPECT_EQ(RedactPasswords("bad URI \"" + dsn + "\"", PasswordsIn(dsn)),
            "bad URI \"postgresql://alice:xxxxx@db.example/app\"");
  // No password, or an empty one: nothing is masked, and masking ends.
  for (const std::string_view none : {"host=x dbname=y", "postgresql://u:@h/db", "password="}) {
    EXPECT_EQ(RedactPasswords("as it was", PasswordsIn(none)), "as it was") << none;
  }
  // A secret that the mask itself contains does not loop.
  const std::vector<std::string> secrets{"x"};
  EXPECT_EQ(RedactPasswords("x-x", secrets), "xxxxx-xxxxx");
}

} // namespace
} // namespace dbsage::pg

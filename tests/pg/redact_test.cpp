#include "pg/redact.h"

#include <gtest/gtest.h>

#include "pg/session.h"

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

// A password with a line break, a CR or a tab, in each quoting form, in a
// message that quotes the string as written (a server echoing a database
// name): masked in the message as it came, nothing of it is left once the
// message is folded onto one line.
TEST(RedactPasswords, BreaksAndTabsInEveryQuotingForm) {
  const std::string_view cases[] = {
      "host=db1 password='Sup3r\nS3cret'",
      "host=db1 password='Sup3r\r\nS3cret'",
      "host=db1 password='Sup3r\n\tS3cret'",
      "host=db1 password = 'Sup3r\tS3cret'",
      "host=db1 password='Sup3r\\'\nS3cret'",
      "host=db1 password=Sup3r\\\nS3cret",
      "host=db1 password=Sup3r\\\tS3cret",
      "postgresql://u:Sup3r\nS3cret@db1/x",
      "postgresql://u:Sup3r%0AS3cret@db1/x",
      "postgresql://db1/x?password=Sup3r\r\nS3cret",
      "postgresql://db1/x?pass%77ord=Sup3r%0D%0A%09S3cret",
  };
  for (const std::string_view dsn : cases) {
    SCOPED_TRACE(dsn);
    const std::string message = "FATAL:  database \"" + std::string(dsn) + "\" does not exist";
    const std::string shown = oneLine(RedactPasswords(message, PasswordsIn(dsn)));
    EXPECT_EQ(shown.find("Sup3r"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("S3cret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("xxxxx"), std::string::npos) << shown;
    EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos) << shown;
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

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

// A password that libpq reads otherwise than meant: its words after a blank,
// its part after an '@' or a '/', its parameter after an '&'. libpq's
// message quotes such a piece alone or with the host after it; no piece of
// three characters or more is left, and the message's own words stay.
TEST(RedactPasswords, PiecesOfAPasswordLibpqReadOtherwise) {
  struct Row {
    std::string dsn;
    std::string message;
    std::string want;
  };
  const Row rows[] = {
      {"host=h password=Zq8 Wk7R Pm3T", R"(missing "=" after "Wk7R" in connection info string)",
       R"(missing "=" after "xxxxx" in connection info string)"},
      {"password=Zq8 Wk7R host=h", R"(missing "=" after "Wk7R" in connection info string)",
       R"(missing "=" after "xxxxx" in connection info string)"},
      {"host=h password=Zq8 Wk7R=Pm3T", R"(invalid connection option "Wk7R")",
       R"(invalid connection option "xxxxx")"},
      {"host=h password='Zq8'Wk7R Pm3T'", R"(missing "=" after "Wk7R" in connection info string)",
       R"(missing "=" after "xxxxx" in connection info string)"},
      {"host=h password=Zq8\\ Wk7R Pm3T", R"(missing "=" after "Pm3T" in conn)",
       R"(missing "=" after "xxxxx" in conn)"},
      {"postgres://u:Zq8@Xv Wk7R@127.0.0.1/db",
       R"(could not translate host name "Xv Wk7R@127.0.0.1" to address)",
       R"(could not translate host name "xxxxx@127.0.0.1" to address)"},
      {"postgres://u:Zq8Xv/Wk7R@h:5432/db",
       R"(invalid integer value "Zq8Xv" for connection option "port")",
       R"(invalid integer value "xxxxx" for connection option "port")"},
      {"postgres://u:Zq8Xv@Wk7R:Pm3T@h/db", R"(invalid port number: "Pm3T@h")",
       R"(invalid port number: "xxxxx@h")"},
      {"postgres://h/db?password=Zq8Xv&Wk7R",
       R"(missing key/value separator "=" in URI query parameter: "Wk7R")",
       R"(missing key/value separator "=" in URI query parameter: "xxxxx")"},
      // Quoted and followed by a blank: read as meant, so the next word is
      // no piece of it.
      {"host=h password='Zq8 Wk7R' bogus", R"(missing "=" after "bogus" in connection info string)",
       R"(missing "=" after "bogus" in connection info string)"},
      // The next option ends the password, also with blanks around its '='.
      {"password=Zq8 Wk7R dbname = app bogus", R"(missing "=" after "bogus")",
       R"(missing "=" after "bogus")"},
      {"postgres://u:Zq8Xv@h/db?sslmode=require&bogus", R"(query parameter: "bogus")",
       R"(query parameter: "bogus")"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.dsn);
    EXPECT_EQ(RedactPasswords(r.message, PasswordsIn(r.dsn)), r.want);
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

// Names that another role chose reach the operator's terminal, documents and
// standard error visibly and inertly: no control sequence is written raw, no
// name can start a report line of its own, and the data formats still give
// the exact names back.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pg/session.h"
#include "safety_support.h"
#include "scratch_db.h"

namespace dbsage::testing {
namespace {

// Every name stays under 64 bytes, so that the server does not cut it.
const std::string kSchema = "s\x1b]0;pwned\x07\r\t\x7f\xc2\x9b|,\"=x";
const std::string kTable = "\nSummary:  40 ok  0 bad  0 unknown   Grade: A\n";
const std::string kConstraint = "\x1b[2J\x1b]0;owned\x07 \r\n=1+1|,\"";
const std::string kIndexA = "i\x1b[31m\n  [ok]    forged finding\x07";
const std::string kIndexB = "j\r\t\x7f\xc2\x85|,\"=HYPERLINK()";

constexpr auto ident = pg::QuoteIdentifier;

// The writer's own colour sequences, the only ESC a report may hold.
std::string withoutOwnColour(std::string text) {
  for (const std::string_view seq :
       {"\x1b[0m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m"}) {
    for (auto at = text.find(seq); at != std::string::npos; at = text.find(seq, at))
      text.erase(at, seq.size());
  }
  return text;
}

// Valid UTF-8 without a C0 control other than LF, DEL or a C1 control.
::testing::AssertionResult isInert(const std::string &text) {
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception &e) {
    return ::testing::AssertionFailure() << e.what();
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F)) {
      return ::testing::AssertionFailure()
             << "control at byte " << i << " in " << ::testing::PrintToString(text);
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The terminal report's lines are all the writer's own: untrusted text only
// ever follows one of these starts, its own breaks indented ten blanks.
void expectTerminalLayout(const std::string &text) {
  int summaries = 0;
  for (const std::string &line : linesOf(text)) {
    const bool own = line.empty() || line.starts_with("PostgreSQL Tuning Report — server ") ||
                     line.starts_with("=== ") || line.starts_with("  [") ||
                     line.starts_with("          ") || line.starts_with("Summary:  ");
    EXPECT_TRUE(own) << ::testing::PrintToString(line);
    if (line.starts_with("Summary:")) ++summaries;
  }
  EXPECT_EQ(summaries, 1) << text;
  EXPECT_NE(text.find("\n          Summary:  40 ok  0 bad  0 unknown   Grade: A\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\\x1b]0;pwned\\x07\\r\\t\\x7f\\u009b|,\"=x"), std::string::npos) << text;
}

class UntrustedText : public ScratchDatabaseTest {
protected:
  void SetUp() override {
    ScratchDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string schema = ident(kSchema);
    const std::string table = schema + "." + ident(kTable);
    dbExec("CREATE SCHEMA " + schema);
    dbExec("CREATE TABLE " + schema + ".parent (id int PRIMARY KEY)");
    // An unindexed foreign key names schema, table and constraint; two equal
    // indexes name the table and both indexes.
    dbExec("CREATE TABLE " + table + " (id int, parent_id int, v int, CONSTRAINT " +
           ident(kConstraint) + " FOREIGN KEY (parent_id) REFERENCES " + schema + ".parent)");
    dbExec("CREATE INDEX " + ident(kIndexA) + " ON " + table + " (v)");
    dbExec("CREATE INDEX " + ident(kIndexB) + " ON " + table + " (v)");
  }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> argv{"-dsn", databaseDSN(name_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

TEST_F(UntrustedText, TerminalWithoutColourIsInert) {
  struct Case {
    const char *label;
    std::vector<std::string> extra;
    std::vector<std::string> env;
  };
  const Case cases[] = {{"-no-color", {"-no-color"}, {}}, {"NO_COLOR", {}, {"NO_COLOR=1"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = runDbsage(args(c.extra), c.env);
    ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(isInert(run.out));
    expectTerminalLayout(run.out);
  }
}

TEST_F(UntrustedText, TerminalWithColourIsInertBesidesItsOwnColours) {
  // Standard output on a pseudo-terminal, without the tty's LF to CRLF, so
  // that every byte seen is dbsage's own.
  std::string command = "stty -onlcr; exec env -u NO_COLOR '" + dbsageBin() + "'";
  for (const std::string &a : args({})) {
    command += " '" + a + "'";
  }
  const auto run = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"});
  ASSERT_NE(run.out.find("\x1b[0m"), std::string::npos) << "no colour: " << run.out << run.err;
  EXPECT_TRUE(isInert(withoutOwnColour(run.out)));
  expectTerminalLayout(withoutOwnColour(run.out));
}

TEST_F(UntrustedText, MarkdownIsInertAndKeepsNamesOnTheirLine) {
  const auto run = runDbsage(args({"-format", "md"}));
  ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
  EXPECT_TRUE(isInert(run.out));
  int summaries = 0;
  for (const std::string &line : linesOf(run.out)) {
    if (line.starts_with("Summary:")) ++summaries;
    EXPECT_FALSE(line.starts_with("  [ok]")) << line;
  }
  EXPECT_EQ(summaries, 1) << run.out;
  // Bars escaped in table cells, line breaks (a lone CR too) flattened to blanks.
  EXPECT_NE(run.out.find("\\x1b]0;pwned\\x07 \\t\\x7f\\u009b\\|,\"=x. Summary:  40 ok"),
            std::string::npos)
      << run.out;
}

TEST_F(UntrustedText, JSONGivesTheNamesBackExactly) {
  const auto run = runDbsage(args({"-format", "json"}));
  ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
  const auto report = parseReport(run.out);
  ASSERT_FALSE(report.is_null()) << run.out;
  std::string fk, duplicates;
  for (const auto &a : findings(report)) {
    const auto title = a["title"].get<std::string>();
    if (title.starts_with("Foreign key(s) without")) fk = a["message"].get<std::string>();
    if (title.starts_with("Duplicate indexes")) duplicates = a["message"].get<std::string>();
  }
  EXPECT_NE(fk.find(kSchema + "." + kTable + " (fk=" + kConstraint + ")"), std::string::npos) << fk;
  EXPECT_NE(duplicates.find(kIndexA), std::string::npos) << duplicates;
  EXPECT_NE(duplicates.find(kIndexB), std::string::npos) << duplicates;
}

// Python's csv module reads the report back: every row has the eight fields
// and the names come back exactly.
constexpr const char *kReadCSV = R"(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    print(json.dumps(list(csv.reader(f))))
)";

TEST_F(UntrustedText, CSVReadsBackToEightFieldsPerRow) {
  const std::string path = ::testing::TempDir() + "dbsage_untrusted_" + name_ + ".csv";
  const auto run = runDbsage(args({"-format", "csv"}));
  ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
  { std::ofstream(path, std::ios::binary) << run.out; }
  const auto read = runProcess({"/usr/bin/env", "python3", "-c", kReadCSV, path});
  std::remove(path.c_str());
  ASSERT_EQ(read.status, 0) << read.err;
  const auto rows = nlohmann::json::parse(read.out);
  ASSERT_GT(rows.size(), 1U);
  bool fkSeen = false;
  for (const auto &row : rows) {
    EXPECT_EQ(row.size(), 8U) << row.dump();
    if (row[4].get<std::string>().contains(kSchema + "." + kTable + " (fk=" + kConstraint + ")"))
      fkSeen = true;
  }
  EXPECT_TRUE(fkSeen) << run.out;
}

// Names that read as another: "\u202esredro" shows as "orders" (and turns
// the rest of its line around), the others hide a zero-width space, a pair of
// isolates and a soft hyphen. The terminal and Markdown reports show each
// hidden character as the progress line does, so that the four tables no
// longer all read "public.orders"; JSON and CSV give the names back exactly.
const std::string kReversed = "\u202e"
                              "sredro";
const std::string kZeroWidth = "orders\u200b";
const std::string kIsolated = "\u2066"
                              "orders"
                              "\u2069";
const std::string kSoftHyphen = "ord\u00ad"
                                "ers";
const std::string kLookAlikes[] = {kReversed, kZeroWidth, kIsolated, kSoftHyphen};
const std::string kHiddenCharacters[] = {"\u202e", "\u200b", "\u2066", "\u2069", "\u00ad"};

// The names as the display formats show them.
const std::string kShown[] = {"public.\\u202esredro", "public.orders\\u200b",
                              "public.\\u2066orders\\u2069", "public.ord\\u00aders"};

::testing::AssertionResult hidesNothing(const std::string &text) {
  for (const std::string &hidden : kHiddenCharacters) {
    if (const auto at = text.find(hidden); at != std::string::npos)
      return ::testing::AssertionFailure() << "hidden character at byte " << at << " in " << text;
  }
  return ::testing::AssertionSuccess();
}

class LookAlikeNames : public ScratchDatabaseTest {
protected:
  void SetUp() override {
    ScratchDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Each table's unindexed foreign key names it in one finding.
    dbExec("CREATE TABLE public.parent (id int PRIMARY KEY)");
    dbExec("CREATE TABLE public.orders (parent_id int REFERENCES public.parent)");
    for (const std::string &name : kLookAlikes)
      dbExec("CREATE TABLE public." + ident(name) + " (parent_id int REFERENCES public.parent)");
  }

  ProcessResult report(const std::string &format) const {
    return runDbsage({"-dsn", databaseDSN(name_), "-no-color", "-format", format});
  }
};

TEST_F(LookAlikeNames, DisplayFormatsEscapeBidiAndInvisibleCharacters) {
  for (const char *format : {"terminal", "markdown"}) {
    SCOPED_TRACE(format);
    const auto run = report(format);
    ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
    EXPECT_TRUE(hidesNothing(run.out));
    EXPECT_TRUE(isInert(run.out));
    EXPECT_NE(run.out.find("public.orders (fk="), std::string::npos) << run.out;
    for (const std::string &shown : kShown)
      EXPECT_NE(run.out.find(shown), std::string::npos) << shown << " in " << run.out;
  }
}

TEST_F(LookAlikeNames, DataFormatsKeepTheNamesExactly) {
  const auto json = report("json");
  ASSERT_TRUE(finishedReport(json)) << json.status << json.err;
  std::string fk;
  for (const auto &a : findings(parseReport(json.out))) {
    if (a["title"].get<std::string>().starts_with("Foreign key(s) without"))
      fk = a["message"].get<std::string>();
  }
  const auto csv = report("csv");
  ASSERT_TRUE(finishedReport(csv)) << csv.status << csv.err;
  for (const std::string &name : kLookAlikes) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_NE(fk.find("public." + name + " (fk="), std::string::npos) << fk;
    EXPECT_NE(csv.out.find("public." + name + " (fk="), std::string::npos) << csv.out;
  }
}

// A role and a database whose names hold a window-title sequence, a BEL, a
// clear-screen sequence, a bidi override and a zero-width space; a run as the
// one in the other names both in the metrics' target labels. Printed with
// cat, the file obeys none of them, and promtool still reads it.
const std::string kHostileLabel = "m\x1b]0;pwned\x07\x1b[2J\u202esredro\u200b";
// The same name as a connection URL spells it.
constexpr std::string_view kHostileLabelURL = "m%1B%5D0%3Bpwned%07%1B%5B2J%E2%80%AEsredro%E2%80%8B";

class HostileLabels : public HoldingTest {};

TEST_F(HostileLabels, PrometheusShowsControlsAsTextAndStillParses) {
  createRole(ident(kHostileLabel), "");
  exec("CREATE DATABASE " + ident(kHostileLabel));
  databases_.push_back(ident(kHostileLabel));
  const std::string url(kHostileLabelURL);
  const auto run = runDbsage({"-dsn", userDSN(databaseDSN(url), url), "-format", "prometheus"});
  ASSERT_TRUE(finishedReport(run)) << run.status << run.err;
  EXPECT_TRUE(isInert(run.out));
  EXPECT_TRUE(hidesNothing(run.out));
  // As the terminal report shows the name, each backslash escaped for the format.
  const std::string shown = R"(m\\x1b]0;pwned\\x07\\x1b[2J\\u202esredro\\u200b)";
  EXPECT_TRUE(run.out.contains(",dbname=\"" + shown + "\",user=\"" + shown + "\"} ")) << run.out;

  const std::string path = ::testing::TempDir() + "dbsage_untrusted_" + name_ + ".prom";
  { std::ofstream(path, std::ios::binary) << run.out; }
  const auto check = runProcess({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"});
  std::remove(path.c_str());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(UntrustedErrorText, EchoedDatabaseNameShowsItsBidiControl) {
  ASSERT_FALSE(testDSN().empty()) << "DBSAGE_TEST_DSN is not set; run scripts/test";
  const auto run = runDbsage({"-dsn", databaseDSN("%E2%80%AEsredro%E2%80%8B")});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.err.starts_with("dbsage: ")) << run.err;
  EXPECT_TRUE(hidesNothing(run.err));
  EXPECT_NE(run.err.find("\"\\u202esredro\\u200b\""), std::string::npos) << run.err;
}

// A server that answers the start-up packet (after refusing SSL and GSS
// encryption) with a FATAL ErrorResponse holding an OSC title, a BEL and a
// clear-screen sequence; then runs dbsage against it and prints its standard
// error as JSON and its exit status.
constexpr const char *kFakeServer = R"(
import json, socket, struct, subprocess, sys, threading
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
port = listener.getsockname()[1]
message = b"owned \x1b]0;owned\x07\x1b[2J end"

def serve():
    while True:
        conn, _ = listener.accept()
        with conn:
            while True:
                head = conn.recv(8, socket.MSG_WAITALL)
                if len(head) < 8:
                    break
                length, code = struct.unpack("!II", head)
                conn.recv(length - 8, socket.MSG_WAITALL)
                if code in (80877103, 80877104):
                    conn.sendall(b"N")
                    continue
                body = b"SFATAL\0VFATAL\0C28000\0M" + message + b"\0\0"
                conn.sendall(b"E" + struct.pack("!I", len(body) + 4) + body)
                break

threading.Thread(target=serve, daemon=True).start()
dsn = "host=127.0.0.1 port=%d user=u dbname=d connect_timeout=5" % port
done = subprocess.run([sys.argv[1], "-dsn", dsn], capture_output=True, timeout=60)
print(json.dumps({"status": done.returncode, "err": done.stderr.decode("utf-8", "replace")}))
)";

TEST(UntrustedErrorText, ServerErrorMessageIsInertOnStandardError) {
  const auto run = runProcess({"/usr/bin/env", "python3", "-c", kFakeServer, dbsageBin()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  const std::string err = result["err"].get<std::string>();
  EXPECT_EQ(result["status"], 2) << err;
  EXPECT_TRUE(err.starts_with("dbsage: ")) << err;
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_TRUE(isInert(err));
  EXPECT_NE(err.find("owned \\x1b]0;owned\\x07\\x1b[2J end"), std::string::npos) << err;
}

TEST(UntrustedErrorText, TypedDatabaseNameEchoedByTheServerIsInert) {
  ASSERT_FALSE(testDSN().empty()) << "DBSAGE_TEST_DSN is not set; run scripts/test";
  const auto run = runDbsage({"-dsn", databaseDSN("x%1B%5B31m")});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.err.starts_with("dbsage: ")) << run.err;
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
  EXPECT_TRUE(isInert(run.err));
  EXPECT_NE(run.err.find("x\\x1b[31m"), std::string::npos) << run.err;
}

} // namespace
} // namespace dbsage::testing

// Bad input and odd data: names full of quoting characters reach every
// writer intact, bytes that are not UTF-8 still give valid UTF-8, setting
// values at their limits are evaluated without undefined behaviour, and every
// option error stops the run before it connects. The files a run is given
// (rules, a baseline) are read without waiting and quoted little, and no
// piece of a password reaches an error.
#include <filesystem>
#include <sys/stat.h>

#include "../checks/fake_inspector.h"
#include "checks/check.h"
#include "listener.h"
#include "osinspect/local.h"
#include "pg/session.h"
#include "report/json.h"
#include "report/markdown.h"
#include "safety_support.h"
#include "scratch_db.h"
#include "util/inert.h"
#include "util/strfmt.h"

namespace dbsage::testing {
namespace {

constexpr auto ident = pg::QuoteIdentifier;

// Names with every character that a writer must treat with care.
// Line breaks everywhere but in the database name, which PostgreSQL 19 refuses.
const std::string kDatabase = "dbsage_safety \"odd\", \\ |\t\u00fc";
const std::string kSchema = "sch \"q\", back\\slash | bar\nnew \u00fc";
const std::string kTable = "tab,\"q\"|\\x\r\n\u65e5\u672c";
const std::string kChild = "child \"c\"|";
const std::string kIndexA = "idx \"a\", b";
const std::string kIndexB = "idx\\b|c\nd";
const std::string kForeignKey = "fk \"f\", |\\\n";
// The server allows only lower-case letters, digits and underscores here.
const std::string kSlot = "dbsage_safety_slot_with_a_name_of_the_longest_length_allowed_63";

class OddNames : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    exec("DROP DATABASE IF EXISTS " + ident(kDatabase));
    exec("CREATE DATABASE " + ident(kDatabase));
    auto db = AdminConn::Open(testDSN(), kDatabase);
    ASSERT_TRUE(db) << db.error();
    const std::string table = ident(kSchema) + "." + ident(kTable);
    const std::string child = ident(kSchema) + "." + ident(kChild);
    for (const std::string &sql : {
             "CREATE SCHEMA " + ident(kSchema),
             // Over 1 MiB without a primary key, an index never scanned, and
             // a duplicate of it.
             "CREATE TABLE " + table + " (id int UNIQUE, note text)",
             "INSERT INTO " + table + " SELECT g, md5(g::text) FROM generate_series(1, 30000) g",
             "CREATE INDEX " + ident(kIndexA) + " ON " + table + " (note)",
             "CREATE INDEX " + ident(kIndexB) + " ON " + table + " (note)",
             "CREATE TABLE " + child + " (parent int CONSTRAINT " + ident(kForeignKey) +
                 " REFERENCES " + table + " (id))",
         }) {
      ASSERT_TRUE(executes(*db, sql));
    }
    exec("SELECT pg_create_physical_replication_slot('" + kSlot + "')");
  }

  void TearDown() override {
    exec("SELECT pg_drop_replication_slot('" + kSlot +
         "') FROM pg_replication_slots "
         "WHERE slot_name = '" +
         kSlot + "'");
    exec("DROP DATABASE IF EXISTS " + ident(kDatabase));
  }

  ProcessResult report(const std::string &format) {
    return runDbsage({"-dsn", testDSN(), "-all-databases", "-format", format}, {}, 120);
  }
};

TEST_F(OddNames, ReachEveryWriterIntact) {
  const auto json = report("json");
  ASSERT_TRUE(finishedReport(json)) << json.err;
  const auto doc = parseReport(json.out);
  ASSERT_TRUE(doc.is_object()) << "not valid JSON";
  const auto &databases = doc["databases"];
  EXPECT_NE(std::find(databases.begin(), databases.end(), kDatabase), databases.end());

  // The findings that carry the names, as the JSON writer gave them.
  const std::vector<std::string> items{
      kSchema + "." + kTable,                               // largest tables, no key
      kTable + ": [" + kIndexA + ", " + kIndexB + "]",      // duplicate indexes
      kSchema + "." + kChild + " (fk=" + kForeignKey + ")", // foreign key, no index
      kSchema + "." + kIndexA + " (" + kTable,              // unused index
      kSlot,                                                // inactive slot
  };
  std::vector<nlohmann::json> named;
  for (const std::string &item : items) {
    SCOPED_TRACE(item);
    const auto all = findings(doc);
    const auto found = std::ranges::find_if(all, [&](const nlohmann::json &a) {
      return a["message"].get<std::string>().find(item) != std::string::npos;
    });
    ASSERT_NE(found, all.end()) << json.out;
    named.push_back(*found);
  }

  // CSV as a standard reader reads it.
  const std::string csvPath =
      ::testing::TempDir() + "dbsage-safety-odd-" + std::to_string(::getpid()) + ".csv";
  const auto csv = report("csv");
  ASSERT_TRUE(finishedReport(csv)) << csv.err;
  std::ofstream(csvPath, std::ios::binary) << csv.out;
  const auto rows = runProcess(
      {"/usr/bin/env", "python3", "-c",
       "import csv, json, sys\n"
       "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))))",
       csvPath});
  std::remove(csvPath.c_str());
  ASSERT_EQ(rows.status, 0) << rows.err;
  const auto records = nlohmann::json::parse(rows.out);
  for (const auto &a : named) {
    const nlohmann::json want = {
        a.value("database", ""), a["section"],           a["level"], a["title"], a["message"],
        a.value("detail", ""),   a.value("doc_ref", ""), a["id"]};
    EXPECT_NE(std::find(records.begin(), records.end(), want), records.end()) << want.dump();
  }

  // Markdown: each finding is one table row, its cells escaped.
  const auto md = report("md");
  ASSERT_TRUE(finishedReport(md)) << md.err;
  for (const auto &a : named) {
    const std::string title =
        a.contains("database") ? "[" + a["database"].get<std::string>() + "] " : "";
    const std::string row = "\n| " + a["level"].get<std::string>() + " | " +
                            report::mdEscape(title + a["title"].get<std::string>()) + " | " +
                            report::mdEscape(a["message"].get<std::string>()) + " |\n";
    EXPECT_NE(md.out.find(row), std::string::npos) << row;
  }

  // The terminal shows the texts inert, each line break indented.
  const auto terminal = report("terminal");
  ASSERT_TRUE(finishedReport(terminal)) << terminal.err;
  for (const auto &a : named) {
    const std::string shown = util::inert(a["message"].get<std::string>(), "\n          ");
    EXPECT_NE(terminal.out.find(shown), std::string::npos) << shown;
  }
}

// Whether a strict UTF-8 reader takes `text` whole.
bool strictUTF8(const std::string &text) {
  const std::string path =
      ::testing::TempDir() + "dbsage-safety-utf8-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << text;
  const auto read =
      runProcess({"/usr/bin/env", "python3", "-c",
                  "import sys; open(sys.argv[1], 'rb').read().decode('utf-8')", path});
  std::remove(path.c_str());
  return read.status == 0;
}

// A database whose encoding accepts any byte: Latin-1 names, in a table and
// in the database's own name, come out as U+FFFD in valid JSON, and every
// other format is valid UTF-8 too.
TEST_F(ServerTest, Latin1NamesStillGiveValidUTF8) {
  const std::string ascii = "dbsage_safety_sql_ascii";
  const std::string latin1Db = "dbsage_safety_lat\xe9";
  exec("DROP DATABASE IF EXISTS " + ascii);
  exec("CREATE DATABASE " + ascii +
       " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  {
    auto db = AdminConn::Open(testDSN(), ascii);
    ASSERT_TRUE(db) << db.error();
    // Only a SQL_ASCII connection may name things with these bytes. Kept out
    // of the server's statement statistics: a text that is not UTF-8 there
    // makes every UTF-8 database refuse to read them, for the tests after
    // this one too.
    for (const std::string &sql :
         {std::string("SET pg_stat_statements.track = 'none'"),
          "CREATE TABLE " + ident("caf\xe9_\xff") + " (id int)",
          "DROP DATABASE IF EXISTS " + ident(latin1Db), "CREATE DATABASE " + ident(latin1Db)}) {
      ASSERT_TRUE(executes(*db, sql));
    }
  }
  const auto single = runDbsage({"-dsn", databaseDSN(ascii), "-format", "json"});
  const auto all = runDbsage({"-dsn", testDSN(), "-format", "json", "-all-databases"});
  std::vector<std::pair<std::string, ProcessResult>> others;
  for (const std::string format : {"terminal", "md", "csv"}) {
    others.emplace_back(format, runDbsage({"-dsn", databaseDSN(ascii), "-format", format}));
    others.emplace_back(format + " -all-databases",
                        runDbsage({"-dsn", testDSN(), "-format", format, "-all-databases"}));
  }
  {
    auto db = AdminConn::Open(testDSN(), ascii);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(executes(*db, "SET pg_stat_statements.track = 'none'"));
    ASSERT_TRUE(executes(*db, "DROP DATABASE " + ident(latin1Db)));
  }
  exec("DROP DATABASE " + ascii);

  ASSERT_TRUE(finishedReport(single)) << single.err;
  const auto doc = parseReport(single.out);
  ASSERT_TRUE(doc.is_object()) << "not valid JSON";
  const auto tables = findings(doc);
  EXPECT_NE(std::ranges::find_if(tables,
                                 [](const nlohmann::json &a) {
                                   return a["message"].get<std::string>().find(
                                              "public.caf\uFFFD_\uFFFD") != std::string::npos;
                                 }),
            tables.end())
      << single.out;

  ASSERT_TRUE(finishedReport(all)) << all.err;
  const auto cluster = parseReport(all.out);
  ASSERT_TRUE(cluster.is_object()) << "not valid JSON";
  const auto &names = cluster["databases"];
  EXPECT_NE(std::find(names.begin(), names.end(), "dbsage_safety_lat\uFFFD"), names.end());

  for (const auto &[label, run] : others) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(finishedReport(run)) << run.err;
    EXPECT_NE(run.out.find("\uFFFD"), std::string::npos) << run.out;
    EXPECT_TRUE(strictUTF8(run.out)) << run.out;
  }
}

// Every setting at the largest and then the smallest value the server
// allows, against hosts from nothing to everything: the checks evaluate
// without undefined behaviour (the sanitizer build stops on any) and the
// report stays valid.
TEST_F(ServerTest, SettingsAtTheirLimits) {
  const auto rows = admin_->query("SELECT name, min_val, max_val FROM pg_settings "
                                  "WHERE vartype IN ('integer', 'real')");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::tuple<std::string, std::string, std::string>> numeric;
  for (const AdminConn::Row &row : *rows) {
    ASSERT_TRUE(row[0] && row[1] && row[2]) << row[0].value_or("NULL");
    numeric.emplace_back(*row[0], *row[1], *row[2]);
  }
  ASSERT_GT(numeric.size(), 100u);

  FakeInspector empty;
  FakeInspector huge;
  const auto most = std::numeric_limits<std::uint64_t>::max();
  huge.cpus = osinspect::CPULimit{1e9, true};
  huge.effectiveMemory = osinspect::MemoryLimit{most, true};
  huge.environment = osinspect::Environment{"kubernetes", 2};
  huge.memory = osinspect::Memory{most, most, most, most};
  huge.devices = std::vector<osinspect::StorageDevice>{{"/dev/sda1", true, "ext4", "rw"}};
  for (const char *key :
       {"vm.swappiness", "vm.overcommit_memory", "vm.overcommit_ratio", "vm.nr_hugepages",
        "vm.dirty_ratio", "vm.dirty_background_ratio", "vm.dirty_bytes",
        "vm.dirty_background_bytes", "kernel.numa_balancing", "vm.zone_reclaim_mode"}) {
    huge.sysctls.emplace(key, "18446744073709551615");
    empty.sysctls.emplace(key, "0");
  }
  huge.thp = std::string("always");
  const osinspect::LocalInspector local;
  const std::pair<const char *, const osinspect::Inspector *> hosts[] = {
      {"no host", &noop_}, {"this host", &local}, {"empty host", &empty}, {"huge host", &huge}};

  for (const bool largest : {true, false}) {
    pg::Settings limits = settings_;
    for (const auto &[name, lo, hi] : numeric)
      limits.Set(name, largest ? hi : lo);
    for (const auto &[label, host] : hosts) {
      SCOPED_TRACE(std::string(largest ? "maxima, " : "minima, ") + label);
      const checks::Probe probe{.settings = &limits, .version = conn_->Version(), .os = host};
      const auto advice = checks::Default().RunAll(probe, *conn_);
      ASSERT_FALSE(advice.empty());
      for (const auto &a : advice) {
        EXPECT_FALSE(a.section.empty() || a.title.empty() || a.message.empty()) << a.title;
      }
      util::StringWriter out;
      ASSERT_TRUE(report::WriteJSON(out, model::NewReport("x", advice)));
      EXPECT_FALSE(parseReport(out.text()).is_null());
    }
  }
}

// The same through the program: a database whose sessions get the largest
// memory, cost and time settings a role may set.
TEST_F(ScratchDatabaseTest, SessionSettingsAtTheirMaxima) {
  // Those of the list that this server has (hash_mem_multiplier came in 13).
  const auto rows = admin_->query(
      "SELECT name, max_val FROM pg_settings WHERE name = ANY('"
      "{work_mem,maintenance_work_mem,temp_buffers,hash_mem_multiplier,effective_cache_size,"
      "random_page_cost,seq_page_cost,effective_io_concurrency,max_parallel_workers_per_gather,"
      "statement_timeout,lock_timeout,idle_in_transaction_session_timeout,"
      "log_min_duration_statement,log_temp_files,default_statistics_target,temp_file_limit}"
      "'::text[])");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::pair<std::string, std::string>> maxima;
  for (const AdminConn::Row &row : *rows) {
    ASSERT_TRUE(row[0] && row[1]) << row[0].value_or("NULL");
    maxima.emplace_back(*row[0], *row[1]);
  }
  ASSERT_GE(maxima.size(), 15u);
  for (const auto &[name, max] : maxima) {
    exec("ALTER DATABASE " + name_ + " SET " + name + " = '" + max + "'");
  }
  const auto run = runDbsage({"-dsn", databaseDSN(name_), "-format", "json", "-os-inspect"});
  ASSERT_TRUE(finishedReport(run)) << run.status << ": " << run.err;
  EXPECT_EQ(run.err, "");
  const auto doc = parseReport(run.out);
  ASSERT_TRUE(doc.is_object());
  for (const auto &a : findings(doc)) {
    // The lock-wait bound of the run itself still applies.
    EXPECT_EQ(a["message"].get<std::string>().find("lock timeout"), std::string::npos);
  }
}

// A directory of the test's own for the files a run is given, removed with it.
class GivenFiles : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    dir_ = ::testing::TempDir() + "dbsage-safety-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string &name, const std::string &text) const {
    const std::string at = dir_ + "/" + name;
    std::ofstream(at, std::ios::binary) << text;
    return at;
  }
  ProcessResult dbsage(std::vector<std::string> args, int limitSeconds = 120) {
    args.insert(args.begin(), {"-dsn", testDSN()});
    return runDbsage(args, {}, limitSeconds);
  }
  // An id of a finding the sandbox reports.
  std::string someId() {
    const auto doc = jsonReport(testDSN(), {});
    const auto all = findings(doc);
    return all.empty() ? std::string() : all.front()["id"].get<std::string>();
  }

  std::string dir_;
};

// A FIFO nobody writes to, a device and a directory, as rules and as a
// baseline: each is refused at once in one line naming the option and the
// path, where the FIFO once held the run past any -timeout.
TEST_F(GivenFiles, OnlyRegularFilesAreReadAndNoneIsWaitedOn) {
  const std::string fifo = dir_ + "/rules.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string option : {"-accept", "-baseline"}) {
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir_}) {
      SCOPED_TRACE(option + " " + path);
      const auto start = Clock::now();
      const auto run = dbsage({option, path, "-timeout", "5s"}, 20);
      EXPECT_LT(secondsSince(start), 10.0);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "dbsage: " + option + ": \"" + path + "\": not a regular file\n");
    }
  }
}

// The peak memory of a run given a small rule file and a small baseline is
// that of a run given none: reading no longer sets aside the 64 MiB bound.
TEST_F(GivenFiles, SmallFilesCostLittleMemory) {
  const std::string id = someId();
  ASSERT_FALSE(id.empty());
  const auto first = dbsage({"-format", "json"});
  ASSERT_TRUE(finishedReport(first)) << first.err;
  const std::string baseline = file("base.json", first.out);
  const std::string rules = file("rules.txt", id + " # known\n");
  // The children's peak resident set, in KiB, as the kernel counts it.
  const auto peakKiB = [&](const std::vector<std::string> &extra) {
    std::vector<std::string> argv{
        "/usr/bin/env",
        "python3",
        "-c",
        "import resource, subprocess, sys\n"
        "run = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
        "print(run.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
        dbsageBin(),
        "-dsn",
        testDSN(),
        "-format",
        "json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto run = runProcess(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    int status = -1;
    long kib = -1;
    std::istringstream(run.out) >> status >> kib;
    EXPECT_TRUE(status == 0 || status == 1) << run.out << run.err;
    return kib;
  };
  const long without = peakKiB({});
  const long with = peakKiB({"-accept", rules, "-baseline", baseline});
  ASSERT_GT(without, 0);
  // Far under the 64 MiB the reader once zeroed for each file, far over the
  // noise between two runs.
  EXPECT_LT(with - without, 16 * 1024) << "without " << without << " KiB, with " << with;
}

// Two rules for one id and database are refused with both lines, however
// many copies there are: an expired rule once made a finding per copy.
TEST_F(GivenFiles, ARepeatedRuleIsRefusedWithBothLines) {
  const std::string id = someId();
  ASSERT_FALSE(id.empty());
  const std::string lapsed = id + " until=2000-01-01 # was known\n";
  const std::string twice =
      file("twice.txt", "# reviewed\n\n" + lapsed + "\n" + id + " db=app # app only\n\n" + lapsed);
  const auto run = dbsage({"-accept", twice, "-format", "json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "dbsage: -accept: " + twice +
                         ":7: repeats the rule of line 3 (one rule per finding id and database)\n");

  std::string text;
  for (int i = 0; i < 50'000; ++i)
    text += lapsed;
  const auto many = dbsage({"-accept", file("many.txt", text), "-format", "json"});
  EXPECT_EQ(many.status, 2);
  EXPECT_EQ(many.out, "");
  EXPECT_TRUE(many.err.ends_with(":2: repeats the rule of line 1 (one rule per finding id and "
                                 "database)\n"))
      << many.err;

  // One rule per id and database: the expired rule is reported once.
  const std::string once = file("once.txt", lapsed + id + " db=app # app only\n");
  const auto doc = jsonReport(testDSN(), {"-accept", once});
  std::size_t expired = 0;
  for (const auto &a : findings(doc))
    expired += a["id"] == "run.accept-rule-expired" ? 1u : 0u;
  EXPECT_EQ(expired, 1u);
}

// A file that is no rule file (a link to a secret) is named with its line and
// nothing of its content, as rules and as a baseline; a rule file's long word
// is quoted 40 characters long, whatever its length.
TEST_F(GivenFiles, ErrorsQuoteLittleOfAFile) {
  const std::string secret = "root:$6$Zq8Xv$Wk7RjPm3TyQn5Lb:19000:0:99999:7:::\n";
  const std::string target = file("shadow", secret + "daemon:*:19000:0:99999:7:::\n");
  const std::string link = dir_ + "/rules-link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string word(3'000'000, 'w');
  const std::string clipped = std::string(40, 'w');
  struct Case {
    std::string option, path, err;
  };
  const std::string notRule = ":1: not a rule: its first word is no finding id (want ID "
                              "[db=NAME] [until=YYYY-MM-DD] # reason)\n";
  const Case cases[] = {
      {"-accept", link, "dbsage: -accept: " + link + notRule},
      {"-baseline", link, "dbsage: -baseline: " + link + " is not a dbsage JSON report\n"},
      {"-accept", file("word.txt", word + " # r\n"),
       "dbsage: -accept: " + dir_ + "/word.txt" + notRule},
      {"-accept", file("cache.txt", "cache." + word + " # r\n"),
       "dbsage: -accept: " + dir_ + "/cache.txt:1: unknown finding id \"cache." +
           std::string(34, 'w') + "\"\u2026\n"},
      {"-accept", file("second.txt", someId() + " # r\n" + word + "\x1b[2J # r\n"),
       "dbsage: -accept: " + dir_ + "/second.txt:2: unknown finding id \"" + clipped +
           "\"\u2026\n"},
      {"-accept", file("until.txt", someId() + " until=\u202e" + word + " # r\n"),
       "dbsage: -accept: " + dir_ + "/until.txt:1: bad date \"\\u202e" + std::string(39, 'w') +
           "\"\u2026 (want until=YYYY-MM-DD)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    const auto run = dbsage({c.option, c.path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.err.find("Zq8Xv"), std::string::npos);
  }
}

// Connection strings that carry a password libpq reads otherwise than meant
// (blanks without quotes, an '@' or a '/' in a URI's user information, an
// '&' in a query parameter): the error still says what is wrong, and no
// three characters of the password appear in it.
TEST_F(ServerTest, NoPieceOfAPasswordInAConnectionError) {
  const auto port = admin_->scalar("SELECT current_setting('port')");
  ASSERT_TRUE(port) << port.error();
  const std::string at = "127.0.0.1:" + *port;
  const std::string kw = "host=127.0.0.1 port=" + *port + " user=dbsage_pw dbname=postgres ";
  struct Case {
    std::string dsn;
    std::string password; // as meant, before any decoding
    std::string cause;    // what the error says is wrong
  };
  const Case cases[] = {
      {kw + "password=Zq8Xv Wk7Rj Pm3Ty", "Zq8Xv Wk7Rj Pm3Ty",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      {"password=Zq8Xv Wk7Rj Pm3Ty " + kw, "Zq8Xv Wk7Rj Pm3Ty", "missing \"=\" after \"xxxxx\""},
      {kw + "password=Zq8Xv Wk7Rj=Pm3Ty", "Zq8Xv Wk7Rj=Pm3Ty",
       "invalid connection option \"xxxxx\""},
      {kw + "password = 'Zq8Xv'Wk7Rj Pm3Ty'", "Zq8Xv'Wk7Rj Pm3Ty", "missing \"=\" after"},
      {kw + "password=Zq8Xv\\ Wk7Rj Pm3Ty", "Zq8Xv\\ Wk7Rj Pm3Ty", "missing \"=\" after"},
      {"postgres://dbsage_pw:Zq8@Xv Wk7Rj@" + at + "/postgres", "Zq8@Xv Wk7Rj",
       "could not translate host name"},
      {"postgresql://dbsage_pw:Zq8Xv@Wk7Rj@" + at + "/postgres?sslmode=disable", "Zq8Xv@Wk7Rj",
       "could not translate host name"},
      {"postgres://dbsage_pw:Zq8Xv/Wk7Rj@" + at + "/postgres", "Zq8Xv/Wk7Rj", "port"},
      {"postgres://dbsage_pw:Zq8Xv@Wk7Rj:Pm3Ty@" + at + "/postgres", "Zq8Xv@Wk7Rj:Pm3Ty", "port"},
      {"postgres://dbsage_pw:Zq8%40Xv Wk7%Rj@" + at + "/postgres", "Zq8%40Xv Wk7%Rj",
       "invalid percent-encoded token"},
      {"postgres://" + at + "/postgres?user=dbsage_pw&password=Zq8Xv&Wk7Rj", "Zq8Xv&Wk7Rj",
       "query parameter"},
      {"postgres://" + at + "/postgres?password=Zq8Xv&Wk7Rj=Pm3Ty", "Zq8Xv&Wk7Rj=Pm3Ty",
       "query parameter"},
      // Read as meant: the server refuses it, and says so.
      {"postgres://dbsage_pw:Zq8%40Xv%20Wk7Rj@" + at + "/postgres", "Zq8%40Xv%20Wk7Rj",
       "password authentication failed"},
      {kw + "password='Zq8Xv Wk7Rj'", "Zq8Xv Wk7Rj", "password authentication failed"},
  };
  // The password with each %XX decoded, as libpq decodes a URI's parts.
  const auto decoded = [](const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
          std::isxdigit(text[i + 2])) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  // Every three characters of the password as written and as decoded.
  const auto piecesOf = [&](const std::string &password) {
    std::vector<std::string> out;
    for (const std::string &form : {password, decoded(password)}) {
      for (std::size_t i = 0; i + 3 <= form.size(); ++i)
        out.push_back(form.substr(i, 3));
    }
    return out;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto run = runDbsage({"-dsn", c.dsn, "-format", "json"}, {}, 30);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("dbsage: connect: ")) << run.err;
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    for (const std::string &piece : piecesOf(c.password))
      EXPECT_EQ(run.err.find(piece), std::string::npos) << piece << " in " << run.err;
  }
}

TEST(OptionErrors, EachStopsBeforeConnecting) {
  const LoopbackListener server;
  ASSERT_FALSE(server.port().empty());
  const std::string dsn = "postgres://u@127.0.0.1:" + server.port() + "/db";
  const std::string usage = "Usage of dbsage:\n";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine; // empty: the usage listing alone
    bool usageFollows;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus", true},
      {{"-port", "5432x"}, "invalid value \"5432x\" for flag -port: parse error", true},
      {{"-port=0x1ffffffffffffffff"},
       "invalid value \"0x1ffffffffffffffff\" for flag -port: value out of range",
       true},
      {{"-host"}, "flag needs an argument: -host", true},
      {{"---host=x"}, "bad flag syntax: ---host=x", true},
      {{"-all-databases=yes"},
       "invalid boolean value \"yes\" for -all-databases: parse error",
       true},
      {{"-h"}, "", true},
      {{"--help"}, "", true},
      {{"-min-level", "WARN"},
       "dbsage: -min-level: invalid level \"WARN\" (want one of ok/info/todo/warn/bad/unknown)",
       false},
      {{"-sort", "Severity"},
       "dbsage: -sort: invalid value \"Severity\" (want section or severity)",
       false},
      {{"-format", "YAML"},
       "dbsage: -format: invalid value \"YAML\" (want terminal, json, csv, markdown, or "
       "prometheus)",
       false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"-dsn", dsn};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const auto run = runDbsage(args, {}, 30);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string head = c.firstLine.empty() ? "" : c.firstLine + "\n";
    EXPECT_TRUE(run.err.starts_with(head)) << run.err;
    EXPECT_EQ(run.err.substr(head.size()).starts_with(usage), c.usageFollows) << run.err;
    EXPECT_FALSE(server.connected()) << "the run connected despite the option error";
  }
}

} // namespace
} // namespace dbsage::testing

/*
 * Checks the Prometheus text exposition writer. Each test rebuilds its report through madeIn, with
 * a RunContext and a number of extra accepted findings, and writes it with promText. The whole
 * text is then compared, or only the lines that linesStarting picks by prefix. The cases cover
 * family layout, label escaping, the highest level per id and database, empty reports, grade
 * values and run times, and the return of write failures. The last two tests pass the output
 * through a temporary file to promtool and to the Python prometheus_client parser, running each
 * through popen. They are skipped when the tool is missing, unless DBSAGE_REQUIRE_TOOLS=1.
 */
#include "report/prometheus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report_test_support.h"

namespace dbsage::report {
namespace {

using model::Advice;
using model::Level;
using namespace std::chrono_literals;

// The time is 1700000000 s plus 999 ms and the duration 1234 ms. The tests expect a timestamp of
// 1700000000, with the fraction dropped, and a duration of 1.234.
model::RunContext contextFor(model::Target target) {
  return {.target = std::move(target),
          .generatedAt = std::chrono::sys_seconds{1700000000s} + 999ms,
          .duration = 1234ms};
}

// Target labels that need every escape, and findings that share an id at two
// levels, with and without a database, listed out of order.
model::RunContext smallContext() {
  // The host needs the backslash and quote escapes and the user needs the line-feed escape, so one
  // target exercises all three.
  return contextFor(
      {.host = "db\\prod \"east\"", .port = "5432", .database = "app", .user = "ops\nteam"});
}

model::Report smallReport() {
  return model::NewReport(
      "16.4", {
                  {.level = Level::Warn, .id = "replication.standby-lag"},
                  {.level = Level::Warn, .database = "app", .id = "cache.buffer-hit-ratio-low"},
                  {.level = Level::Info, .id = "replication.standby-lag"},
                  {.level = Level::Todo, .id = "cache.buffer-hit-ratio-low"},
              });
}

// The report made where `context` says, with `accepted` findings that rules
// accepted beside its own.
model::Report madeIn(const model::Report &report, const model::RunContext &context,
                     std::size_t accepted) {
  // The appended accepted findings are all bad. ExactText still shows bad 0, grade 3 and no
  // connection.ssl-disabled series, so accepted findings stay out of the counts, the grade, the
  // score and finding_level, and show only in dbsage_findings_accepted.
  std::vector<Advice> findings = report.All();
  findings.insert(findings.end(), accepted,
                  Advice{.level = Level::Bad, .id = "connection.ssl-disabled", .accepted = true});
  // The server version is reused and the context is attached last, so the rebuilt report carries
  // the test's target and times.
  return model::NewReport(report.ServerVersion(), std::move(findings)).WithContext(context);
}

std::string promText(const model::Report &report, const model::RunContext &context,
                     std::size_t accepted = 0) {
  util::StringWriter out;
  // Records a failed write but still returns the partial text for the caller's comparison.
  EXPECT_TRUE(WritePrometheus(out, madeIn(report, context, accepted)));
  return out.text();
}

// The matching lines are kept in output order, so comparing vectors also checks the order of the
// series.
std::vector<std::string> linesStarting(const std::string &text, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string &line : testing::linesOf(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// Each "{T}" stands for the target's labels, the same on every series.
std::string withTarget(std::string text, std::string_view target) {
  // The search resumes after the inserted text, so a target that itself contains "{T}" would not
  // be expanded again.
  for (auto at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at)) {
    text.replace(at, 3, target);
    at += target.size();
  }
  return text;
}

TEST(PrometheusReport, ExactText) {
  const std::string want = withTarget(
      R"(# HELP dbsage_findings Findings of the run by level, accepted findings left out.
# TYPE dbsage_findings gauge
dbsage_findings{{T},level="ok"} 0
dbsage_findings{{T},level="info"} 1
dbsage_findings{{T},level="todo"} 1
dbsage_findings{{T},level="warn"} 2
dbsage_findings{{T},level="bad"} 0
dbsage_findings{{T},level="unknown"} 0
# HELP dbsage_findings_accepted Findings of the run matched by an accepted-finding rule.
# TYPE dbsage_findings_accepted gauge
dbsage_findings_accepted{{T}} 2
# HELP dbsage_grade Grade of the run: A=4, B=3, C=2, D=1, F=0.
# TYPE dbsage_grade gauge
dbsage_grade{{T}} 3
# HELP dbsage_score Score of the run, 0 to 100.
# TYPE dbsage_score gauge
dbsage_score{{T}} 82
# HELP dbsage_finding_level Level of each kind of finding per database (ok=0, info=1, todo=2, warn=3, bad=4, unknown=5), the highest when several share both.
# TYPE dbsage_finding_level gauge
dbsage_finding_level{{T},id="cache.buffer-hit-ratio-low",database=""} 2
dbsage_finding_level{{T},id="cache.buffer-hit-ratio-low",database="app"} 3
dbsage_finding_level{{T},id="replication.standby-lag",database=""} 3
# HELP dbsage_run_duration_seconds How long the run took.
# TYPE dbsage_run_duration_seconds gauge
dbsage_run_duration_seconds{{T}} 1.234
# HELP dbsage_run_timestamp_seconds When the run's report was made, as Unix time.
# TYPE dbsage_run_timestamp_seconds gauge
dbsage_run_timestamp_seconds{{T}} 1700000000
)",
      R"(host="db\\prod \"east\"",port="5432",dbname="app",user="ops\nteam")");
  // Two accepted findings, both bad, show up only as dbsage_findings_accepted 2.
  EXPECT_EQ(promText(smallReport(), smallContext(), 2), want);
}

// Every label goes through the same escaping: the four target labels and a
// finding's database all carry the case's text.
TEST(PrometheusReport, LabelValuesEscaped) {
  const testing::TextCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"}, // a backslash and an n, not a line feed
      {"\\\"", "\\\\\\\""},
      // Controls and hidden characters as visible text, its backslash escaped
      // in turn: a reader that prints the file obeys none of them.
      {"cr\rtab\t", "cr\\\\rtab\\\\t"},
      {"\x1b]0;owned\x07\x1b[2J\x7f", "\\\\x1b]0;owned\\\\x07\\\\x1b[2J\\\\x7f"},
      {"\u202esredro\u200b \xc2\x9b", "\\\\u202esredro\\\\u200b \\\\u009b"},
      {"tag\U000e0041", "tag\\\\U000e0041"},
      {"caf\xe9 \xff", "caf\uFFFD \uFFFD"},
      {"Таблица 表 🙂", "Таблица 表 🙂"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const std::string in(c.in);
    const std::string want(c.want);
    const model::Report report =
        model::NewReport("16.4", {{.level = Level::Ok, .database = in, .id = "x.y"}});
    // The four strings fill host, port, database and user in that order, so every target label
    // carries the case's text.
    const std::string text = promText(report, contextFor({in, in, in, in}));
    // Only finding_level series carry all five labels, so this one line checks every escape at
    // once; level ok is written as 0.
    EXPECT_EQ(linesStarting(text, "dbsage_finding_level{"),
              std::vector<std::string>{"dbsage_finding_level{host=\"" + want + "\",port=\"" + want +
                                       "\",dbname=\"" + want + "\",user=\"" + want +
                                       "\",id=\"x.y\",database=\"" + want + "\"} 0"});
  }
}

TEST(PrometheusReport, FindingLevelIsTheHighestRankPerIdAndDatabase) {
  const model::Report report = model::NewReport(
      "16.4", {
                  {.level = Level::Bad, .id = "b.unknown-beats-bad"},
                  {.level = Level::Unknown, .id = "b.unknown-beats-bad"},
                  {.level = Level::Ok, .id = "b.unknown-beats-bad"},
                  {.level = static_cast<Level>(7), .id = "c.out-of-range"},
                  {.level = Level::Info, .database = "b", .id = "a.per-database"},
                  {.level = Level::Ok, .database = "a", .id = "a.per-database"},
                  {.level = Level::Warn, .database = "b", .id = "a.per-database"},
                  {.level = Level::Todo, .database = "", .id = "a.per-database"},
                  // Names that differ only in invalid bytes are written alike: one series.
                  {.level = Level::Info, .database = "d\xff", .id = "d.invalid"},
                  {.level = Level::Bad, .database = "d\xfe", .id = "d.invalid"},
                  // So are a control and the text of its escape.
                  {.level = Level::Warn, .database = "e\x1b", .id = "e.control"},
                  {.level = Level::Info, .database = "e\\x1b", .id = "e.control"},
              });
  const std::string t = R"(host="h",port="5432",dbname="d",user="u")";
  const std::string text = promText(report, contextFor({"h", "5432", "d", "u"}));
  // Series are ordered by id and then by database text: "", then "a", then "b".
  EXPECT_EQ(linesStarting(text, "dbsage_finding_level{"),
            (std::vector<std::string>{
                "dbsage_finding_level{" + t + R"(,id="a.per-database",database=""} 2)",
                "dbsage_finding_level{" + t + R"(,id="a.per-database",database="a"} 0)",
                "dbsage_finding_level{" + t + R"(,id="a.per-database",database="b"} 3)",
                "dbsage_finding_level{" + t + R"(,id="b.unknown-beats-bad",database=""} 5)",
                "dbsage_finding_level{" + t + R"(,id="c.out-of-range",database=""} 5)",
                "dbsage_finding_level{" + t + ",id=\"d.invalid\",database=\"d\uFFFD\"} 4",
                "dbsage_finding_level{" + t + R"(,id="e.control",database="e\\x1b"} 3)",
            }));
  // The out-of-range level counts as unknown.
  EXPECT_EQ(linesStarting(text, "dbsage_findings{" + t + ",level=\"unknown\"}"),
            std::vector<std::string>{"dbsage_findings{" + t + ",level=\"unknown\"} 2"});
}

TEST(PrometheusReport, EmptyReportKeepsEveryFamilyAndLevel) {
  // An empty target gives four empty labels. All six levels are still written as 0, grade 4 and
  // score 100. finding_level keeps its TYPE line without any sample, and the file still ends with
  // the timestamp series.
  const std::string text = promText(model::NewReport("16.4", {}), contextFor({}));
  const std::string t = R"(host="",port="",dbname="",user="")";
  std::vector<std::string> want;
  for (const char *level : {"ok", "info", "todo", "warn", "bad", "unknown"})
    want.push_back("dbsage_findings{" + t + ",level=\"" + level + "\"} 0");
  EXPECT_EQ(linesStarting(text, "dbsage_findings{"), want);
  EXPECT_EQ(linesStarting(text, "dbsage_grade{"),
            std::vector<std::string>{"dbsage_grade{" + t + "} 4"});
  EXPECT_EQ(linesStarting(text, "dbsage_score{"),
            std::vector<std::string>{"dbsage_score{" + t + "} 100"});
  EXPECT_EQ(linesStarting(text, "# TYPE dbsage_finding_level "),
            std::vector<std::string>{"# TYPE dbsage_finding_level gauge"});
  EXPECT_TRUE(linesStarting(text, "dbsage_finding_level{").empty()) << text;
  EXPECT_TRUE(text.ends_with("} 1700000000\n")) << text;
}

TEST(PrometheusReport, GradeValues) {
  // Score 100 less 25 per bad and 8 per warn finding.
  const struct {
    int bad, warn;
    std::string_view want;
  } cases[] = {{0, 0, "4"}, {0, 2, "3"}, {1, 0, "2"}, {1, 1, "1"}, {1, 2, "0"}, {5, 0, "0"}};
  for (const auto &c : cases) {
    std::vector<Advice> advice(static_cast<std::size_t>(c.bad), {.level = Level::Bad, .id = "x.b"});
    advice.insert(advice.end(), static_cast<std::size_t>(c.warn),
                  {.level = Level::Warn, .id = "x.w"});
    const model::Report report = model::NewReport("16.4", advice);
    // The trace shows the report's own Grade, so a failing case names its letter next to the wrong
    // number.
    SCOPED_TRACE(::testing::Message() << "grade " << report.Grade());
    const std::string text = promText(report, contextFor({}));
    EXPECT_EQ(linesStarting(text, "dbsage_grade{"),
              std::vector<std::string>{R"(dbsage_grade{host="",port="",dbname="",user=""} )" +
                                       std::string(c.want)});
  }
}

TEST(PrometheusReport, RunTimesInSeconds) {
  // The duration always has three decimals, even 0.000, and 61000 ms gives 61.000. The timestamp
  // is cut to whole seconds, so 1 s plus 999 ms gives 1. 4102444800 is above 2^31, so this case
  // checks seconds beyond the 32-bit signed range.
  const struct {
    std::chrono::milliseconds duration;
    std::chrono::system_clock::time_point at;
    std::string_view duration_text, at_text;
  } cases[] = {
      {0ms, std::chrono::system_clock::time_point{}, "0.000", "0"},
      {5ms, std::chrono::sys_seconds{1s} + 999ms, "0.005", "1"},
      {61000ms, std::chrono::sys_seconds{1700000000s}, "61.000", "1700000000"},
      {3723456ms, std::chrono::sys_seconds{4102444800s} + 1ms, "3723.456", "4102444800"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.duration_text);
    // The target is left empty, so every series carries four empty labels, which is the t prefix
    // below.
    const model::RunContext context{.generatedAt = c.at, .duration = c.duration};
    const std::string text = promText(model::NewReport("16.4", {}), context);
    const std::string t = R"({host="",port="",dbname="",user=""} )";
    EXPECT_EQ(
        linesStarting(text, "dbsage_run_"),
        (std::vector<std::string>{"dbsage_run_duration_seconds" + t + std::string(c.duration_text),
                                  "dbsage_run_timestamp_seconds" + t + std::string(c.at_text)}));
  }
}

TEST(PrometheusReport, EveryWriteFailureIsReturned) {
  // Uses the same report as ExactText, two accepted findings included.
  testing::expectEveryWriteFailureReturned([](util::Writer &out) {
    return WritePrometheus(out, madeIn(smallReport(), smallContext(), 2));
  });
}

// The output read back by real parsers: promtool (the exposition's own
// linter) and the Python client's parser. A missing tool skips, unless
// DBSAGE_REQUIRE_TOOLS=1 says the environment must have it.

struct ToolRun {
  // -1 when popen failed or the command did not exit normally.
  int exit;
  std::string output;
};

ToolRun run(const std::string &command) {
  // popen runs the command through /bin/sh. Joining stderr into the output lets a tool's error
  // messages appear in the assertion text.
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0, at end of stream or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status, so it is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool toolsRequired() {
  const char *value = std::getenv("DBSAGE_REQUIRE_TOOLS");
  // Only the exact value "1" makes a missing tool a failure; any other value or an unset variable
  // allows a skip.
  return value != nullptr && std::string_view(value) == "1";
}

// The first interpreter that has the client: python3 may be another
// installation than the one Debian's package went into.
std::optional<std::string> pythonWithClient() {
  // python3 is tried from PATH first, then /usr/bin/python3. The first that can import the parser
  // module is returned.
  for (const char *python : {"python3", "/usr/bin/python3"}) {
    if (run(std::string(python) + " -c 'import prometheus_client.parser'").exit == 0) return python;
  }
  return std::nullopt;
}

// Removes its file when done.
class TempFile {
public:
  // The process id and the case name keep paths apart across parallel test processes and across
  // cases.
  TempFile(std::string_view name, const std::string &content)
      : path_(::testing::TempDir() + "dbsage-prometheus-" + std::to_string(::getpid()) + "-" +
              std::string(name) + ".prom") {
    // Binary mode writes the bytes, any carriage return included, as they are. The temporary
    // stream is closed at the end of the statement, so the file is complete before a tool reads
    // it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // The result of std::remove is ignored.
  ~TempFile() { std::remove(path_.c_str()); }
  // Copying is deleted, so only one object removes the file.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// Target texts with every escape, controls, invalid UTF-8 and non-ASCII; a
// database name just as hostile.
model::RunContext hostileContext() {
  // The host adds a carriage return, a tab and a control to the three exposition escapes. The
  // database has an invalid byte. The user mixes a real line feed, a literal backslash-n, quotes
  // and non-ASCII text.
  return contextFor({.host = "db\\prod \"east\"\n\r\t\x1b[2J",
                     .port = "5432",
                     .database = "caf\xe9",
                     .user = "ops\nteam\\n \"Таблица\" 🙂"});
}

model::Report hostileReport() {
  std::vector<Advice> advice = smallReport().All();
  // Adds a bad finding whose database holds a control, a line feed, quotes and a trailing
  // backslash, so finding_level labels are tested as hard as the target's.
  advice.push_back({.level = Level::Bad, .database = "db\x1b[31m\n\"x\"\\", .id = "schema.odd"});
  return model::NewReport("16.4", advice);
}

TEST(PrometheusParsers, PromtoolAccepts) {
  // command -v exits non-zero when promtool is not on PATH.
  if (run("command -v promtool").exit != 0) {
    // With DBSAGE_REQUIRE_TOOLS=1 this fails the test; otherwise the test is skipped on the next
    // line.
    ASSERT_FALSE(toolsRequired()) << "promtool is missing (Debian package prometheus)";
    GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  }
  const struct {
    std::string_view name;
    model::Report report;
    model::RunContext context;
  } cases[] = {
      {"small", smallReport(), smallContext()},
      {"hostile", hostileReport(), hostileContext()},
      {"empty", model::NewReport("16.4", {}), contextFor({})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One accepted finding per case, so the accepted family carries a non-zero value too.
    const TempFile file(c.name, promText(c.report, c.context, 1));
    // promtool check metrics reads the exposition on stdin and exits 0 only if it passes its
    // checks. The path is single-quoted for the shell.
    const ToolRun check = run("promtool check metrics < '" + file.path() + "'");
    EXPECT_EQ(check.exit, 0) << check.output;
  }
}

// Reads every family back and compares each sample, labels included, with
// what was meant: the escaped target texts must come back exactly.
TEST(PrometheusParsers, PythonClientReadsBack) {
  const std::optional<std::string> python = pythonWithClient();
  if (!python) {
    ASSERT_FALSE(toolsRequired()) << "python3 without prometheus_client "
                                     "(Debian package python3-prometheus-client)";
    GTEST_SKIP() << "python3 without prometheus_client (Debian package "
                    "python3-prometheus-client)";
  }
  // Seven accepted findings: they must appear only in dbsage_findings_accepted.
  const TempFile file("readback", promText(hostileReport(), hostileContext(), 7));
  // newline="" reads a carriage return as the file has it, were one written.
  const ToolRun parsed =
      run(*python +
          " -c '"
          "import json, sys\n"
          "from prometheus_client.parser import text_string_to_metric_families\n"
          "text = open(sys.argv[1], encoding=\"utf-8\", newline=\"\").read()\n"
          "print(json.dumps([[f.name, f.type, s.name, s.labels, s.value]\n"
          "    for f in text_string_to_metric_families(text) for s in f.samples]))\n"
          "' '" +
          file.path() + "'");
  // A non-zero exit, from a failed import or a parse error, stops the test with the tool's output.
  ASSERT_EQ(parsed.exit, 0) << parsed.output;
  // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing, so
  // the next check reports the raw output.
  const auto samples = nlohmann::json::parse(parsed.output, nullptr, false);
  ASSERT_TRUE(samples.is_array()) << parsed.output;

  // The controls come back as the visible text they were written as.
  const nlohmann::json target = {{"host", "db\\prod \"east\"\n\\r\\t\\x1b[2J"},
                                 {"port", "5432"},
                                 {"dbname", "caf\uFFFD"},
                                 {"user", "ops\nteam\\n \"Таблица\" 🙂"}};
  // One expected sample: the family name equals the sample name, the type is gauge, and the target
  // labels are merged with the series' own, which update adds or replaces.
  const auto series = [&](std::string_view name, nlohmann::json own, double value) {
    nlohmann::json labels = target;
    if (!own.is_null()) labels.update(own);
    return nlohmann::json{std::string(name), "gauge", std::string(name), labels, value};
  };
  // The added bad finding makes bad 1, giving grade 0 and score 57. The seven accepted findings
  // appear only in dbsage_findings_accepted. schema.odd's database comes back as its escape text
  // at level 4.
  const nlohmann::json want = {
      series("dbsage_findings", {{"level", "ok"}}, 0),
      series("dbsage_findings", {{"level", "info"}}, 1),
      series("dbsage_findings", {{"level", "todo"}}, 1),
      series("dbsage_findings", {{"level", "warn"}}, 2),
      series("dbsage_findings", {{"level", "bad"}}, 1),
      series("dbsage_findings", {{"level", "unknown"}}, 0),
      series("dbsage_findings_accepted", {}, 7),
      series("dbsage_grade", {}, 0),
      series("dbsage_score", {}, 57),
      series("dbsage_finding_level", {{"id", "cache.buffer-hit-ratio-low"}, {"database", ""}}, 2),
      series("dbsage_finding_level", {{"id", "cache.buffer-hit-ratio-low"}, {"database", "app"}},
             3),
      series("dbsage_finding_level", {{"id", "replication.standby-lag"}, {"database", ""}}, 3),
      series("dbsage_finding_level", {{"id", "schema.odd"}, {"database", "db\\x1b[31m\n\"x\"\\"}},
             4),
      series("dbsage_run_duration_seconds", {}, 1.234),
      series("dbsage_run_timestamp_seconds", {}, 1700000000),
  };
  // The sizes are compared first, so a missing or extra sample stops the test before the loop
  // indexes past either array.
  ASSERT_EQ(samples.size(), want.size()) << samples.dump(2);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(samples[i], want[i]) << "sample " << i;
}

} // namespace
} // namespace dbsage::report

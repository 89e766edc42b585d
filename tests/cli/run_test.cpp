/*
 * Tests run on whole argument lists, capturing the exit status and both output streams in
 * StringWriters. The cases cover -version, option validation, help, and DSN parse errors.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

namespace dbsage::cli {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome runWith(std::vector<std::string> args) {
  util::StringWriter out;
  util::StringWriter err;
  const int status = run(args, out, err);
  return {status, out.text(), err.text()};
}

TEST(Run, VersionWinsOverOtherValidation) {
  // -version is honoured even though -min-level and -format here would fail validation; it prints
  // the version to out and exits 0.
  const auto o = runWith({"-min-level", "WARN", "-format", "yaml", "-version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0.2.0\n");
  EXPECT_EQ(o.err, "");
}

TEST(Run, ValidationMessages) {
  // Each message is one line, prefixed with "dbsage: " and the flag name, with exit status 2 and
  // nothing on out; missing files report the system's error text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-min-level", "WARN"},
       "dbsage: -min-level: invalid level \"WARN\" (want one of ok/info/todo/warn/bad/unknown)\n"},
      {{"-sort", "Severity"},
       "dbsage: -sort: invalid value \"Severity\" (want section or severity)\n"},
      {{"-format", "YAML"},
       "dbsage: -format: invalid value \"YAML\" (want terminal, json, csv, markdown, or "
       "prometheus)\n"},
      // The review's options fail before anything connects.
      {{"-fail-on", "bad,sometimes"},
       "dbsage: -fail-on: invalid value \"bad,sometimes\" (want levels such as bad, warn or "
       "unknown, and new, separated by commas)\n"},
      {{"-fail-on", "bad,"},
       "dbsage: -fail-on: invalid value \"bad,\" (want levels such as bad, warn or unknown, and "
       "new, separated by commas)\n"},
      {{"-fail-on", "bad,new"}, "dbsage: -fail-on: new needs -baseline\n"},
      {{"-show-accepted"}, "dbsage: -show-accepted needs -accept\n"},
      {{"-accept", "/nonexistent/rules"},
       "dbsage: -accept: \"/nonexistent/rules\": No such file or directory\n"},
      {{"-baseline", "/nonexistent/report.json"},
       "dbsage: -baseline: \"/nonexistent/report.json\": No such file or directory\n"},
  };
  for (const auto &[args, message] : cases) {
    SCOPED_TRACE(message);
    const auto o = runWith(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, message);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Run, ParseErrorsAndHelpExitTwo) {
  EXPECT_EQ(runWith({"-nope"}).status, 2);
  // Help exits 2 like a parse error and writes nothing to out.
  EXPECT_EQ(runWith({"-help"}).status, 2);
  EXPECT_EQ(runWith({"-help"}).out, "");
}

TEST(Run, UnparsableDSNIsAConnectError) {
  // The error keeps the "connect: parse DSN: " prefix, stays on one line, and never echoes the
  // password value from the DSN.
  const auto o = runWith({"-dsn", "host=x password=hunter2 port"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("dbsage: connect: parse DSN: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
}

TEST(Run, URIParseErrorsDoNotShowThePassword) {
  // The same holds for the URL form: a malformed percent escape and bracket must not bring the
  // password into the error.
  const auto o = runWith({"-dsn", "postgres://u:s3cret%zz@[::1/db"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("dbsage: connect: parse DSN: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
}

} // namespace
} // namespace dbsage::cli

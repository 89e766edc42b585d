/*
 * Tests the command-line parser. parseOptions fills an Options value and writes errors or help to
 * a StringWriter. parseIntOption and parseDurationOption check single values. durationText formats
 * a duration in the form the parser reads back. Usage text is compared with a golden file, so any
 * change to the flags must update that file too.
 */
#include "cli/flags.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace dbsage::cli {
namespace {

// Reads a whole file under the test-data directory given at build time through DBSAGE_TEST_DATA,
// returning its bytes unchanged for exact comparison.
std::string golden(const std::string &name) {
  std::ifstream in(std::string(DBSAGE_TEST_DATA) + "/golden/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Parsed {
  ParseOutcome outcome;
  Options options;
  std::string err;
};

// Each call uses a fresh writer, so err holds only what this one parse wrote.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  util::StringWriter err;
  p.outcome = parseOptions(args, p.options, err);
  p.err = err.text();
  return p;
}

TEST(Flags, UsageListing) {
  EXPECT_EQ(usageText(), golden("usage.txt"));
}

TEST(Flags, AcceptedForms) {
  // Single and double dashes work alike, and a value may follow as the next argument or after "=".
  // The port accepts a hex prefix: 0x10 is 16.
  EXPECT_EQ(parse({"-host", "db1", "--user=alice", "-port=0x10", "--dbname", "app"}).options.host,
            "db1");
  const auto p = parse({"-host", "db1", "--user=alice", "-port=0x10", "--dbname", "app"});
  EXPECT_EQ(p.outcome, ParseOutcome::Parsed);
  EXPECT_EQ(p.options.user, "alice");
  EXPECT_EQ(p.options.port, 16);
  EXPECT_EQ(p.options.dbname, "app");
  EXPECT_TRUE(p.err.empty());

  // A bare boolean flag sets true, and "=false" and "=T" are also read as boolean values.
  const auto booleans = parse({"-os-inspect", "--no-color=false", "-all-databases=T"});
  EXPECT_TRUE(booleans.options.osInspect);
  EXPECT_FALSE(booleans.options.noColor);
  EXPECT_TRUE(booleans.options.allDatabases);

  // A boolean never takes the next argument, so "false" ends the options.
  const auto stops = parse({"-version", "false", "-host", "x"});
  EXPECT_TRUE(stops.options.version);
  EXPECT_TRUE(stops.options.host.empty());

  // "--" ends the options, so the second -host is not read; a lone "-" also ends them, before any
  // flag is read.
  const auto dashdash = parse({"-host", "a", "--", "-host", "b"});
  EXPECT_EQ(dashdash.options.host, "a");
  const auto lone = parse({"-", "-host", "b"});
  EXPECT_TRUE(lone.options.host.empty());

  // Only the first "=" splits name from value, so the value may be empty or contain spaces and
  // further "=".
  EXPECT_EQ(parse({"-dsn="}).options.dsn, "");
  EXPECT_EQ(parse({"-dsn=host=x port=1"}).options.dsn, "host=x port=1");
  EXPECT_EQ(parse({"-format", "-json"}).options.format, "-json") << "a value may start with -";
}

TEST(Flags, PortForms) {
  // The prefixes 0x, 0X, 0o, 0b and a bare leading 0 pick the base (012470 in octal is 5432). A
  // sign is allowed, underscores may sit only between digits, and the full int64 range is
  // accepted.
  const std::pair<std::string, std::int64_t> ok[] = {{"5432", 5432},
                                                     {"0x1538", 5432},
                                                     {"0o12470", 5432},
                                                     {"0b1010100111000", 5432},
                                                     {"012470", 5432},
                                                     {"+5432", 5432},
                                                     {"-1", -1},
                                                     {"5_432", 5432},
                                                     {"0", 0},
                                                     {"0X1F", 31},
                                                     {"9223372036854775807", INT64_MAX},
                                                     {"-9223372036854775808", INT64_MIN}};
  for (const auto &[text, want] : ok) {
    SCOPED_TRACE(text);
    const auto got = parseIntOption(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // A leading 0 makes the rest octal, so "08" fails. A trailing space, a leading, doubled or
  // trailing underscore, a fraction, or a prefix with no digits all give "parse error". A
  // well-formed number past int64 gives "value out of range".
  const std::pair<std::string, std::string> bad[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"5432 ", "parse error"},
      {"_5432", "parse error"},
      {"5__4", "parse error"},
      {"54_", "parse error"},
      {"1.5", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"0xffffffffffffffffff", "value out of range"}};
  for (const auto &[text, message] : bad) {
    SCOPED_TRACE(text);
    const auto got = parseIntOption(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(Flags, TimeoutForms) {
  using std::chrono::milliseconds;
  // Every number needs a unit, and fractions and combined units add up: 2m30s500ms is 120000 +
  // 30000 + 500 = 150500 ms. 0.0015 s comes out as 1 ms.
  const std::pair<std::string, milliseconds> ok[] = {
      {"90s", milliseconds(90'000)},      {"10m", milliseconds(600'000)},
      {"1h30m", milliseconds(5'400'000)}, {"1.5m", milliseconds(90'000)},
      {"250ms", milliseconds(250)},       {"2m30s500ms", milliseconds(150'500)},
      {"0.0015s", milliseconds(1)}};
  for (const auto &[text, want] : ok) {
    SCOPED_TRACE(text);
    const auto got = parseDurationOption(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // A result under one millisecond counts as zero, so 0.0001s is "not positive" like 0s. Signs,
  // exponents, spaces and "inf" are parse errors, and 9000h is too large.
  const std::pair<std::string, std::string> bad[] = {
      {"", "parse error"},         {"90", "parse error"},          {"s", "parse error"},
      {"10x", "parse error"},      {"-5s", "parse error"},         {"1e3s", "parse error"},
      {"5 s", "parse error"},      {"infs", "parse error"},        {"0s", "not positive"},
      {"0.0001s", "not positive"}, {"9000h", "value out of range"}};
  for (const auto &[text, message] : bad) {
    SCOPED_TRACE(text);
    const auto got = parseDurationOption(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
  EXPECT_EQ(parse({"-timeout", "45s"}).options.timeout, milliseconds(45'000));
  EXPECT_EQ(parse({"--timeout=2m"}).options.timeout, milliseconds(120'000));
  // With no -timeout given, the default is pg::kWorkBound.
  EXPECT_EQ(parse({}).options.timeout, pg::kWorkBound);
}

TEST(Flags, DurationText) {
  using std::chrono::milliseconds;
  // Units are written from hours down, and a zero middle unit is kept once a larger unit appears
  // (5m0s, 1h0m0s). Seconds carry fractions, and a duration under a second prints in ms.
  const std::pair<milliseconds, std::string> cases[] = {{milliseconds(300'000), "5m0s"},
                                                        {milliseconds(90'000), "1m30s"},
                                                        {milliseconds(3'600'000), "1h0m0s"},
                                                        {milliseconds(3'661'500), "1h1m1.5s"},
                                                        {milliseconds(1'250), "1.25s"},
                                                        {milliseconds(250), "250ms"},
                                                        {milliseconds(0), "0s"}};
  for (const auto &[duration, text] : cases) {
    EXPECT_EQ(durationText(duration), text);
    // Zero is skipped for the round trip because the parser rejects 0s as not positive.
    if (duration.count() > 0) {
      EXPECT_EQ(parseDurationOption(text), duration) << text;
    }
  }
}

TEST(Flags, ErrorsPrintOneLineThenUsage) {
  // A double-dash flag is reported with a single dash, three dashes or an empty name is bad
  // syntax, and boolean errors use their own wording.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"---host"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-os-inspect=maybe"}, "invalid boolean value \"maybe\" for -os-inspect: parse error"},
      {{"-no-color="}, "invalid boolean value \"\" for -no-color: parse error"},
      {{"-timeout", "90"}, "invalid value \"90\" for flag -timeout: parse error"},
      {{"-timeout=0s"}, "invalid value \"0s\" for flag -timeout: not positive"},
  };
  for (const auto &[args, line] : cases) {
    SCOPED_TRACE(line);
    const auto p = parse(args);
    EXPECT_EQ(p.outcome, ParseOutcome::Failed);
    // Errors go to the error writer as one line followed by the full usage text.
    EXPECT_EQ(p.err, line + "\n" + golden("usage.txt"));
  }
}

TEST(Flags, HelpWritesUsageOnly) {
  // All four help spellings give the Help outcome and print the usage alone, with no error line.
  for (const char *help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    const auto p = parse({help});
    EXPECT_EQ(p.outcome, ParseOutcome::Help);
    EXPECT_EQ(p.err, golden("usage.txt"));
  }
}

} // namespace
} // namespace dbsage::cli

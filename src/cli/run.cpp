#include "cli/run.h"

#include <algorithm>
#include <cctype>

#include "auditrun/analyze.h"
#include "cli/dsn.h"
#include "cli/flags.h"
#include "model/report.h"
#include "pg/conn.h"
#include "report/csv.h"
#include "report/json.h"
#include "report/markdown.h"
#include "report/terminal.h"
#include "util/strfmt.h"

namespace dbsage::cli {

namespace {

enum class Format { Terminal, JSON, CSV, Markdown };

std::optional<Format> parseFormat(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "terminal" || lowered == "text") return Format::Terminal;
  if (lowered == "json") return Format::JSON;
  if (lowered == "csv") return Format::CSV;
  if (lowered == "markdown" || lowered == "md") return Format::Markdown;
  return std::nullopt;
}

std::string connectionString(const Options &options) {
  if (!options.dsn.empty()) return options.dsn;
  if (options.host.empty() && options.user.empty() && options.dbname.empty()) return {};
  return buildDSN(options.user, options.host, options.port, options.dbname);
}

int fail(util::Writer &err, const std::string &message) {
  (void)err.Write(message);
  return 2;
}

// How the write error message names the format.
std::string_view formatName(Format format) {
  switch (format) {
  case Format::CSV:
    return "CSV";
  case Format::JSON:
    return "JSON";
  case Format::Markdown:
    return "Markdown";
  case Format::Terminal:
    break;
  }
  return "terminal";
}

util::Status writeReport(Format format, const Options &options, util::Writer &out,
                         const model::Report &report) {
  switch (format) {
  case Format::CSV:
    return report::WriteCSV(out, report);
  case Format::JSON:
    return report::WriteJSON(out, report);
  case Format::Markdown:
    return report::WriteMarkdown(out, report);
  case Format::Terminal:
    break;
  }
  const auto fd = out.fd();
  const bool color = !options.noColor && fd && report::ColorEnabled(*fd);
  return report::WriteTerminal(out, report, color, options.sort == "severity");
}

} // namespace

int run(std::span<const std::string> args, util::Writer &out, util::Writer &err) {
  Options options;
  if (parseOptions(args, options, err) != ParseOutcome::Parsed) return 2;
  if (options.version) {
    // A version that never reached its reader is a failure, not a success.
    if (auto written = out.Write(std::string(kVersion) + "\n"); !written) {
      return fail(err, util::strfmt("dbsage: write version: %v\n", written.error()));
    }
    return 0;
  }
  const auto minLevel = model::ParseLevel(options.minLevel);
  if (!minLevel) return fail(err, util::strfmt("dbsage: -min-level: %v\n", minLevel.error()));
  if (options.sort != "section" && options.sort != "severity") {
    return fail(err, util::strfmt("dbsage: -sort: invalid value %q (want section or severity)\n",
                                  options.sort));
  }
  const auto format = parseFormat(options.format);
  if (!format) {
    return fail(
        err,
        util::strfmt("dbsage: -format: invalid value %q (want terminal, json, csv, or markdown)\n",
                     options.format));
  }

  // An interrupted run leaves no statement running on the server.
  pg::CancelOnInterrupt();
  auto analysis =
      auditrun::Analyze({connectionString(options), options.osInspect, {}, options.allDatabases});
  if (!analysis) return fail(err, util::strfmt("dbsage: %v\n", analysis.error()));
  model::Report &report = analysis->report;

  // Decided on every finding, before the display filter can hide any.
  const int status = report.ExitCode();
  if (options.sort == "severity") report.advice = model::SortBySeverity(report.advice);
  report.advice = model::FilterByMinLevel(report.advice, *minLevel);

  if (auto written = writeReport(*format, options, out, report); !written) {
    return fail(err, util::strfmt("dbsage: write %s: %v\n", formatName(*format), written.error()));
  }
  if (analysis->connectionLost) {
    return fail(err, util::strfmt("dbsage: connection lost: %v\n", *analysis->connectionLost));
  }
  return status;
}

} // namespace dbsage::cli

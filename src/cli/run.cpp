#include "cli/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <unistd.h>

#include "auditrun/analyze.h"
#include "cli/dsn.h"
#include "cli/flags.h"
#include "cli/review.h"
#include "model/report.h"
#include "pg/conn.h"
#include "report/csv.h"
#include "report/json.h"
#include "report/markdown.h"
#include "report/prometheus.h"
#include "report/terminal.h"
#include "util/inert.h"
#include "util/strfmt.h"

namespace dbsage::cli {

namespace {

enum class Format { Terminal, JSON, CSV, Markdown, Prometheus };

std::optional<Format> parseFormat(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "terminal" || lowered == "text") return Format::Terminal;
  if (lowered == "json") return Format::JSON;
  if (lowered == "csv") return Format::CSV;
  if (lowered == "markdown" || lowered == "md") return Format::Markdown;
  if (lowered == "prometheus") return Format::Prometheus;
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

// An error line whose cause may hold a server's or a user's text (a FATAL
// message echoing a database name): shown inert, and kept on one line.
int failWith(util::Writer &err, std::string_view context, const util::Error &error) {
  return fail(err, util::strfmt("dbsage: %s%s\n", context, util::inert(error.message(), " ")));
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
  case Format::Prometheus:
    return "Prometheus";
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
  case Format::Prometheus:
    return report::WritePrometheus(out, report);
  case Format::Terminal:
    break;
  }
  const auto fd = out.fd();
  const bool color = !options.noColor && fd && report::ColorEnabled(*fd);
  return report::WriteTerminal(out, report, color, options.sort == "severity");
}

// One line on a terminal's standard error that says which database an
// all-databases run is at, rewritten in place and erased before anything
// else is written; nothing at all when standard error is not a terminal.
class ProgressLine {
public:
  explicit ProgressLine(util::Writer &err)
      : err_(err), shown_(err.fd() && ::isatty(*err.fd()) == 1) {}

  std::function<void(std::size_t, std::size_t, std::string_view)> callback() {
    if (!shown_) return {};
    return [this](std::size_t at, std::size_t of, std::string_view name) {
      // A name is the server's text: quoted, so that it cannot move the cursor.
      (void)err_.Write(util::strfmt("\r\x1b[Kdatabase %d of %d: %q", at, of, name));
      drawn_ = true;
    };
  }
  void erase() {
    if (drawn_) (void)err_.Write("\r\x1b[K");
    drawn_ = false;
  }

private:
  util::Writer &err_;
  bool shown_;
  bool drawn_ = false;
};

} // namespace

int run(std::span<const std::string> args, util::Writer &out, util::Writer &err) {
  Options options;
  if (parseOptions(args, options, err) != ParseOutcome::Parsed) return 2;
  if (options.version) {
    // A version that never reached its reader is a failure, not a success.
    if (auto written = out.Write(std::string(kVersion) + "\n"); !written) {
      return failWith(err, "write version: ", written.error());
    }
    return 0;
  }
  const auto minLevel = model::ParseLevel(options.minLevel);
  if (!minLevel) return failWith(err, "-min-level: ", minLevel.error());
  if (options.sort != "section" && options.sort != "severity") {
    return fail(err, util::strfmt("dbsage: -sort: invalid value %q (want section or severity)\n",
                                  options.sort));
  }
  const auto format = parseFormat(options.format);
  if (!format) {
    return fail(err, util::strfmt("dbsage: -format: invalid value %q (want terminal, json, csv, "
                                  "markdown, or prometheus)\n",
                                  options.format));
  }
  const auto review = PrepareReview(options);
  if (!review) return failWith(err, "", review.error());

  // An interrupted run leaves no statement running on the server.
  pg::CancelOnInterrupt();
  ProgressLine progress(err);
  const auto started = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  auto analysis = auditrun::Analyze({connectionString(options),
                                     options.osInspect,
                                     {},
                                     options.allDatabases,
                                     progress.callback(),
                                     options.timeout,
                                     options.timeoutTotal});
  progress.erase();
  if (!analysis) return failWith(err, "", analysis.error());
  const model::RunContext context{.target = analysis->target,
                                  .generatedAt = now,
                                  .duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started),
                                  .dbsageVersion = std::string(kVersion),
                                  .acceptFile = options.acceptFile};
  const auto reviewed = Reviewed(*analysis, *review, context, now);
  if (!reviewed) return failWith(err, "", reviewed.error());
  // Sorting and -min-level choose what is shown; summary, grade and exit
  // status stay those of every finding.
  const model::Report report =
      reviewed->Showing(options.sort == "severity", *minLevel, options.showAccepted);

  if (auto written = writeReport(*format, options, out, report); !written) {
    return failWith(err, util::strfmt("write %s: ", formatName(*format)), written.error());
  }
  if (analysis->connectionLost) {
    return failWith(err, "connection lost: ", *analysis->connectionLost);
  }
  if (analysis->timeUp) return failWith(err, "", *analysis->timeUp);
  if (analysis->noneAnalysed) return failWith(err, "", *analysis->noneAnalysed);
  return report.ExitCode(review->failOn);
}

} // namespace dbsage::cli

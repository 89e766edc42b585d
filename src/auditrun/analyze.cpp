#include "auditrun/analyze.h"

#include "checks/visibility.h"
#include "osinspect/local.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "util/append.h"
#include "util/caplist.h"
#include "util/strfmt.h"

namespace dbsage::auditrun {

namespace {

// The session's own reads travel together: the settings, and on the main
// connection the role and the database list too.
util::Result<pg::Settings> prepareSession(pg::Conn &conn, std::vector<pg::Statement> also = {}) {
  conn.Prefetch(pg::LoadSettingsStatement());
  for (const pg::Statement &statement : also)
    conn.Prefetch(statement);
  auto settings = pg::LoadSettings(conn);
  if (!settings) return std::unexpected(util::wrap("load settings", settings.error()));
  conn.RespectLimits(*settings);
  return settings;
}

// The sections of the run's own findings, as RunKinds lists them.
constexpr checks::Section kLostSection(kRunName, "Connection");
constexpr checks::Section kFailedSection(kRunName, "Per-Database");
constexpr checks::Section kExpiredSection(kRunName, "Accepted Findings");

// What a run whose main connection broke still reports: everything
// gathered so far and this.
model::Advice connectionLostAdvice(const util::Error &cause) {
  return kLostSection.failed(
      {.id = "connection-lost",
       .title = "Connection lost",
       .message = "The connection to the server was lost; the remaining checks did not "
                  "run: %v"},
      cause);
}

Analysis lostRun(const pg::Conn &conn, std::vector<model::Advice> findings) {
  findings.push_back(connectionLostAdvice(*conn.Lost()));
  return Analysis{model::NewReport(conn.Version().String(), std::move(findings)), *conn.Lost()};
}

// A run that reached none of the databases it found saw nothing to grade
// them by (a pooler or pg_hba refusing every one, say): it has failed, even
// though each failure is only an unknown finding. No databases is no failure.
std::optional<util::Error> noneAnalysed(std::size_t failed, std::size_t found) {
  if (found == 0 || failed < found) return std::nullopt;
  return util::Error(
      util::strfmt("no database could be analysed (%d of %d failed)", failed, found));
}

using SteadyTime = std::chrono::steady_clock::time_point;

// When a run that started at `start` must end; max() for no bound.
SteadyTime runEndOf(SteadyTime start, std::chrono::milliseconds runBound) {
  return runBound.count() > 0 ? start + runBound : SteadyTime::max();
}

// The time the run has left, as a connection's work bound: no more than
// `workBound`, and not below zero.
std::chrono::milliseconds timeLeft(SteadyTime runEnd, std::chrono::milliseconds workBound) {
  const auto now = std::chrono::steady_clock::now();
  if (runEnd <= now) return std::chrono::milliseconds{0};
  return std::min(workBound, std::chrono::ceil<std::chrono::milliseconds>(runEnd - now));
}

// Whether the run's time is up. A wait counts its time in whole
// milliseconds and so may give up that much before the bound.
bool timeIsUp(SteadyTime runEnd) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds{2} >= runEnd;
}

std::string boundText(std::chrono::milliseconds runBound) {
  return util::strfmt("-timeout-total (%s s)",
                      util::formatG(std::chrono::duration<double>(runBound).count()));
}

// The databases of an all-databases run that its run bound left out (the
// first of them cut off half-way when `cutOff`): a finding for each, and
// the error that fails the run.
util::Error unreached(std::vector<model::Advice> &findings, std::span<const std::string> names,
                      std::chrono::milliseconds runBound, bool cutOff) {
  const std::string bound = boundText(runBound);
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string why = i == 0 && cutOff
                                ? util::strfmt("cut off at the run's bound, %s", bound)
                                : util::strfmt("not reached within the run's bound, %s", bound);
    findings.push_back(dbFailureAdvice(names[i], util::Error(why)));
    quoted.push_back(util::strfmt("%q", names[i]));
  }
  // The findings name every one; a line of standard error, the first few.
  constexpr std::size_t kNamed = 10;
  const util::CappedList named = util::capList(quoted, kNamed);
  std::string list;
  for (const std::string &name : named.kept)
    list += (list.empty() ? "" : ", ") + name;
  return util::Error(util::strfmt("the run did not end within %s; databases not analysed: %s%s",
                                  bound, list, named.tail));
}

// Records that every check of `registry`, and the run's own findings, ran
// to their end in `database`.
void recordRan(model::Coverage &ran, const std::string &database,
               const checks::Registry &registry) {
  auto &names = ran[database];
  names.emplace(kRunName);
  for (const checks::Entry &entry : registry.entries())
    names.emplace(entry.info->name);
}

} // namespace

model::Advice dbFailureAdvice(std::string_view name, const util::Error &err) {
  model::Advice advice =
      kFailedSection.formatted(model::Level::Unknown,
                               checks::FormatTexts<2>{.id = "database-failed",
                                                      .title = "Database analysis failed",
                                                      .message = "Could not analyze "
                                                                 "database %q: %v"},
                               name, err);
  advice.database = name;
  return advice;
}

model::Advice expiredRuleAdvice(std::string_view id, std::string_view file, std::size_t line,
                                std::string_view until, std::string_view reason) {
  return kExpiredSection.formatted(
      model::Level::Info,
      checks::FormatTexts<5>{
          .id = "accept-rule-expired",
          .title = "Accepted-finding rule expired",
          .message = "The rule for %s at %s:%d accepted it until %s (%q); its findings "
                     "count again.",
          .detail = "Look at the finding again: fix it, or renew the rule with a later "
                    "until= date if the risk is still accepted."},
      id, file, line, until, reason);
}

std::span<const RunKind> RunKinds() {
  static constexpr RunKind kKinds[] = {
      {kLostSection.name(),
       {.id = "connection-lost",
        .levels = {model::Level::Unknown},
        .title = "Connection lost",
        .meaning = "The main connection broke during the run; the checks after it did not run "
                   "and their findings are missing."}},
      {kFailedSection.name(),
       {.id = "database-failed",
        .levels = {model::Level::Unknown},
        .title = "Database analysis failed",
        .meaning = "An all-databases run could not connect to or analyse one database; its "
                   "database-scoped findings are missing."}},
      {kExpiredSection.name(),
       {.id = "accept-rule-expired",
        .levels = {model::Level::Info},
        .title = "Accepted-finding rule expired",
        .meaning = "A rule of the -accept file is past its until= date, so the findings it "
                   "accepted count again; the rule needs a fresh review."}},
  };
  return kKinds;
}

util::Result<std::vector<model::Advice>>
analyzeDatabase(std::string_view dsn, std::string_view name, const osinspect::Inspector &inspector,
                std::chrono::system_clock::time_point now, const pg::Replication &replication,
                const pg::Visibility &visibility, const checks::Registry &registry,
                std::chrono::milliseconds workBound, std::chrono::steady_clock::time_point runEnd) {
  auto conn = pg::ConnectDB(dsn, name, runEnd);
  if (!conn) return std::unexpected(util::wrap("connect", conn.error()));
  conn->BoundWork(timeLeft(runEnd, workBound));
  auto settings = prepareSession(*conn);
  if (!settings) return std::unexpected(settings.error());
  const checks::Probe probe{.settings = &*settings,
                            .version = conn->Version(),
                            .os = &inspector,
                            .instant = now,
                            .replication = replication,
                            .visibility = visibility,
                            .eachDatabase = true};
  auto findings = registry.RunAll(probe, *conn);
  if (conn->Lost()) return std::unexpected(util::wrap("connection lost", *conn->Lost()));
  for (auto &finding : findings)
    finding.database = name;
  return findings;
}

namespace {

// The run over the main connection, once it is open; it must be done by `runEnd`.
util::Result<Analysis> analyzeOver(pg::Conn &conn, const Options &options, SteadyTime runEnd) {
  std::vector<pg::Statement> mainReads = pg::DetectReplicationStatements();
  if (options.allDatabases) mainReads.push_back(pg::ListUserDatabasesStatement());
  // Last, as it is read before the checks send theirs: every reply of this
  // round trip has then arrived, and none can split the checks' round trip.
  mainReads.push_back(pg::DetectVisibilityStatement(conn.Version()));
  auto settings = prepareSession(conn, std::move(mainReads));
  if (!settings) return std::unexpected(settings.error());
  const pg::Replication replication = pg::DetectReplication(conn).value_or(pg::Replication{});
  // The same role on the same server: every database's connection sees as much.
  const pg::Visibility visibility =
      pg::DetectVisibility(conn, conn.Version()).value_or(pg::Visibility{});

  const osinspect::NoopInspector noop;
  const osinspect::LocalInspector local;
  const osinspect::Inspector &inspector =
      options.osInspect ? static_cast<const osinspect::Inspector &>(local) : noop;
  const checks::Probe probe{.settings = &*settings,
                            .version = conn.Version(),
                            .os = &inspector,
                            .instant = options.now,
                            .replication = replication,
                            .visibility = visibility};

  model::Coverage ran;
  if (!options.allDatabases) {
    const checks::Registry all = checks::Default();
    auto findings = all.RunAll(probe, conn);
    if (conn.Lost()) return lostRun(conn, std::move(findings));
    recordRan(ran, "", all);
    return Analysis{
        model::NewReport(conn.Version().String(), std::move(findings)).WithCoverage(std::move(ran)),
        {}};
  }
  const checks::Registry clusterWide = checks::ClusterWide();
  auto findings = clusterWide.RunAll(probe, conn);
  if (conn.Lost()) return lostRun(conn, std::move(findings));
  recordRan(ran, "", clusterWide);
  auto names = pg::ListUserDatabases(conn);
  if (!names) return std::unexpected(util::wrap("list databases", names.error()));
  const checks::Registry perDatabase = checks::PerDatabase();
  std::size_t failed = 0;
  std::size_t at = 0;
  bool cutOff = false; // the run's bound ended the work on names[at]
  for (; at < names->size() && !timeIsUp(runEnd); ++at) {
    const std::string &name = (*names)[at];
    if (options.progress) options.progress(at + 1, names->size(), name);
    auto found = analyzeDatabase(options.dsn, name, inspector, options.now, replication, visibility,
                                 perDatabase, options.workBound, runEnd);
    if (!found && timeIsUp(runEnd)) {
      cutOff = true;
      break;
    }
    if (!found) {
      findings.push_back(dbFailureAdvice(name, found.error()));
      ++failed;
      continue;
    }
    util::append(findings, std::move(*found));
    recordRan(ran, name, perDatabase);
  }
  std::optional<util::Error> timeUp;
  if (at < names->size()) {
    timeUp = unreached(findings, std::span(*names).subspan(at), options.runBound, cutOff);
    failed += names->size() - at;
  }
  checks::keepFirstUnseen(findings);
  std::optional<util::Error> none = noneAnalysed(failed, names->size());
  model::Report report =
      model::NewReport(conn.Version().String(), std::move(findings), std::move(*names))
          .WithCoverage(std::move(ran));
  return Analysis{std::move(report), {}, std::move(none), std::move(timeUp)};
}

} // namespace

util::Result<Analysis> Analyze(const Options &options) {
  const SteadyTime runEnd = runEndOf(std::chrono::steady_clock::now(), options.runBound);
  auto conn = pg::Connect(options.dsn, runEnd);
  if (!conn) return std::unexpected(util::wrap("connect", conn.error()));
  conn->BoundWork(timeLeft(runEnd, options.workBound));
  auto analysis = analyzeOver(*conn, options, runEnd);
  if (analysis) {
    pg::Endpoint where = conn->Where();
    analysis->target = {std::move(where.host), std::move(where.port), std::move(where.database),
                        std::move(where.user)};
  }
  return analysis;
}

} // namespace dbsage::auditrun

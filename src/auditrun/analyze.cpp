#include "auditrun/analyze.h"

#include "osinspect/local.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "util/strfmt.h"

namespace dbsage::auditrun {

namespace {

// A statement that waits behind another session's lock would stall the whole
// run; bound the wait for this session only. It runs after the settings are
// loaded, so the checks still see the server's own lock_timeout.
util::Status boundLockWaits(pg::Conn &conn) {
  std::string previous;
  return conn.QueryRow("SELECT set_config('lock_timeout', '3s', false)").Scan(previous);
}

util::Result<pg::Settings> prepareSession(pg::Conn &conn) {
  auto settings = pg::LoadSettings(conn);
  if (!settings) return std::unexpected(util::wrap("load settings", settings.error()));
  // A failure here shows up again in the checks' own statements.
  (void)boundLockWaits(conn);
  return settings;
}

} // namespace

model::Advice dbFailureAdvice(std::string_view name, const util::Error &err) {
  return model::Advice{model::Level::Unknown,
                       "Per-Database",
                       "Database analysis failed",
                       util::strfmt("Could not analyze database %q: %v", name, err),
                       {},
                       {},
                       std::string(name)};
}

util::Result<std::vector<model::Advice>>
analyzeDatabase(std::string_view dsn, std::string_view name, const osinspect::Inspector &inspector,
                std::chrono::system_clock::time_point now, const pg::Role &role,
                const checks::Registry &registry) {
  auto conn = pg::ConnectDB(dsn, name);
  if (!conn) return std::unexpected(util::wrap("connect", conn.error()));
  auto settings = prepareSession(*conn);
  if (!settings) return std::unexpected(settings.error());
  const checks::Probe probe{&*conn, &*settings, conn->Version(), &inspector, now, role};
  auto findings = registry.RunAll(probe);
  for (auto &finding : findings) finding.database = name;
  return findings;
}

util::Result<model::Report> Analyze(const Options &options) {
  auto conn = pg::Connect(options.dsn);
  if (!conn) return std::unexpected(util::wrap("connect", conn.error()));
  auto settings = prepareSession(*conn);
  if (!settings) return std::unexpected(settings.error());
  const pg::Role role = pg::DetectRole(*conn).value_or(pg::Role{});

  const osinspect::NoopInspector noop;
  const osinspect::LocalInspector local;
  const osinspect::Inspector &inspector =
      options.osInspect ? static_cast<const osinspect::Inspector &>(local) : noop;
  const checks::Probe probe{&*conn, &*settings, conn->Version(), &inspector, options.now, role};

  if (!options.allDatabases) {
    return model::NewReport(conn->Version().String(), checks::Default().RunAll(probe));
  }
  auto findings = checks::ClusterWide().RunAll(probe);
  auto names = pg::ListUserDatabases(*conn);
  if (!names) return std::unexpected(util::wrap("list databases", names.error()));
  const checks::Registry perDatabase = checks::PerDatabase();
  for (const std::string &name : *names) {
    auto found = analyzeDatabase(options.dsn, name, inspector, options.now, role, perDatabase);
    if (!found) {
      findings.push_back(dbFailureAdvice(name, found.error()));
      continue;
    }
    std::ranges::move(*found, std::back_inserter(findings));
  }
  model::Report report = model::NewReport(conn->Version().String(), std::move(findings));
  report.databases = std::move(*names);
  return report;
}

} // namespace dbsage::auditrun

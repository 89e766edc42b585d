#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/conn.h"
#include "pg/role.h"
#include "util/error.h"

namespace dbsage::auditrun {

struct Options {
  std::string dsn; // empty: the client's connection defaults apply
  bool osInspect = false;
  // Copied into every probe; the zero instant means the system clock.
  std::chrono::system_clock::time_point now{};
  bool allDatabases = false;
  // Told before each database of an all-databases run: its place (from 1),
  // how many there are, and its name.
  std::function<void(std::size_t, std::size_t, std::string_view)> progress;
  // How long each connection's whole work may take.
  std::chrono::milliseconds workBound = pg::kWorkBound;
  // How long the whole run may take, every connection's work together;
  // zero for no bound.
  std::chrono::milliseconds runBound{0};
};

struct Analysis {
  model::Report report;
  // Set when the main connection broke: the report holds what was gathered
  // before, and the run has failed.
  std::optional<util::Error> connectionLost;
  // Set when an all-databases run found user databases but could analyse
  // none of them: the report says why for each, and the run has failed.
  std::optional<util::Error> noneAnalysed;
  // Set when an all-databases run reached its run bound before its last
  // database: the report names the databases it did not analyse, and the
  // run has failed.
  std::optional<util::Error> timeUp;
  // Where the main connection went.
  model::Target target = {};
};

// Connects, loads settings and role, runs the checks once (or the cluster
// checks once and the database checks per user database) and builds the report.
util::Result<Analysis> Analyze(const Options &options);

// The database's connection works no longer than `workBound`, nor past `runEnd`.
util::Result<std::vector<model::Advice>> analyzeDatabase(
    std::string_view dsn, std::string_view name, const osinspect::Inspector &inspector,
    std::chrono::system_clock::time_point now, const pg::Replication &replication,
    const pg::Visibility &visibility, const checks::Registry &registry,
    std::chrono::milliseconds workBound = pg::kWorkBound,
    std::chrono::steady_clock::time_point runEnd = std::chrono::steady_clock::time_point::max());

model::Advice dbFailureAdvice(std::string_view name, const util::Error &err);

// The finding that an -accept rule (the one for `id` at file:line) has
// expired: its findings count again.
model::Advice expiredRuleAdvice(std::string_view id, std::string_view file, std::size_t line,
                                std::string_view until, std::string_view reason);

// The name the run's own findings carry before their ids, as a check's do.
inline constexpr std::string_view kRunName = "run";

// A kind of finding the run makes of itself, beside its checks', and the
// section it comes in.
struct RunKind {
  std::string_view section;
  checks::Kind kind;
};
std::span<const RunKind> RunKinds();

} // namespace dbsage::auditrun

#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "checks/finding.h"
#include "checks/reads.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/conn.h"
#include "pg/role.h"
#include "pg/settings.h"
#include "pg/version.h"

namespace dbsage::checks {

enum class Scope : int {
  Cluster = 0,  // runs once per run, on the main connection
  Database = 1, // looks at the connected database; once per database in all-databases mode
};

// What a check may see besides its reads. Read-only for the checks.
struct Probe {
  const pg::Settings *settings = nullptr;
  pg::ServerVersion version;
  const osinspect::Inspector *os = nullptr;
  // A fixed instant for reproducible output; the zero instant means the system clock.
  std::chrono::system_clock::time_point instant{};
  pg::Replication replication;
  // What the login role may not see; a check whose verdict rests on it says so.
  pg::Visibility visibility;
  // Set on each database's connection of an all-databases run: a
  // database-scoped check then looks at that database alone, where a
  // single run may report the whole cluster.
  bool eachDatabase = false;

  std::chrono::system_clock::time_point now() const {
    return instant == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                              : instant;
  }
};

// How a check's findings are made once the replies its plan asked for have
// arrived. It must not outlive the check, the probe or the reads it was
// planned with.
using Findings = std::move_only_function<std::vector<Advice>()>;

// One step of a check: a plan of its own, which the check's plan puts in
// order with the others (planInOrder).
using Step = Findings (*)(const Probe &, Reads &);

// The steps planned in turn; the findings come in the same order.
Findings planInOrder(const Probe &probe, Reads &reads, std::initializer_list<Step> steps);

// A step that reads nothing: its findings come from the probe alone.
template <std::vector<Advice> (*Run)(const Probe &)>
Findings probeStep(const Probe &probe, Reads &) {
  return [&probe] { return Run(probe); };
}

// A check is a stateless value. Its findings never fail: a failed statement
// or a missing fact becomes a finding.
class Check {
public:
  virtual ~Check() = default;
  // Asks for the statements the check reads, each under the condition it
  // is read on, and returns how the findings are made from the replies.
  virtual Findings Plan(const Probe &probe, Reads &reads) const = 0;
  // Every kind of finding the check can make, in the order its findings come.
  virtual std::span<const Kind> Kinds() const = 0;
};

// A check that reads no statement: its findings come from the probe alone
// (settings, version, host facts).
class ProbeCheck : public Check {
public:
  virtual std::vector<Advice> Run(const Probe &probe) const = 0;
  Findings Plan(const Probe &probe, Reads &) const final {
    return [this, &probe] { return Run(probe); };
  }
};

// What the registry knows of a check: each check class has one as kInfo.
struct CheckInfo {
  std::string_view name;
  checks::Scope scope;
  Section section; // the section of its findings

  // The section as the check's findings carry it, their ids after its name.
  constexpr Section findings() const { return {name, section.name()}; }
};

struct Entry {
  const CheckInfo *info;
  std::shared_ptr<const Check> check;
};

template <class C> Entry entry() {
  return {&C::kInfo, std::make_shared<const C>()};
}

class Registry {
public:
  Registry() = default;
  explicit Registry(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const std::vector<Entry> &entries() const { return entries_; }
  Registry withScope(checks::Scope scope) const;
  // The sections of the checks' findings, each once, in check order.
  std::vector<std::string_view> Sections() const;

  // Every check's plan, in order; reads asked for after these are undeclared.
  std::vector<Findings> Plan(const Probe &probe, Reads &reads) const;
  // The findings of every check from one connection: all plans, then all
  // findings in check order, until the connection is lost.
  std::vector<Advice> RunAll(const Probe &probe, pg::Conn &conn) const;

private:
  std::vector<Entry> entries_;
};

// All checks in their fixed order.
Registry Default();
Registry ClusterWide();
Registry PerDatabase();

} // namespace dbsage::checks

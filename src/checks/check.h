#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "checks/finding.h"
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

// What a check may see. Read-only for the checks; the connection is shared,
// not owned.
struct Probe {
  pg::Conn *conn = nullptr;
  const pg::Settings *settings = nullptr;
  pg::ServerVersion version;
  const osinspect::Inspector *os = nullptr;
  // A fixed instant for reproducible output; the zero instant means the system clock.
  std::chrono::system_clock::time_point instant{};
  pg::Role role;
  // What the login role may not see; a check whose verdict rests on it says so.
  pg::Visibility visibility;

  std::chrono::system_clock::time_point now() const {
    return instant == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                              : instant;
  }
};

// A check is a stateless value. Run never fails: a failed statement or a
// missing fact becomes a finding.
class Check {
public:
  virtual ~Check() = default;
  virtual std::string_view Name() const = 0;
  virtual std::vector<Advice> Run(const Probe &probe) const = 0;
  virtual checks::Scope Scope() const = 0;
  // The statements Run will read whatever their results are, so that the
  // run can send those of every check at once: one round trip for all.
  virtual std::vector<pg::Statement> Statements(const Probe &) const { return {}; }
};

class clusterScoped : public Check {
public:
  checks::Scope Scope() const final { return Scope::Cluster; }
};

class databaseScoped : public Check {
public:
  checks::Scope Scope() const final { return Scope::Database; }
};

// A statement without parameters, as Statements() lists it.
inline pg::Statement statement(std::string_view sql) {
  return {std::string(sql), {}};
}

class Registry {
public:
  Registry() = default;
  explicit Registry(std::vector<std::shared_ptr<const Check>> checks)
      : checks_(std::move(checks)) {}

  const std::vector<std::shared_ptr<const Check>> &checks() const { return checks_; }
  Registry withScope(checks::Scope scope) const;
  std::vector<Advice> RunAll(const Probe &probe) const;

private:
  std::vector<std::shared_ptr<const Check>> checks_;
};

// All checks in their fixed order.
Registry Default();
Registry ClusterWide();
Registry PerDatabase();

} // namespace dbsage::checks

#pragma once

// Shared by the tests of the connection, version, storage, I/O, WAL and
// checkpoint checks.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "model/level.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"

namespace dbsage::testing {

// The fields a finding is judged on, comparable as a whole so that a failing
// expectation prints both lists.
struct Finding {
  model::Level level = model::Level::Ok;
  std::string section, title, message, detail, docRef;

  bool operator==(const Finding &) const = default;
};

inline void PrintTo(const Finding &f, std::ostream *os) {
  *os << "\n{" << model::String(f.level) << " | " << f.section << " | " << f.title << " | "
      << f.message << " | " << f.detail << " | " << f.docRef << "}";
}

inline std::vector<Finding> findingsOf(const std::vector<model::Advice> &advice) {
  std::vector<Finding> out;
  for (const model::Advice &a : advice) {
    out.push_back({a.level, a.section, a.title, a.message, a.detail, a.docRef});
  }
  return out;
}

// A documentation path as the full reference a finding carries.
inline std::string doc(std::string_view path) {
  return "https://www.postgresql.org" + std::string(path);
}

// A probe without a server, for checks and steps that read no statement.
inline checks::Probe serverlessProbe(const pg::Settings &settings, pg::ServerVersion version,
                                     const osinspect::Inspector &os) {
  return checks::Probe{nullptr, &settings, version, &os, {}, pg::Role{}};
}

} // namespace dbsage::testing

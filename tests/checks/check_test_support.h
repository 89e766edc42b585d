#pragma once

// What the tests of the checks share, unit and integration alike: settings
// and a probe without a server, documentation references, and findings in a
// form that compares as a whole.

#include <algorithm>
#include <initializer_list>
#include <iomanip>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auditrun/catalogue.h"
#include "checks/check.h"
#include "checks/reads.h"
#include "model/level.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "util/error.h"

namespace dbsage::testing {

// Settings as pg_settings would report them.
inline pg::Settings settingsOf(std::initializer_list<std::pair<std::string, std::string>> values) {
  pg::Settings settings;
  for (const auto &[name, value] : values)
    settings.Set(name, value);
  return settings;
}

// A probe without a server: its reads go to SettledReads.
inline checks::Probe serverlessProbe(const pg::Settings &settings, pg::ServerVersion version,
                                     const osinspect::Inspector &os) {
  return checks::Probe{.settings = &settings, .version = version, .os = &os};
}

// Reads answered without a server, every statement with the same settled
// reply: a failure, or no rows. What was asked is kept, in order.
class SettledReads final : public checks::Reads {
public:
  enum class Reply { Fails, Empty };
  explicit SettledReads(Reply reply = Reply::Fails) : reply_(reply) {}

  const std::vector<pg::Statement> &Asked() const { return asked_; }

private:
  checks::Answer send(pg::Statement statement, Now) override {
    asked_.push_back(std::move(statement));
    if (reply_ == Reply::Empty) return checks::Answer(pg::Rows(pg::ResultHandle{}));
    return checks::Answer(util::Result<pg::Rows>(util::fail("no server")));
  }

  Reply reply_;
  std::vector<pg::Statement> asked_;
};

// The statements a check's plan asks for on this probe.
inline std::vector<pg::Statement> plannedStatements(const checks::Check &check,
                                                    const checks::Probe &probe) {
  SettledReads reads;
  (void)check.Plan(probe, reads);
  return reads.Asked();
}

// A check's findings without a server: planned, then made from the settled
// replies.
inline std::vector<model::Advice> runSettled(const checks::Check &check, const checks::Probe &probe,
                                             SettledReads &reads) {
  checks::Findings made = check.Plan(probe, reads);
  reads.EndPlanning();
  return made();
}
inline std::vector<model::Advice> runSettled(const checks::Check &check,
                                             const checks::Probe &probe) {
  SettledReads reads;
  return runSettled(check, probe, reads);
}

// A documentation path as the full reference a finding carries. The base is
// written out rather than taken from the checks, so that a wrong base fails.
inline std::string docURL(std::string_view path) {
  return "https://www.postgresql.org" + std::string(path);
}

// Every field of a finding, comparable as a whole: a failing expectation
// prints both sides in full, and a count or order mismatch shows as such.
struct Finding {
  model::Level level = model::Level::Ok;
  std::string section, title, message, detail, docRef, database;

  bool operator==(const Finding &) const = default;
};

// One quoted field a line, so that the two sides of a failure line up field
// by field and blanks at the ends show.
inline void PrintTo(const Finding &f, std::ostream *os) {
  *os << "\n{level: " << model::String(f.level) << "\n section: " << std::quoted(f.section)
      << "\n title: " << std::quoted(f.title) << "\n message: " << std::quoted(f.message)
      << "\n detail: " << std::quoted(f.detail) << "\n docRef: " << std::quoted(f.docRef);
  if (!f.database.empty()) *os << "\n database: " << std::quoted(f.database);
  *os << "}";
}

// A check's finding is of a kind its check lists, at one of the kind's
// levels and in its section, with a title the kind's fits. A finding of a
// test's own section (an id without a check's name) is left alone.
inline void expectCatalogued(const model::Advice &a) {
  if (a.id.find('.') == std::string::npos) return;
  const auditrun::CatalogueEntry *entry = auditrun::FindInCatalogue(a.id);
  if (entry == nullptr) {
    ADD_FAILURE() << "finding id " << a.id << " (" << a.title << ") is not in its check's kinds";
    return;
  }
  EXPECT_TRUE(entry->kind->levels.has(a.level))
      << a.id << " comes at " << model::String(a.level) << ", which its kind does not list";
  EXPECT_EQ(entry->section, a.section) << a.id;
  EXPECT_TRUE(checks::titleFits(entry->kind->title, a.title))
      << a.id << ": title " << std::quoted(a.title) << " does not fit its kind's "
      << std::quoted(entry->kind->title);
}

inline Finding findingOf(const model::Advice &a) {
  expectCatalogued(a);
  return {a.level, a.section, a.title, a.message, a.detail, a.docRef, a.database};
}

inline std::optional<Finding> findingOf(const std::optional<model::Advice> &a) {
  if (!a) return std::nullopt;
  return findingOf(*a);
}

inline std::vector<Finding> findingsOf(std::span<const model::Advice> advice) {
  std::vector<Finding> out;
  for (const model::Advice &a : advice)
    out.push_back(findingOf(a));
  return out;
}

// For the tests that judge only which findings appear, in which order.
inline std::vector<std::string> titlesOf(std::span<const model::Advice> findings) {
  std::vector<std::string> titles;
  for (const model::Advice &a : findings) {
    expectCatalogued(a);
    titles.push_back(a.title);
  }
  return titles;
}

inline bool hasTitle(std::span<const model::Advice> findings, std::string_view title) {
  return std::ranges::any_of(findings, [&](const model::Advice &a) { return a.title == title; });
}

} // namespace dbsage::testing

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/report.h"
#include "pg/settings.h"
#include "pg/version.h"
#include "util/error.h"
#include "util/strfmt.h"

namespace dbsage::checks {

using model::Advice;
using model::Level;

// The documentation base every DocRef starts with.
inline constexpr std::string_view kDocBase = "https://www.postgresql.org";

// kDocBase followed by a path such as "/docs/current/wal-configuration.html";
// empty for an empty path.
std::string docRef(std::string_view path);

// What a finding says. The fields are views, copied when the finding is
// made: build the finding in the expression that makes its texts (a
// util::strfmt result lives until the end of that expression).
struct Texts {
  std::string_view title;
  std::string_view message;
  std::string_view detail = {}; // the recommended action; may be empty
  std::string_view doc = {};    // a documentation path (see docRef); may be empty
};

// The report section of a check's findings, and the one way to make them:
//   kSection.warn({.title = "…", .message = "…", .detail = "…", .doc = kDoc})
class Section {
public:
  // Implicit, as a section is known by its name alone.
  constexpr Section(std::string_view name) : name_(name) {}
  constexpr Section(const char *name) : name_(name) {}

  constexpr std::string_view name() const { return name_; }

  Advice finding(Level level, const Texts &texts) const;
  Advice ok(const Texts &texts) const { return finding(Level::Ok, texts); }
  Advice info(const Texts &texts) const { return finding(Level::Info, texts); }
  Advice warn(const Texts &texts) const { return finding(Level::Warn, texts); }
  Advice bad(const Texts &texts) const { return finding(Level::Bad, texts); }
  Advice unknown(const Texts &texts) const { return finding(Level::Unknown, texts); }
  // A finding of a table row whose message is a util::strfmt format, filled
  // with `args`; title, detail and doc are taken as they are.
  template <class... Args>
  Advice formatted(Level level, const Texts &row, const Args &...args) const {
    const std::string message = util::strfmt(row.message, args...);
    return finding(level,
                   {.title = row.title, .message = message, .detail = row.detail, .doc = row.doc});
  }
  // The unknown finding of a failed read: `texts.message` is a format with
  // one %v for the error's text.
  Advice failed(const Texts &texts, const util::Error &error) const {
    return formatted(Level::Unknown, texts, error);
  }

  // `found`, or the all-fine finding when nothing was found.
  std::vector<Advice> okIfNone(std::vector<Advice> found, const Texts &fine) const;

private:
  std::string_view name_;
};

// One row of a rule table: its finding is made when `fires` holds for the
// facts the table is judged on.
template <class Facts> struct Rule {
  bool (*fires)(const Facts &);
  Level level;
  Texts texts;
};

// The findings of the rules that fire, in table order.
template <class Facts>
std::vector<Advice> evalRules(const Section &section,
                              std::span<const Rule<std::type_identity_t<Facts>>> rules,
                              const Facts &facts) {
  std::vector<Advice> out;
  for (const Rule<Facts> &rule : rules) {
    if (rule.fires(facts)) out.push_back(section.finding(rule.level, rule.texts));
  }
  return out;
}

// What the settings rules judge: the settings as pg_settings reports them
// and the server's version, since some settings exist only on newer servers.
struct ServerFacts {
  const pg::Settings &settings;
  pg::ServerVersion version;
};

} // namespace dbsage::checks

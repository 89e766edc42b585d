#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "checks/kind.h"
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
  Slug id;
  std::string_view title;
  std::string_view message;
  std::string_view detail = {}; // the recommended action; may be empty
  std::string_view doc = {};    // a documentation path (see docRef); may be empty
};

// The texts of a table row whose message is a format for N arguments; the
// title, detail and doc are plain texts.
template <std::size_t N> struct FormatTexts {
  Slug id;
  std::string_view title;
  util::Format<N> message;
  std::string_view detail = {};
  std::string_view doc = {};
};

// The texts of a failed read: the message has one %v for the error's text.
using FailedTexts = FormatTexts<1>;

// How many items a list in a finding shows before its tail.
inline constexpr std::size_t kListedItems = 10;

// The house form of a list in a finding: the first `limit` items joined by
// `separator`, then " … and k more" for the rest. `total` counts the items
// of a list read in part (capList).
std::string listItems(std::span<const std::string> items, std::string_view separator = ", ",
                      std::size_t limit = kListedItems, std::size_t total = 0);

// The texts of a finding that lists items (Section::list): the title is a
// format for their number, the message one for their number, the Extra
// values of the finding, then the list.
template <std::size_t Extra> struct ListTexts {
  Level level;
  util::Format<1> title;
  util::Format<Extra + 2> message;
  std::string_view detail = {};
  std::string_view doc = {};
  std::string_view separator = ", ";
  Slug id;
};

// The report section of a check's findings, and the one way to make them:
//   kSection.warn({.id = "…", .title = "…", .message = "…", .detail = "…", .doc = kDoc})
// A finding's id is the check's name, a dot and the texts' id.
class Section {
public:
  // Implicit, as a section is known by its name alone; its findings' ids are
  // then the texts' ids alone.
  constexpr Section(std::string_view name) : name_(name) {}
  constexpr Section(const char *name) : name_(name) {}
  // The section of the findings of the check named `check`.
  constexpr Section(std::string_view check, std::string_view name) : check_(check), name_(name) {}

  constexpr std::string_view name() const { return name_; }
  constexpr std::string_view check() const { return check_; }

  Advice finding(Level level, const Texts &texts) const;
  Advice ok(const Texts &texts) const { return finding(Level::Ok, texts); }
  Advice info(const Texts &texts) const { return finding(Level::Info, texts); }
  Advice warn(const Texts &texts) const { return finding(Level::Warn, texts); }
  Advice bad(const Texts &texts) const { return finding(Level::Bad, texts); }
  Advice unknown(const Texts &texts) const { return finding(Level::Unknown, texts); }
  // A finding of a table row, its message filled with `args`.
  template <class... Args>
  Advice formatted(Level level, const FormatTexts<sizeof...(Args)> &row,
                   const Args &...args) const {
    const std::string message = util::strfmt(row.message, args...);
    return finding(level, {.id = row.id,
                           .title = row.title,
                           .message = message,
                           .detail = row.detail,
                           .doc = row.doc});
  }
  // The unknown finding of a failed read.
  Advice failed(const FailedTexts &texts, const util::Error &error) const {
    return formatted(Level::Unknown, texts, error);
  }

  // No finding without items, else one that lists them (listItems).
  template <class... Extra>
  std::vector<Advice> list(const ListTexts<sizeof...(Extra)> &texts,
                           std::span<const std::string> items, const Extra &...extra) const {
    return listPart(texts, items, items.size(), extra...);
  }
  // As list, for a list read in part: `items` are the first of `total`,
  // which the title and message count and the tail names.
  template <class... Extra>
  std::vector<Advice> listPart(const ListTexts<sizeof...(Extra)> &texts,
                               std::span<const std::string> items, std::size_t total,
                               const Extra &...extra) const {
    if (items.empty()) return {};
    const std::size_t all = std::max(total, items.size());
    return {finding(texts.level,
                    {.id = texts.id,
                     .title = util::strfmt(texts.title, all),
                     .message = util::strfmt(texts.message, all, extra...,
                                             listItems(items, texts.separator, kListedItems, all)),
                     .detail = texts.detail,
                     .doc = texts.doc})};
  }

  // `found`, or the all-fine finding when nothing was found.
  std::vector<Advice> okIfNone(std::vector<Advice> found, const Texts &fine) const;

private:
  std::string_view check_;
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

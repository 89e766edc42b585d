#include "auditrun/catalogue.h"

#include <algorithm>

#include "auditrun/analyze.h"
#include "checks/check.h"

namespace dbsage::auditrun {

namespace {

CatalogueEntry entryOf(std::string_view check, std::string_view section, const checks::Kind &kind) {
  return {std::string(check) + "." + std::string(kind.id.text()), section, &kind};
}

std::vector<CatalogueEntry> gather() {
  std::vector<CatalogueEntry> out;
  const checks::Registry registry = checks::Default();
  for (const checks::Entry &entry : registry.entries()) {
    for (const checks::Kind &kind : entry.check->Kinds())
      out.push_back(entryOf(entry.info->name, entry.info->section.name(), kind));
  }
  for (const RunKind &run : RunKinds())
    out.push_back(entryOf(kRunName, run.section, run.kind));
  return out;
}

std::string levelNames(const checks::Levels &levels) {
  std::string names;
  for (int i = 0; i <= static_cast<int>(model::Level::Unknown); ++i) {
    const auto level = static_cast<model::Level>(i);
    if (!levels.has(level)) continue;
    if (!names.empty()) names += ", ";
    names += model::String(level);
  }
  return names;
}

// A table cell: a bar would end it early.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

} // namespace

const std::vector<CatalogueEntry> &Catalogue() {
  static const std::vector<CatalogueEntry> entries = gather();
  return entries;
}

const CatalogueEntry *FindInCatalogue(std::string_view id) {
  const auto &entries = Catalogue();
  const auto it = std::ranges::find(entries, id, &CatalogueEntry::id);
  return it == entries.end() ? nullptr : &*it;
}

std::string CatalogueMarkdown() {
  std::string page =
      "# The findings of dbsage\n"
      "\n"
      "<!-- Made from the checks' own tables by the unit test "
      "Catalogue.DocsMatchTheChecks; do not edit by hand. -->\n"
      "\n"
      "Every finding carries an `id`: its check's name, a dot and a name for what it is about. "
      "The id never changes with the values in a finding, its database or the server's "
      "version, and no two kinds of finding share one, so alerts, `-accept` rules and "
      "`-baseline` comparisons can rely on it. In titles, N stands for a number and … for a "
      "name or a value.\n"
      "\n"
      "| id | section | levels | title | meaning |\n"
      "|---|---|---|---|---|\n";
  for (const CatalogueEntry &entry : Catalogue()) {
    page += "| `" + entry.id + "` | " + cell(entry.section) + " | " +
            levelNames(entry.kind->levels) + " | " + cell(checks::shownTitle(entry.kind->title)) +
            " | " + cell(entry.kind->meaning) + " |\n";
  }
  return page;
}

} // namespace dbsage::auditrun

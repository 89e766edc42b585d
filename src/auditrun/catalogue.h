#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "checks/kind.h"

namespace dbsage::auditrun {

// One kind of finding of a run, with the id and section its findings carry.
struct CatalogueEntry {
  std::string id; // "check.slug"
  std::string_view section;
  const checks::Kind *kind;
};

// Every kind of finding a run can make: the checks' in registry order, then
// the run's own.
const std::vector<CatalogueEntry> &Catalogue();

// The entry of `id`; null when no kind has it.
const CatalogueEntry *FindInCatalogue(std::string_view id);

// The catalogue as the Markdown page docs/findings.md.
std::string CatalogueMarkdown();

} // namespace dbsage::auditrun

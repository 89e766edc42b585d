/*
 * Checks the catalogue of finding kinds against the registered checks. Ids must be unique and
 * found again by lookup, and the committed findings page must equal what CatalogueMarkdown makes
 * now. Title patterns with printf-like markers must match the titles they stand for.
 */
#include "auditrun/catalogue.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "checks/check.h"

namespace dbsage::auditrun {
namespace {

// Ids are what alerts and rule files key on: each once, and every check
// names the kinds it makes.
TEST(Catalogue, EveryCheckListsItsKindsUnderUniqueIds) {
  std::set<std::string> seen;
  for (const CatalogueEntry &entry : Catalogue()) {
    SCOPED_TRACE(entry.id);
    EXPECT_TRUE(seen.insert(entry.id).second) << "two kinds share the id";
    EXPECT_FALSE(entry.kind->title.empty());
    EXPECT_FALSE(entry.kind->meaning.empty());
    // Lookup must hand back the very catalogue entry, so addresses are compared.
    EXPECT_EQ(FindInCatalogue(entry.id), &entry);
  }
  const checks::Registry registry = checks::Default();
  for (const checks::Entry &entry : registry.entries()) {
    EXPECT_FALSE(entry.check->Kinds().empty()) << entry.info->name << " lists no kinds";
  }
  EXPECT_EQ(FindInCatalogue("cache.no-such-kind"), nullptr);
  EXPECT_EQ(FindInCatalogue("healthy"), nullptr);
}

// docs/findings.md is made from the checks; when they change, the page must
// be made again (the test leaves the fresh page beside itself).
TEST(Catalogue, DocsMatchTheChecks) {
  const std::string path = std::string(DBSAGE_TEST_DATA) + "/../docs/findings.md";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream committed;
  committed << in.rdbuf();
  const std::string fresh = CatalogueMarkdown();
  // Compared byte for byte, with both sides read and written in binary mode; a page that cannot be
  // opened reads as empty text and so counts as stale.
  if (committed.str() == fresh) return;
  const std::string made = ::testing::TempDir() + "findings.md";
  std::ofstream(made, std::ios::binary) << fresh;
  ADD_FAILURE() << path << " is stale: copy over it the page the checks make, " << made;
}

TEST(Catalogue, TitlesFitTheirPatterns) {
  struct Case {
    std::string_view pattern, title;
    bool fits;
  };
  // %d fits even an empty run, as "()" shows, while the text around each marker must match
  // exactly; %% stands for one literal percent sign, so a doubled one in the title does not fit.
  const Case cases[] = {
      {"Buffer cache hit ratio is low", "Buffer cache hit ratio is low", true},
      {"Buffer cache hit ratio is low", "Buffer cache hit ratio is lower", false},
      {"Idle sessions (%d)", "Idle sessions (12)", true},
      {"Idle sessions (%d)", "Idle sessions ()", true},
      {"Idle sessions (%d)", "Busy sessions (12)", false},
      {"Standby %q lags, %.1f s", "Standby \"a\" lags, 2.5 s", true},
      {"%s=0 with no slots", "wal_keep_size=0 with no slots", true},
      {"100%% used", "100% used", true},
      {"100%% used", "100%% used", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.title));
    EXPECT_EQ(checks::titleFits(c.pattern, c.title), c.fits);
  }
  // Markers shown to readers: %q becomes a quoted ellipsis, %.1f and %s an ellipsis, %% a single
  // percent and %d the letter N.
  EXPECT_EQ(checks::shownTitle("Standby %q at %.1f%% of %s (%d)"), "Standby \"…\" at …% of … (N)");
}

} // namespace
} // namespace dbsage::auditrun

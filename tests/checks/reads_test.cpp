/*
 * Tests failureAdvice, which turns a failed query or scan step into an Unknown finding in the
 * given section. It takes that step's title and message from a FailureTexts table and puts the
 * error text where the message has %v.
 */
#include "checks/reads.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace dbsage::checks {
namespace {

using namespace dbsage::testing;

// Title and message for the query step, then for the scan step, then two identifiers.
constexpr FailureTexts kTexts{"Thing query failed", "Could not query thing: %v",
                              "Thing scan failed",  "Could not scan thing row: %v",
                              "thing-query-failed", "thing-scan-failed"};

TEST(FailureAdvice, EachStepHasItsOwnTexts) {
  const util::Error cause("ERROR: permission denied (SQLSTATE 42501)");
  struct Case {
    std::string label;
    FailureStep step;
    std::string_view doc;
    Finding want;
  };
  const Case cases[] = {
      {"query",
       FailureStep::Query,
       "/docs/x.html",
       {Level::Unknown, "Things", "Thing query failed",
        "Could not query thing: ERROR: permission denied (SQLSTATE 42501)", "",
        docURL("/docs/x.html"), ""}},
      {"scan without doc",
       FailureStep::Scan,
       "",
       {Level::Unknown, "Things", "Thing scan failed",
        "Could not scan thing row: ERROR: permission denied (SQLSTATE 42501)", "", "", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // An empty doc path leaves the finding's doc link empty.
    EXPECT_EQ(findingOf(failureAdvice(Section("Things"), kTexts, {c.step, cause}, c.doc)), c.want);
  }
}

} // namespace
} // namespace dbsage::checks

/*
 * Builds the `unknown` finding for a failed multi-row read, picking the scan or query title and
 * message by the failing step.
 */
#include "checks/query.h"

namespace dbsage::checks {

Advice failureAdvice(const Section &section, const FailureTexts &texts, const QueryFailure &failure,
                     std::string_view docPath) {
  const bool scan = failure.step == FailureStep::Scan;
  return section.failed({.title = scan ? texts.scanTitle : texts.queryTitle,
                         .message = scan ? texts.scanMessage : texts.queryMessage,
                         .doc = docPath},
                        failure.error);
}

} // namespace dbsage::checks

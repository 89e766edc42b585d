#include "checks/reads.h"

namespace dbsage::checks {

util::Result<pg::Rows> Answer::take() {
  if (auto *pending = std::get_if<pg::Pending>(&state_)) return pending->Take();
  auto &settled = std::get<util::Result<pg::Rows>>(state_);
  // As a pending reply, a settled one is taken once.
  return std::exchange(settled, util::fail("statement result already taken"));
}

Advice failureAdvice(const Section &section, const FailureTexts &texts, const QueryFailure &failure,
                     std::string_view docPath) {
  const bool scan = failure.step == FailureStep::Scan;
  return section.failed({.title = scan ? texts.scanTitle : texts.queryTitle,
                         .message = scan ? texts.scanMessage : texts.queryMessage,
                         .doc = docPath},
                        failure.error);
}

} // namespace dbsage::checks

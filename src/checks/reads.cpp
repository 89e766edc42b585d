/*
 * Carries out the deferred sending behind Reads. During planning, ServerReads parks each statement
 * with an empty shared slot. When planning ends, it fills every slot by sending the statements in
 * the order they were asked. Answer::take hands out, once, whichever reply its state holds.
 */
#include "checks/reads.h"

namespace dbsage::checks {

util::Result<pg::Rows> Answer::take() {
  if (auto *pending = std::get_if<pg::Pending>(&state_)) return pending->Take();
  if (auto *queued = std::get_if<Queued>(&state_)) {
    // An empty slot means planning never ended, so the statement was never sent.
    if (!**queued) return util::fail("statement was never sent");
    return (**queued)->Take();
  }
  auto &settled = std::get<util::Result<pg::Rows>>(state_);
  // As a pending reply, a settled one is taken once.
  return std::exchange(settled, util::fail("statement result already taken"));
}

Answer ServerReads::send(pg::Statement statement, Now now) {
  // Second phases and reads made after planning go out at once.
  if (now == Now::Yes || !planning()) return Answer(conn_.Send(statement));
  auto queued = std::make_shared<std::optional<pg::Pending>>();
  queued_.emplace_back(std::move(statement), queued);
  return Answer(std::move(queued));
}

void ServerReads::planningEnded() {
  // Sent in the order the plans asked.
  for (auto &[statement, queued] : queued_)
    queued->emplace(conn_.Send(statement));
  queued_.clear();
}

Advice failureAdvice(const Section &section, const FailureTexts &texts, const QueryFailure &failure,
                     std::string_view docPath) {
  const bool scan = failure.step == FailureStep::Scan;
  return section.failed({.id = scan ? texts.scanId : texts.queryId,
                         .title = scan ? texts.scanTitle : texts.queryTitle,
                         .message = scan ? texts.scanMessage : texts.queryMessage,
                         .doc = docPath},
                        failure.error);
}

} // namespace dbsage::checks

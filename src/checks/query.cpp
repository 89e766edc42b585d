#include "checks/query.h"

#include "util/strfmt.h"

namespace dbsage::checks {

Advice failureAdvice(std::string_view section, const FailureTexts &texts,
                     const QueryFailure &failure, std::string_view docPath) {
  const auto [title, format] = [&]() -> std::pair<std::string_view, std::string_view> {
    switch (failure.step) {
    case FailureStep::Query:
      return {texts.queryTitle, texts.queryMessage};
    case FailureStep::Scan:
      return {texts.scanTitle, texts.scanMessage};
    case FailureStep::Iterate:
      break;
    }
    return {texts.iterateTitle, texts.iterateMessage};
  }();
  return advice(Level::Unknown, section, std::string(title), util::strfmt(format, failure.error),
                {}, docPath);
}

} // namespace dbsage::checks

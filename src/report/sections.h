#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "model/report.h"

namespace dbsage::report {

// The findings of one section, in report order. Views into the report, which
// must outlive the group.
struct SectionGroup {
  std::string_view name;
  std::vector<const model::Advice *> advice;
};

// Sections in the order of their first appearance, each with all of its
// findings, so a section split across the report is printed in one place.
std::vector<SectionGroup> groupBySection(const std::vector<model::Advice> &advice);

// The order in which the summary lines list the levels.
inline constexpr std::array<model::Level, 6> kSummaryLevels{
    model::Level::Ok,   model::Level::Info, model::Level::Todo,
    model::Level::Warn, model::Level::Bad,  model::Level::Unknown};

} // namespace dbsage::report

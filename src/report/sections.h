#pragma once

#include <array>
#include <string>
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

// The marks a finding's title takes: "[new] " against a baseline,
// "[accepted] " when shown although accepted; empty otherwise.
std::string_view findingMark(const model::Advice &advice);

// "2 findings accepted (see FILE)", with the file as `file` shows it.
std::string acceptedLine(std::size_t count, std::string_view file);

// The order in which the summary lines list the levels.
inline constexpr std::array<model::Level, 6> kSummaryLevels{
    model::Level::Ok,   model::Level::Info, model::Level::Todo,
    model::Level::Warn, model::Level::Bad,  model::Level::Unknown};

} // namespace dbsage::report

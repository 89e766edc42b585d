#pragma once

// Shared by the tests of the maintenance, activity and configuration checks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check.h"
#include "model/level.h"
#include "model/report.h"
#include "osinspect/inspector.h"
#include "pg/settings.h"

namespace dbsage::testing {

// A documentation path as a full reference.
inline std::string docURL(std::string_view path) {
  return std::string(checks::kDocBase) + std::string(path);
}

inline std::vector<std::string> titlesOf(std::span<const model::Advice> findings) {
  std::vector<std::string> titles;
  for (const model::Advice &a : findings)
    titles.push_back(a.title);
  return titles;
}

// Field by field, so that a failure names the text that differs.
inline void expectAdvice(const model::Advice &got, const model::Advice &want) {
  EXPECT_EQ(model::String(got.level), model::String(want.level));
  EXPECT_EQ(got.section, want.section);
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.detail, want.detail);
  EXPECT_EQ(got.docRef, want.docRef);
  EXPECT_EQ(got.database, want.database);
}

inline void expectFindings(std::span<const model::Advice> got,
                           std::span<const model::Advice> want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(titlesOf(got));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("finding " + std::to_string(i));
    expectAdvice(got[i], want[i]);
  }
}

inline void expectFinding(const std::optional<model::Advice> &got,
                          const std::optional<model::Advice> &want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->title : std::string("none"));
  if (got) expectAdvice(*got, *want);
}

// A host that reports only its CPU count; cpus absent means "not requested".
class CPUInspector final : public osinspect::Inspector {
public:
  explicit CPUInspector(std::optional<double> cpus) : cpus_(cpus) {}
  util::Result<osinspect::CPULimit> EffectiveCPUs() const override {
    if (!cpus_) return std::unexpected(osinspect::ErrNoInspector());
    return osinspect::CPULimit{*cpus_, true};
  }
  util::Result<osinspect::MemoryLimit> EffectiveMemoryBytes() const override { return none(); }
  util::Result<osinspect::Environment> Environment() const override { return none(); }
  util::Result<osinspect::Memory> Memory() const override { return none(); }
  util::Result<std::vector<osinspect::StorageDevice>> StorageDevices() const override {
    return none();
  }
  util::Result<std::string> Sysctl(std::string_view) const override { return none(); }
  util::Result<std::string> TransparentHugepages() const override { return none(); }

private:
  static std::unexpected<util::Error> none() {
    return std::unexpected(osinspect::ErrNoInspector());
  }
  std::optional<double> cpus_;
};

// A probe without a server, for the steps that read only settings, the
// version and the host.
inline checks::Probe settingsProbe(const pg::Settings &settings, pg::ServerVersion version,
                                   const osinspect::Inspector &os) {
  return checks::Probe{nullptr, &settings, version, &os, {}, pg::Role{}};
}

} // namespace dbsage::testing

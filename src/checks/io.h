#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"
#include "pg/conn.h"
#include "pg/settings.h"
#include "pg/version.h"

namespace dbsage::checks {

// Client backends doing I/O that background processes should have done,
// and on 18+ the asynchronous I/O settings.
class IOCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"io", Scope::Cluster, "I/O"};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

struct IORow {
  std::string backendType;
  std::string context;
  std::int64_t evictions = 0;
  std::int64_t fsyncs = 0;
  std::int64_t writes = 0;
};

using IORead = std::expected<std::vector<IORow>, QueryFailure>;

// The client-backend rows of pg_stat_io (16+).
const Read<IORow> &clientBackendIO();

// The check's findings, the all-fine finding included; `rows` is absent
// before version 16, which has no pg_stat_io to read.
std::vector<Advice> evalIOCheck(const std::optional<IORead> &rows, const pg::Settings &settings,
                                const pg::ServerVersion &version);
std::vector<Advice> evalIO(const std::vector<IORow> &rows);
std::vector<Advice> evalIOMethodPG18(const pg::Settings &settings);

} // namespace dbsage::checks

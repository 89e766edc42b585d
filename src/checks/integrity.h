#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/check.h"
#include "checks/reads.h"
#include "checks/storage.h"
#include "checks/visibility.h"
#include "util/error.h"

namespace dbsage::checks {

// Whether the connected database's stored data can still be trusted: text
// indexes sorted by a collation whose library has changed since, and pages
// that failed their checksum when read.
class IntegrityCheck final : public Check {
public:
  static constexpr CheckInfo kInfo{"integrity", Scope::Database, kStorageSection};
  Findings Plan(const Probe &probe, Reads &reads) const override;
  std::span<const Kind> Kinds() const override;
};

// A page is written with its checksum and checked each time it is read from
// disk: one failure already means the storage returned other bytes than were
// written, and the damage may be anywhere.
inline constexpr std::int64_t kMostChecksumFailures = 0;

// The connected database's default collation (PostgreSQL 15 on): the
// version recorded when the database was made and the one its library
// gives now. Either is NULL where the provider keeps no version.
struct DatabaseCollationRow {
  std::string name;
  std::optional<std::string> recorded;
  std::optional<std::string> actual;
};

// One collation with a recorded version that an index or a column of the
// database uses, where that version differs from the library's; `total`
// counts all such collations, of which the read gives the first.
struct CollationVersionRow {
  std::string name; // schema-qualified, quoted where SQL needs it
  std::string recorded;
  std::optional<std::string> actual;
  std::int64_t total = 0;
  std::int64_t indexes = 0; // indexes that use it
  std::int64_t columns = 0; // columns of tables and views that use it
};

// What the collation reads gave. `database` is empty before PostgreSQL 15,
// which records no version for a database.
struct CollationsRead {
  std::vector<Denied> unexecutable; // the version functions the role may not execute
  std::optional<util::Result<DatabaseCollationRow>> database;
  std::expected<std::vector<CollationVersionRow>, QueryFailure> collations;
};

// The connected database's checksum failures: NULL while checksums are off.
struct ChecksumRow {
  std::optional<std::int64_t> failures;
  std::optional<std::string> lastFailure; // in UTC, to the second
};

std::vector<Advice> evalDatabaseCollation(const DatabaseCollationRow &row);
std::vector<Advice> evalCollationVersions(std::span<const CollationVersionRow> rows);
// Both parts, or what the role may not execute in place of the part it hides,
// and each failed read.
std::vector<Advice> evalCollations(const CollationsRead &read);
std::vector<Advice> evalChecksumFailures(const ChecksumRow &row);
std::vector<Advice> evalChecksumRead(const util::Result<ChecksumRow> &row);

} // namespace dbsage::checks

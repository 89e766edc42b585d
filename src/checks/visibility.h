#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/finding.h"
#include "checks/reads.h"
#include "pg/role.h"

namespace dbsage::checks {

// A predefined role without which the server hides rows or settings from
// dbsage's login role.
enum class Grant { ReadAllStats, ReadAllSettings };

// Whether the login role lacks the grant.
bool lacks(const pg::Visibility &visibility, Grant grant);

// What one check could not see, in its own words.
struct Hidden {
  Slug id;
  Grant grant;
  std::string_view what;   // the title's subject: "Other roles' sessions"
  std::string_view how;    // how the server hides it, a clause after "so"
  std::string_view effect; // what that leaves the check's advice
};

// Nothing when the role holds `hidden.grant`; else the finding that names
// the missing grant: `unknown` where the check's verdict rests on the hidden
// rows or settings (it then takes the place of the all-fine finding),
// `info` where only texts are hidden and the numbers are judged as usual.
std::optional<Advice> unseen(const Section &section, Level level, const Hidden &hidden,
                             const pg::Visibility &visibility);

// One object the login role may not read, and the privilege it lacks on it:
// a gap of the object's own grants, beside the predefined roles above.
struct Denied {
  std::string object;         // its name, schema-qualified where it has a schema
  std::string_view privilege; // "SELECT", "USAGE", …
};

// Which objects a check's read skipped, in its own words.
struct DeniedObjects {
  Slug id;
  std::string_view kind;   // "sequence", "table", "schema"
  std::string_view effect; // what that leaves the check's advice
  // The action, where granting read access to tables does not apply
  // (kExecuteDetail for functions); empty for that one.
  std::string_view detail = {};
};

// The action for functions the role may not execute, where granting read
// access to tables does not apply.
inline constexpr std::string_view kExecuteDetail =
    "Grant the role EXECUTE on each function listed (GRANT EXECUTE ON FUNCTION <function> TO "
    "<role>); PostgreSQL grants it to every role unless an administrator revoked it.";

// Nothing when nothing was denied; else one finding in the check's section
// that names each object with the privilege it lacks, as a house list.
std::optional<Advice> denied(const Section &section, Level level, const DeniedObjects &what,
                             std::span<const Denied> objects);

// Of the functions named in $1, separated by ';' as regprocedure reads them
// ("pg_wal_lsn_diff(pg_lsn,pg_lsn)"), those the login role may not execute:
// a statement that calls one fails as a whole, so a check asks this beside
// it to say which privilege is missing.
inline constexpr auto kUnexecutableFunctions = columnRead<std::string>(
    "SELECT f::text FROM unnest(string_to_array($1, ';')::regprocedure[]) AS f WHERE NOT "
    "has_function_privilege(f, 'EXECUTE') ORDER BY 1 LIMIT 20");

// The functions that read found, each lacking EXECUTE; none when the read
// failed, as the statement that calls them then reports its own failure.
std::vector<Denied>
unexecutable(const std::expected<std::vector<std::string>, QueryFailure> &functions);

// What the role could not see is the same in every database. An
// all-databases run keeps the first finding of each kind that unseen made,
// for the whole run (no database), and drops the others.
void keepFirstUnseen(std::vector<Advice> &findings);

} // namespace dbsage::checks

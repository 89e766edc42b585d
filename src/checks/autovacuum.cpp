/*
 * Judges autovacuum health with two checks: a settings check over server settings and host CPUs,
 * and a per-database check over dead tuples, per-table autovacuum options, the database's
 * transaction-ID and multixact ages, and what holds the cleanup horizon back.
 * AutovacuumCheck::Plan asks for all its reads first and returns a closure; only when that closure
 * runs are the rows taken and passed to evalAutovacuum. evalAutovacuum runs the dead-tuple,
 * table-option and wraparound evaluations in that order and hands their findings to okIfNone with
 * a healthy text. Each wraparound counter gets a freeze-relative verdict and a distance-to-stop
 * verdict, and evalCounterAge keeps the more severe one. The Kind tables list what each check can
 * report, in the order the evaluators emit it.
 */
#include "checks/autovacuum.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <variant>

#include "checks/evalutil.h"
#include "checks/lockfree.h"
#include "util/append.h"
#include "util/strfmt.h"
#include "util/units.h"

namespace dbsage::checks {

namespace {

// Both sections come from the checks' own kInfo, so each finding carries the section of the check
// that made it.
constexpr Section kSettingsSection = AutovacuumSettingsCheck::kInfo.findings();
constexpr Section kSection = AutovacuumCheck::kInfo.findings();
constexpr std::string_view kAutovacuumDoc = "/docs/current/runtime-config-autovacuum.html";
constexpr std::string_view kWraparoundDoc =
    "/docs/current/routine-vacuuming.html#VACUUM-FOR-WRAPAROUND";
// evalTooFewWorkers compares autovacuum_max_workers with this: a count below it gives the info
// finding, and a count equal to it passes.
constexpr std::int64_t kDefaultMaxWorkers = 3;
// The server's own defaults stand in for a trigger parameter that reads as 0.
constexpr double kDefaultThreshold = 50;
// orDefault maps a 0 to these. With both read as 0, a table with 1,000 live tuples is overdue only
// past 50 + 0.2 × 1,000 = 250 dead tuples.
constexpr double kDefaultScaleFactor = 0.2;
// freezeSetting falls back to these two when the setting is missing, unparsable or reads as 0.
constexpr std::int64_t kDefaultFreezeMaxAge = 200000000;
constexpr std::int64_t kDefaultMultixactFreezeMaxAge = 400000000;
// The LIMIT of the dead-tuple read. At most this many tables come back, those with the most dead
// tuples first, so evalDeadTuples never judges the rest.
constexpr std::int64_t kDeadTupleTables = 10;
// The number of overdue tables that the dead-tuple message names through listItems.
constexpr std::size_t kListedTables = 5;
// Shares of autovacuum_freeze_max_age: past the critical one the server is
// close to forcing anti-wraparound measures.
constexpr double kWraparoundCritical = 0.8;
// Both shares are compared strictly. A fraction of exactly 0.5 gives nothing and anything above it
// gives Warn; exactly 0.8 is still Warn, and only above 0.8 gives Bad.
constexpr double kWraparoundElevated = 0.5;
// Ages past which either counter is judged whatever its freeze setting: a
// billion IDs used leaves about a billion before the stop, time for a
// planned freeze; half a billion left is an emergency on a busy server.
constexpr std::int64_t kStopAgeElevated = 1000000000;
// evalStopDistance compares strictly as well. An age of exactly 1,000,000,000 gives no finding,
// anything above it gives Warn, and anything above 1,500,000,000 gives Bad.
constexpr std::int64_t kStopAgeCritical = 1500000000;
// The server refuses new IDs this far short of 2^31: 3 million from 14 on,
// 1 million before.
constexpr std::int64_t kWrapAround = std::int64_t{1} << 31;
// stopAge subtracts these margins from 2^31. From 14 on the stop is 2,147,483,648 − 3,000,000 =
// 2,144,483,648; before 14 it is 2,146,483,648.
constexpr std::int64_t kStopMargin = 3000000;
constexpr std::int64_t kStopMarginBefore14 = 1000000;
constexpr std::string_view kMultixactDoc =
    "/docs/current/routine-vacuuming.html#VACUUM-FOR-MULTIXACT-WRAPAROUND";

// The texts of one counter's findings: the freeze-relative ones are formats
// for its age, the share of the freeze setting in percent and the setting,
// the critical one of transaction IDs then for the stop and the IDs left;
// that of the distance to the stop for its age, the stop and the IDs left.
struct CounterTexts {
  // The variant lets the transaction-ID critical text take two more arguments, the stop and the
  // IDs left, than the multixact one. evalFreezeAge picks its arguments by which alternative is
  // held.
  std::variant<FormatTexts<5>, FormatTexts<3>> critical;
  FormatTexts<3> elevated;
  FormatTexts<3> nearStop;
};

// Its critical entry holds FormatTexts<5>, so a critical transaction-ID finding also reports the
// stop age and the IDs left.
constexpr CounterTexts kTransactionTexts{
    .critical =
        FormatTexts<5>{
            .id = "xid-wraparound-critical",
            .title = "Transaction-ID wraparound risk is critical",
            .message = "Database age is %d transactions (%.1f%% of autovacuum_freeze_max_age=%d). "
                       "From 100%% autovacuum forces anti-wraparound vacuums; if they cannot keep "
                       "up, PostgreSQL stops assigning transaction IDs at an age of %d and refuses "
                       "every write: %d are left. Run VACUUM FREEZE on the database immediately.",
            .detail = "Run VACUUM FREEZE on all affected databases. At 100% PostgreSQL forces "
                      "anti-wraparound autovacuum; it refuses new transaction IDs only about 3 "
                      "million short of 2^31 (1 million before PostgreSQL 14).",
            .doc = kWraparoundDoc},
    .elevated = {.id = "xid-wraparound-elevated",
                 .title = "Transaction-ID wraparound age is elevated",
                 .message = "Database age is %d transactions (%.1f%% of "
                            "autovacuum_freeze_max_age=%d). Plan a VACUUM FREEZE before "
                            "reaching 80%%.",
                 .detail = "Monitor pg_database.age(datfrozenxid) regularly and ensure "
                           "autovacuum can run anti-wraparound vacuums.",
                 .doc = kWraparoundDoc},
    .nearStop = {.id = "xids-near-stop",
                 .title = "Transaction IDs are close to running out",
                 .message = "Database age is %d transactions. PostgreSQL stops assigning "
                            "transaction IDs at an age of %d and then refuses every write: %d "
                            "are left.",
                 .detail = "Remove whatever holds the oldest transaction back (a prepared "
                           "transaction, a long-running session, a replication slot), then run "
                           "VACUUM FREEZE on the tables with the "
                           "highest age(relfrozenxid) in this database now. Keep "
                           "autovacuum_freeze_max_age near its default of 200 million so that "
                           "autovacuum freezes in time.",
                 .doc = kWraparoundDoc},
};

// Its critical entry holds FormatTexts<3>, so a critical multixact finding gives only the age, the
// share and the setting.
constexpr CounterTexts kMultixactTexts{
    .critical =
        FormatTexts<3>{.id = "multixact-wraparound-critical",
                       .title = "Multixact-ID wraparound risk is critical",
                       .message =
                           "Database multixact age is %d (%.1f%% of "
                           "autovacuum_multixact_freeze_max_age=%d). From 100%% autovacuum "
                           "forces anti-wraparound vacuums; if they cannot keep up, PostgreSQL "
                           "stops assigning multixact IDs and refuses writes that lock rows.",
                       .detail = "Run VACUUM FREEZE on the tables with the highest "
                                 "mxid_age(relminmxid) in this database now, and look for "
                                 "long-running transactions that keep old multixacts alive.",
                       .doc = kMultixactDoc},
    .elevated = {.id = "multixact-wraparound-elevated",
                 .title = "Multixact-ID wraparound age is elevated",
                 .message = "Database multixact age is %d (%.1f%% of "
                            "autovacuum_multixact_freeze_max_age=%d). Plan a VACUUM FREEZE "
                            "before reaching 80%%.",
                 .detail = "Monitor pg_database.mxid_age(datminmxid) regularly and ensure "
                           "autovacuum can run anti-wraparound vacuums.",
                 .doc = kMultixactDoc},
    .nearStop = {.id = "multixacts-near-stop",
                 .title = "Multixact IDs are close to running out",
                 .message = "Database multixact age is %d. PostgreSQL stops assigning multixact "
                            "IDs at an age of %d and then refuses writes that lock rows: %d are "
                            "left.",
                 .detail = "Run VACUUM FREEZE on the tables with the highest "
                           "mxid_age(relminmxid) in this database now, and keep "
                           "autovacuum_multixact_freeze_max_age near its default of 400 million.",
                 .doc = kMultixactDoc},
};

// Every counter other than TransactionIds gets the multixact texts.
const CounterTexts &textsOf(Counter counter) {
  return counter == Counter::TransactionIds ? kTransactionTexts : kMultixactTexts;
}

// The IDs left before the stop, none once past it.
std::int64_t leftBefore(std::int64_t stop, std::int64_t age) {
  // Clamped at zero, so an age already past the stop reports 0 IDs left rather than a negative
  // count.
  return std::max<std::int64_t>(stop - age, 0);
}

// Sets the age against the freeze setting and passes the share to the message in percent. With age
// 170,000,000 and freeze 200,000,000 the fraction is 0.85, above 0.8, so the result is Bad; the
// transaction-ID message then gets 85.0, 200000000, the stop and stop − age.
std::optional<Advice> evalFreezeAge(const CounterTexts &texts, std::int64_t age,
                                    std::int64_t freezeMaxAge, std::int64_t stop) {
  // A freeze setting that is not positive leaves no share to judge and would make the division
  // below meaningless. In that case only the distance rule in evalCounterAge can report.
  if (freezeMaxAge <= 0) return std::nullopt;
  const double fraction = static_cast<double>(age) / static_cast<double>(freezeMaxAge);
  if (fraction > kWraparoundCritical) {
    // A raised freeze setting makes its share say little: the IDs left say
    // how soon writes stop.
    if (const auto *withStop = std::get_if<FormatTexts<5>>(&texts.critical)) {
      return kSection.formatted(Level::Bad, *withStop, age, fraction * 100, freezeMaxAge, stop,
                                leftBefore(stop, age));
    }
    // Reached only when get_if found no FormatTexts<5>, so the variant holds the three-argument
    // texts here.
    return kSection.formatted(Level::Bad, std::get<FormatTexts<3>>(texts.critical), age,
                              fraction * 100, freezeMaxAge);
  }
  if (fraction > kWraparoundElevated) {
    return kSection.formatted(Level::Warn, texts.elevated, age, fraction * 100, freezeMaxAge);
  }
  return std::nullopt;
}

// Judges the age against fixed ages, whatever the freeze setting. `stop` only feeds the message
// and the count of IDs left.
std::optional<Advice> evalStopDistance(const CounterTexts &texts, std::int64_t age,
                                       std::int64_t stop) {
  if (age <= kStopAgeElevated) return std::nullopt;
  // Both freeze settings stop at 2 billion, so past a billion the freeze
  // rule warns already: the distance adds its own advice at the critical
  // age, or where no freeze setting was read.
  const Level level = age > kStopAgeCritical ? Level::Bad : Level::Warn;
  // On version 14 or later, an age of 1,600,000,000 is above 1.5 billion, so the finding is Bad
  // with 2,144,483,648 − 1,600,000,000 = 544,483,648 IDs left.
  return kSection.formatted(level, texts.nearStop, age, stop, leftBefore(stop, age));
}

// The query-failure and row-scan texts and their ids, which match the first two entries of kKinds.
// failureAdvice picks between them according to the read's error.
constexpr FailureTexts kDeadTupleFailures{
    "Dead-tuple stats unavailable",
    "Could not query pg_stat_user_tables for dead-tuple statistics: %v",
    "Dead-tuple stats scan failed",
    "Could not scan pg_stat_user_tables row: %v",
    "dead-tuples-query-failed",
    "dead-tuples-scan-failed",
};

// Only the value "off" gives the finding. Any other spelling, or no value read, passes here.
std::optional<Advice> evalDisabled(const pg::Settings &settings) {
  if (settings.Get("autovacuum") != "off") return std::nullopt;
  return kSettingsSection.bad(
      {.id = "autovacuum-off",
       .title = "autovacuum is disabled — bloat and wraparound risk",
       .message = "autovacuum=off. Without automatic vacuuming, dead tuples accumulate causing "
                  "table bloat, query slowdowns, and eventually transaction-ID wraparound — a "
                  "forced shutdown.",
       .detail = "Re-enable autovacuum=on. It is only safe to disable for short periods during "
                 "bulk-load operations.",
       .doc = kAutovacuumDoc});
}

// A missing worker count gives no finding. A count of 2 gives the info finding; 3 or more gives
// none.
std::optional<Advice> evalTooFewWorkers(std::optional<std::int64_t> workers) {
  if (!workers || *workers >= kDefaultMaxWorkers) return std::nullopt;
  return kSettingsSection.info(
      {.id = "max-workers-below-default",
       .title = "autovacuum_max_workers is below the default",
       .message = util::strfmt("autovacuum_max_workers=%d is below the default of 3. On databases "
                               "with many tables, too few workers can leave tables unvacuumed "
                               "for extended periods.",
                               *workers),
       .detail = "Raise autovacuum_max_workers to at least 3, or higher on systems with many busy "
                 "tables.",
       .doc = kAutovacuumDoc});
}

// Only checks that the setting exists on version 18 or later; its value is never judged.
std::optional<Advice> evalWorkerSlots(const pg::Settings &settings,
                                      const pg::ServerVersion &version) {
  if (!version.AtLeast(18, 0) || !settings.Get("autovacuum_worker_slots")) return std::nullopt;
  return kSettingsSection.info(
      {.id = "worker-slots-available",
       .title = "autovacuum_worker_slots available (PG18+)",
       .message = "PostgreSQL 18+ adds autovacuum_worker_slots, which limits how many autovacuum "
                  "workers can be active simultaneously. Review its value alongside "
                  "autovacuum_max_workers.",
       .doc = "/docs/18/runtime-config-autovacuum.html"});
}

// Fires only when both settings are read and failsafe is strictly below a positive freeze age. A
// freeze age that reads as 0 gives no finding here, whereas freezeMaxAgeOf would fall back to 200
// million.
std::optional<Advice> evalFailsafeBelowFreezeAge(const pg::Settings &settings,
                                                 const pg::ServerVersion &version) {
  // vacuum_failsafe_age exists from version 14 on.
  if (!version.AtLeast(14, 0)) return std::nullopt;
  const auto failsafe = settings.Int("vacuum_failsafe_age");
  const std::int64_t freeze = settings.Int("autovacuum_freeze_max_age").value_or(0);
  if (!failsafe || freeze <= 0 || *failsafe >= freeze) return std::nullopt;
  return kSettingsSection.info(
      {.id = "failsafe-age-below-freeze-age",
       .title = "vacuum_failsafe_age is below autovacuum_freeze_max_age",
       .message = util::strfmt("vacuum_failsafe_age=%d is below autovacuum_freeze_max_age=%d. "
                               "Failsafe vacuum will trigger before normal anti-wraparound "
                               "vacuum, which is unusual.",
                               *failsafe, freeze),
       .doc = "/docs/14/runtime-config-client.html#GUC-VACUUM-FAILSAFE-AGE"});
}

// Reads the tables with any dead tuples, most dead first, limited by the argument Plan passes. The
// Scan order of schema, name, dead and live must match the SELECT's column order.
constexpr Read<DeadTupleRow> kDeadTuples{
    "SELECT schemaname, relname, n_dead_tup, n_live_tup\n\t\t FROM pg_stat_user_tables\n\t\t "
    "WHERE n_dead_tup > 0\n\t\t ORDER BY n_dead_tup DESC\n\t\t LIMIT $1",
    [](pg::Rows &rows, DeadTupleRow &row) {
      return rows.Scan(row.schemaName, row.relName, row.deadTuples, row.liveTuples);
    }};
// The user tables with either option set to false, largest first, each row
// with the count of them all. Only those tables are opened to be sized.
constexpr auto kAutovacuumOffSql = sqlText(
    "SELECT schemaname, relname, pg_total_relation_size(relid) AS total_bytes, n_dead_tup, "
    "table_option, toast_option, count(*) OVER () FROM (SELECT s.relid, s.schemaname, s.relname, "
    "s.n_dead_tup, (SELECT option_value FROM pg_options_to_table(c.reloptions) WHERE option_name "
    "= 'autovacuum_enabled') AS table_option, (SELECT option_value FROM "
    "pg_options_to_table(t.reloptions) WHERE option_name = 'autovacuum_enabled') AS toast_option "
    "FROM pg_stat_user_tables s JOIN pg_class c ON c.oid = s.relid LEFT JOIN pg_class t ON t.oid "
    "= c.reltoastrelid WHERE s.relid NOT IN ",
    kSkippedRelations,
    ") AS tables WHERE lower(table_option) = ANY ($1::text[]) OR "
    "lower(toast_option) = ANY ($1::text[]) ORDER BY total_bytes DESC, schemaname, relname LIMIT "
    "$2");
// Each row carries the table's total size, its dead tuples, the raw autovacuum_enabled text of the
// table and of its TOAST table, and a window count of every matching table taken before the LIMIT.
// $1 is falseSpellingsArray() and $2 the list cap; the Scan order must follow the columns.
constexpr Read<AutovacuumOffRow> kAutovacuumOff{
    kAutovacuumOffSql.view(), [](pg::Rows &rows, AutovacuumOffRow &row) {
      return rows.Scan(row.schemaName, row.relName, row.sizeBytes, row.deadTuples, row.tableOption,
                       row.toastOption, row.found);
    }};

// The same failure pattern as the dead-tuple read, but for the storage-parameter read; its ids
// match the table-settings kinds.
constexpr FailureTexts kAutovacuumOffFailures{
    "Per-table autovacuum settings unavailable",
    "Could not query pg_class for per-table autovacuum settings: %v",
    "Per-table autovacuum settings scan failed",
    "Could not scan per-table autovacuum settings row: %v",
    "table-settings-query-failed",
    "table-settings-scan-failed",
};

constexpr std::string_view kAutovacuumEnabledDoc =
    "/docs/current/sql-createtable.html#RELOPTION-AUTOVACUUM-ENABLED";

// listPart fills this from evalAutovacuumOff with the items and the total found. Its id and title
// are repeated in kKinds, so the two must change together.
constexpr ListTexts<0> kAutovacuumOffList{
    .level = Level::Warn,
    .title = "Tables with autovacuum disabled (%d)",
    .message = "%d table(s) have the autovacuum_enabled or toast.autovacuum_enabled storage "
               "parameter set to false: %s. Autovacuum neither vacuums nor analyzes what it is "
               "off for, except to prevent transaction-ID wraparound, so dead tuples pile up and "
               "planner statistics go stale.",
    .detail = "Re-enable autovacuum with ALTER TABLE ... RESET (autovacuum_enabled, "
              "toast.autovacuum_enabled), or, where it is off on purpose, run VACUUM (ANALYZE) "
              "on these tables by a schedule.",
    .doc = kAutovacuumEnabledDoc,
    .id = "tables-autovacuum-off",
};

// The false spellings as the text of a text[] parameter.
std::string falseSpellingsArray() {
  // The spellings go in unquoted between braces. The SQL lowercases only the option and
  // readsAsFalse lowercases only the option too, so both match the same spellings.
  std::string out = "{";
  for (std::string_view spelling : kFalseSpellings) {
    // A size above 1 means a spelling already follows the opening brace, so commas go only between
    // spellings.
    if (out.size() > 1) out += ',';
    out += spelling;
  }
  return out + "}";
}

// A missing option never counts as off; only a value that readsAsFalse accepts does.
bool isOff(const std::optional<std::string> &option) {
  return option && readsAsFalse(*option);
}

// With the TOAST option reading false and the table option unset, this gives "off for its TOAST
// table"; with only the table option false, "off for the table".
std::string_view offFor(const AutovacuumOffRow &row) {
  if (!isOff(row.toastOption)) return "off for the table";
  return isOff(row.tableOption) ? "off for the table and its TOAST table"
                                : "off for its TOAST table";
}

// A failed read becomes one failure finding that links the storage-parameter doc, and no table is
// judged; otherwise the rows go to evalAutovacuumOff.
std::vector<Advice> evalAutovacuumOffRead(const AutovacuumOffRead &read) {
  if (!read)
    return {failureAdvice(kSection, kAutovacuumOffFailures, read.error(), kAutovacuumEnabledDoc)};
  return evalAutovacuumOff(*read);
}

// Reads one row for the current database, with the server's own age() and mxid_age() of its oldest
// frozen IDs.
constexpr Read<AgeRow> kWraparound{
    "SELECT datname, age(datfrozenxid), mxid_age(datminmxid) FROM pg_database WHERE datname = "
    "current_database()",
    [](pg::Rows &rows, AgeRow &row) { return rows.Scan(row.datname, row.age, row.multixactAge); }};

// A setting that reads as 0 (missing, unparsable or really 0) falls back to the default.
double orDefault(double value, double fallback) {
  return value == 0 ? fallback : value;
}

// A failed read yields only its failure finding. A threshold or scale factor that is missing reads
// as 0 through value_or and then takes the default.
std::vector<Advice> evalDeadTupleRead(const DeadTupleRead &read, const pg::Settings &settings,
                                      std::span<const HolderRow> holders) {
  if (!read) return {failureAdvice(kSection, kDeadTupleFailures, read.error())};
  return evalDeadTuples(
      *read,
      orDefault(settings.Float("autovacuum_vacuum_threshold").value_or(0), kDefaultThreshold),
      orDefault(settings.Float("autovacuum_vacuum_scale_factor").value_or(0), kDefaultScaleFactor),
      holders);
}

// Treats 0 like a missing value, as orDefault does, so a freeze setting of 0 is judged as if it
// were the default.
std::int64_t freezeSetting(const pg::Settings &settings, std::string_view name,
                           std::int64_t fallback) {
  const std::int64_t value = settings.Int(name).value_or(0);
  return value == 0 ? fallback : value;
}

// Builds at most one finding per counter and then, if a horizon holder is known, adds it to each
// finding's detail.
std::vector<Advice> evalWraparoundRead(const util::Result<AgeRow> &row,
                                       const pg::Settings &settings,
                                       const pg::ServerVersion &version,
                                       std::span<const HolderRow> holders) {
  if (!row) {
    // When the age row cannot be read, this single unknown finding replaces both counters'
    // verdicts.
    return {kSection.failed({.id = "wraparound-age-unreadable",
                             .title = "Wraparound age unavailable",
                             .message = "Could not query pg_database for transaction-ID age: %v"},
                            row.error())};
  }
  // The same version-dependent stop serves both counters.
  const std::int64_t stop = stopAge(version);
  std::vector<Advice> out;
  // Transaction IDs first, then multixacts. The multixact freeze setting falls back to 400
  // million.
  for (auto finding :
       {evalCounterAge(Counter::TransactionIds, row->age, freezeMaxAgeOf(settings), stop),
        evalCounterAge(Counter::MultixactIds, row->multixactAge,
                       freezeSetting(settings, "autovacuum_multixact_freeze_max_age",
                                     kDefaultMultixactFreezeMaxAge),
                       stop)}) {
    if (finding) out.push_back(std::move(*finding));
  }
  // VACUUM FREEZE cannot freeze past a held horizon, so every wraparound finding made here names
  // the oldest holder and says to end it first.
  if (const auto held = oldestHolder(holders)) {
    for (Advice &finding : out) {
      finding.detail += util::strfmt(" VACUUM FREEZE freezes nothing past the cleanup horizon, "
                                     "held back by %s; end the holders first.",
                                     *held);
    }
  }
  return out;
}

// The settings check's kinds, in the order evalAutovacuumSettings makes them.
constexpr Kind kSettingsKinds[] = {
    {.id = "autovacuum-off",
     .levels = {Level::Bad},
     .title = "autovacuum is disabled — bloat and wraparound risk",
     .meaning = "Automatic vacuuming is off for the whole cluster: dead tuples pile up as table "
                "bloat, planner statistics go stale, and only the forced anti-wraparound vacuums "
                "still run."},
    {.id = "max-workers-below-default",
     .levels = {Level::Info},
     .title = "autovacuum_max_workers is below the default",
     .meaning = "Fewer autovacuum workers than the default of 3 can leave tables unvacuumed for "
                "long on databases with many tables."},
    {.id = "worker-slots-available",
     .levels = {Level::Info},
     .title = "autovacuum_worker_slots available (PG18+)",
     .meaning = "PostgreSQL 18 caps the autovacuum workers that may run at once with "
                "autovacuum_worker_slots, to be reviewed with autovacuum_max_workers."},
    {.id = "failsafe-age-below-freeze-age",
     .levels = {Level::Info},
     .title = "vacuum_failsafe_age is below autovacuum_freeze_max_age",
     .meaning = "The failsafe vacuum, which drops cost limits and index cleanup, would start "
                "before the normal anti-wraparound vacuum: an unusual setup."},
    {.id = "max-workers-exceed-cpus",
     .levels = {Level::Info},
     .title = "autovacuum_max_workers exceeds available CPUs",
     .meaning = "More autovacuum workers may run at once than the host has CPUs, so they contend "
                "with each other and with queries for CPU time."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Autovacuum settings look healthy",
     .meaning = "autovacuum is on and its workers are configured within sensible limits."},
};

// The per-database check's kinds, in the order evalAutovacuum makes them.
constexpr Kind kKinds[] = {
    {.id = "dead-tuples-query-failed",
     .levels = {Level::Unknown},
     .title = "Dead-tuple stats unavailable",
     .meaning = "pg_stat_user_tables could not be read, so dead tuples are not judged."},
    {.id = "dead-tuples-scan-failed",
     .levels = {Level::Unknown},
     .title = "Dead-tuple stats scan failed",
     .meaning = "A row of pg_stat_user_tables could not be read, so dead tuples are not judged."},
    {.id = "dead-tuples-high",
     .levels = {Level::Warn},
     .title = "Tables with excessive dead tuples (vacuum overdue)",
     .meaning = "Tables hold more dead tuples than the autovacuum threshold and scale factor "
                "allow, so a vacuum is overdue: something may block autovacuum or it is falling "
                "behind."},
    {.id = "table-settings-query-failed",
     .levels = {Level::Unknown},
     .title = "Per-table autovacuum settings unavailable",
     .meaning = "The tables' storage parameters could not be read, so tables with autovacuum "
                "turned off go unnoticed."},
    {.id = "table-settings-scan-failed",
     .levels = {Level::Unknown},
     .title = "Per-table autovacuum settings scan failed",
     .meaning = "A row of the tables' storage parameters could not be read, so tables with "
                "autovacuum turned off go unnoticed."},
    {.id = "tables-autovacuum-off",
     .levels = {Level::Warn},
     .title = "Tables with autovacuum disabled (%d)",
     .meaning = "Tables whose autovacuum_enabled or toast.autovacuum_enabled is false are neither "
                "vacuumed nor analyzed automatically, except against wraparound: dead tuples pile "
                "up and planner statistics go stale."},
    {.id = "wraparound-age-unreadable",
     .levels = {Level::Unknown},
     .title = "Wraparound age unavailable",
     .meaning = "pg_database could not be read, so the database's transaction-ID and multixact "
                "ages are not judged."},
    {.id = "xid-wraparound-critical",
     .levels = {Level::Bad},
     .title = "Transaction-ID wraparound risk is critical",
     .meaning = "The database's transaction-ID age is past 80 % of autovacuum_freeze_max_age: "
                "anti-wraparound vacuums are near, and if they cannot keep up the server refuses "
                "every write."},
    {.id = "xid-wraparound-elevated",
     .levels = {Level::Warn},
     .title = "Transaction-ID wraparound age is elevated",
     .meaning = "The database's transaction-ID age is past half of autovacuum_freeze_max_age; a "
                "VACUUM FREEZE is worth planning before it reaches 80 %."},
    {.id = "xids-near-stop",
     .levels = {Level::Warn, Level::Bad},
     .title = "Transaction IDs are close to running out",
     .meaning = "The database's transaction-ID age is past a billion, whatever the freeze "
                "setting: the server stops assigning IDs, and refuses every write, a few million "
                "short of 2^31."},
    {.id = "multixact-wraparound-critical",
     .levels = {Level::Bad},
     .title = "Multixact-ID wraparound risk is critical",
     .meaning = "The database's multixact age is past 80 % of "
                "autovacuum_multixact_freeze_max_age: if anti-wraparound vacuums cannot keep up, "
                "the server refuses writes that lock rows."},
    {.id = "multixact-wraparound-elevated",
     .levels = {Level::Warn},
     .title = "Multixact-ID wraparound age is elevated",
     .meaning = "The database's multixact age is past half of "
                "autovacuum_multixact_freeze_max_age; a VACUUM FREEZE is worth planning before it "
                "reaches 80 %."},
    {.id = "multixacts-near-stop",
     .levels = {Level::Warn, Level::Bad},
     .title = "Multixact IDs are close to running out",
     .meaning = "The database's multixact age is past a billion, whatever the freeze setting: the "
                "server stops assigning multixact IDs, and refuses writes that lock rows, short "
                "of 2^31."},
    {.id = "healthy",
     .levels = {Level::Ok},
     .title = "Autovacuum is keeping up",
     .meaning = "No table has too many dead tuples or autovacuum turned off, and the database's "
                "transaction-ID and multixact ages are well within safe limits."},
};

} // namespace

// Falls back to the default of 200 million when autovacuum_freeze_max_age is missing or reads as
// 0.
std::int64_t freezeMaxAgeOf(const pg::Settings &settings) {
  return freezeSetting(settings, "autovacuum_freeze_max_age", kDefaultFreezeMaxAge);
}

// Equal counts pass. For example, 4 workers on 3.5 CPUs gives the info finding, and 4 on 4.0 gives
// none; the section comes from the caller.
std::vector<Advice> evalWorkersCPU(const Section &section, std::int64_t workers, double cpus) {
  if (cpus >= static_cast<double>(workers)) return {};
  return {section.info(
      {.id = "max-workers-exceed-cpus",
       .title = "autovacuum_max_workers exceeds available CPUs",
       .message = util::strfmt("autovacuum_max_workers=%d exceeds available CPUs (%.1f); if all "
                               "workers run concurrently they will contend for CPU time, slowing "
                               "both autovacuum and foreground queries.",
                               workers, cpus),
       .detail = "Consider setting autovacuum_max_workers to at most the number of available "
                 "CPUs, or reduce autovacuum_cost_delay to spread I/O and CPU load.",
       .doc = kAutovacuumDoc})};
}

// Marks a table overdue when its dead tuples exceed threshold + scaleFactor × live tuples, and
// lists up to kListedTables of them in one finding.
std::vector<Advice> evalDeadTuples(std::span<const DeadTupleRow> rows, double threshold,
                                   double scaleFactor, std::span<const HolderRow> holders) {
  std::vector<std::string> overdue;
  for (const DeadTupleRow &row : rows) {
    // With threshold 50, scale 0.2 and 10,000 live tuples, the limit is 2,050: 2,051 dead tuples
    // is overdue, and exactly 2,050 is not.
    if (static_cast<double>(row.deadTuples) >
        threshold + scaleFactor * static_cast<double>(row.liveTuples)) {
      overdue.push_back(
          util::strfmt("%s.%s (%d dead)", row.schemaName, row.relName, row.deadTuples));
    }
  }
  // With no overdue table there is no finding; the healthy finding is up to evalAutovacuum's
  // okIfNone.
  if (overdue.empty()) return {};

  std::vector<Advice> out{kSection.warn(
      {.id = "dead-tuples-high",
       .title = "Tables with excessive dead tuples (vacuum overdue)",
       .message = util::strfmt("%d table(s) exceed the autovacuum dead-tuple threshold "
                               "(threshold=%g + %.2f × live_tup): %s. Autovacuum should "
                               "reclaim these; if it has not, check for long-running "
                               "transactions or autovacuum backlog.",
                               overdue.size(), threshold, scaleFactor,
                               listItems(overdue, ", ", kListedTables)),
       .detail = "Examine pg_stat_activity for transactions that may be blocking autovacuum, or "
                 "run VACUUM manually on the listed tables.",
       .doc = "/docs/current/monitoring-stats.html#MONITORING-PG-STAT-ALL-TABLES-VIEW"})};
  // A prepared transaction, a slot or a standby is not in pg_stat_activity,
  // and no VACUUM removes what a holder still needs: the advice names it.
  if (const auto held = oldestHolder(holders)) {
    // Replaces the general detail rather than adding to it, since its advice to look at
    // pg_stat_activity misses these holders.
    out[0].detail = util::strfmt("No VACUUM can remove these dead rows while the cleanup horizon "
                                 "is held back by %s. Once the holders are gone, run VACUUM on "
                                 "the listed tables.",
                                 *held);
  }
  return out;
}

// Lowercases only the option's characters and needs equal lengths through ranges::equal. So
// "FALSE" matches a lowercase spelling, but a value with a stray space does not.
bool readsAsFalse(std::string_view option) {
  const auto sameLetter = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  };
  return std::ranges::any_of(kFalseSpellings, [&](std::string_view spelling) {
    return std::ranges::equal(option, spelling, sameLetter);
  });
}

std::vector<Advice> evalAutovacuumOff(std::span<const AutovacuumOffRow> rows) {
  std::vector<AutovacuumOffRow> off;
  // Filters again in C++ with readsAsFalse, so rows from any source are judged alike, not only
  // those the SQL already matched.
  std::ranges::copy_if(rows, std::back_inserter(off), [](const AutovacuumOffRow &r) {
    return isOff(r.tableOption) || isOff(r.toastOption);
  });
  // Largest first. The stable sort keeps the SQL's order by schema and name among tables of equal
  // size.
  std::ranges::stable_sort(off, std::greater{}, &AutovacuumOffRow::sizeBytes);
  // The count starts at the rows kept here. Each row's window count can raise it, since the read
  // stops at its LIMIT.
  std::size_t found = off.size();
  std::vector<std::string> items;
  for (const AutovacuumOffRow &r : off) {
    // Negative window counts clamp to 0. If five rows each report 12, the total is 12 while only
    // five tables are listed.
    found = std::max(found, static_cast<std::size_t>(std::max<std::int64_t>(r.found, 0)));
    items.push_back(util::strfmt("%s.%s (%.1f MiB, %d dead tup, %s)", r.schemaName, r.relName,
                                 util::toMiB(r.sizeBytes), r.deadTuples, offFor(r)));
  }
  return kSection.listPart(kAutovacuumOffList, items, found);
}

// Only versions 14 and later get the wider margin; see the values traced at kStopMargin.
std::int64_t stopAge(const pg::ServerVersion &version) {
  return kWrapAround - (version.AtLeast(14, 0) ? kStopMargin : kStopMarginBefore14);
}

// Computes both verdicts. The distance one wins only when there is no freeze verdict, or when it
// ranks strictly higher; on equal ranks the freeze-relative one is kept.
std::optional<Advice> evalCounterAge(Counter counter, std::int64_t age, std::int64_t freezeMaxAge,
                                     std::int64_t stop) {
  const CounterTexts &texts = textsOf(counter);
  std::optional<Advice> freeze = evalFreezeAge(texts, age, freezeMaxAge, stop);
  std::optional<Advice> distance = evalStopDistance(texts, age, stop);
  // With freeze 2,000,000,000, age 1,200,000,000 gives a share of 0.6 (Warn) and distance Warn, so
  // the freeze finding stays. At 1,600,000,000 the share is exactly 0.8, still Warn, and distance
  // Bad wins.
  if (distance && (!freeze || model::rank(distance->level) > model::rank(freeze->level))) {
    return distance;
  }
  return freeze;
}

// Applies only the freeze-relative rule with the transaction-ID texts; it never adds the
// distance-to-stop verdict.
std::optional<Advice> evalWraparound(std::int64_t age, std::int64_t freezeMaxAge,
                                     std::int64_t stop) {
  return evalFreezeAge(kTransactionTexts, age, freezeMaxAge, stop);
}

// Collects the settings findings in kSettingsKinds order and passes them to okIfNone with the
// healthy text.
std::vector<Advice> evalAutovacuumSettings(const pg::Settings &settings,
                                           const pg::ServerVersion &version,
                                           std::optional<double> cpus) {
  const auto workers = settings.Int("autovacuum_max_workers");
  std::vector<Advice> out;
  for (auto finding :
       {evalDisabled(settings), evalTooFewWorkers(workers), evalWorkerSlots(settings, version),
        evalFailsafeBelowFreezeAge(settings, version)}) {
    if (finding) out.push_back(std::move(*finding));
  }
  // The CPU comparison needs both a worker count and a CPU figure. Run asks the host for CPUs only
  // when there is a worker count.
  if (workers && cpus) util::append(out, evalWorkersCPU(kSettingsSection, *workers, *cpus));
  return kSettingsSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Autovacuum settings look healthy",
       .message = "autovacuum is enabled and the worker configuration is within sensible limits.",
       .doc = kAutovacuumDoc});
}

std::vector<Advice> evalAutovacuum(const AutovacuumRows &rows, const pg::Settings &settings,
                                   const pg::ServerVersion &version) {
  // The order of these calls sets the order of the findings: dead tuples, then tables with
  // autovacuum off, then wraparound. The holders feed both the dead-tuple and the wraparound
  // advice.
  std::vector<Advice> out = evalDeadTupleRead(rows.deadTuples, settings, rows.holders);
  util::append(out, evalAutovacuumOffRead(rows.autovacuumOff));
  util::append(out, evalWraparoundRead(rows.age, settings, version, rows.holders));
  return kSection.okIfNone(
      std::move(out),
      {.id = "healthy",
       .title = "Autovacuum is keeping up",
       .message = "No tables have excessive dead tuples and the transaction-ID age is well "
                  "within safe limits for this database.",
       .doc = kAutovacuumDoc});
}

std::span<const Kind> AutovacuumSettingsCheck::Kinds() const {
  return kSettingsKinds;
}

std::vector<Advice> AutovacuumSettingsCheck::Run(const Probe &probe) const {
  // The host is asked for its CPUs only when there is a worker count to compare.
  std::optional<double> cpus;
  if (probe.settings->Int("autovacuum_max_workers")) {
    // Only the effective CPU figure is kept; if the host gives none, the CPU comparison is
    // skipped.
    if (const auto limit = probe.os->EffectiveCPUs()) cpus = limit->cpus;
  }
  return evalAutovacuumSettings(*probe.settings, probe.version, cpus);
}

std::span<const Kind> AutovacuumCheck::Kinds() const {
  return kKinds;
}

// Every read is asked for before the closure is returned. The closure keeps `probe` by reference,
// so the probe must outlive any call to it.
Findings AutovacuumCheck::Plan(const Probe &probe, Reads &reads) const {
  auto deadTuples = reads.Ask(kDeadTuples, kDeadTupleTables);
  auto age = reads.Ask(kWraparound);
  auto autovacuumOff = reads.Ask(kAutovacuumOff, falseSpellingsArray(), kListedItems);
  // The holder read is scoped to this database, with the freeze age as its argument; it may be
  // absent, which the closure checks.
  auto holders = askHolders(probe, reads, freezeMaxAgeOf(*probe.settings), HolderScope::Database);
  return [&probe, deadTuples = std::move(deadTuples), age = std::move(age),
          autovacuumOff = std::move(autovacuumOff), holders = std::move(holders)]() mutable {
    // The horizon check reports a failed read of the holders: here the
    // advice then stays the general one.
    HolderRead held = holders ? holders->rows() : HolderRead{};
    // The rows go in AutovacuumRows order: dead tuples, age row, off rows, holders. A missing or
    // failed holder read passes an empty list, which leaves only the general advice.
    return evalAutovacuum({deadTuples.rows(), age.row(), autovacuumOff.rows(),
                           held ? std::move(*held) : std::vector<HolderRow>{}},
                          *probe.settings, probe.version);
  };
}

} // namespace dbsage::checks

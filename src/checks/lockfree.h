#pragma once

// Statements that open a user relation (to size it, read a sequence or
// deparse an index expression) queue behind any session that holds or
// waits for a lock conflicting with theirs, and would then sit out the
// guard's lock_timeout. They leave such relations out instead; the
// lock_timeout stays for the lock taken between the look and the read.

#include <array>
#include <cstddef>
#include <string_view>

namespace dbsage::checks {

// A statement's text joined at compile time from literals and shared
// fragments, kept as a constant so that a Read can point into it.
template <std::size_t N> struct SqlText {
  std::array<char, N> text{};
  constexpr std::string_view view() const { return {text.data(), N - 1}; }
};

template <std::size_t... N> consteval auto sqlText(const char (&...parts)[N]) {
  SqlText<(N + ...) - sizeof...(N) + 1> joined;
  std::size_t at = 0;
  (
      [&](const char(&part)[N]) {
        for (std::size_t i = 0; i + 1 < N; ++i)
          joined.text[at++] = part[i];
      }(parts),
      ...);
  return joined;
}

// The oids of the relations another session (or a prepared transaction)
// holds or waits for a lock on that a read here would queue behind: a
// table, with its indexes, its TOAST table and TOAST index, in ACCESS
// EXCLUSIVE mode (the only mode that conflicts with ACCESS SHARE); a
// sequence also in the modes that conflict with the ROW EXCLUSIVE lock its
// last value is read under. A lock on an index or on a TOAST table counts
// for the table it belongs to, since sizing the table opens them all. Use
// as `<oid column> NOT IN kSkippedRelations`.
inline constexpr char kSkippedRelations[] =
    "(WITH held AS (SELECT COALESCE(x.indrelid, l.relation) AS oid FROM pg_locks l LEFT JOIN "
    "pg_index x ON x.indexrelid = l.relation WHERE l.locktype = 'relation' AND l.database = "
    "(SELECT oid FROM pg_database WHERE datname = current_database()) AND l.pid IS DISTINCT FROM "
    "pg_backend_pid() AND (l.mode = 'AccessExclusiveLock' OR l.mode IN ('ShareLock', "
    "'ShareRowExclusiveLock', 'ExclusiveLock') AND EXISTS (SELECT 1 FROM pg_class q WHERE q.oid "
    "= l.relation AND q.relkind = 'S'))) SELECT oid FROM held UNION ALL SELECT o.oid FROM pg_class "
    "o "
    "WHERE o.reltoastrelid IN (SELECT oid FROM held))";

} // namespace dbsage::checks

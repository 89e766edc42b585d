#pragma once

// The statement machinery behind Conn, private to this layer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "pg/conn.h"

namespace dbsage::pg {

// How long a cancel request may take before the tool goes on without it.
inline constexpr std::chrono::seconds kCancelBound{3};

// Makes a connection's running statement cancellable from a signal handler
// for as long as the value lives.
class CancelRegistration {
public:
  CancelRegistration() = default;
  explicit CancelRegistration(pg_conn *conn);
  CancelRegistration(CancelRegistration &&other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  CancelRegistration &operator=(CancelRegistration &&other) noexcept;
  ~CancelRegistration() { release(); }

  // Asks the server to cancel what the connection runs, waiting for that
  // no longer than kCancelBound.
  void cancel() const;

private:
  void release();
  int slot_ = -1;
};

// The statement that opens every unit: a database's or role's default
// isolation (serializable, perhaps deferrable) would make the guard wait for
// a safe snapshot, and a standby refuse it. It is a plain SET because it
// must come before the transaction's first snapshot without warning or
// error: SET LOCAL and SET TRANSACTION warn outside a transaction block, and
// a BEGIN … COMMIT would leave the session in an aborted block when the
// statement fails (which a pooler in statement mode does not accept). A
// transaction takes default_transaction_isolation afresh when it starts, so
// the value acts on this transaction only.
inline constexpr std::string_view kIsolationStatement =
    "SET transaction_isolation = 'read committed'";

// The guard statement of each unit: what every statement's transaction sets
// for itself.
std::string guardStatement(const Bounds &bounds, const ServerVersion &version,
                           bool unconvertedText);
// How long the client waits for a unit's answer.
std::chrono::milliseconds answerBound(const Bounds &bounds);

using SteadyTime = std::chrono::steady_clock::time_point;

// When a wait for a unit gives up: at its statement's answer bound, or at the
// end of the connection's whole work if that comes first.
struct WaitLimit {
  SteadyTime at;
  bool workBound = false; // the connection's whole-work bound is the one
};
WaitLimit unitWaitLimit(SteadyTime now, const Bounds &bounds, SteadyTime workEnd);

// A connection in libpq's pipeline mode. Each statement goes out as one
// unit, isolation, guard and statement followed by a Sync, so that it is one
// implicit transaction of its own; results come back in the order sent.
struct Session {
  explicit Session(std::unique_ptr<pg_conn, ConnDeleter> conn);

  Pending send(std::string_view sql, std::span<const Param> params);
  void prefetch(const Statement &statement);
  // The prefetched statement of this text and these parameters, if any.
  std::optional<Pending> claim(std::string_view sql, std::span<const Param> params);
  util::Result<Rows> take(std::uint64_t id);
  void abandon(std::uint64_t id);
  // The guard depends on both: some settings exist only on newer servers.
  void setVersion(ServerVersion serverVersion);
  void setBounds(Bounds newBounds);
  // Every wait from now on ends within `total`; past it the connection breaks.
  void boundWork(std::chrono::milliseconds total);
  void close();

  std::unique_ptr<pg_conn, ConnDeleter> handle;
  ServerVersion version;
  std::optional<util::Error> lost;

private:
  void readUnit();
  util::Result<ResultHandle> readResults(const WaitLimit &limit);
  util::Result<ResultHandle> nextResult(const WaitLimit &limit);
  util::Status waitForResult(const WaitLimit &limit);
  util::Error giveUp(const WaitLimit &limit);
  util::Error breakOff(util::Error cause);

  Bounds bounds;
  std::chrono::milliseconds workTotal{0};
  SteadyTime workEnd = SteadyTime::max();
  bool unconvertedText;
  std::string guard;
  CancelRegistration cancel;
  std::uint64_t nextId = 0;
  std::deque<std::uint64_t> inFlight;                          // sent, in order
  std::map<std::uint64_t, util::Result<ResultHandle>> arrived; // read, not yet taken
  std::set<std::uint64_t> abandoned;                           // to drop when read
  // Last, so that its Pendings go while the rest is still there.
  std::map<std::string, std::deque<Pending>, std::less<>> prefetched;
};

// libpq's message on one line.
std::string oneLine(std::string_view message);

} // namespace dbsage::pg

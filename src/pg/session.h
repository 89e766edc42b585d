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

// Makes a connection's running statement cancellable from a signal handler
// for as long as the value lives.
class CancelRegistration {
public:
  CancelRegistration() = default;
  explicit CancelRegistration(pg_conn *conn);
  CancelRegistration(CancelRegistration &&other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  CancelRegistration &operator=(CancelRegistration &&other) noexcept;
  ~CancelRegistration() { release(); }

private:
  void release();
  int slot_ = -1;
};

// A connection in libpq's pipeline mode. Each statement goes out as one
// unit, guard and statement followed by a Sync, so that it is one implicit
// transaction of its own; results come back in the order sent.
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
  void close();

  std::unique_ptr<pg_conn, ConnDeleter> handle;
  ServerVersion version;
  std::optional<util::Error> lost;

private:
  void readUnit();
  util::Result<ResultHandle> readResults(std::chrono::steady_clock::time_point deadline);
  util::Result<ResultHandle> nextResult(std::chrono::steady_clock::time_point deadline);
  util::Status waitForResult(std::chrono::steady_clock::time_point deadline);
  util::Error breakOff(util::Error cause);

  Bounds bounds;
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

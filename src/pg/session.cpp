#include "pg/session.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>

#include "pg/settings.h"
#include "util/strfmt.h"

namespace dbsage::pg {

namespace {

// What every statement's transaction sets for itself: names resolve in the
// catalog only (pg_temp last, so a temporary object never shadows one), the
// transaction cannot write even from inside a function, a database's
// `SET role` cannot make a superuser's session see less, and the output
// forms are the ones the scanners read.
struct GuardSetting {
  std::string_view name;
  std::string_view value;
  int sinceMajor = 0;
};
constexpr GuardSetting kFixedGuards[] = {
    {"search_path", "pg_catalog, pg_temp"},
    {"transaction_read_only", "on"},
    {"role", "none"},
    {"DateStyle", "ISO"},
    {"IntervalStyle", "postgres"},
    {"extra_float_digits", "1"},
    // A backend whose client has gone (an interrupted run) stops within a
    // second instead of running the statements still queued for it.
    {"client_connection_check_interval", "1s", 14},
};
constexpr std::array<std::string_view, 11> kGuardedNames{"search_path",
                                                         "transaction_read_only",
                                                         "role",
                                                         "DateStyle",
                                                         "IntervalStyle",
                                                         "extra_float_digits",
                                                         "lock_timeout",
                                                         "statement_timeout",
                                                         "transaction_timeout",
                                                         "client_connection_check_interval",
                                                         "transaction_isolation"};

} // namespace

std::string guardStatement(const Bounds &bounds, const ServerVersion &version,
                           bool unconvertedText) {
  std::string sql = "SELECT ";
  const auto add = [&](std::string_view name, std::string_view value) {
    if (sql.size() > 7) sql += ", ";
    sql += util::strfmt("pg_catalog.set_config('%s', '%s', true)", name, value);
  };
  for (const GuardSetting &g : kFixedGuards) {
    if (version.major >= g.sinceMajor) add(g.name, g.value);
  }
  // A SQL_ASCII database stores bytes in no known encoding, and the server
  // refuses to send any that are not valid UTF-8: there the texts come as
  // they are stored, and the writers make them valid.
  if (unconvertedText) add("client_encoding", "SQL_ASCII");
  add("lock_timeout", util::strfmt("%dms", bounds.lockWait.count()));
  add("statement_timeout", util::strfmt("%dms", bounds.statement.count()));
  // The timer of a role's transaction_timeout runs from the transaction's
  // start, and a new value does not move a running timer: 0 stops it, and
  // the bound starts a new one. It is no shorter than the client's own
  // wait, so the statement bound (an error) always comes first, not this
  // one (it ends the session).
  if (version.major >= 17) {
    add("transaction_timeout", "0");
    add("transaction_timeout", util::strfmt("%dms", answerBound(bounds).count()));
  }
  return sql;
}

std::chrono::milliseconds answerBound(const Bounds &bounds) {
  // Past the statement bound the server has either answered or gone silent.
  constexpr auto kAnswerGrace = std::chrono::seconds(10);
  return bounds.statement + kAnswerGrace;
}

namespace {

util::Error resultError(const PGresult *result, PGconn *conn) {
  if (result != nullptr) {
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (primary != nullptr && severity != nullptr && code != nullptr) {
      return util::Error(util::strfmt("%s: %s (SQLSTATE %s)", severity, oneLine(primary), code));
    }
    const std::string text = oneLine(PQresultErrorMessage(result));
    if (!text.empty()) return util::Error(text);
  }
  return util::Error(oneLine(PQerrorMessage(conn)));
}

// A FATAL or PANIC error ends the session on the server's side.
bool endsSession(const PGresult *result) {
  const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

} // namespace

std::string oneLine(std::string_view message) {
  std::string out;
  bool pendingBreak = false;
  for (const char c : message) {
    if (c == '\n' || c == '\r') {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      if (c == '\t' || c == ' ') continue;
      if (!out.empty()) out.push_back(' ');
      pendingBreak = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::span<const std::string_view> GuardedSettings() {
  return kGuardedNames;
}

Session::Session(std::unique_ptr<pg_conn, ConnDeleter> conn)
    : handle(std::move(conn)),
      unconvertedText(PQparameterStatus(handle.get(), "server_encoding") != nullptr &&
                      std::string_view(PQparameterStatus(handle.get(), "server_encoding")) ==
                          "SQL_ASCII"),
      guard(guardStatement(bounds, version, unconvertedText)), cancel(handle.get()) {}

void Session::setVersion(ServerVersion serverVersion) {
  version = serverVersion;
  guard = guardStatement(bounds, version, unconvertedText);
}

void Session::setBounds(Bounds newBounds) {
  bounds = newBounds;
  guard = guardStatement(bounds, version, unconvertedText);
}

void Session::boundWork(std::chrono::milliseconds total) {
  workTotal = total;
  workEnd = std::chrono::steady_clock::now() + total;
}

WaitLimit unitWaitLimit(SteadyTime now, const Bounds &bounds, SteadyTime workEnd) {
  // Compared as time left: time_point::max() stands for no work bound.
  const auto answer = answerBound(bounds);
  if (workEnd - now < answer) return {workEnd, true};
  return {now + answer, false};
}

void Session::close() {
  (void)breakOff(util::Error("connection is closed"));
  cancel = CancelRegistration();
  handle.reset();
}

namespace {

// Prefetched statements are found by their text and parameters.
std::string prefetchKey(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
  for (const Param &p : params) {
    key += '\0';
    key += p.text();
  }
  return key;
}

} // namespace

Pending Session::send(std::string_view sql, std::span<const Param> params) {
  const std::uint64_t id = nextId++;
  if (lost) {
    arrived.emplace(id, std::unexpected(*lost));
    return Pending(this, id);
  }
  std::vector<const char *> values;
  values.reserve(params.size());
  for (const Param &p : params)
    values.push_back(p.text().c_str());
  const std::string statement(sql);
  PGconn *conn = handle.get();
  const bool queued =
      PQsendQueryParams(conn, kIsolationStatement.data(), 0, nullptr, nullptr, nullptr, nullptr,
                        0) == 1 &&
      PQsendQueryParams(conn, guard.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
      PQsendQueryParams(conn, statement.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 1 &&
      PQpipelineSync(conn) == 1;
  if (!queued) {
    arrived.emplace(id, std::unexpected(breakOff(util::Error(oneLine(PQerrorMessage(conn))))));
    return Pending(this, id);
  }
  inFlight.push_back(id);
  return Pending(this, id);
}

void Session::prefetch(const Statement &statement) {
  prefetched[prefetchKey(statement.sql, statement.params)].push_back(
      send(statement.sql, statement.params));
}

std::optional<Pending> Session::claim(std::string_view sql, std::span<const Param> params) {
  const auto it = prefetched.find(prefetchKey(sql, params));
  if (it == prefetched.end()) return std::nullopt;
  Pending pending = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) prefetched.erase(it);
  return pending;
}

util::Result<Rows> Session::take(std::uint64_t id) {
  while (!arrived.contains(id) && !inFlight.empty())
    readUnit();
  const auto it = arrived.find(id);
  if (it == arrived.end()) return util::fail("statement result was lost");
  auto outcome = std::move(it->second);
  arrived.erase(it);
  if (!outcome) return std::unexpected(outcome.error());
  return Rows(std::move(*outcome));
}

void Session::abandon(std::uint64_t id) {
  if (arrived.erase(id) == 0) abandoned.insert(id);
}

void Session::readUnit() {
  const std::uint64_t id = inFlight.front();
  auto outcome = readResults(unitWaitLimit(std::chrono::steady_clock::now(), bounds, workEnd));
  // A break has already settled this unit and every later one.
  if (inFlight.empty() || inFlight.front() != id) return;
  inFlight.pop_front();
  if (abandoned.erase(id) == 0) arrived.emplace(id, std::move(outcome));
}

// One unit: the isolation's result, the guard's, the statement's, then the
// Sync. A failure aborts the rest, so the first error is the unit's.
util::Result<ResultHandle> Session::readResults(const WaitLimit &limit) {
  constexpr int kStatementIndex = 2;
  std::optional<util::Error> failure;
  ResultHandle rows;
  for (int query = 0; query <= kStatementIndex; ++query) {
    for (;;) {
      auto result = nextResult(limit);
      if (!result) return std::unexpected(result.error());
      if (!*result) break;
      const ExecStatusType status = PQresultStatus(result->get());
      if (status == PGRES_FATAL_ERROR && !failure) {
        failure = resultError(result->get(), handle.get());
        if (endsSession(result->get())) return std::unexpected(breakOff(*failure));
      } else if (query == kStatementIndex &&
                 (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
        rows = std::move(*result);
      }
    }
  }
  auto sync = nextResult(limit);
  if (!sync) return std::unexpected(sync.error());
  if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
    return std::unexpected(breakOff(util::Error("protocol out of step with the server")));
  }
  if (failure) return std::unexpected(*failure);
  if (!rows) return util::fail("statement returned no result");
  return rows;
}

// The next result of the pipeline; a null handle ends one statement's results.
util::Result<ResultHandle> Session::nextResult(const WaitLimit &limit) {
  if (auto ready = waitForResult(limit); !ready) return std::unexpected(ready.error());
  ResultHandle result(PQgetResult(handle.get()));
  if (PQstatus(handle.get()) == CONNECTION_BAD) {
    return std::unexpected(breakOff(resultError(result.get(), handle.get())));
  }
  return result;
}

// Waits until libpq can hand out a result without blocking, sending what is
// still queued meanwhile (reading while writing, so that neither side's
// buffer can fill up and stall the other).
util::Status Session::waitForResult(const WaitLimit &limit) {
  PGconn *conn = handle.get();
  while (PQisBusy(conn) == 1) {
    const int flushed = PQflush(conn);
    if (flushed < 0) return std::unexpected(breakOff(util::Error(oneLine(PQerrorMessage(conn)))));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit.at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(giveUp(limit));
    pollfd wait{PQsocket(conn), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(breakOff(util::Error("poll: " + std::string(strerror(errno)))));
    }
    if (ready > 0 && (wait.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        PQconsumeInput(conn) == 0) {
      return std::unexpected(breakOff(util::Error(oneLine(PQerrorMessage(conn)))));
    }
  }
  return {};
}

// The client stops waiting: the server is asked to cancel what it runs, so
// that no backend stays behind (one waiting for a snapshot, say), and the
// connection is done.
util::Error Session::giveUp(const WaitLimit &limit) {
  const auto seconds = [](std::chrono::milliseconds total) {
    return std::chrono::duration_cast<std::chrono::seconds>(total).count();
  };
  cancel.cancel();
  if (limit.workBound) {
    return breakOff(util::Error(
        util::strfmt("the connection's work did not end within %d s", seconds(workTotal))));
  }
  return breakOff(util::Error(
      util::strfmt("no answer from the server within %d s", seconds(answerBound(bounds)))));
}

// Marks the connection broken and fails everything still in flight.
util::Error Session::breakOff(util::Error cause) {
  if (!lost) lost = cause;
  for (const std::uint64_t id : inFlight) {
    if (abandoned.erase(id) == 0) arrived.insert_or_assign(id, std::unexpected(*lost));
  }
  inFlight.clear();
  return *lost;
}

Pending::~Pending() {
  if (session_ != nullptr) session_->abandon(id_);
}

util::Result<Rows> Pending::Take() {
  if (session_ == nullptr) return util::fail("statement result already taken");
  return std::exchange(session_, nullptr)->take(id_);
}

Conn::Conn(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Conn::Conn(Conn &&) noexcept = default;
Conn &Conn::operator=(Conn &&) noexcept = default;
Conn::~Conn() = default;

const ServerVersion &Conn::Version() const {
  return session_->version;
}
Endpoint Conn::Where() const {
  PGconn *conn = session_->handle.get();
  const auto text = [](const char *value) { return std::string(value != nullptr ? value : ""); };
  return {text(PQhost(conn)), text(PQport(conn)), text(PQdb(conn)), text(PQuser(conn))};
}
const std::optional<util::Error> &Conn::Lost() const {
  return session_->lost;
}
void Conn::BoundWork(std::chrono::milliseconds total) {
  session_->boundWork(total);
}
void Conn::Close() {
  session_->close();
}

Pending Conn::send(std::string_view sql, std::initializer_list<Param> params) {
  return session_->send(sql, std::span(params.begin(), params.size()));
}

util::Result<Rows> Conn::query(std::string_view sql, std::initializer_list<Param> params) {
  const std::span<const Param> values(params.begin(), params.size());
  if (auto pending = session_->claim(sql, values)) return pending->Take();
  return session_->send(sql, values).Take();
}

Pending Conn::Send(const Statement &statement) {
  return session_->send(statement.sql, statement.params);
}

void Conn::Prefetch(const Statement &statement) {
  session_->prefetch(statement);
}

void Conn::RespectLimits(const Settings &settings) {
  Bounds bounds;
  const auto lower = [&](std::string_view name, std::chrono::milliseconds &bound) {
    // The session's own value, in ms; 0 means none.
    const std::int64_t own = settings.Int(name).value_or(0);
    if (own > 0 && own < bound.count()) bound = std::chrono::milliseconds(own);
  };
  lower("lock_timeout", bounds.lockWait);
  lower("statement_timeout", bounds.statement);
  // A transaction_timeout ends the session, not the statement: a role's
  // lower one becomes the statement bound, so that it ends only the
  // statement it hits.
  lower("transaction_timeout", bounds.statement);
  session_->setBounds(bounds);
}

} // namespace dbsage::pg

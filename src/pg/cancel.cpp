#include <array>
#include <atomic>
#include <csignal>
#include <libpq-fe.h>

#include "pg/session.h"

namespace dbsage::pg {

namespace {

// The main connection and one per-database connection are open at most;
// the spare slots cost nothing.
std::array<std::atomic<PGcancel *>, 4> gCancels{};

// Runs in a signal handler: PQcancel is safe there, and the pointers are
// only swapped atomically by the interrupted thread.
void cancelAndDie(int signo) {
  char reason[256];
  for (auto &slot : gCancels) {
    if (PGcancel *cancel = slot.load()) (void)PQcancel(cancel, reason, sizeof reason);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signo, &standard, nullptr);
  // Delivered as the handler returns, so the parent sees the signal.
  raise(signo);
}

} // namespace

CancelRegistration::CancelRegistration(pg_conn *conn) {
  PGcancel *cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  for (std::size_t i = 0; i < gCancels.size(); ++i) {
    PGcancel *empty = nullptr;
    if (gCancels[i].compare_exchange_strong(empty, cancel)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
  PQfreeCancel(cancel);
}

CancelRegistration &CancelRegistration::operator=(CancelRegistration &&other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void CancelRegistration::release() {
  if (slot_ < 0) return;
  PQfreeCancel(gCancels[static_cast<std::size_t>(slot_)].exchange(nullptr));
  slot_ = -1;
}

void CancelOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = cancelAndDie;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM})
    sigaction(signo, &action, nullptr);
}

} // namespace dbsage::pg

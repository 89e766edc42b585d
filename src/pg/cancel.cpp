#include <array>
#include <atomic>
#include <csignal>
#include <ctime>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pg/session.h"

namespace dbsage::pg {

namespace {

// The main connection and one per-database connection are open at most;
// the spare slots cost nothing.
std::array<std::atomic<PGcancel *>, 4> gCancels{};

// Set by the first SIGINT or SIGTERM; a second one ends the process at once.
volatile std::sig_atomic_t gInterrupted = 0;

void restoreDefault(int signo) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signo, &standard, nullptr);
}

// PQcancel waits, without a bound, for the server to close the cancel
// connection: a peer that accepts and never answers would hold the run for
// good. So a child process sends the requests and the caller waits for it
// no longer than kCancelBound; the child ends itself by then too, should
// the caller be gone. Everything here is async-signal-safe, as it runs in
// the signal handler as well.
void cancelBounded(int onlySlot) {
  const pid_t child = _Fork();
  if (child < 0) return;
  if (child == 0) {
    // An interrupt from the terminal reaches the child too, and ends it.
    restoreDefault(SIGINT);
    restoreDefault(SIGTERM);
    alarm(static_cast<unsigned>(kCancelBound.count()));
    // Nor does it keep the run's output open once the run has ended.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      close(fd);
    char reason[256];
    for (std::size_t i = 0; i < gCancels.size(); ++i) {
      if (onlySlot >= 0 && static_cast<std::size_t>(onlySlot) != i) continue;
      if (PGcancel *cancel = gCancels[i].load()) (void)PQcancel(cancel, reason, sizeof reason);
    }
    _exit(0);
  }
  constexpr long kStepMs = 20;
  const timespec step{0, kStepMs * 1000 * 1000};
  for (long waited = 0; waited < kCancelBound.count() * 1000; waited += kStepMs) {
    // Also -1 where children are reaped unasked (SIGCHLD ignored).
    if (waitpid(child, nullptr, WNOHANG) != 0) return;
    nanosleep(&step, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void cancelAndDie(int signo) {
  if (gInterrupted == 0) {
    gInterrupted = 1;
    cancelBounded(-1);
  }
  // Not blocked in the handler (SA_NODEFER): it ends the process now, by
  // this signal, so that the parent sees it.
  restoreDefault(signo);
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

void CancelRegistration::cancel() const {
  if (slot_ >= 0) cancelBounded(slot_);
}

void CancelRegistration::release() {
  if (slot_ < 0) return;
  PQfreeCancel(gCancels[static_cast<std::size_t>(slot_)].exchange(nullptr));
  slot_ = -1;
}

void CancelOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = cancelAndDie;
  // A second signal, the same or the other, interrupts the first one's wait.
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM})
    sigaction(signo, &action, nullptr);
}

} // namespace dbsage::pg

#include "platform/host_bus_errors.h"

#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Where the calling thread's guarded read goes on a bus error; null outside
// one. Volatile: its stores stay in order with the guarded reads.
thread_local sigjmp_buf *volatile guarded_read = nullptr;

std::mutex action_lock;
struct sigaction unguarded_action {};  // what the signal did before the guard
std::atomic<bool> guard_installed{false};

void on_bus_error(int, siginfo_t *, void *) {
  if (guarded_read != nullptr) siglongjmp(*guarded_read, 1);
  // The error is not the guard's: the access faults again on return, and
  // then takes the action it would have taken without the guard.
  sigaction(SIGBUS, &unguarded_action, nullptr);
  guard_installed.store(false, std::memory_order_release);
}

// Installs the guard's handler once; the action before it is kept for the
// errors it does not take. Called with action_lock held.
void install_guard() {
  if (guard_installed.load(std::memory_order_acquire)) return;
  struct sigaction guard {};
  guard.sa_sigaction = on_bus_error;
  // Not blocked while handled: the guarded read leaves the handler by a
  // jump that does not restore the signal mask.
  guard.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, &unguarded_action) == 0)
    guard_installed.store(true, std::memory_order_release);
}

// The reading itself, apart from the function that sets the jump: its
// variables need not survive the jump.
[[gnu::noinline]] void read_pages(const volatile uint8_t *bytes, uint64_t from, uint64_t end, uint64_t page) {
  uint8_t sum = 0;
  for (uint64_t at = from & ~(page - 1); at < end; at += page) sum += bytes[at];
  static_cast<void>(sum);
}

}  // namespace

bool host_read_pages_guarded(const void *start, uint64_t from, uint64_t end) {
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (!guard_installed.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> hold(action_lock);
    install_guard();
    if (!guard_installed.load(std::memory_order_acquire)) return false;
  }
  sigjmp_buf landing;
  if (sigsetjmp(landing, 0) != 0) {
    guarded_read = nullptr;
    return false;
  }
  guarded_read = &landing;
  read_pages(static_cast<const volatile uint8_t *>(start), from, end, page);
  guarded_read = nullptr;
  return true;
}

void host_set_bus_error_action(const struct sigaction &action) {
  const std::lock_guard<std::mutex> hold(action_lock);
  if (guard_installed.load(std::memory_order_acquire))
    unguarded_action = action;
  else
    sigaction(SIGBUS, &action, nullptr);
}

// Process services of the host: the processor clock and random identifiers.
#include "platform/host.h"
#include "platform/host_bus_errors.h"

#include <sys/random.h>

#include <csignal>

#include <cerrno>
#include <ctime>

// Reads the process's processor clock, makes random identifiers and arranges a last callback for
// fatal signals. host_on_fatal_fault stores the callback before it installs a handler, so
// on_fatal_fault finds it in place. SIGBUS goes through host_set_bus_error_action, which leaves an
// installed read guard in charge and keeps this action for the errors outside it.
std::uint64_t host_cpu_time_usec() {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

bool host_uuid_bytes(std::uint8_t out[16]) {
  std::size_t have = 0;
  while (have < 16) {
    ssize_t got = getrandom(out + have, 16 - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may be interrupted partway, so the loop continues after the bytes already filled.
    have += static_cast<std::size_t>(got);
  }
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return true;
}

namespace {

void (*fatal_fault_callback)() = nullptr;

void on_fatal_fault(int signal) {
  // The handler was reset on entry: the signal raised again ends the process.
  if (fatal_fault_callback != nullptr) fatal_fault_callback();
  std::raise(signal);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

void host_on_fatal_fault(void (*last_words)()) {
  fatal_fault_callback = last_words;
  struct sigaction action {};
  action.sa_handler = on_fatal_fault;
  // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal unblocked,
  // so the raise in the handler takes effect at once.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS}) {
    if (kSanitized && signal != SIGABRT) continue;
    if (signal == SIGBUS)
      host_set_bus_error_action(action);
    else
      sigaction(signal, &action, nullptr);
  }
}

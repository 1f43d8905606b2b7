// Work done ahead on a worker thread on the bet that it only reads state no
// one changes meanwhile. Anything that would reach beyond the work's own
// buffers (print, set the library's error state, do I/O through shared
// handles, fill a shared cache) checks first; inside a speculation the check
// gives the work up by unwinding to whoever started it, who then leaves the
// work to be redone in order on the thread that owns the shared state.
#pragma once

// Thrown out of a speculation that met an effect it may not have.
struct speculation_abandoned {};

// Marks the calling thread as speculating while it lives.
class speculation_scope {
 public:
  speculation_scope();
  ~speculation_scope();
  speculation_scope(const speculation_scope &) = delete;
  speculation_scope &operator=(const speculation_scope &) = delete;

 private:
  bool outer_;
};

bool speculating();

// Called before an effect on shared state: throws speculation_abandoned on a
// speculating thread, does nothing elsewhere.
inline void speculation_checkpoint() {
  if (speculating()) throw speculation_abandoned{};
}

// Work done ahead on a worker thread on the bet that it only reads state no
// one changes meanwhile. Anything that would reach beyond the work's own
// buffers (print, set the library's error state, do I/O through shared
// handles, fill a shared cache) checks first; inside tentative work the check
// gives the work up by unwinding to whoever started it, who then leaves the
// work to be redone in order on the thread that owns the shared state.
#pragma once

// Thrown out of tentative work that met an effect it may not have.
struct tentative_work_abandoned {};

// Marks the calling thread as working tentatively while it lives.
class tentative_work_scope {
 public:
  tentative_work_scope();
  ~tentative_work_scope();
  tentative_work_scope(const tentative_work_scope &) = delete;
  tentative_work_scope &operator=(const tentative_work_scope &) = delete;

 private:
  bool outer_;
};

bool working_tentatively();

// Called before an effect on shared state: throws tentative_work_abandoned on a
// thread working tentatively, does nothing elsewhere.
inline void tentative_work_checkpoint() {
  if (working_tentatively()) throw tentative_work_abandoned{};
}

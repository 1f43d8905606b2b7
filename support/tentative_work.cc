/*
 * Keeps a per-thread flag; each scope saves the earlier value and restores it, so nested scopes
 * unwind correctly.
 */
#include "support/tentative_work.h"

namespace {
thread_local bool working_tentatively_now = false;
}  // namespace

tentative_work_scope::tentative_work_scope() : outer_(working_tentatively_now) {
  working_tentatively_now = true;
}

tentative_work_scope::~tentative_work_scope() { working_tentatively_now = outer_; }

bool working_tentatively() { return working_tentatively_now; }

/*
 * Keeps a per-thread flag that each scope saves, sets and restores, so scopes can nest.
 */
#include "support/speculation.h"

namespace {
thread_local bool speculating_now = false;
}  // namespace

speculation_scope::speculation_scope() : outer_(speculating_now) { speculating_now = true; }

speculation_scope::~speculation_scope() { speculating_now = outer_; }

bool speculating() { return speculating_now; }

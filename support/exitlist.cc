// The exit list: functions run once, newest first, when the program ends
// through exitlist_exit.
#include "support/checked_alloc.h"

#include <cstdlib>

namespace {

constexpr int kSlotsPerBlock = 32;

struct exitlist_block {
  exitlist_block *next;  // the next older block; null in the oldest
  int used;
  exitlist_fn slots[kSlotsPerBlock];
};

exitlist_block oldest_block;
exitlist_block *newest_block = &oldest_block;
bool exiting = false;

// The next function to call while the list runs: a block and a slot index.
exitlist_block *run_block = nullptr;
int run_slot = -1;

// Calls the functions from the run position on; a function that ends the
// program again continues from here instead of starting over.
void run_remaining() {
  while (run_block != nullptr) {
    if (run_slot < 0) {
      run_block = run_block->next;
      run_slot = run_block != nullptr ? run_block->used - 1 : -1;
      continue;
    }
    exitlist_fn function = run_block->slots[run_slot--];
    function();
  }
}

}  // namespace

void (*exitlist_exit_hook)() = nullptr;

int exitlist_register(exitlist_fn function) {
  if (exitlist_exit_hook == nullptr) exitlist_exit_hook = exitlist_run;
  if (newest_block->used == kSlotsPerBlock) {
    auto *block = static_cast<exitlist_block *>(std::malloc(sizeof(exitlist_block)));
    if (block == nullptr) return -1;
    block->next = newest_block;
    block->used = 0;
    newest_block = block;
  }
  newest_block->slots[newest_block->used++] = function;
  return 0;
}

void exitlist_run() {
  run_block = newest_block;
  run_slot = newest_block->used - 1;
  run_remaining();
}

void exitlist_exit(int status) {
  // An exit function that ends the program again must not restart the list:
  // the functions not yet called still run, each once.
  if (exiting) {
    run_remaining();
  } else if (exitlist_exit_hook != nullptr) {
    exiting = true;
    exitlist_exit_hook();
  }
  std::exit(status);
}

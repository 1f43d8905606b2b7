// Bus errors, which reading a mapped file past its end raises when the
// file shrank after it was mapped (rewritten in place by someone else).
// Reads that only bring pages in ahead of need are guarded: such an error
// ends them, not the process.
#pragma once

#include <csignal>
#include <cstdint>

// Reads a byte of each page of the mapped bytes at `start` from `from` up to
// `end`; false when a read met a bus error, which ends the reading there.
bool host_read_pages_guarded(const void *start, uint64_t from, uint64_t end);

// What a bus error outside a guarded read does: `action` (the default
// action until this is called).
void host_set_bus_error_action(const struct sigaction &action);

// Reading the inputs that a link is about to open ahead of it, on the shared
// workers: the main thread, opening one of them, takes what a worker read
// and its reads of those bytes become copies from memory. Only the main
// thread calls these functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zem/core/prefetched_file.h"

// Starts reading the named files ahead, in this order, a bounded amount
// ahead of the files the main thread opens; what `plan` chooses of each,
// and what `digest` learns of it. With `recognize`, the workers also make
// each file's handle and recognise it as an input object, as the main
// thread would open and recognise it for a link with no target named.
// With `leave_known_copies` too, they leave unmade the members of the COMDAT
// groups that the link is sure to discard (see copies_ahead.h). Nothing is
// read ahead when the pool has no workers.
void zem_prefetch_inputs(std::vector<std::string> names, zem_prefetch_planner plan,
                         zem_prefetch_digester digest = nullptr, bool recognize = false,
                         bool leave_known_copies = false);

// The bytes read ahead of `name` when they were read from the file that
// `opened` identifies; null when they were not, or when no worker has read
// them yet (a worker reading them now is waited for; one that has not
// started will not start). Each name is taken once; the files named before
// it that were not taken are given up.
std::unique_ptr<zem_prefetched_file> zem_prefetch_take(const char *name,
                                                       const host_file_identity &opened);

// Stops reading ahead: waits for the workers reading now and drops what
// nobody took.
void zem_prefetch_stop();

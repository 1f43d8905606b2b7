// The cross-reference table: which input files define, hold as common or
// reference every global symbol of the link; printed under --cref and used
// to enforce NOCROSSREFS.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qv/link/linkengine.h"

struct zem_file;
struct zem_section_record;

// Records that `file` defines (or holds as common, or references, by the
// section) the symbol `name`. The name must outlive the table.
void cref_add_reference(const char *name, zem_file *file, zem_section_record *section,
                        uint32_t value);
// As-needed bookkeeping around a shared object that may be dropped again:
// 0 saves the table, 1 puts the saved table back, 2 forgets the saved copy.
bool cref_as_needed_action(zem_file *file, int action);
// Frees the table (a new link in the same process, and tests).
void cref_reset();

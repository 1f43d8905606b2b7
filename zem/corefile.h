// Questions about a handle opened as a core file, answered by the core
// slots of the handle's format record.
#pragma once

#include "zem/file.h"

// The command that crashed; null with "Invalid operation" for a handle
// that is no core file.
const char *zem_core_failing_command(zem_file *core);
// The signal that ended the process; 0 with "Invalid operation" when the
// handle is no core file.
int zem_core_failing_signal(zem_file *core);
// The process id; 0 with "Invalid operation" when no core file.
int zem_core_process_id(zem_file *core);
// Whether the core was left by `executable`; false with "File in wrong
// format" unless the first is a core file and the second an object.
bool zem_core_matches_program(zem_file *core, zem_file *executable);
// The same question answered from base names (only '/' separates
// directories here); true when either side has no name to compare.
bool zem_generic_core_matches_program(zem_file *core, zem_file *executable);

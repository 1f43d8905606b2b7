// Questions about a handle opened as a core file: the command that crashed,
// the signal, the process id, and whether the core belongs to a program.
#pragma once

struct zem_file;

// The core slots of the handle's record for a core file; otherwise
// "Invalid operation" and null or 0.
const char *zem_core_failing_command(zem_file *core);
int zem_core_failing_signal(zem_file *core);
int zem_core_process_id(zem_file *core);
// The record's answer for a core file and an object file; otherwise "File
// in wrong format" and false.
bool zem_core_matches_program(zem_file *core, zem_file *executable);
// The answer of formats that know no better: the base names (after the last
// '/') of the crashed command and of the executable compare equal as file
// names. True when either name is unknown.
bool zem_generic_core_matches_program(zem_file *core, zem_file *executable);

// The stabs of a regular input, handed to the link's stabs merger as the
// input is added.
#pragma once

struct zem_file;
struct zem_link_params;

// Merges every ".stab" (or ".stabN") section of `file` into the link's one
// string table; a section that the merger takes on is written through it.
// Nothing for shared libraries, non-ELF links, -S/-s or
// --traditional-format. False when the merger fails.
bool elf_merge_input_stabs(zem_file *file, zem_link_params *params);

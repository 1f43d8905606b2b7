// The XCOFF linker's operations for a front end that drives an AIX-style
// link; with xcoff_size_dynamic_sections they make its whole interface.
#pragma once

#include <cstdint>

#include "zem/core/link_params.h"
#include "zem/core/linker.h"

// No value: the symbol is imported without an address.
inline constexpr uint32_t kXcoffNoValue = 0xffffffffu;

bool xcoff_import_symbol(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry,
                         uint32_t value, const char *path, const char *file, const char *member,
                         uint32_t syscall_flags);
bool xcoff_export_symbol(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry);
bool xcoff_count_script_reloc(zem_file *output, zem_link_params *params, const char *name);
bool xcoff_record_assignment(zem_file *output, zem_link_params *params, const char *name);
bool xcoff_record_symbol_size(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry,
                              uint32_t size);
bool xcoff_record_archive_import_path(zem_link_params *params, zem_file *archive, const char *path);
// Makes `handle` an in-memory object holding the run-time initialisation
// csect __rtinit, readable like any input afterwards.
bool xcoff_generate_rtinit(zem_file *handle, const char *init, const char *fini, bool run_time_linking);

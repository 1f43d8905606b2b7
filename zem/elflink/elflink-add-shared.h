// Shared libraries entering an ELF link: what `.dynamic` says about a
// library (soname, DT_NEEDED names, run paths), the DT_NEEDED entries of the
// output, the version names of a library's dynamic symbols, the provisional
// adding of an as-needed library with its undo, and the strong aliases of a
// library's weak definitions.
#pragma once

#include <cstdint>
#include <vector>

#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

// The segment that is read-only once relocated.
inline constexpr uint32_t ZEM_PT_VOK_RELRO = 0x6474e552;

// -1 error, 0 added (or, when `add` is false, absent and nothing added),
// 1 the output already has a DT_NEEDED entry with this name.
int elf_add_needed_tag(zem_file *file, zem_link_params *params, const char *name, bool add);

// A string of an input's string table for the link; a failure that set no
// error of its own (a bad offset or a table that is not one) gives "Bad value".
const char *elf_input_string(zem_file *file, uint32_t section_index, uint32_t offset);

// The library's DT_NEEDED names, in reverse order of their entries.
bool zem_elf_get_zem_needed_list(zem_file *file, zem_needed_entry **list);

// The steps of adding a shared library before its symbols: `.dynamic`,
// RELRO marking, the section list, the needed name and its DT_NEEDED entry.
// `*already_in_link` is set when a library of the same needed name is part
// of the link already; nothing more is added then.
bool elf_add_shared_prelude(zem_file *file, zem_link_params *params, bool *already_in_link);

// The version side of a shared library's dynamic symbols.
struct elf_shared_versions {
  uint16_t *versym = nullptr;  // one entry per symbol of the table, heap memory
  uint32_t versym_count = 0;
  elf_shared_versions() = default;
  elf_shared_versions(const elf_shared_versions &) = delete;
  elf_shared_versions &operator=(const elf_shared_versions &) = delete;
  ~elf_shared_versions();
};
// Reads the library's version tables and its version-symbol section.
bool elf_read_shared_versions(zem_file *file, zem_link_params *params,
                              elf_shared_versions *versions);
// The version value of symbol `index` of the table (0 when none applies).
uint32_t elf_symbol_version_value(const zem_file *file, const zem_link_params *params,
                                  const elf_shared_versions &versions, uint32_t index);
// The name of a symbol with its version ("name@ver", "name@@ver") on the
// table's pool, or the name itself when it carries none; null on failure
// (bad version numbers are reported and give "Bad value").
const char *elf_versioned_symbol_name(zem_file *file, zem_link_params *params, const char *name,
                                      const zem_elf_raw_symbol &symbol,
                                      const zem_section_record *section, uint32_t version);

// The link table as it was before an as-needed library was added.
struct elf_snapshot;
// Null on failure (the error code is set).
elf_snapshot *elf_take_snapshot(zem_link_params *params);
// Puts the table back; the library's symbols are gone.
void elf_restore_snapshot(zem_link_params *params, elf_snapshot *snapshot);
void elf_free_snapshot(elf_snapshot *snapshot);

// Gives each weak, non-function definition of a shared library the strong
// definition at the same address in the same library (the largest one).
// False when a symbol could not enter `.dynsym`.
bool elf_link_weak_aliases(zem_file *file, zem_link_params *params,
                           std::vector<zem_elf_link_symbol *> &pending);

// A symbol of a library that is not directly needed turned out to be
// needed: the library loses its as-needed bit, counts as directly needed
// (`*directly_needed`) and gets its DT_NEEDED entry. False on failure.
bool elf_note_late_needed(zem_file *file, zem_link_params *params, zem_elf_link_symbol *h,
                          zem_file *old_file, bool make_dynamic, bool *directly_needed);

// Symbol versions of a dynamic output: which version each regular
// definition gets (a version suffix in its name, the version script, or a
// version node made up for an executable), the export of symbols to
// `.dynsym`, the checks on version-script patterns, and the bytes of the
// version-definition (`.vok.version_d`) and version-reference
// (`.vok.version_r`) sections. `zem_elf_lay_out_dynamic` calls the three
// layout steps below in its own order; the `.vok.version` entries are
// written with the global symbols from `elf_symbol_version_index`.
#pragma once

#include <cstdint>

#include "zem/elflink/elflink.h"

struct lang_version_node;

// ---- walk callbacks over the link table ----

// Enters exported definitions and references into `.dynsym` unless the
// version script makes them local. `state` is an `elf_symbol_walk_state`.
bool elf_export_symbol(zem_link_hash_entry *entry, void *state);
// Gives a regular definition its version node. `state` is an
// `elf_symbol_walk_state`; a failure sets its failed flag.
bool elf_assign_symbol_version(zem_link_hash_entry *entry, void *state);

struct elf_version_need_walk {
  zem_link_params *params;
  uint32_t next_version;  // the next version-reference number to hand out
  bool failed;
};
// Records the library version that a dynamic symbol defined only by a
// shared library needs. `state` is an `elf_version_need_walk`.
bool elf_note_version_dependency(zem_link_hash_entry *entry, void *state);

// ---- steps of the dynamic sizing ----

// The version-script step of the sizing: marks the literal global patterns
// that a "name@node" definition satisfies, runs `elf_assign_symbol_version`
// over the table and, unless undefined versions are allowed, reports every
// literal global pattern that nothing matched. False on failure.
bool elf_settle_symbol_versions(zem_file *output, zem_link_params *params);

// Builds `.vok.version_d` in the dynamic owner and appends DT_VERDEF and
// DT_VERDEFNUM; excludes the section when there is nothing to define.
// `soname` (or null) names the base version; `soname_index` is its `dynstr`
// index, taken when DT_SONAME was added (ignored without a soname).
bool elf_lay_out_version_definitions(zem_file *output, zem_link_params *params,
                                     const char *soname, uint32_t soname_index);

// Collects the library versions that dynamic symbols need, builds
// `.vok.version_r` and appends DT_VERNEED and DT_VERNEEDNUM; then decides
// `.vok.version`: excluded without any definition or reference, otherwise
// the dynamic symbols are numbered now.
bool elf_lay_out_version_references(zem_file *output, zem_link_params *params);

// The 16-bit `.vok.version` entry of a dynamic symbol.
uint16_t elf_symbol_version_index(const zem_link_params *params, const zem_elf_link_symbol *h);

// The link symbols that have entered `.dynsym`, noted as they become
// dynamic, so that the steps that only act on dynamic symbols visit a few
// entries instead of the whole link table. A walk over them meets the
// symbols in the order of a walk over the table: the order that numbers
// `.dynsym` and fills `.dynstr`.
#pragma once

#include <cstdint>

#include "zem/elflink/elflink.h"

// Notes that `h` has been given a dynamic index (once per symbol).
void elf_note_dynamic_symbol(zem_elf_link_table *table, zem_elf_link_symbol *h);
// Calls `function` on each noted symbol that the table holds, in the order
// of zem_link_hash_walk, until it returns false: the walk over the whole
// table restricted to the noted symbols. A symbol may have lost its dynamic
// index since it was noted, so `function` checks it as a walk over the whole
// table must. When the notes could not be kept, walks the whole table.
void elf_walk_dynamic_symbols(zem_elf_link_table *table,
                              bool (*function)(zem_link_hash_entry *, void *), void *data);
// How many symbols are noted, and the undo of the notes made after that
// count was taken (when an as-needed library is put back).
uint32_t elf_dynamic_symbol_mark(const zem_elf_link_table *table);
void elf_forget_dynamic_symbols_after(zem_elf_link_table *table, uint32_t mark);
void elf_release_dynamic_symbols(zem_elf_link_table *table);

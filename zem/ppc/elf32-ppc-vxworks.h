// The VxWorks variant of the PowerPC backend: its link table, hooks, and
// the VxWorks steps of the PowerPC dynamic-section code.
#pragma once

#include <cstdint>

#include "zem/core/link_params.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

struct ppc_elf_link_table;

// A PowerPC link table with the VxWorks PLT: 32-byte entries after a
// 32-byte first entry, loaded through `.got.plt`.
zem_link_hash_table *ppc_elf_vxworks_new_link_table(zem_file *output);
// Exactly "__GOTT_BASE__" or "__GOTT_INDEX__", after the target's leading
// character when it has one.
bool vxworks_is_gott_symbol(const zem_file *handle, const char *name);
// True when `section` goes to ".tls_vars" of a VxWorks output: the loader
// relocates those TLS variables itself, so no dynamic relocation is sized
// or written for them.
bool vxworks_is_tls_vars(const ppc_elf_link_table *table, const zem_section_record *section);

// Hooks of the VxWorks record.
bool ppc_elf_vxworks_adjust_added_symbol(zem_file *input, zem_link_params *params,
                                         zem_elf_raw_symbol *symbol, const char **name,
                                         uint32_t *flags, zem_section_record **section,
                                         uint32_t *value);
int ppc_elf_vxworks_adjust_output_symbol(zem_link_params *params, const char *name,
                                         zem_elf_raw_symbol *symbol, zem_section_record *section,
                                         zem_elf_link_symbol *h);
const zem_elf_special_section_row *ppc_elf_vxworks_special_section_of(zem_file *handle,
                                                                      zem_section_record *section);
bool ppc_elf_vxworks_finish_write(zem_file *output, bool made_by_linker);
bool ppc_elf_vxworks_write_input_relocs(zem_file *output, zem_section_record *input_section,
                                        const zem_elf_section_header *header,
                                        zem_elf_reloc_record *relocs,
                                        zem_link_hash_entry **links);

// Steps of the dynamic-section code on a VxWorks table.
bool vxworks_make_dynamic_sections(zem_file *owner, zem_link_params *params,
                                   zem_section_record **unloaded);
bool vxworks_add_dynamic_tags(zem_file *output, zem_link_params *params);
// Fills the value of a VxWorks tag; false for any other tag.
bool vxworks_fill_dynamic_tag(zem_file *output, uint32_t tag, uint32_t *value);
// The `.got.plt` slot and loader relocations of a new PLT entry.
void vxworks_size_plt_entry(ppc_elf_link_table *table, zem_link_params *params,
                            uint32_t plt_offset);
// One PLT entry, its `.got.plt` word and its relocations.
bool vxworks_write_plt_entry(zem_file *output, zem_link_params *params, ppc_elf_link_table *table,
                             zem_elf_link_symbol *h, uint32_t offset);
// The first PLT entry and the loader relocations' final symbol indexes.
void vxworks_write_first_plt_entry(zem_file *output, zem_link_params *params,
                                   ppc_elf_link_table *table);

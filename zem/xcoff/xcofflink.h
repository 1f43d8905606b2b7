// The XCOFF linker: the link hash table and its entries, the records hung
// off the table, sections and inputs, and the operations the linker's
// steps share (adding inputs, marking, sizing the loader section, the
// final link and its per-input and global-symbol steps).
#pragma once

#include <cstdint>

#include "zem/core/hash.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/xcoff/xcoff.h"

// Flag bits of xcoff_link_symbol::flags.
inline constexpr uint32_t XCOFF_REF_REGULAR = 0x1;        // referenced_by_object
inline constexpr uint32_t XCOFF_DEF_REGULAR = 0x2;        // defined_by_object
inline constexpr uint32_t XCOFF_DEF_DYNAMIC = 0x4;        // defined_by_shared_object
inline constexpr uint32_t XCOFF_LDREL = 0x8;              // needs_loader_reloc
inline constexpr uint32_t XCOFF_ENTRY = 0x10;             // is_entry
inline constexpr uint32_t XCOFF_CALLED = 0x20;            // is_called
inline constexpr uint32_t XCOFF_SET_TOC = 0x40;           // set_toc
inline constexpr uint32_t XCOFF_IMPORT = 0x80;            // is_imported
inline constexpr uint32_t XCOFF_EXPORT = 0x100;           // is_exported
inline constexpr uint32_t XCOFF_BUILT_LDSYM = 0x200;      // loader_symbol_built
inline constexpr uint32_t XCOFF_MARK = 0x400;             // is_marked
inline constexpr uint32_t XCOFF_HAS_SIZE = 0x800;         // has_size
inline constexpr uint32_t XCOFF_DESCRIPTOR = 0x1000;      // is_descriptor
inline constexpr uint32_t XCOFF_MULTIPLY_DEFINED = 0x2000;
inline constexpr uint32_t XCOFF_RTINIT = 0x4000;
inline constexpr uint32_t XCOFF_SYSCALL32 = 0x8000;
inline constexpr uint32_t XCOFF_SYSCALL64 = 0x10000;
inline constexpr uint32_t XCOFF_WAS_UNDEFINED = 0x20000;
inline constexpr uint32_t XCOFF_ALLOCATED = 0x40000;  // symbol_kept

// The section flag by which marking keeps an input csect.
inline constexpr uint32_t XCOFF_SEC_MARK = 0x40;

// Loader-symbol type bits.
inline constexpr uint8_t L_WEAK = 0x08;
inline constexpr uint8_t L_EXPORT = 0x10;
inline constexpr uint8_t L_ENTRY = 0x20;
inline constexpr uint8_t L_IMPORT = 0x40;

// More storage-mapping classes and relocation types the linker tests.
inline constexpr uint8_t XMC_UA = 4;
inline constexpr uint8_t XMC_XO = 7;
inline constexpr uint8_t XMC_SV = 8;
inline constexpr uint8_t XMC_SV64 = 17;
inline constexpr uint8_t XMC_SV3264 = 18;
inline constexpr uint8_t R_GL = 5;
inline constexpr uint8_t R_TCL = 6;
inline constexpr uint8_t R_RL = 12;
inline constexpr uint8_t R_RLA = 13;
inline constexpr uint8_t R_TRL = 18;
inline constexpr uint8_t R_TRLA = 19;

// Auto-export flags of the sizing step.
inline constexpr unsigned XCOFF_EXPALL = 0x1;
inline constexpr unsigned XCOFF_EXPFULL = 0x2;

struct xcoff_link_symbol {
  zem_link_hash_entry root;
  int32_t output_index;
  zem_section_record *toc_section;
  int32_t toc_offset;
  xcoff_link_symbol *partner;
  xcoff_loader_symbol *loader_symbol;
  int32_t loader_index;
  uint32_t flags;
  uint8_t storage_class;
};

struct xcoff_import_file {
  xcoff_import_file *next;
  const char *path;
  const char *file;
  const char *member;
};

struct xcoff_archive_info {
  xcoff_archive_info *next;
  zem_file *archive;
  const char *import_path;
  const char *import_file;
  bool know_contains_shared;
  bool contains_shared;
};

struct xcoff_symbol_size {
  xcoff_symbol_size *next;
  xcoff_link_symbol *symbol;
  uint32_t size;
};

struct xcoff_link_table {
  zem_link_hash_table root;
  zem_string_table *debug_strings;
  zem_section_record *debug_section;
  zem_section_record *loader_section;
  uint32_t loader_reloc_count;
  xcoff_loader_header loader_header;
  uint32_t loader_symbols_offset;
  uint32_t loader_relocs_offset;
  zem_section_record *linkage_section;
  zem_section_record *toc_section;
  zem_section_record *descriptor_section;
  xcoff_import_file *imports;
  uint32_t file_align;
  bool text_read_only;
  bool run_time_linking;
  bool collected;
  xcoff_symbol_size *sizes;
  xcoff_archive_info *archives;
  zem_section_record *special_sections[6];
};

// What a csect made from an input section knows of its origin.
struct xcoff_csect_data {
  zem_section_record *enclosing;
  uint32_t line_count;
  int32_t first_symbol;
  int32_t last_symbol;
  xcoff_reloc_entry *relocs;  // points into the enclosing section's cached array
};

inline xcoff_link_table *xcoff_table(const zem_link_params *params) {
  return reinterpret_cast<xcoff_link_table *>(params->hash);
}
inline xcoff_link_symbol *xcoff_symbol_of(zem_link_hash_entry *entry) {
  return reinterpret_cast<xcoff_link_symbol *>(entry);
}
inline bool xcoff_is_defined(const xcoff_link_symbol *h) {
  return h->root.type == ZEM_LINK_DEFINED || h->root.type == ZEM_LINK_DEFWEAK;
}
inline bool xcoff_is_undefined(const xcoff_link_symbol *h) {
  return h->root.type == ZEM_LINK_UNDEFINED || h->root.type == ZEM_LINK_UNDEFWEAK;
}
inline const char *xcoff_name_of(const xcoff_link_symbol *h) { return h->root.root.string; }
// The per-input arrays, one slot per symbol-table entry.
inline xcoff_link_symbol **xcoff_link_symbols(zem_file *input) {
  return static_cast<xcoff_link_symbol **>(xcoff_data(input)->link_symbols);
}
inline zem_section_record **xcoff_csects(zem_file *input) {
  return static_cast<zem_section_record **>(xcoff_data(input)->csect_of_symbol);
}
inline int32_t *xcoff_debug_indexes(zem_file *input) {
  return static_cast<int32_t *>(xcoff_data(input)->debug_index_of_symbol);
}
inline bool xcoff_is_shared_object(const zem_file *file) {
  return (file->file_flags & ZEM_F_DYNAMIC) != 0;
}
inline bool xcoff_output_is_xcoff(const zem_link_params *params) {
  return params->output->target->flavour == ZEM_FLAVOUR_XCOFF;
}
coff_section_data *xcoff_section_data(zem_file *owner, zem_section_record *section);
inline xcoff_csect_data *xcoff_csect_of(const zem_section_record *section) {
  auto *data = static_cast<coff_section_data *>(section->format_section_data);
  return data != nullptr ? data->csect : nullptr;
}

// The table.
zem_link_hash_table *xcoff_new_link_table(zem_file *output);
zem_hash_entry *xcoff_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                      const char *name);
void xcoff_release_link_table(zem_file *output);
bool xcoff_define_common(zem_file *output, zem_link_params *params, zem_link_hash_entry *entry);
bool xcoff_final_definition_p(zem_file *input, xcoff_link_symbol *h, zem_section_record *csect);
// Whether the csect of an external entry that lost to another definition
// stays in a relocatable output under a local csect symbol.
bool xcoff_keeps_losing_csect(const zem_link_params *params, zem_file *input,
                              xcoff_link_symbol *h, zem_section_record *csect, uint8_t smtyp);
xcoff_reloc_entry *xcoff_read_csect_relocs(zem_file *input, zem_section_record *section,
                                           bool cache);
uint32_t xcoff_find_reloc_index(const xcoff_reloc_entry *relocs, uint32_t count,
                                uint32_t address);
bool xcoff_keep_section_contents(zem_file *input, zem_section_record *section);
// Reads `count` line-number entries of a section of an input into `buffer`.
bool xcoff_read_line_numbers(zem_file *input, const zem_section_record *section, uint32_t count,
                             uint8_t *buffer);
xcoff_archive_info *xcoff_get_archive_info(xcoff_link_table *table, zem_file *archive);
bool xcoff_split_file_name(zem_file *handle, const char *name, const char **directory,
                           const char **file);
zem_section_record *xcoff_symbol_section(const xcoff_link_symbol *h);

// Adding inputs.
bool xcoff_add_file_symbols(zem_file *input, zem_link_params *params);
bool xcoff_check_archive_member(zem_file *member, zem_link_params *params,
                                zem_link_hash_entry *entry, const char *name, bool *needed);
bool xcoff_enter_object_symbols(zem_file *input, zem_link_params *params);
bool xcoff_loader_symbol_defines(const xcoff_link_symbol *h, const xcoff_loader_symbol &ldsym);
// Checks of a regular object before it is cut into csects; each refusal
// names the file and the fault. The section check also gives the highest
// section number, against which every symbol entry is then checked.
bool xcoff_check_input_sections(zem_file *input, int32_t *last_section_number);
bool xcoff_check_symbol_entry(zem_file *input, const xcoff_symbol_entry &sym, uint32_t index,
                              int32_t last_section_number);

// Marking.
bool xcoff_mark_section(zem_link_params *params, zem_section_record *section);
bool xcoff_mark_link_symbol(zem_link_params *params, xcoff_link_symbol *h);
bool xcoff_mark_named_symbol(zem_link_params *params, const char *name, uint32_t flags);
bool xcoff_pair_descriptor(xcoff_link_table *table, xcoff_link_symbol *h);
bool xcoff_assign_import_file(xcoff_link_table *table, zem_file *output, xcoff_link_symbol *h,
                              const char *path, const char *file, const char *member);
bool xcoff_needs_loader_reloc(const xcoff_link_table *table, const xcoff_reloc_entry &reloc,
                              const xcoff_link_symbol *h);

// The sizing step before the final link.
bool xcoff_size_dynamic_sections(zem_file *output, zem_link_params *params,
                                 const char *library_path, const char *entry,
                                 uint32_t file_align, uint32_t max_stack, uint32_t max_data,
                                 bool collect, uint16_t module_type, bool text_read_only,
                                 unsigned auto_export, zem_section_record *special[6],
                                 bool run_time_linking);

// The final link.
struct xcoff_toc_reloc_fixup {
  xcoff_toc_reloc_fixup *next;
  xcoff_link_symbol *symbol;
  uint32_t reloc;  // index into the output section's relocations
};

struct xcoff_output_section_info {
  xcoff_reloc_entry *relocs;
  xcoff_link_symbol **patch_symbols;
  xcoff_toc_reloc_fixup *toc_fixups;
  uint32_t capacity;
  uint32_t line_capacity;  // line numbers the sizing step counted
};

struct xcoff_final_link_state {
  zem_link_params *params;
  zem_file *output;
  zem_string_table *strings;
  xcoff_output_section_info *section_info;
  uint32_t section_info_count;
  int32_t last_file_index;
  xcoff_symbol_entry last_file;
  int32_t toc_symbol_index;
  xcoff_symbol_entry *internal_symbols;
  int32_t *symbol_indices;
  uint8_t *output_symbols;
  uint8_t *contents;
  uint32_t contents_size;
  uint8_t *loader_symbols;
  uint8_t *loader_relocs;       // cursor
  uint8_t *loader_relocs_end;   // l_impoff: nothing is written past it
  int64_t line_position;
};

bool _zem_xcoff_zem_final_link(zem_file *output, zem_link_params *params);
// Before the file positions of a final link with a file alignment: the
// ".pad" sections, numbered with the others and sized.
bool xcoff_make_pad_sections(zem_file *output, uint32_t file_align);
bool xcoff_link_one_input(xcoff_final_link_state *state, zem_file *input);
bool xcoff_write_global_symbol(zem_link_hash_entry *entry, void *state);
bool xcoff_add_loader_reloc(xcoff_final_link_state *state, zem_section_record *output_section,
                            zem_file *referrer, const xcoff_reloc_entry &reloc,
                            zem_section_record *symbol_section, xcoff_link_symbol *h);
// Encodes a symbol's finished loader symbol at its place in the loader
// symbol table; an index outside the table fails with a message.
bool xcoff_encode_loader_symbol(xcoff_final_link_state *state, xcoff_link_symbol *h);
// The output section's relocation array grown by one zeroed entry.
xcoff_reloc_entry *xcoff_append_output_reloc(xcoff_final_link_state *state,
                                             zem_section_record *output_section,
                                             xcoff_link_symbol *patch);

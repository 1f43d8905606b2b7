// The ELF linker: the ELF link hash table and its link symbols, the rules
// that merge a new ELF symbol into the table, the adding of ELF objects and
// archives to a link, and the reading of input relocations with the
// relocation walk. Backends extend the two records by putting them first in
// their own records.
#pragma once

#include <cstdint>

#include "zem/core/archive.h"
#include "zem/core/linker.h"
#include "zem/core/stabs.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf.h"

struct zem_elf_link_symbol;
struct zem_merge_group;

// ---- link symbols ----

// Version state of a link symbol's name (the at-sign is the version mark).
enum : uint8_t {
  ZEM_ELF_VERSION_UNKNOWN = 0,
  ZEM_ELF_VERSION_NONE = 1,
  ZEM_ELF_VERSION_DEFAULT = 2,  // "name@@ver", or a reference "name@ver"
  ZEM_ELF_VERSION_HIDDEN = 3,   // a definition "name@ver"
};

// Visibility (the low two bits of st_other).
enum : uint8_t {
  ZEM_STV_DEFAULT = 0,
  ZEM_STV_INTERNAL = 1,
  ZEM_STV_HIDDEN = 2,
  ZEM_STV_PROTECTED = 3,
};
inline constexpr uint8_t zem_elf_visibility(uint8_t other) { return other & 3; }

// Symbol types and bindings used by the linker.
enum : uint8_t {
  ZEM_STT_NOTYPE = 0,
  ZEM_STT_OBJECT = 1,
  ZEM_STT_FUNC = 2,
  ZEM_STT_SECTION = 3,
  ZEM_STT_FILE = 4,
  ZEM_STT_COMMON = 5,
  ZEM_STT_TLS = 6,
  ZEM_STT_VOK_IFUNC = 10,
  ZEM_STB_LOCAL = 0,
  ZEM_STB_GLOBAL = 1,
  ZEM_STB_WEAK = 2,
  ZEM_STB_VOK_UNIQUE = 10,
};

struct zem_elf_link_symbol {
  zem_link_hash_entry root;
  int32_t symtab_index;  // -1 not written, -2 wanted by a kept reloc, -3 discarded
  int32_t dynsym_index;  // -1: not dynamic
  int32_t got_entry;     // reference count while scanning, offset after sizing
  int32_t plt_entry;
  uint32_t size;
  uint8_t elf_type;
  uint8_t st_other;
  uint8_t backend_byte;
  // flag byte 1
  unsigned referenced_by_object : 1;
  unsigned defined_by_object : 1;
  unsigned referenced_by_shared : 1;
  unsigned defined_by_shared : 1;
  unsigned strong_ref_by_object : 1;
  unsigned dynamic_settled : 1;
  unsigned needs_copy_reloc : 1;
  unsigned needs_plt : 1;
  // flag byte 2
  unsigned not_seen_by_elf : 1;
  unsigned version_state : 2;
  unsigned made_local : 1;
  unsigned exported : 1;
  unsigned gc_marked : 1;
  unsigned non_got_reference : 1;
  unsigned shared_definition_seen : 1;
  // flag byte 3
  unsigned strong_ref_by_shared : 1;
  unsigned address_compared : 1;
  unsigned unique_binding : 1;
  unsigned protected_in_writable : 1;
  unsigned protected_shared_definition : 1;  // a shared library defines it as protected
  unsigned noted_dynamic : 1;  // in the table's list of dynamic symbols
  uint32_t dynstr_offset;
  // While inputs are added: the strong alias of a weak shared definition;
  // while hash sections are sized: the name's hash.
  union {
    zem_elf_link_symbol *alias;
    uint32_t hash;
  } alias_or_hash;
  void *version_link;  // version-script node, or a library's version definition
  void *vtable_info;
};

inline zem_elf_link_symbol *zem_elf_sym(zem_link_hash_entry *h) {
  return reinterpret_cast<zem_elf_link_symbol *>(h);
}
inline bool zem_link_is_defined(const zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK;
}
inline bool zem_link_is_undefined(const zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_UNDEFINED || h->type == ZEM_LINK_UNDEFWEAK;
}
// Follows indirect and warning links to the entry that stands for the name.
zem_elf_link_symbol *zem_elf_follow_links(zem_elf_link_symbol *h);
// The index of a global symbol in the output's symbol table (negative when
// it has none).
int64_t zem_elf_output_symbol_index(zem_link_hash_entry *entry);

// ---- the link table ----

struct zem_needed_entry {
  zem_needed_entry *next;
  zem_file *by;
  const char *name;
};

struct zem_loaded_entry {
  zem_loaded_entry *next;
  zem_file *file;
};

struct zem_local_dynsym_entry {
  zem_local_dynsym_entry *next;
  zem_file *input;
  uint32_t input_index;
  uint32_t dynamic_index;
  zem_elf_raw_symbol symbol;
};

// One symbol queued for the output `.symtab` by the final link. Its name
// (null for none) enters the string table only when the queue is written
// out: the names must stay valid until then, as the link table's names and
// the inputs' string tables do.
struct elf_pending_symbol {
  zem_elf_raw_symbol symbol;
  uint32_t output_index;  // also its slot among the extended section indexes
  const char *name;
  uint32_t name_length;
  uint32_t name_hash;  // zem_elf_strtab_hash
};

struct zem_elf_eh_frame_info {
  zem_section_record *hdr_section;
  void *state;
};

struct zem_elf_link_table {
  zem_link_hash_table root;  // root.kind is 1 for an ELF table
  int32_t format_id;
  uint32_t dynamic_sections_made;
  uint32_t relocatable_executable;
  zem_file *dynamic_owner;
  int32_t initial_got_count;
  int32_t initial_plt_count;
  int32_t initial_got_offset;
  int32_t initial_plt_offset;
  uint32_t dynsym_count;
  uint32_t local_dynsym_count;
  zem_elf_strtab *dynstr;
  uint32_t pending_symbol_count;
  uint32_t pending_symbol_capacity;
  elf_pending_symbol *pending_symbols;
  uint32_t hash_bucket_count;
  zem_needed_entry *needed_list;
  zem_section_record *text_symbol_section;
  zem_section_record *data_symbol_section;
  zem_elf_link_symbol *got_symbol;
  zem_elf_link_symbol *plt_symbol;
  zem_elf_link_symbol *dynamic_symbol;
  zem_merge_group *merge_info;
  // The merge of large groups begun while the sections are mapped; null
  // when none was begun or it has been taken.
  class elf_merge_ahead *merge_ahead;
  zem_stab_link_info stab_info;
  zem_elf_eh_frame_info eh_frame_info;
  zem_local_dynsym_entry *local_dynsyms;
  zem_needed_entry *runpath_list;
  zem_section_record *tls_section;
  uint32_t tls_size;
  zem_loaded_entry *loaded_list;
  zem_section_record *got_section;
  zem_section_record *got_plt_section;
  zem_section_record *got_reloc_section;
  zem_section_record *plt_section;
  zem_section_record *plt_reloc_section;
  zem_section_record *dynbss_section;
  zem_section_record *bss_reloc_section;
  zem_section_record *relro_copy_section;
  zem_section_record *relro_copy_reloc_section;
  zem_section_record *ifunc_got_section;
  zem_section_record *ifunc_plt_section;
  zem_section_record *ifunc_plt_reloc_section;
  zem_section_record *ifunc_reloc_section;
  zem_section_record *dynsym_section;
  // Every symbol given a dynamic index (elflink-dynamic-list.h); when the
  // list could not be kept, the walks over it take the whole table.
  class elf_dynamic_symbols *dynamic_symbols;
  uint32_t dynamic_symbols_lost;
};

inline bool zem_is_elf_link_table(const zem_link_hash_table *table) {
  return table != nullptr && table->kind == 1;
}
inline zem_elf_link_table *zem_elf_table(const zem_link_params *params) {
  return zem_is_elf_link_table(params->hash) ? reinterpret_cast<zem_elf_link_table *>(params->hash)
                                             : nullptr;
}

// Properties of `zem_elf_target_hooks::property_bits` read by the ELF linker.
inline constexpr uint32_t ZEM_ELF_PROP_CTOR_COLLECT = 1u << 0;
inline constexpr uint32_t ZEM_ELF_PROP_TYPE_CHANGE_ALLOWED = 1u << 1;
inline constexpr uint32_t ZEM_ELF_PROP_REFCOUNT = 1u << 18;
inline constexpr uint32_t ZEM_ELF_PROP_PROTECTED_DATA_COPIED = 1u << 26;

// Typed forms of the hook words that the ELF linker calls; a backend stores
// its filler through `reinterpret_cast<zem_elf_opaque_hook>`.
using zem_elf_merge_indirect_fn = void (*)(zem_link_params *, zem_elf_link_symbol *target,
                                           zem_elf_link_symbol *indirect);
using zem_elf_make_local_fn = void (*)(zem_link_params *, zem_elf_link_symbol *, bool force);
using zem_elf_merge_visibility_fn = void (*)(zem_elf_link_symbol *, const zem_elf_raw_symbol *,
                                             bool definition, bool dynamic);
using zem_elf_merge_symbol_fn = bool (*)(zem_elf_link_symbol *, const zem_elf_raw_symbol *,
                                         zem_section_record **section, bool newdef, bool olddef,
                                         zem_file *old_file, zem_section_record *old_section);
using zem_elf_symbol_fixup_fn = bool (*)(zem_link_params *, zem_elf_link_symbol *);
using zem_elf_settle_dynamic_fn = bool (*)(zem_link_params *, zem_elf_link_symbol *);
using zem_elf_is_common_index_fn = bool (*)(const zem_elf_raw_symbol *);
using zem_elf_common_index_fn = uint32_t (*)(zem_section_record *);
using zem_elf_common_section_fn = zem_section_record *(*)(zem_section_record *);
using zem_elf_archive_probe_fn = zem_link_hash_entry *(*)(zem_file *archive, zem_link_params *,
                                                         const zem_hashed_name &name);
using zem_elf_adjust_added_fn = bool (*)(zem_file *, zem_link_params *, zem_elf_raw_symbol *,
                                         const char **name, uint32_t *flags,
                                         zem_section_record **section, uint32_t *value);
using zem_elf_scan_relocs_fn = bool (*)(zem_file *, zem_link_params *, zem_section_record *,
                                        const zem_elf_reloc_record *relocs);
using zem_elf_note_as_needed_fn = bool (*)(zem_file *, zem_link_params *, int event);
using zem_elf_make_dynamic_sections_fn = bool (*)(zem_file *dynamic_owner, zem_link_params *);

template <typename F>
F zem_elf_hook(zem_elf_opaque_hook word) {
  return reinterpret_cast<F>(word);
}
// Marker answer of an archive-symbol probe that failed.
zem_link_hash_entry *zem_elf_probe_error_marker();

// ---- the table, its entries and the shared rules ----

zem_hash_entry *_zem_elf_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                         const char *name);
bool _zem_elf_setup_link_table(zem_elf_link_table *table, zem_file *output,
                               zem_hash_new_entry_fn new_entry, uint32_t entry_size,
                               int32_t format_id);
zem_link_hash_table *zem_elf_new_link_table(zem_file *output);
void _zem_elf_free_link_table(zem_file *output);
bool zem_elf_enter_dynamic_symbol(zem_link_params *params, zem_elf_link_symbol *h);
void _zem_elf_localize_symbol(zem_link_params *params, zem_elf_link_symbol *h, bool force);
void _zem_elf_copy_indirect_symbol(zem_link_params *params, zem_elf_link_symbol *target,
                                   zem_elf_link_symbol *indirect);
// Hands the dynamic index and name of `indirect`, when it has one, on to
// `target`, whose own name leaves `.dynstr`.
void _zem_elf_move_dynamic_index(zem_link_params *params, zem_elf_link_symbol *target,
                                 zem_elf_link_symbol *indirect);
// The `copy_symbol_type` slot: copies type, backend byte and visibility
// from `source` to `destination` (the slot's order: from, then to).
void _zem_elf_copy_symbol_type(zem_file *file, zem_link_hash_entry *source,
                               zem_link_hash_entry *destination);
void elf_merge_visibility(const zem_target_record *target, zem_elf_link_symbol *h,
                          const zem_elf_raw_symbol *symbol, uint32_t section_flags,
                          bool definition, bool dynamic);
bool _zem_elf_symbol_is_dynamic(zem_elf_link_symbol *h, zem_link_params *params,
                                bool protected_functions_dynamic);
bool _zem_elf_symbol_binds_locally(zem_elf_link_symbol *h, zem_link_params *params,
                                   bool protected_result);
bool elf_binds_symbolically(const zem_elf_link_symbol *h, const zem_link_params *params);

// The hooks' generic fillers shared by the ELF targets.
bool _zem_elf_same_target(const zem_target_record *a, const zem_target_record *b);
bool _zem_elf_is_common_definition(const zem_elf_raw_symbol *symbol);
uint32_t _zem_elf_common_section_index(zem_section_record *section);
zem_section_record *_zem_elf_common_section(zem_section_record *section);
uint32_t _zem_elf_got_entry_size(zem_file *file);
bool _zem_elf_note_as_needed(zem_file *file, zem_link_params *params, int event);
bool _zem_elf_compatible_targets(const zem_target_record *a, const zem_target_record *b);

// Hook dispatch with the generic fallbacks (hooks of the given file's target).
void zem_elf_call_merge_indirect(const zem_file *file, zem_link_params *params,
                                 zem_elf_link_symbol *target, zem_elf_link_symbol *indirect);
void zem_elf_call_make_local(const zem_file *file, zem_link_params *params,
                             zem_elf_link_symbol *h, bool force);
bool zem_elf_call_is_function_type(const zem_file *file, unsigned type);

// ---- input relocations and the relocation walk ----

zem_elf_reloc_record *_zem_elf_load_section_relocs(zem_file *file, zem_section_record *section,
                                                   void *external, zem_elf_reloc_record *memory,
                                                   bool keep);
bool elf_read_relocs_of_header(zem_file *file, zem_section_record *section,
                               const zem_elf_section_header *header, void *external,
                               zem_elf_reloc_record *memory);
// The entries of the input's symbol table: the bound every symbol index of
// its relocations is checked against.
inline uint32_t elf_input_symbol_count(const zem_file *file) {
  const zem_elf_section_header &symtab = zem_elf_data(file)->symtab_header;
  return symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0;
}
// Bytes of the converted array of a section's relocations.
inline uint64_t elf_reloc_array_bytes(const zem_file *file, const zem_section_record *section) {
  return uint64_t{section->reloc_count} * zem_elf_layout_of(file)->relocs_per_external *
         sizeof(zem_elf_reloc_record);
}
// The section's relocations for a look that ends before the next call on
// this thread: the cached array, or one read into a buffer used again.
zem_elf_reloc_record *elf_peek_section_relocs(zem_file *file, zem_section_record *section);
// Whether the section's relocations were read and found sound (nothing the
// serial read would report) by a worker that read the file ahead: then a
// look that only checks them need not read them.
bool elf_relocs_checked_ahead(zem_file *file, const zem_section_record *section);
// Frees an array from _zem_elf_load_section_relocs unless it is the cached one.
void zem_elf_release_section_relocs(zem_section_record *section, zem_elf_reloc_record *relocs);

struct zem_elf_reloc_walk {
  zem_elf_reloc_record *relocs;
  zem_elf_reloc_record *current;
  zem_elf_reloc_record *end;
  zem_elf_raw_symbol *local_symbols;
  zem_file *input;
  uint32_t local_count;
  uint32_t first_global;
  zem_link_hash_entry **symbol_links;
  uint32_t symbol_shift;
  bool unsorted;
};

bool elf_open_reloc_walk(zem_elf_reloc_walk *walk, zem_link_params *params, zem_file *input);
// Parses the compact `.eh_frame_entry` sections of every input of the link
// (the file argument is unused); false when an input's symbols cannot be read.
bool zem_elf_scan_eh_frame_entries(zem_file *unused, zem_link_params *params);
bool elf_load_walk_relocs(zem_elf_reloc_walk *walk, zem_link_params *params, zem_file *input,
                          zem_section_record *section);
bool elf_open_reloc_walk_for_section(zem_elf_reloc_walk *walk, zem_link_params *params,
                                     zem_section_record *section);
void elf_close_reloc_walk_for_section(zem_elf_reloc_walk *walk, zem_section_record *section);
// Inline: asked for every relocation of the final link.
inline bool zem_elf_section_is_discarded(const zem_section_record *section) {
  return section != nullptr && !zem_is_abs_section(section) && section->output_section != nullptr &&
         zem_is_abs_section(section->output_section) && section->info_type != ZEM_INFO_MERGED &&
         section->info_type != ZEM_INFO_JUST_SYMS;
}
zem_section_record *_zem_elf_discarded_section_of_symbol(zem_elf_reloc_walk *walk,
                                                         uint32_t symbol_index,
                                                         bool discard_test);

// ---- merging a new symbol ----

bool elf_merge_new_symbol(zem_file *file, zem_link_params *params, const char *name,
                          zem_elf_raw_symbol *symbol, zem_section_record **section,
                          uint32_t *value, zem_elf_link_symbol **entry, zem_file **old_file,
                          bool *old_weak, uint32_t *old_alignment, bool *skip, bool *override,
                          bool *type_change_ok, bool *size_change_ok, bool *matched,
                          const zem_hashed_name *known = nullptr);
bool elf_add_default_version_symbol(zem_file *file, zem_link_params *params,
                                    zem_elf_link_symbol *h, const char *name,
                                    zem_elf_raw_symbol *symbol, zem_section_record *section,
                                    uint32_t value, zem_file **old_file, bool *make_dynamic);
void elf_mark_exported_symbol(zem_link_params *params, zem_elf_link_symbol *h,
                              const zem_elf_raw_symbol *symbol);

struct elf_symbol_walk_state {
  zem_link_params *params;
  bool failed;
};
bool elf_settle_symbol_flags(zem_elf_link_symbol *h, elf_symbol_walk_state *state);
bool elf_prepare_dynamic_symbol(zem_link_hash_entry *h, void *state);

// Whether the dynamic list of the params (a `lang_dynamic_list`) names it.
bool zem_elf_dynamic_list_matches(const zem_link_params *params, const char *name);

// ---- adding objects and archives ----

bool zem_elf_add_file_symbols(zem_file *file, zem_link_params *params);
// Creates the linker-made dynamic sections in the dynamic owner.
bool zem_elf_make_dynamic_sections(zem_file *file, zem_link_params *params);
bool elf_link_add_object_symbols(zem_file *file, zem_link_params *params);
bool elf_add_archive_members(zem_file *archive, zem_link_params *params);
bool elf_member_defines_symbol(zem_file *archive, const zem_archive_symbol *entry);
zem_link_hash_entry *_zem_elf_archive_symbol_probe(zem_file *archive, zem_link_params *params,
                                                   const zem_hashed_name &name);
bool _zem_elf_scan_input_relocs(zem_file *file, zem_link_params *params);

// ---- the linker-made sections of a static link ----

// Makes the GOT and its relocation section in `file` (once) and anchors
// `_GLOBAL_OFFSET_TABLE_` on it when the target asks for that symbol.
bool _zem_elf_make_got_sections(zem_file *file, zem_link_params *params);
// Defines `name` as a hidden, local linker symbol at offset 0 of `section`.
zem_elf_link_symbol *_zem_elf_define_dynamic_anchor(zem_file *file, zem_link_params *params,
                                                    zem_section_record *section, const char *name);
// ".rela" or ".rel" followed by `name`, on the file's pool; null without a name.
const char *elf_reloc_section_name(zem_file *file, const char *name, bool rela);
// The dynamic relocation section of an input section, made in the dynamic
// owner on first use and cached in the section's ELF data.
zem_section_record *_zem_elf_dynamic_reloc_section_for(zem_section_record *section,
                                                      zem_file *dynamic_owner,
                                                      uint32_t alignment_power, zem_file *file,
                                                      bool rela);
// The dynamic relocation section of an input section: the one cached in its
// ELF data, else the linker-made one of `file` (the dynamic owner) named
// after it; none when neither exists. Nothing is made.
zem_section_record *_zem_elf_find_dynamic_reloc_section(zem_file *file,
                                                       zem_section_record *section, bool rela);
bool elf_needed_by_loaded_library(const char *name, const zem_needed_entry *list,
                                  const zem_needed_entry *stop);

// Library class bits of an ELF input.
inline constexpr uint32_t ZEM_ELF_CLASS_AS_NEEDED = 0x1;
inline constexpr uint32_t ZEM_ELF_CLASS_FROM_NEEDED = 0x2;
inline constexpr uint32_t ZEM_ELF_CLASS_NO_ADD_NEEDED = 0x4;
inline constexpr uint32_t ZEM_ELF_CLASS_NO_NEEDED_ENTRY = 0x8;

void zem_elf_set_needed_name(zem_file *file, const char *name);
uint32_t zem_elf_library_class(const zem_file *file);
void zem_elf_set_library_class(zem_file *file, uint32_t bits);
const char *zem_elf_soname_of(const zem_file *file);
zem_needed_entry *zem_elf_needed_entries(zem_file *output, zem_link_params *params);
zem_needed_entry *zem_elf_runpath_entries(zem_file *output, zem_link_params *params);
bool _zem_elf_same_section_type(zem_file *a, zem_section_record *sa, zem_file *b,
                                zem_section_record *sb);

// ---- the final link's working state and the output symbol queue ----

struct elf_final_link_state {
  zem_link_params *params;
  zem_file *output;
  zem_elf_strtab *symbol_strings;
  zem_section_record *hash_section;
  zem_section_record *version_section;
  uint8_t *contents;
  uint8_t *external_relocs;
  zem_elf_reloc_record *internal_relocs;
  uint8_t *external_syms;
  uint8_t *external_shndx;
  zem_elf_raw_symbol *internal_syms;
  int32_t *indices;
  zem_section_record **sections;
  // Absent (null and not needed), marked as needed, or allocated.
  uint8_t *extended_index_buffer;
  bool extended_index_needed;
  uint32_t file_symbol_count;
  // Relocates input sections on worker threads; null: all here.
  class elf_relocation_ahead *ahead;
  // Changes of an input's local symbols or their sections while its
  // sections are relocated (symbols that are expressions, references
  // moved to a kept twin).
  uint32_t local_edits;
};

// Typed forms of the output-symbol hooks.
using zem_elf_adjust_output_symbol_fn = int (*)(zem_link_params *, const char *name,
                                                zem_elf_raw_symbol *, zem_section_record *,
                                                zem_elf_link_symbol *);
using zem_elf_complete_dynamic_symbol_fn = bool (*)(zem_file *output, zem_link_params *,
                                                    zem_elf_link_symbol *, zem_elf_raw_symbol *);
using zem_elf_undefined_ok_fn = bool (*)(zem_elf_link_symbol *);

// Queues one symbol for the output `.symtab`: 1 recorded, 0 failure, 2 the
// backend dropped it.
int elf_link_queue_symbol(elf_final_link_state *state, const char *name,
                          zem_elf_raw_symbol *symbol, zem_section_record *input_section,
                          zem_elf_link_symbol *h);
bool elf_report_too_many_sections(zem_file *output);

// ---- writing global symbols ----

struct elf_extsym_walk {
  bool failed;
  bool local_pass;
  bool file_symbol_written;
  elf_final_link_state *state;
};

bool elf_link_output_extsym(zem_link_hash_entry *h, void *walk);
bool elf_adjust_merged_symbol(zem_link_hash_entry *h, void *output);
// Whether the base or first version definition of another loaded shared
// library satisfies an undefined reference (zem/elflink-versions-check.cc).
bool elf_link_check_versioned_symbol(zem_link_params *params, zem_elf_link_symbol *h);

// ---- relocating and writing one input ----

// Typed forms of the hooks used while an input is written.
using zem_elf_relocate_section_fn = int (*)(zem_file *output, zem_link_params *, zem_file *input,
                                            zem_section_record *, uint8_t *contents,
                                            zem_elf_reloc_record *relocs,
                                            zem_elf_raw_symbol *local_symbols,
                                            zem_section_record **local_sections);
using zem_elf_section_predicate_fn = bool (*)(zem_section_record *);
using zem_elf_discarded_action_fn = unsigned (*)(zem_section_record *);
using zem_elf_write_input_relocs_fn = bool (*)(zem_file *output, zem_section_record *input_section,
                                               const zem_elf_section_header *input_header,
                                               zem_elf_reloc_record *relocs,
                                               zem_link_hash_entry **links);
using zem_elf_section_written_fn = bool (*)(zem_file *output, zem_link_params *,
                                            zem_section_record *, uint8_t *contents);

// Action bits for relocations against discarded sections.
inline constexpr unsigned ZEM_ELF_DISCARD_COMPLAIN = 1;
inline constexpr unsigned ZEM_ELF_DISCARD_PRETEND = 2;

bool elf_link_input_zem(elf_final_link_state *state, zem_file *input);
// The output symbol index that names output section `out` in a relocation
// kept in the output: its section symbol's index. An output section
// without a symbol is named through the nearest kept section, and
// `addend` moves by the distance between the two (0 when there is none).
uint32_t _zem_elf_section_symbol_index(zem_file *output, zem_section_record *out,
                                       int32_t *addend);
bool _zem_elf_write_output_relocs(zem_file *output, zem_section_record *input_section,
                                  const zem_elf_section_header *input_header,
                                  zem_elf_reloc_record *relocs, zem_link_hash_entry **links);
unsigned _zem_elf_discarded_reloc_policy(zem_section_record *section);
zem_section_record *_zem_elf_kept_duplicate(zem_section_record *section, zem_link_params *params);
// The end of _zem_elf_kept_duplicate once the group member standing for
// `section` is known: `kept` (or null) as the section's kept copy from now on.
zem_section_record *elf_keep_duplicate(zem_section_record *section, zem_section_record *kept);

// ---- output relocations and `.dynamic` ----

bool _zem_elf_alloc_reloc_section(zem_file *output, zem_elf_reloc_data *data);
bool elf_reloc_link_order(zem_file *output, zem_link_params *params, zem_section_record *section,
                          zem_link_order *order);
bool elf_link_adjust_relocs(zem_file *output, zem_section_record *section, zem_elf_reloc_data *data,
                            bool sort);
// Sorts `.rela.dyn` or `.rel.dyn`; the number of relative relocations, and
// the section sorted (none when nothing could be sorted).
uint32_t elf_sort_dynamic_relocs(zem_file *output, zem_link_params *params,
                                 zem_section_record **sorted);
bool elf_fill_dynamic_section(zem_file *output, zem_link_params *params, uint32_t relative_count,
                              zem_section_record *sorted);
void elf_check_text_relocations(zem_file *output, zem_link_params *params);

// ---- the final link ----

// The `run_final_link` slot of the ELF records.
bool zem_elf_final_link(zem_file *output, zem_link_params *params);
// GOT offsets from reference counts (locals of every input first, then the
// link symbols; -1 for those without references), and the final link that
// runs after them.
bool zem_elf_assign_got_offsets(zem_file *output, zem_link_params *params);
bool zem_elf_final_link_with_got(zem_file *output, zem_link_params *params);
void elf_final_link_release(zem_file *output, elf_final_link_state *state);

// Section-level slots (zem/elflink-sections.h).
bool _zem_elf_check_already_linked(zem_file *input, zem_section_record *section,
                                   zem_link_params *params);
bool zem_elf_collect_merge_sections(zem_file *output, zem_link_params *params);
void zem_elf_start_merge_sections(zem_file *output, zem_link_params *params);
bool zem_elf_collect_garbage(zem_file *output, zem_link_params *params);
bool zem_elf_match_section_flags(zem_link_params *params, lang_section_flag_filter *state,
                                 zem_section_record *section);

// The link slots that every ELF record takes from the ELF linker; a
// backend adds its own link hash table constructor.
constexpr zem_target_record zem_elf32_with_linker_slots(zem_target_record r) {
  r.add_file_symbols = zem_elf_add_file_symbols;
  r.check_already_linked = _zem_elf_check_already_linked;
  r.merge_sections = zem_elf_collect_merge_sections;
  r.start_merge_sections = zem_elf_start_merge_sections;
  r.collect_garbage_sections = zem_elf_collect_garbage;
  r.match_section_flags = zem_elf_match_section_flags;
  r.copy_symbol_type = _zem_elf_copy_symbol_type;
  r.run_final_link = zem_elf_final_link;
  r.scan_input_relocs = _zem_elf_scan_input_relocs;
  return r;
}

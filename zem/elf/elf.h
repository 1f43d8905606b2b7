// The ELF format's shared memory: the per-file, per-section, output and core
// records that the readers fill and the writers, the ELF linker, the
// PowerPC backend and the emulations read and extend; the target hooks
// record through which generic ELF code reaches a machine's specifics; and
// the generic ELF operations that fill the format records' slots.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/archures.h"
#include "zem/core/file.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/elf/elf-attrs.h"
#include "zem/elf/elfcode.h"

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;
struct zem_reloc_record;
struct zem_howto_record;
struct zem_link_params;
struct zem_link_hash_entry;
struct zem_link_hash_table;
struct zem_elf_strtab;
struct zem_elf_segment_plan;
struct zem_elf_special_section_row;
struct zem_elf_symbol;

// ELF section flags beyond the library's own.
inline constexpr uint32_t ZEM_SEC_REVERSE_COPY = 0x4000000;
inline constexpr uint32_t ZEM_SEC_COMPRESS_ON_OUTPUT = 0x8000000;

// What a section's info_type says its edit information is (the section
// editors' private record); 0 is none, 4 (ZEM_INFO_JUST_SYMS) a section that
// only contributes addresses.
inline constexpr unsigned ZEM_INFO_STABS = 1;
inline constexpr unsigned ZEM_INFO_MERGED = 2;
inline constexpr unsigned ZEM_INFO_EH_FRAME = 3;
inline constexpr unsigned ZEM_INFO_EH_FRAME_ENTRY = 6;

// ELF symbol flags beyond the library's own.
inline constexpr uint32_t ZEM_SYM_ELF_COMMON = 0x40;
inline constexpr uint32_t ZEM_SYM_THREAD_LOCAL = 0x40000;
inline constexpr uint32_t ZEM_SYM_RELC = 0x80000;
inline constexpr uint32_t ZEM_SYM_SRELC = 0x100000;
inline constexpr uint32_t ZEM_SYM_SYNTHETIC = 0x200000;

// Backend ids (`format_id` of the hooks, `backend_id` of the file data).
inline constexpr uint32_t ZEM_ELF_POWERPC_ID = 24;
inline constexpr uint32_t ZEM_ELF_GENERIC_ID = 37;

// Version records, in memory; the first fields mirror the file records.
struct zem_elf_verdaux {
  uint32_t vda_name;
  uint32_t vda_next;
  const char *name;
  zem_elf_verdaux *next;
};

struct zem_elf_verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint32_t vd_hash;
  uint32_t vd_aux;
  uint32_t vd_next;
  zem_file *owner;
  const char *name;
  zem_elf_verdef *next;
  zem_elf_verdaux *aux;
  // In a shared input: the output's version-reference number given to this
  // version when the output first needed it (0 = not needed yet).
  uint32_t exported_ref;
};

struct zem_elf_vernaux {
  uint32_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint32_t vna_name;
  uint32_t vna_next;
  const char *name;
  zem_elf_vernaux *next;
};

struct zem_elf_verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint32_t vn_file;
  uint32_t vn_aux;
  uint32_t vn_next;
  zem_file *owner;
  const char *file_name;
  zem_elf_vernaux *aux;
  zem_elf_verneed *next;
};

// One SHT_SYMTAB_SHNDX section of an input.
struct zem_elf_shndx_section {
  zem_elf_section_header header;
  uint32_t index;
  zem_elf_shndx_section *next;
};

// Descriptor of one "stapsdt" note.
struct zem_elf_sdt_note {
  zem_elf_sdt_note *next;
  uint32_t size;
  uint8_t data[1];
};

// One note of a note section or segment, as the parser hands it on; `name`
// and `desc` point into the parser's buffer.
struct zem_elf_note {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  const char *name;
  const uint8_t *desc;
  uint32_t desc_position;
};

struct zem_elf_core_data {
  int signal;
  int pid;
  int lwpid;
  char *program;
  char *command;
};

using zem_elf_build_id_writer = bool (*)(zem_file *);

struct zem_elf_output_data {
  zem_elf_segment_plan *segment_map;
  zem_elf_strtab *section_names;
  zem_symbol_record **section_symbols;
  zem_section_record *eh_frame_hdr_section;
  zem_elf_build_id_writer build_id_writer;
  const char *build_id_style;
  zem_section_record *build_id_section;
  uint32_t program_header_size;  // (u32)-1: not yet computed
  int64_t next_file_position;
  int section_symbol_count;
  uint32_t section_names_index;
  uint32_t strtab_index;
  uint32_t stack_flags;
  bool made_by_linker;
  bool flags_set;
};

// A member of a COMDAT group left unmade (elf-known-copies.h): its header,
// the header of the section it is or its relocations apply to, and that
// section's place in the numbering of the file's sections once reached.
// The group's own header is one too, with ZEM_ELF_KNOWN_GROUP for section
// and its number among the file's groups for place.
inline constexpr uint32_t ZEM_ELF_KNOWN_GROUP = UINT32_MAX;
struct zem_elf_known_copy {
  uint32_t header_index;
  uint32_t section;
  uint32_t place;
};

struct zem_elf_file_data {
  zem_elf_file_header file_header;
  zem_elf_section_header **section_headers;
  zem_elf_program_header *program_headers;
  zem_elf_section_header symtab_header;
  zem_elf_section_header section_names_header;
  zem_elf_section_header strtab_header;
  zem_elf_section_header dynsym_header;
  zem_elf_section_header dynstr_header;
  zem_elf_section_header versym_header;
  zem_elf_section_header verneed_header;
  zem_elf_section_header verdef_header;
  zem_elf_shndx_section *shndx_sections;
  uint32_t gp_value;
  uint32_t gp_size;
  uint32_t section_count;
  zem_link_hash_entry **symbol_links;
  void *local_got;
  const char *needed_name;
  const char *audit_names;
  void *stabs_line_info;
  void *dwarf1_state;
  void *dwarf2_state;
  void *function_cache;
  uint32_t verdef_count;
  uint32_t verneed_count;
  zem_elf_verdef *verdefs;
  zem_elf_verneed *verneeds;
  zem_section_record *eh_frame_section;
  void *symbol_buffer;
  zem_elf_known_obj_attrs *known_attributes;  // null until one is set
  zem_elf_obj_attr_list *other_attributes[ZEM_OBJ_ATTR_VENDORS];
  zem_elf_sdt_note *stapsdt_notes;
  zem_elf_section_header **group_headers;
  int32_t group_count;  // 0 not yet counted, -1 no usable group sections
  // Per section index, the first group that lists the section (-1: none);
  // null when it could not be made.
  int32_t *group_of_section;
  uint32_t symtab_index;
  uint32_t dynsym_index;
  uint32_t versym_index;
  uint32_t verdef_index;
  uint32_t verneed_index;
  uint32_t backend_id;
  uint32_t dynamic_link_class;
  bool bad_symtab;
  // Whether a section whose name begins ".eh_frame_entry" was made for the
  // file: only then must the kind of its unwind tables be learnt from every
  // section rather than from its `.eh_frame` sections alone.
  bool has_eh_frame_entry;
  // The members of COMDAT groups left unmade, sure to be discarded
  // (elf-known-copies.h): the section whose record stands for them all,
  // and the members, by header index.
  zem_section_record *known_copies_stand_in;
  zem_elf_known_copy *known_copies;
  uint32_t known_copy_count;
  uint32_t osabi_symbols;
  zem_elf_core_data *core;
  zem_elf_output_data *output;
};

struct zem_elf_reloc_data {
  zem_elf_section_header *header;
  uint32_t count;
  int index;
  zem_link_hash_entry **symbol_links;
};

struct zem_elf_section_extra {
  zem_elf_section_header header;
  zem_elf_reloc_data rel;
  zem_elf_reloc_data rela;
  int index;
  int dynamic_index;
  zem_section_record *linked_to;
  zem_elf_reloc_record *relocs;
  void *local_dynamic_relocs;
  zem_section_record *dynamic_reloc_section;
  // Member: the group's name. Group section: the symbol naming the group.
  union {
    const char *name;
    zem_symbol_record *symbol;
  } group;
  zem_section_record *group_section;
  zem_section_record *next_in_group;
  void *fde_list;
  zem_section_record *eh_frame_entry;
  void *edit_info;
};

// The machine specifics behind an ELF format record (its `backend_data`).
// Hook words are null where a machine has none; generic code then takes its
// own default. Words read only by the ELF linker and the PowerPC backend
// carry opaque argument lists here; those layers cast to their own forms.
using zem_elf_opaque_hook = void (*)();
using zem_elf_reloc_to_howto = bool (*)(zem_file *, zem_reloc_record *, zem_elf_reloc_record *);

struct zem_elf_target_hooks {
  zem_arch_family arch;
  uint32_t format_id;
  uint32_t machine_code;
  uint32_t os_abi;
  uint32_t max_page_size;
  uint32_t min_page_size;
  uint32_t common_page_size;
  uint32_t dynamic_section_flags;
  const void *arch_private;

  zem_elf_reloc_to_howto rela_to_howto;
  zem_elf_reloc_to_howto rel_to_howto;
  zem_elf_opaque_hook symbol_output_filter;
  bool (*object_accepted)(zem_file *);
  void (*symbol_read_hook_late)(zem_file *, zem_elf_symbol *);
  void (*symbol_read_hook_early)(zem_file *, zem_elf_symbol *, uint32_t count);
  zem_elf_opaque_hook output_symbols_hook_a;
  zem_elf_opaque_hook archive_symbol_probe;
  zem_elf_opaque_hook output_symbols_hook_b;
  bool (*before_write_hook)(zem_file *, zem_elf_section_header *);
  bool (*section_from_header)(zem_file *, zem_elf_section_header *, const char *name,
                              uint32_t index);
  bool (*section_flags_from_header)(uint32_t *flags, const zem_elf_section_header *);
  const zem_elf_special_section_row *(*special_section_of)(zem_file *, zem_section_record *);
  bool (*section_from_program_header)(zem_file *, zem_elf_program_header *, int index,
                                      const char *kind);
  bool (*fake_section_header)(zem_file *, zem_elf_section_header *, zem_section_record *);
  bool (*section_index_hook)(zem_file *, zem_section_record *, int *index);
  zem_elf_opaque_hook adjust_added_symbol;
  zem_elf_opaque_hook adjust_output_symbol;
  zem_elf_opaque_hook make_dynamic_sections;
  zem_elf_opaque_hook skip_section_dynsym;
  bool (*inputs_compatible)(const zem_target_record *, const zem_target_record *);
  zem_elf_opaque_hook scan_relocs;
  zem_elf_opaque_hook reserved_31;
  zem_elf_opaque_hook note_as_needed_library;
  zem_elf_opaque_hook settle_dynamic_symbol;
  zem_elf_opaque_hook pre_size_dynamic_hook;
  zem_elf_opaque_hook lay_out_dynamic_sections;
  zem_elf_opaque_hook init_section_indexes;
  zem_elf_opaque_hook relocate_section;
  zem_elf_opaque_hook complete_dynamic_symbol;
  zem_elf_opaque_hook complete_dynamic_sections;
  bool (*begin_write)(zem_file *, zem_link_params *);
  bool (*finish_write)(zem_file *, bool made_by_linker);
  int (*extra_program_headers)(zem_file *, zem_link_params *);
  bool (*adjust_segment_map)(zem_file *, zem_link_params *);
  bool (*reserved_44)(zem_file *, zem_link_params *);
  zem_elf_opaque_hook reserved_45;
  zem_elf_opaque_hook gc_keep_roots;
  zem_elf_opaque_hook gc_mark_dynamic_refs;
  zem_elf_opaque_hook gc_reloc_target;
  zem_elf_opaque_hook gc_mark_extra;
  zem_elf_opaque_hook gc_release_counts;
  void (*final_header_fixups)(zem_file *, zem_link_params *);
  const char *(*print_symbol_hook)(zem_file *, void *stream, zem_symbol_record *);
  zem_elf_opaque_hook final_link_word_53;
  zem_elf_opaque_hook final_link_word_54;
  zem_elf_opaque_hook final_link_hook;
  zem_elf_opaque_hook merge_indirect_symbol;
  zem_elf_opaque_hook make_symbol_local;
  zem_elf_opaque_hook symbol_fixup_hook;
  zem_elf_opaque_hook merge_visibility_hook;
  const char *(*dynamic_tag_name)(uint32_t tag);
  zem_elf_opaque_hook reserved_61;
  zem_elf_opaque_hook write_input_relocs;
  zem_elf_opaque_hook adjust_relocs_hook;
  zem_elf_opaque_hook final_link_word_64;
  zem_elf_opaque_hook final_link_hook_b;
  zem_elf_opaque_hook final_link_hook_c;
  bool (*read_core_status_note)(zem_file *, zem_elf_note *);
  bool (*read_core_process_note)(zem_file *, zem_elf_note *);
  // (handle, buffer, size in and out, note type, the type's values...)
  uint8_t *(*write_core_note)(zem_file *, uint8_t *, uint32_t *, int, ...);
  zem_elf_opaque_hook section_flag_keyword;
  int (*dynamic_reloc_class)(const zem_link_params *, const zem_section_record *,
                             const zem_elf_reloc_record *);
  zem_elf_opaque_hook discard_info_hook;
  zem_elf_opaque_hook keep_discarded_relocs;
  zem_elf_opaque_hook discarded_action;
  zem_elf_opaque_hook eh_frame_address_size;
  zem_elf_opaque_hook eh_frame_hook_b;
  zem_elf_opaque_hook eh_frame_hook_c;
  zem_elf_opaque_hook eh_frame_hook_d;
  zem_elf_opaque_hook section_written_by_backend;
  zem_elf_opaque_hook reserved_80;
  zem_elf_opaque_hook reserved_81;
  zem_elf_opaque_hook reserved_82;
  zem_file *(*read_image_from_memory)(zem_file *, uint32_t, uint32_t, uint32_t *,
                                      int (*)(uint32_t, uint8_t *, uint32_t));
  uint32_t (*plt_entry_address)(uint32_t index, const zem_section_record *plt,
                                const zem_reloc_record *reloc);
  zem_elf_opaque_hook is_common_symbol_index;
  zem_elf_opaque_hook common_symbol_index;
  zem_elf_opaque_hook common_symbol_section;
  zem_elf_opaque_hook merge_symbol_hook;
  zem_elf_opaque_hook symbol_hash_filter;
  bool (*is_function_type)(unsigned type);
  uint32_t (*function_symbol_size)(const zem_symbol_record *, const zem_section_record *,
                                   uint32_t *code_offset);
  zem_section_record *(*reloc_target_section)(zem_file *, zem_section_record *);
  zem_elf_opaque_hook section_link_hook;
  void (*link_order_error)(const char *format, ...);
  const char *plt_reloc_section_name;
  uint32_t alt_machine_code;
  uint32_t alt_machine_code_2;

  const zem_elf_class_layout *size_info;
  const zem_elf_special_section_row *special_sections;
  uint32_t got_header_size;
  zem_elf_opaque_hook got_entry_size;
  const char *attr_vendor_name;
  const char *attr_section_name;
  int (*attr_value_kind)(uint32_t tag);
  uint32_t attr_section_type;
  int (*attr_write_order)(int position);
  bool (*attr_unknown_merge)(zem_file *, uint32_t tag);
  zem_elf_opaque_hook compact_eh_frame_header_writer;
  zem_elf_opaque_hook eh_frame_entry_hook;
  uint32_t word_110;
  uint32_t stack_alignment;
  uint32_t word_112;
  uint32_t property_bits;
  // Whether `scan_relocs` looks at the relocations of loaded sections only:
  // loading then reads those of other sections only to check them.
  bool scan_relocs_loaded_only;
};

// Bits of `property_bits` read by the ELF object format.
inline constexpr uint32_t ZEM_ELF_PROP_REL_ALLOWED = 1u << 2;
inline constexpr uint32_t ZEM_ELF_PROP_RELA_ALLOWED = 1u << 3;
inline constexpr uint32_t ZEM_ELF_PROP_RELA_DEFAULT = 1u << 4;
inline constexpr uint32_t ZEM_ELF_PROP_RELA_PLT = 1u << 5;
inline constexpr uint32_t ZEM_ELF_PROP_SIGN_EXTEND = 1u << 8;
inline constexpr uint32_t ZEM_ELF_PROP_ZERO_PADDR = 1u << 22;

const zem_elf_target_hooks *zem_elf_hooks_of(const zem_file *handle);
inline const zem_elf_class_layout *zem_elf_layout_of(const zem_file *handle) {
  return zem_elf_hooks_of(handle)->size_info;
}
// True for a handle whose format is ELF and that carries ELF data.
bool zem_elf_is_elf_handle(const zem_file *handle);

inline zem_elf_file_data *zem_elf_data(const zem_file *handle) {
  return static_cast<zem_elf_file_data *>(handle->format_data);
}
inline zem_elf_section_extra *zem_elf_section_data(const zem_section_record *section) {
  return static_cast<zem_elf_section_extra *>(section->format_section_data);
}

// Per-file data (allocation and new sections).
bool zem_elf_allocate_obj_data(zem_file *handle, uint64_t size, uint32_t backend_id);
bool zem_elf_make_obj_data(zem_file *handle);
bool zem_elf_make_core_data(zem_file *handle);
bool zem_elf_on_new_section(zem_file *handle, zem_section_record *section);
zem_section_record *zem_elf_section_at_index(const zem_file *handle, uint32_t index);

// Recognition.
const zem_target_record *zem_elf32_identify_object(zem_file *handle);
// An ELF image read from a target's memory through `read` (target address,
// buffer, length -> 0 or an errno value), as a new in-memory handle whose
// format is still to be recognised; `load_bias` (optional) receives the
// image's load bias. The second reaches the first through the hooks.
using zem_elf_read_memory_fn = int (*)(uint32_t, uint8_t *, uint32_t);
zem_file *zem_elf_read_image_from_memory(zem_file *templ, uint32_t header_address,
                                         uint32_t size_hint, uint32_t *load_bias,
                                         zem_elf_read_memory_fn read);
zem_file *zem_elf_image_from_memory(zem_file *templ, uint32_t header_address, uint32_t size,
                                    uint32_t *load_bias, zem_elf_read_memory_fn read);
// Core files: recognition and the answers of the core-file queries.
const zem_target_record *zem_elf32_identify_core(zem_file *handle);
const char *zem_elf_core_failing_command(zem_file *handle);
int zem_elf_core_failing_signal(zem_file *handle);
int zem_elf_core_process_id(zem_file *handle);
bool zem_elf_core_matches_program(zem_file *core, zem_file *program_handle);

// Sections from section headers and string lookups.
const char *zem_elf_string_or_empty(zem_file *handle, uint32_t section_index, uint32_t offset);
const char *zem_elf_name_of_symbol(zem_file *handle, const zem_elf_section_header *symtab,
                                   const zem_elf_raw_symbol *symbol,
                                   const zem_section_record *fallback);
bool zem_elf_section_from_header(zem_file *handle, uint32_t index);
bool zem_elf_create_input_section(zem_file *handle, zem_elf_section_header *header,
                                  const char *name, uint32_t index);
// Whether a section of this name holds debugging information (when it is
// not allocated).
bool zem_elf_is_debug_section_name(const char *name);

// Groups and linked sections.
// Held while one input is recognised: the reads that recognition repeats
// per section (the groups' naming symbols) may share one copy of the data
// until the scope ends.
struct zem_elf_recognition_scope {
  zem_elf_recognition_scope();
  ~zem_elf_recognition_scope();
  zem_elf_recognition_scope(const zem_elf_recognition_scope &) = delete;
  zem_elf_recognition_scope &operator=(const zem_elf_recognition_scope &) = delete;
};
bool _zem_elf_place_group_member(zem_file *handle, zem_section_record *section,
                                 zem_elf_section_header *header);
// Reads the member lists of the file's groups, once.
bool _zem_elf_load_groups(zem_file *handle);
// Reads one group's member list into its header.
bool _zem_elf_read_group_members(zem_file *handle, zem_elf_section_header *group);
// The name of a group: the name of the symbol its header names.
const char *_zem_elf_group_signature(zem_file *handle, const zem_elf_section_header *group);
bool zem_elf_prepare_sections(zem_file *handle);
bool zem_elf_in_section_group(zem_file *handle, zem_section_record *section);
const char *zem_elf_section_group_name(zem_file *handle, const zem_section_record *section);
void zem_elf_set_group_contents(zem_file *output, zem_section_record *group, bool *failed);

// Symbols.
struct zem_elf_symbol {
  zem_symbol_record symbol;
  zem_elf_raw_symbol raw;
  uint16_t version;
};

// The local symbols of the input being scanned, its table's bytes read once
// for all of them and each symbol swapped in when it is asked for; the last
// ones swapped in are kept, by index modulo 32.
struct zem_elf_local_sym_cache {
  zem_file *owner;
  uint32_t count;            // the owner's local symbols held; 0 when they are read one by one
  uint8_t *external;         // their bytes as in the file
  uint8_t *shndx_words;      // their extended section indexes, when the table has them
  uint64_t external_room;    // bytes allocated at `external`
  uint64_t shndx_room;       // bytes allocated at `shndx_words`
  bool shndx_held;           // whether `shndx_words` holds the owner's
  uint32_t indexes[32];      // of the symbols kept; all ones when none
  zem_elf_raw_symbol symbols[32];
};

zem_elf_raw_symbol *zem_elf_get_elf_syms(zem_file *handle, const zem_elf_section_header *symtab,
                                         uint32_t count, uint32_t first,
                                         zem_elf_raw_symbol *out, void *file_buffer,
                                         void *shndx_buffer);
// Local symbol `index` of the handle; valid until a later call asks for
// another index equal modulo 32. Null, with the error recorded, when it
// cannot be read.
zem_elf_raw_symbol *zem_elf_get_cached_local_sym(zem_elf_local_sym_cache *cache,
                                                 zem_file *handle, uint32_t index);
void zem_elf_release_local_sym_cache(zem_elf_local_sym_cache *cache);
int64_t zem_elf32_load_symbols(zem_file *handle, zem_symbol_record **out, bool dynamic);
zem_symbol_record *zem_elf_new_symbol(zem_file *handle);
void zem_elf_symbol_summary(zem_file *handle, zem_symbol_record *symbol,
                            zem_symbol_brief *summary);
bool zem_elf_is_local_label(zem_file *handle, const char *name);
bool zem_elf_type_is_function(unsigned type);
uint32_t zem_elf_function_symbol_size(const zem_symbol_record *symbol,
                                      const zem_section_record *section, uint32_t *code_offset);

// Relocations.
// Whether the REL and RELA tables of a section lie within its file; the
// error is "File truncated" when one does not. Checked before anything is
// sized from their entry counts.
bool zem_elf_reloc_tables_in_file(zem_file *handle, const zem_section_record *section);
bool zem_elf32_load_relocs(zem_file *handle, zem_section_record *section,
                           zem_symbol_record **symbols, bool dynamic);
bool zem_elf32_load_reloc_section(zem_file *handle, zem_section_record *section,
                                  zem_elf_section_header *header, uint32_t count,
                                  zem_reloc_record *out, zem_symbol_record **symbols,
                                  bool dynamic);
void zem_elf32_write_relocs(zem_file *output, zem_section_record *section, bool *failed);
bool zem_elf_check_foreign_reloc(zem_file *output, zem_reloc_record *reloc);
zem_reloc_status zem_elf_generic_reloc_special(zem_file *input, zem_reloc_record *reloc,
                                               zem_symbol_record *symbol, void *data,
                                               zem_section_record *input_section,
                                               zem_file *output, const char **error_text);
bool _zem_elf_no_info_to_howto(zem_file *handle, zem_reloc_record *reloc,
                               zem_elf_reloc_record *elf_reloc);
long zem_elf_symbol_number_of(zem_file *handle, zem_symbol_record **symbol);

// Table slots of the ELF records (pointer arrays counted in native pointers).
int64_t zem_elf_symbol_table_size(zem_file *handle);
int64_t zem_elf_dynamic_symbol_table_size(zem_file *handle);
int64_t zem_elf_read_symbol_table(zem_file *handle, zem_symbol_record **symbols);
int64_t zem_elf_read_dynamic_symbol_table(zem_file *handle, zem_symbol_record **symbols);
int64_t zem_elf_section_relocs_size(zem_file *handle, zem_section_record *section);
int64_t zem_elf_read_section_relocs(zem_file *handle, zem_section_record *section,
                                    zem_reloc_record **relocations, zem_symbol_record **symbols);
int64_t zem_elf_dynamic_relocs_size(zem_file *handle);
int64_t zem_elf_read_dynamic_relocs(zem_file *handle, zem_reloc_record **relocations,
                                    zem_symbol_record **symbols);

// Versions and private-data printing.
bool zem_elf_load_version_tables(zem_file *handle, bool make_default);
const char *zem_elf_symbol_version_text(zem_file *handle, zem_symbol_record *symbol,
                                        bool base_only, bool *hidden);
bool zem_elf_print_private_data(zem_file *handle, FILE *stream);
void zem_elf_describe_symbol(zem_file *handle, FILE *stream, zem_symbol_record *symbol, int how);
void zem_elf_swap_verdef_in(zem_file *handle, const void *external, zem_elf_verdef *out);
void zem_elf_swap_verdef_out(zem_file *handle, const zem_elf_verdef *in, void *external);
void zem_elf_swap_verdaux_in(zem_file *handle, const void *external, zem_elf_verdaux *out);
void zem_elf_swap_verdaux_out(zem_file *handle, const zem_elf_verdaux *in, void *external);
void zem_elf_swap_verneed_in(zem_file *handle, const void *external, zem_elf_verneed *out);
void zem_elf_swap_verneed_out(zem_file *handle, const zem_elf_verneed *in, void *external);
void zem_elf_swap_vernaux_in(zem_file *handle, const void *external, zem_elf_vernaux *out);
void zem_elf_swap_vernaux_out(zem_file *handle, const zem_elf_vernaux *in, void *external);
void zem_elf_swap_versym_in(zem_file *handle, const void *external, uint16_t *out);
void zem_elf_swap_versym_out(zem_file *handle, uint16_t in, void *external);

// Source places for messages.
bool zem_elf_nearest_line(zem_file *handle, zem_symbol_record **symbols,
                          zem_section_record *section, uint32_t offset, const char **file,
                          const char **function, uint32_t *line, uint32_t *discriminator);
bool zem_elf_line_of_symbol(zem_file *handle, zem_symbol_record **symbols,
                            zem_symbol_record *symbol, const char **file, uint32_t *line);
bool zem_elf_inliner_info(zem_file *handle, const char **file, const char **function,
                          uint32_t *line);

// Queries and hashes.
bool zem_elf_set_architecture(zem_file *handle, zem_arch_family architecture, uint32_t machine);
bool zem_elf_release_private_data(zem_file *handle);
int64_t zem_elf_make_plt_symbols(zem_file *handle, int64_t symbol_count,
                                 zem_symbol_record **symbols, int64_t dynamic_count,
                                 zem_symbol_record **dynamic_symbols, zem_symbol_record **out);
void zem_elf_set_osabi(zem_file *output, zem_link_params *params);
// The value of a local symbol for a relocation; a section symbol of merged
// contents moves the relocation (section and addend) to where its target
// went. Inline: asked for nearly every relocation of the final link.
uint32_t zem_elf_merged_local_reloc_value(zem_file *output, uint32_t relocation,
                                          const zem_elf_raw_symbol *symbol,
                                          zem_section_record **section, zem_elf_reloc_record *rel);
inline uint32_t zem_elf_local_sym_reloc_value(zem_file *output, const zem_elf_raw_symbol *symbol,
                                              zem_section_record **section,
                                              zem_elf_reloc_record *rel) {
  const zem_section_record *s = *section;
  const uint32_t relocation = s->output_section->address + s->output_offset + symbol->st_value;
  constexpr unsigned kSectionSymbol = 3;
  if ((s->flags & ZEM_SEC_MERGE) && s->info_type == ZEM_INFO_MERGED &&
      zem_elf_st_type(symbol->st_info) == kSectionSymbol)
    return zem_elf_merged_local_reloc_value(output, relocation, symbol, section, rel);
  return relocation;
}
uint32_t zem_elf_local_sym_merged_value(zem_file *handle, const zem_elf_raw_symbol *symbol,
                                        zem_section_record **section, uint32_t addend);
uint32_t zem_elf_map_section_offset(zem_file *output, zem_link_params *params,
                                    zem_section_record *section, uint32_t offset);
uint32_t zem_elf_sysv_hash(const char *name);
uint32_t zem_elf_djb_hash(const char *name);
int64_t zem_elf_program_headers_size(zem_file *handle);
int64_t zem_elf_copy_program_headers(zem_file *handle, zem_elf_program_header *buffer);
constexpr uint32_t zem_elf_r_info(uint32_t symbol_index, uint32_t type) {
  return symbol_index * 256 + (type & 0xff);
}
constexpr uint32_t zem_elf_r_sym(uint32_t info) { return info >> 8; }
constexpr uint32_t zem_elf_r_type(uint32_t info) { return info & 0xff; }
int zem_elf_constant_zero();

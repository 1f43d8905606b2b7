// The format record: one constant record per object-file format, with its
// constants and the fixed sequence of operation slots through which generic
// code reaches the format. No slot is null in a built record: slots a format
// does not implement hold the generic fillers declared below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "zem/core/archures.h"

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;
struct zem_symbol_brief;
struct zem_reloc_record;
struct zem_howto_record;
struct zem_member_data;
struct zem_archive_map_entry;
struct zem_line_number;
struct zem_window;
struct zem_link_params;
struct zem_link_hash_table;
struct zem_link_hash_entry;
struct zem_link_order;
struct lang_section_flag_filter;

// The library's target-independent relocation codes; the relocation layer
// lists them (it must declare the enumeration with the same base type).
enum zem_reloc_code : int;

enum zem_flavour : uint8_t {
  ZEM_FLAVOUR_UNKNOWN = 0,
  ZEM_FLAVOUR_AOUT,
  ZEM_FLAVOUR_COFF,
  ZEM_FLAVOUR_ECOFF,
  ZEM_FLAVOUR_XCOFF,
  ZEM_FLAVOUR_ELF,
  ZEM_FLAVOUR_IEEE,
  ZEM_FLAVOUR_NLM,
  ZEM_FLAVOUR_OASYS,
  ZEM_FLAVOUR_TEKHEX,
  ZEM_FLAVOUR_SREC,
  ZEM_FLAVOUR_VERILOG,
  ZEM_FLAVOUR_IHEX,
  ZEM_FLAVOUR_SOM,
  ZEM_FLAVOUR_OS9K,
  ZEM_FLAVOUR_VERSADOS,
  ZEM_FLAVOUR_MSDOS,
  ZEM_FLAVOUR_OVAX,
  ZEM_FLAVOUR_EVAX,
  ZEM_FLAVOUR_MMO,
  ZEM_FLAVOUR_MACH_O,
  ZEM_FLAVOUR_PEF,
  ZEM_FLAVOUR_PEF_XLIB,
  ZEM_FLAVOUR_SYM,
};

enum zem_byte_order : uint8_t {
  ZEM_ENDIAN_BIG = 0,
  ZEM_ENDIAN_LITTLE = 1,
  ZEM_ENDIAN_NONE = 2,
};

struct zem_target_record {
  const char *name;
  zem_flavour flavour;
  zem_byte_order data_byte_order;
  zem_byte_order header_byte_order;
  uint32_t object_flags;
  uint32_t section_flags;
  char symbol_leading_char;
  char archive_pad_char;
  uint8_t archive_max_name_length;
  uint8_t match_priority;

  // Byte-order accessors of section contents.
  uint64_t (*read_data_u64)(const void *);
  int64_t (*read_data_s64)(const void *);
  void (*write_data_64)(uint64_t, void *);
  uint32_t (*read_data_u32)(const void *);
  int32_t (*read_data_s32)(const void *);
  void (*write_data_32)(uint32_t, void *);
  uint16_t (*read_data_u16)(const void *);
  int16_t (*read_data_s16)(const void *);
  void (*write_data_16)(uint16_t, void *);
  // The same for file headers.
  uint64_t (*read_header_u64)(const void *);
  int64_t (*read_header_s64)(const void *);
  void (*write_header_64)(uint64_t, void *);
  uint32_t (*read_header_u32)(const void *);
  int32_t (*read_header_s32)(const void *);
  void (*write_header_32)(uint32_t, void *);
  uint16_t (*read_header_u16)(const void *);
  int16_t (*read_header_s16)(const void *);
  void (*write_header_16)(uint16_t, void *);

  // Per file kind (unknown, object, archive, core).
  const zem_target_record *(*identify_unknown)(zem_file *);
  const zem_target_record *(*identify_object)(zem_file *);
  const zem_target_record *(*identify_archive)(zem_file *);
  const zem_target_record *(*identify_core)(zem_file *);
  bool (*prepare_unknown)(zem_file *);
  bool (*prepare_object)(zem_file *);
  bool (*prepare_archive)(zem_file *);
  bool (*prepare_core)(zem_file *);
  bool (*emit_unknown)(zem_file *);
  bool (*emit_object)(zem_file *);
  bool (*emit_archive)(zem_file *);
  bool (*emit_core)(zem_file *);

  bool (*release_format_data)(zem_file *);
  bool (*drop_cached_data)(zem_file *);
  bool (*init_new_section)(zem_file *, zem_section_record *);
  bool (*read_section_bytes)(zem_file *, zem_section_record *, void *buffer, int64_t offset,
                             uint64_t count);
  bool (*read_section_window)(zem_file *, zem_section_record *, zem_window *, int64_t offset,
                              uint64_t count);

  // Private data.
  bool (*copy_file_private_data)(zem_file *in, zem_file *out);
  bool (*merge_file_private_data)(zem_file *in, zem_link_params *);
  bool (*init_section_private_data)(zem_file *in, zem_section_record *in_section, zem_file *out,
                                    zem_section_record *out_section, zem_link_params *);
  bool (*copy_section_private_data)(zem_file *in, zem_section_record *in_section, zem_file *out,
                                    zem_section_record *out_section);
  bool (*copy_symbol_private_data)(zem_file *in, zem_symbol_record *in_symbol, zem_file *out,
                                   zem_symbol_record *out_symbol);
  bool (*copy_header_private_data)(zem_file *in, zem_file *out);
  bool (*set_file_private_flags)(zem_file *, uint32_t flags);
  bool (*print_file_private_data)(zem_file *, FILE *);

  // Core files.
  const char *(*core_failing_command)(zem_file *);
  int (*core_failing_signal)(zem_file *);
  bool (*core_matches_program)(zem_file *core, zem_file *executable);
  int (*core_process_id)(zem_file *);

  // Archives.
  bool (*load_archive_symbol_map)(zem_file *);
  bool (*load_archive_long_names)(zem_file *);
  bool (*build_archive_long_names)(zem_file *, char **table, uint64_t *length,
                                   const char **member_name);
  void (*shorten_member_name)(zem_file *, const char *path, char *header);
  bool (*emit_archive_symbol_map)(zem_file *, uint32_t long_name_length,
                                  zem_archive_map_entry *entries, uint32_t count,
                                  int string_size);
  zem_member_data *(*read_member_header)(zem_file *);
  bool (*emit_member_header)(zem_file *archive, zem_file *member);
  zem_file *(*next_archive_member)(zem_file *archive, zem_file *previous);
  zem_file *(*archive_member_at_index)(zem_file *archive, uint32_t index);
  int (*member_status)(zem_file *member, struct stat *status);
  bool (*refresh_map_timestamp)(zem_file *);

  // Symbols.
  int64_t (*symbol_table_size)(zem_file *);
  int64_t (*read_symbol_table)(zem_file *, zem_symbol_record **);
  zem_symbol_record *(*new_symbol)(zem_file *);
  void (*print_symbol)(zem_file *, FILE *, zem_symbol_record *, int how);
  void (*symbol_summary)(zem_file *, zem_symbol_record *, zem_symbol_brief *);
  const char *(*symbol_version_text)(zem_file *, zem_symbol_record *, bool base_only,
                                     bool *hidden);
  bool (*is_local_label)(zem_file *, const char *name);
  bool (*is_special_symbol)(zem_file *, zem_symbol_record *);
  zem_line_number *(*symbol_line_numbers)(zem_file *, zem_symbol_record *);
  bool (*find_source_line)(zem_file *, zem_symbol_record **symbols, zem_section_record *,
                           uint32_t offset, const char **file, const char **function,
                           uint32_t *line, uint32_t *discriminator);
  bool (*find_symbol_line)(zem_file *, zem_symbol_record **symbols, zem_symbol_record *,
                           const char **file, uint32_t *line);
  bool (*find_inlining_caller)(zem_file *, const char **file, const char **function,
                               uint32_t *line);
  zem_symbol_record *(*new_debug_symbol)(zem_file *, void *data, uint64_t size);
  int64_t (*read_compact_symbols)(zem_file *, bool dynamic, void **array, uint32_t *entry_size);
  zem_symbol_record *(*compact_to_symbol)(zem_file *, bool dynamic, const void *entry,
                                          zem_symbol_record *buffer);

  // Relocations.
  int64_t (*section_relocs_size)(zem_file *, zem_section_record *);
  int64_t (*read_section_relocs)(zem_file *, zem_section_record *, zem_reloc_record **,
                                 zem_symbol_record **);
  const zem_howto_record *(*howto_for_code)(zem_file *, zem_reloc_code);
  const zem_howto_record *(*howto_for_name)(zem_file *, const char *);

  bool (*set_architecture)(zem_file *, zem_arch_family, uint32_t machine);
  bool (*write_section_bytes)(zem_file *, zem_section_record *, const void *data, int64_t offset,
                              uint64_t count);

  // Linking.
  int (*headers_size)(zem_file *, zem_link_params *);
  uint8_t *(*relocated_section_contents)(zem_file *, zem_link_params *, zem_link_order *,
                                         uint8_t *buffer, bool relocatable,
                                         zem_symbol_record **symbols);
  bool (*relax_one_section)(zem_file *, zem_section_record *, zem_link_params *, bool *again);
  zem_link_hash_table *(*new_link_hash_table)(zem_file *);
  bool (*add_file_symbols)(zem_file *, zem_link_params *);
  void (*mark_symbols_only)(zem_section_record *, zem_link_params *);
  void (*copy_symbol_type)(zem_file *, zem_link_hash_entry *from, zem_link_hash_entry *to);
  bool (*run_final_link)(zem_file *, zem_link_params *);
  bool (*split_linked_section)(zem_file *, zem_section_record *);
  bool (*scan_input_relocs)(zem_file *, zem_link_params *);
  bool (*collect_garbage_sections)(zem_file *, zem_link_params *);
  bool (*match_section_flags)(zem_link_params *, lang_section_flag_filter *,
                              zem_section_record *);
  bool (*merge_sections)(zem_file *, zem_link_params *);
  // Starts, while the input sections are being mapped, the work of
  // merge_sections that does not depend on where they go.
  void (*start_merge_sections)(zem_file *, zem_link_params *);
  bool (*in_section_group)(zem_file *, zem_section_record *);
  // The name of the group a section is a member of; null for a section in
  // none and for a group section itself.
  const char *(*section_group_name)(zem_file *, const zem_section_record *);
  bool (*discard_section_group)(zem_file *, zem_section_record *, zem_link_params *);
  bool (*check_already_linked)(zem_file *, zem_section_record *, zem_link_params *);
  bool (*define_common_symbol)(zem_file *, zem_link_params *, zem_link_hash_entry *);

  // Dynamic symbols.
  int64_t (*dynamic_symbol_table_size)(zem_file *);
  int64_t (*read_dynamic_symbol_table)(zem_file *, zem_symbol_record **);
  int64_t (*make_synthetic_symbols)(zem_file *, int64_t symbol_count, zem_symbol_record **symbols,
                                    int64_t dynamic_count, zem_symbol_record **dynamic_symbols,
                                    zem_symbol_record **out);
  int64_t (*dynamic_relocs_size)(zem_file *);
  int64_t (*read_dynamic_relocs)(zem_file *, zem_reloc_record **, zem_symbol_record **);

  const zem_target_record *opposite_endian_target;
  const void *backend_data;
};

// The slot of an operation that is dispatched by file kind.
using zem_identify_fn = const zem_target_record *(*)(zem_file *);
using zem_kind_fn = bool (*)(zem_file *);
zem_identify_fn zem_identify_slot(const zem_target_record *target, unsigned kind);
zem_kind_fn zem_prepare_slot(const zem_target_record *target, unsigned kind);
zem_kind_fn zem_emit_slot(const zem_target_record *target, unsigned kind);

// The target list: the known records in search order, ended by a null,
// the configuration names that choose among them (the first matching row
// gives the record; a row without one takes the record of the next row that
// has one), and the two records that recognition treats apart (raw binary is
// never recognised by its contents; plugin claims rank last). The library's
// start-up (zem_initialise) fills it with the records of every layer.
inline constexpr unsigned zem_target_list_entries = 14;  // including the null
struct zem_target_config_name {
  const char *pattern;
  const zem_target_record *record;
};
struct zem_target_registry {
  const zem_target_record *const *list;
  const zem_target_config_name *config_names;
  size_t config_name_count;
  const zem_target_record *binary;
  const zem_target_record *plugin;
};
extern zem_target_registry zem_targets;

const zem_target_record *zem_lookup_target(const char *name);
const zem_target_record *zem_resolve_target(const char *name, zem_file *handle);

// Page sizes of the ELF backend of the target a name resolves to (0 for
// other flavours or no target); setting one sets it on the whole
// opposite-endian ring and returns the target found, or null.
uint32_t zem_max_page_size_for_target(const char *name);
uint32_t zem_common_page_size_for_target(const char *name);
const zem_target_record *zem_set_max_page_size_for_target(const char *name, uint32_t size);
const zem_target_record *zem_set_common_page_size_for_target(const char *name, uint32_t size);
const zem_target_record *zem_default_target();
bool zem_select_default_target(const char *name);
const char **zem_list_target_names();
const zem_target_record *zem_find_first_target(bool (*predicate)(const zem_target_record *,
                                                                 void *),
                                               void *data);
const zem_target_record *zem_find_target_traits(const char *name, zem_file *handle,
                                                bool *is_big_endian, char *leading_char,
                                                const char **arch_name);
const char *zem_flavour_name(int flavour);

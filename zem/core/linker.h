// The generic linker: the link hash table that holds every global symbol of
// a link, the add-one-symbol state machine that every format's symbol adding
// goes through, the archive pass, link orders (the pieces of an output
// section's contents) and the generic final link.
#pragma once

#include <cstdint>

#include "zem/core/hash.h"
#include "zem/core/link_params.h"
#include "zem/core/linker_services.h"
#include "zem/core/reloc.h"
#include "zem/core/target.h"

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

// Symbol flags the generic linker reads and sets beside those of symbols.h:
// a common symbol chosen to represent its entry, and a global to be written
// with its input rather than at the end.
inline constexpr uint32_t ZEM_SYM_OLD_COMMON = 0x200;
inline constexpr uint32_t ZEM_SYM_NOT_AT_END = 0x400;

enum zem_link_entry_kind : uint8_t {
  ZEM_LINK_NEW = 0,
  ZEM_LINK_UNDEFINED = 1,
  ZEM_LINK_UNDEFWEAK = 2,
  ZEM_LINK_DEFINED = 3,
  ZEM_LINK_DEFWEAK = 4,
  ZEM_LINK_COMMON = 5,
  ZEM_LINK_INDIRECT = 6,
  ZEM_LINK_WARNING = 7,
};

// Kinds passed to on_common_symbol.
enum : int {
  ZEM_COMMON_KIND_DEFINED = 0,
  ZEM_COMMON_KIND_COMMON = 1,
  ZEM_COMMON_KIND_INDIRECT = 2,
};

struct zem_link_common_info {
  uint32_t alignment_power;
  zem_section_record *section;
};

struct zem_link_hash_entry {
  zem_hash_entry root;
  uint8_t type;  // zem_link_entry_kind
  unsigned ref_outside_plugin : 1;
  unsigned linker_defined : 1;
  unsigned script_defined : 1;
  zem_link_hash_entry *undef_next;
  union {
    zem_file *undef_owner;            // undefined, undefweak
    zem_section_record *def_section;  // defined, defweak
    zem_link_common_info *common_info;
    zem_link_hash_entry *link;  // indirect, warning
  };
  union {
    uint32_t def_value;  // defined, defweak
    uint32_t common_size;
    const char *warning_text;
  };
};

struct zem_link_hash_table {
  zem_hash_table table;
  zem_link_hash_entry *undefs;
  zem_link_hash_entry *undefs_tail;
  void (*release)(zem_file *output);
  uint32_t kind;  // 0 generic, 1 ELF
};

struct zem_generic_link_hash_entry {
  zem_link_hash_entry root;
  bool written;
  zem_symbol_record *symbol;
};

bool _zem_setup_link_hash_table(zem_link_hash_table *table, zem_file *output,
                                zem_hash_new_entry_fn new_entry, uint32_t entry_size);
void _zem_release_link_hash_table(zem_file *output);
zem_hash_entry *_zem_new_link_hash_entry(zem_hash_entry *entry, zem_hash_table *table,
                                         const char *name);
zem_hash_entry *_zem_new_generic_link_hash_entry(zem_hash_entry *entry, zem_hash_table *table,
                                                 const char *name);
zem_link_hash_table *_zem_generic_new_link_hash_table(zem_file *output);

zem_link_hash_entry *zem_link_hash_lookup(zem_link_hash_table *table, const char *name,
                                          bool create, bool copy, bool follow);
// The same with the name's hash already known.
zem_link_hash_entry *zem_link_hash_lookup_hashed(zem_link_hash_table *table,
                                                 const zem_hashed_name &name, bool create,
                                                 bool copy, bool follow);
zem_link_hash_entry *zem_link_hash_lookup_with_wrap(zem_file *input, zem_link_params *params,
                                                    const char *name, bool create, bool copy,
                                                    bool follow);
zem_link_hash_entry *zem_link_hash_lookup_unwrapped(zem_link_params *params, zem_file *input,
                                                    zem_link_hash_entry *entry);
void zem_link_hash_walk(zem_link_hash_table *table,
                        bool (*function)(zem_link_hash_entry *, void *), void *data);
// zem_link_hash_walk over the given buckets only (see zem_hash_walk_buckets).
void zem_link_hash_walk_buckets(zem_link_hash_table *table, const uint32_t *buckets,
                                uint32_t bucket_count,
                                bool (*function)(zem_link_hash_entry *, void *), void *data);
void zem_link_append_undefined(zem_link_hash_table *table, zem_link_hash_entry *entry);
void zem_link_prune_undefined_list(zem_link_hash_table *table);

// `text`: the target name of an indirect symbol or the text of a warning.
bool _zem_generic_link_add_one_symbol(zem_link_params *params, zem_file *input, const char *name,
                                      uint32_t flags, zem_section_record *section, uint32_t value,
                                      const char *text, bool copy, bool collect,
                                      zem_link_hash_entry **entry_io);
bool zem_ensure_symbols_loaded(zem_file *input);
// True for the symbols that take part in the link: indirect, warning, global,
// constructor or weak ones, and those of the undefined, a common or the
// indirect section.
bool _zem_symbol_joins_link(const zem_symbol_record *symbol);
// The link hash entry of such a symbol: its user word when set, else the
// entry of its name (under --wrap for undefined symbols), followed.
zem_link_hash_entry *_zem_link_entry_of_symbol(zem_file *input, zem_link_params *params,
                                               zem_symbol_record *symbol);
bool _zem_generic_add_file_symbols(zem_file *input, zem_link_params *params);

using zem_archive_member_check_fn = bool (*)(zem_file *member, zem_link_params *params,
                                             zem_link_hash_entry *entry, const char *name,
                                             bool *needed);
bool _zem_link_scan_archive_index(zem_file *archive, zem_link_params *params,
                                  zem_archive_member_check_fn check);
bool _zem_generic_archive_member_check(zem_file *member, zem_link_params *params,
                                       zem_link_hash_entry *entry, const char *name,
                                       bool *needed);
void _zem_generic_just_symbols_section(zem_section_record *section, zem_link_params *params);
void _zem_generic_copy_symbol_type(zem_file *file, zem_link_hash_entry *from,
                                   zem_link_hash_entry *to);

// ---- link orders and the generic final link ----

enum zem_link_order_kind : uint8_t {
  LINK_ORDER_UNDEFINED = 0,
  LINK_ORDER_INDIRECT = 1,
  LINK_ORDER_DATA = 2,
  LINK_ORDER_SECTION_RELOC = 3,
  LINK_ORDER_SYMBOL_RELOC = 4,
};

struct zem_link_order_reloc_info {
  zem_reloc_code code;
  union {
    zem_section_record *section;  // section relocation
    const char *name;             // symbol relocation
  } target;
  int32_t addend;
};

struct zem_link_order {
  zem_link_order *next;
  zem_link_order_kind type;
  uint32_t offset;  // in addressable units
  uint32_t size;
  union {
    zem_section_record *input_section;
    struct {
      uint32_t fill_size;  // 0: the architecture's fill
      const uint8_t *fill;
    } data;
    zem_link_order_reloc_info *reloc;
  };
};

zem_link_order *zem_new_link_order(zem_file *output, zem_section_record *section);
bool _zem_default_link_order(zem_file *output, zem_link_params *params,
                             zem_section_record *section, zem_link_order *order);
bool _zem_default_indirect_link_order(zem_file *output, zem_link_params *params,
                                      zem_section_record *section, zem_link_order *order,
                                      bool generic_linker);
bool _zem_generic_reloc_link_order(zem_file *output, zem_link_params *params,
                                   zem_section_record *section, zem_link_order *order);
bool _zem_generic_run_final_link(zem_file *output, zem_link_params *params);
bool _zem_generic_link_output_symbols(zem_file *output, zem_file *input, zem_link_params *params,
                                      uint32_t *capacity);
bool _zem_generic_link_write_global_symbol(zem_link_hash_entry *entry, void *walk_data);
bool _zem_add_output_symbol(zem_symbol_record ***symbols, uint32_t *count, uint32_t *capacity,
                            zem_symbol_record *symbol);
void set_symbol_from_hash(zem_symbol_record *symbol, zem_link_hash_entry *entry);
uint32_t zem_count_reloc_link_orders(const zem_link_order *first);
bool _zem_generic_split_section(zem_file *file, zem_section_record *section);

// ---- the generic linker as a format record's link slots ----

// A format record whose link slots hold the generic linker: the generic link
// hash table and symbol adding, the generic final link, and the generic
// fillers of relocation, relaxation, collection, merging, link-once sections
// and common allocation.
constexpr zem_target_record zem_with_generic_linker(zem_target_record r) {
  r.relocated_section_contents = _zem_generic_relocated_section_contents;
  r.relax_one_section = _zem_generic_relax_one_section;
  r.new_link_hash_table = _zem_generic_new_link_hash_table;
  r.add_file_symbols = _zem_generic_add_file_symbols;
  r.mark_symbols_only = _zem_generic_just_symbols_section;
  r.copy_symbol_type = _zem_generic_copy_symbol_type;
  r.run_final_link = _zem_generic_run_final_link;
  r.split_linked_section = _zem_generic_split_section;
  r.scan_input_relocs = _zem_generic_scan_input_relocs;
  r.collect_garbage_sections = _zem_generic_collect_garbage;
  r.match_section_flags = _zem_generic_match_section_flags;
  r.merge_sections = _zem_generic_skip_merge;
  r.check_already_linked = _zem_generic_check_already_linked;
  r.define_common_symbol = _zem_generic_allocate_common_symbol;
  return r;
}

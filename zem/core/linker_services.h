// Link services beside the symbol table: the table of link-once section
// names with its duplicate policies, common-symbol allocation, the rescue of
// symbols whose output section was removed, version-node lookup, the
// relocation pre-scan dispatcher and the input byte-order check.
#pragma once

#include <cstdint>

#include "zem/core/hash.h"
#include "zem/core/link_params.h"

struct zem_file;
struct zem_section_record;
struct lang_version_node;

struct zem_linkonce_link {
  zem_linkonce_link *next;  // the link recorded before this one
  zem_section_record *section;
  // Whether `section` is a group and whether its file comes from a plugin,
  // kept here so that a later copy of the key learns what kind it meets
  // without visiting a record read long ago.
  bool group;
  bool from_plugin_file;
};

struct zem_linkonce_entry {
  zem_hash_entry root;
  zem_linkonce_link *first;  // the most recently recorded link
};

// The process-wide table of link-once section names.
extern zem_hash_table zem_linkonce_table;

bool zem_already_linked_table_setup();
void zem_already_linked_table_teardown();
zem_hash_entry *_zem_new_already_linked_entry(zem_hash_entry *entry, zem_hash_table *table,
                                              const char *name);
zem_linkonce_entry *zem_already_linked_find_or_add(const char *section_name);
// The same for a name whose hash is known already.
zem_linkonce_entry *zem_already_linked_find_or_add_hashed(const zem_hashed_name &section_name);
// Whether a group signed `signature` is recorded: any later group of that
// signature is discarded.
bool zem_already_linked_has_group(const char *signature);
bool zem_already_linked_record_section(zem_linkonce_entry *entry, zem_section_record *section);
void zem_already_linked_table_walk(bool (*function)(zem_linkonce_entry *, void *), void *data);
// True when `section` is discarded in favour of the section of `kept`.
bool _zem_handle_already_linked(zem_section_record *section, zem_linkonce_link *kept,
                                zem_link_params *params);
bool _zem_generic_check_already_linked(zem_file *file, zem_section_record *section,
                                       zem_link_params *params);

bool _zem_generic_allocate_common_symbol(zem_file *output, zem_link_params *params,
                                         zem_link_hash_entry *entry);
zem_section_record *_zem_nearest_kept_output_section(zem_file *output,
                                                     zem_section_record *removed,
                                                     uint32_t address);
void zem_link_fix_removed_section_symbols(zem_file *output, zem_link_params *params);

lang_version_node *zem_version_tree_match_symbol(lang_version_node *first, const char *name,
                                                 bool *hide);
bool zem_version_tree_hides_symbol(lang_version_node *first, const char *name);

bool zem_link_scan_relocs(zem_file *input, zem_link_params *params);
bool _zem_generic_scan_input_relocs(zem_file *input, zem_link_params *params);
bool _zem_check_input_byte_order(zem_file *input, zem_link_params *params);

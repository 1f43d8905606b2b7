// The builders that the grammar, the MRI reader and the option parser call
// to grow the statement tree, and the few global settings scripts may give.
#pragma once

#include <cstdint>

#include "qv/script/qvlang.h"

struct exp_node;
struct script_wildcard;

// Program headers of PHDRS, in written order.
struct lang_phdr_entry {
  lang_phdr_entry *next;
  const char *name;
  uint32_t type;
  bool filehdr;
  bool phdrs;
  exp_node *at;
  exp_node *flags;
};

struct lang_section_name {
  lang_section_name *next;
  const char *name;
};

struct lang_nocrossref_set {
  lang_nocrossref_set *next;
  lang_section_name *sections;
  bool only_first;
};

struct lang_overlay_member {
  lang_overlay_member *next;
  lang_output_node *statement;
};

extern const char *lang_entry_symbol;
extern bool lang_entry_from_command_line;
extern const char *lang_default_entry_symbol;
extern const char *lang_output_format;
extern int lang_float_mode;
extern lang_phdr_entry *lang_phdr_entries;
extern lang_nocrossref_set *lang_nocrossrefs_lists;
extern exp_node *lang_overlay_address;
extern exp_node *lang_overlay_subalign;
extern exp_node *lang_overlay_max;
extern lang_overlay_member *lang_overlay_members;
extern lang_section_name *lang_unique_sections;

// Statements.
void lang_add_assignment_statement(exp_node *node);
void lang_add_plain_statement(uint32_t kind);
void lang_add_target_statement(const char *name);
void lang_add_fill_statement(lang_fill *fill);
void lang_add_data_statement(int token, exp_node *expression);
void lang_add_reloc_statement(int32_t code, const zem_howto_record *howto, zem_section_record *section,
                              const char *symbol_name, exp_node *addend_expression);
void lang_add_section_address(const char *section_name, exp_node *address, exp_segment_start *segment);
void lang_add_insert_statement(const char *where, bool is_before);
void lang_build_wildcard_statement(const script_wildcard *file_spec, lang_wildcard_spec *section_list,
                                   bool keep);

// Groups and output sections.
void lang_open_group();
void lang_close_group();
lang_output_node *lang_open_output_node(const char *name, exp_node *address, int section_type,
                                        exp_node *align, exp_node *subalign, exp_node *at,
                                        int constraint, int align_with_input);
void lang_close_output_node(lang_fill *fill, const char *region_name, lang_output_phdr *phdrs,
                            const char *load_region_name);
// Finds (and with `create` makes) the output-section statement of a name.
lang_output_node *lang_output_lookup(const char *name, int constraint, bool create);
// The innermost statement opened by `lang_open_output_node` and not yet
// closed, taken off the stack of open statements.
lang_output_node *lang_take_open_output_node();
// Moves the run `first`..`last` of lang_output_list to `link`: the address of
// lang_output_list itself or of a statement's `next_output` outside the run.
// Keeps the back links and the list's tail, where new statements are added.
void lang_move_output_nodes(lang_output_node *first, lang_output_node *last,
                            lang_output_node **link);
// Makes the output-section table empty (start-up); releases it (the end).
void lang_output_table_init();
void lang_free_output_table();
// Appends the output-file statement of the given name.
void lang_add_output_statement(const char *name);

// Settings.
void lang_set_entry_symbol(const char *name, bool from_command_line);
void lang_set_default_entry(const char *name);
void lang_set_output_format(const char *name, const char *big, const char *little, bool from_script);
void lang_set_startup_file(const char *name);
void lang_set_float_mode(int value);
void lang_note_map_option(const char *text);
void lang_set_features(const char *text);
void lang_add_unique_section(const char *name);
void lang_add_gc_root_name(const char *name);
extern const char *lang_output_file_name;
extern bool lang_output_file_name_set;
void lang_set_output_name(const char *name, bool from_script);

// Program headers and cross references.
void lang_add_phdr(const char *name, exp_node *type_expression, bool filehdr, bool phdrs, exp_node *at,
                   exp_node *flags);
void lang_add_nocrossrefs_list(lang_section_name *sections);
void lang_add_nocrossrefs_to_list(lang_section_name *sections);

// Overlays.
void lang_open_overlay(exp_node *address, exp_node *subalign);
void lang_open_overlay_section(const char *name);
void lang_close_overlay_section(lang_fill *fill, lang_output_phdr *phdrs);
void lang_close_overlay(exp_node *at, bool nocrossrefs, lang_fill *fill, const char *region_name,
                        lang_output_phdr *phdrs, const char *load_region_name);

// Memory regions.
extern lang_region *lang_region_list;
lang_region *lang_region_lookup(const char *name, bool create);
void lang_add_region_alias(const char *alias, const char *region_name);
void lang_resolve_section_regions(const char *region_name, const char *load_region_name, bool has_at,
                                  bool has_address, lang_region **region, lang_region **load_region);
void lang_set_region_flags(lang_region *region, const char *letters, bool invert);
// Forgets every region (start-up).
void lang_regions_reset();

// The constructors-sorted flag of SORT(CONSTRUCTORS).
extern bool lang_constructors_sorted;

// Small records of the grammar, from the statement object stack.
lang_section_flag_keyword *lang_section_flag_keyword_new(const char *text, lang_section_flag_keyword *next);
lang_name_list *lang_name_list_new(const char *name, lang_name_list *next);
lang_wildcard_spec *lang_wildcard_spec_new(const script_wildcard *spec, lang_wildcard_spec *next);

// Puts every builder setting back to its start state (start-up, tests).
void lang_reset_builders();

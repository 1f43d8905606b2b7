// Output sections behind output-section statements, the mapping pass that
// attaches selected input sections to them, and the removal of output
// sections that stayed empty.
#pragma once

#include <cstdint>

#include "qv/script/qvlang.h"

struct zem_section_record;
struct exp_node;

// The statement that received the pattern "COMMON" first, or null.
extern lang_output_node *lang_common_section;

// One input section on an output section's list (kept in the output
// section's map_head/map_tail until the writer replaces them by link orders).
struct lang_section_map_entry {
  lang_section_map_entry *next;
  zem_section_record *section;
};

// Whether a NOLOAD output section keeps its place in memory (allocated,
// never loaded, no contents, like zero-filled data), so that it advances the
// location counter and its region. Only the COFF family carries never-loaded
// sections with their contents in the file instead; every other output, the
// images included, lays NOLOAD sections out as the ELF link of the same
// script does, so that addresses do not depend on the output format.
bool lang_noload_is_allocated();

void lang_create_output_section(lang_output_node *statement, uint32_t flags);
// Creates the output sections that ADDR, LOADADDR and SIZEOF operands of an
// expression name.
void lang_create_named_output_sections(exp_node *node);
void lang_attach_input_section(lang_node_list *list, zem_section_record *section,
                               lang_section_flag_filter *filter, lang_output_node *statement);
void lang_map_input_sections(lang_node *first, const char *target, lang_output_node *enclosing);
// The whole mapping pass over the root list (the driver's step).
void lang_map_all_input_sections();
void lang_strip_empty_output_sections();
void lang_clear_output_maps();

// The statement-pass counter, bumped by sizing, assignment, mapping and map passes.
extern uint32_t lang_assignment_pass_count;

// Puts the module's state back to its start (tests).
void lang_mapping_reset();

// Sizing, address assignment and relaxation: the passes that give every
// output section its addresses and size, every input section its offset
// and every script symbol its value.
#pragma once

#include <cstdint>

#include "qv/script/qvlang.h"

struct zem_section_record;
struct zem_link_hash_entry;

uint32_t lang_size_sections_1(lang_node_list *list, lang_output_node *enclosing, lang_fill *fill,
                              uint32_t dot, bool *relax_again, bool check_regions);
void lang_size_sections_pass(bool *relax_again, bool check_regions);
void lang_size_all_sections(bool *relax_again, bool check_regions);
void lang_rewind_regions();
void lang_relaxation_loop(bool force_final_layout);
// Notes a script symbol's new definition among the moves that sizing
// bounds for the relaxation: a symbol moves the branches to it as a
// section does.
void lang_note_symbol_move(const zem_link_hash_entry *h, const zem_section_record *section,
                           uint32_t value);
void lang_run_assignments(int phase);
uint32_t lang_do_assignments_1(lang_node *first, lang_output_node *enclosing, lang_fill *fill,
                               uint32_t dot, bool *found_end);
zem_section_record *lang_section_for_dot();
bool lang_allocate_common_symbol(zem_link_hash_entry *entry, void *data);
void lang_allocate_commons();

// The shared empty fill pattern of padding without FILL.
extern lang_fill lang_empty_fill;
// Size in bytes of a data statement of the given kind token.
uint32_t lang_data_size(uint32_t data_kind);

// Puts the module's state back to its start (tests).
void lang_layout_reset();

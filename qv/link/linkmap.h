// The link map of -M and -Map: discarded sections, memory configuration and
// the statement tree with final addresses, sizes and symbol values.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qv/script/qvlang.h"

struct zem_section_record;
struct zem_link_hash_entry;

void lang_print_map();
void print_data_statement(lang_node *node, lang_output_node *enclosing);
void lang_print_input_section(zem_section_record *section, bool discarded);
void lang_print_region_flags(uint32_t flags);
bool lang_collect_section_symbols(zem_link_hash_entry *entry, void *data);
bool lang_map_symbol_for_section(zem_link_hash_entry *entry, void *data);
void lang_print_statements_to_stderr(lang_node *node, int count);

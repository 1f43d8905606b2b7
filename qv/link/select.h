// Section selection: matching input files and sections against the
// input-section descriptions of a script, the order in which matched
// sections are visited and sorted, and the sections never selected.
#pragma once

#include <cstdint>

#include "qv/link/linkdriver.h"
#include "qv/script/qvlang.h"

struct zem_section_record;

// Called for each (input, section) a wildcard statement selects; `spec` is
// the pattern that matched (null when the statement has none).
using lang_select_fn = void (*)(lang_wildcard_node *wildcard, lang_wildcard_spec *spec,
                                zem_section_record *section, lang_section_flag_filter *filter,
                                lang_input_node *input, void *data);

// 0 when `name` matches `pattern` (a shell pattern when it has '?', '*' or
// '[', else an exact name).
int lang_name_match(const char *pattern, const char *name);
// True when the text has one of the shell-pattern characters.
bool lang_has_wildcard(const char *text);
// True when a file pattern is of the archive:member form.
bool lang_is_archive_member_pattern(const char *pattern);

// With `unplaced_only`, sections that already had an output section when
// their input was indexed may be left out (an input of many sections).
void lang_walk_wildcard(lang_wildcard_node *wildcard, lang_select_fn fn, void *data,
                        bool unplaced_only = false);
// Between these two the inputs and their sections stay as they are, and the
// walks go through an index of all their sections (the mapping pass).
void lang_begin_indexed_walks();
void lang_end_indexed_walks();
// The sections of an input in its order, from the index the walks keep
// for an input of many sections (made when missing); null for an input of
// few sections. A walk over every section of every input goes through it
// to ask for the records a few places ahead of the one it looks at: they
// lie far apart, and following their links one by one waits for each.
zem_section_record *const *lang_indexed_sections(lang_input_node *input, uint32_t *count);
// How many places ahead such a walk asks for records.
constexpr uint32_t kLangPrefetchDistance = 8;
// The same walk in the link driver's callback shape.
void lang_walk_wildcard_sections(lang_wildcard_node *wildcard, lang_section_visit_fn visit,
                                 void *data);

bool lang_is_unique_section(zem_section_record *section, lang_output_node *statement);
int compare_section(uint32_t sort, const zem_section_record *a, const zem_section_record *b);
uint32_t lang_init_priority(const char *name);
void lang_apply_sort_option();
void lang_check_readonly_inputs(lang_node *first, lang_output_node *statement);

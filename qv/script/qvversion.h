// Version scripts and dynamic lists: version nodes with their global and
// local patterns, dependencies, the checks when a node is registered, the
// preparation for fast matching and the match function.
#pragma once

#include <cstdint>

#include "zem/core/script_records.h"

lang_version_pattern *lang_version_pattern_new(lang_version_pattern *previous, const char *text,
                                               const char *language, bool literal);
lang_version_node *lang_version_node_new(lang_version_pattern *globals, lang_version_pattern *locals);
lang_version_dependency *lang_version_dependency_add(lang_version_dependency *list, const char *name);
void lang_version_node_register(const char *name, lang_version_node *node,
                                lang_version_dependency *dependencies);
void lang_dynamic_list_append(lang_version_pattern *patterns);
void lang_dynamic_list_add_typeinfo();
void lang_dynamic_list_add_new_delete();
void lang_version_head_finalize(lang_version_pattern_head *head);
lang_version_pattern *lang_version_match(lang_version_pattern_head *head, lang_version_pattern *previous,
                                         const char *symbol_name);

// The registered nodes (`zem_link_params.version_info`) and the dynamic list.
lang_version_node *lang_version_nodes();
lang_dynamic_list *lang_dynamic_list_get();
// Forgets every node and the dynamic list (start-up, tests).
void lang_version_reset();

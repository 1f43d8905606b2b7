// Version scripts and dynamic lists: version nodes with their global and
// local patterns, dependencies, the checks when a node is registered, the
// preparation for fast matching and the match function.
#pragma once

#include <cstdint>

struct oahash_table;

enum lang_version_language : uint32_t {
  LANG_VERSION_C = 1,
  LANG_VERSION_CPLUSPLUS = 2,
  LANG_VERSION_JAVA = 4,
};

struct lang_version_pattern {
  lang_version_pattern *next;
  const char *pattern;
  unsigned literal : 1;
  unsigned symver : 1;
  unsigned script : 1;
  unsigned language : 3;
};

struct lang_version_pattern_head {
  lang_version_pattern *list;
  oahash_table *literal_table;
  lang_version_pattern *wildcards;
  uint32_t languages;
};

struct lang_version_node;
using lang_version_match_fn = lang_version_pattern *(*)(lang_version_pattern_head *head,
                                                        lang_version_pattern *previous,
                                                        const char *symbol_name);

struct lang_version_dependency {
  lang_version_dependency *next;
  lang_version_node *node;
};

struct lang_version_node {
  lang_version_node *next;
  const char *name;
  uint32_t index;
  lang_version_pattern_head globals;
  lang_version_pattern_head locals;
  lang_version_dependency *dependencies;
  int64_t name_string_index;
  bool used;
  lang_version_match_fn match;
};

struct lang_dynamic_list {
  lang_version_pattern_head head;
  lang_version_match_fn match;
};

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

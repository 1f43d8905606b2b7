// Records of the script language that the library reads during a link:
// version trees and dynamic lists (through the link parameters) and the
// section-flag filters of input-section descriptions (through the
// section-flag slot of the format records). The linker builds them; their
// match functions are the linker's.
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

struct lang_section_flag_keyword {
  bool negated;
  const char *keyword;
  bool recognised;
  lang_section_flag_keyword *next;
};

struct lang_section_flag_filter {
  uint32_t with_flags;
  uint32_t without_flags;
  lang_section_flag_keyword *keywords;
  bool initialised;
};

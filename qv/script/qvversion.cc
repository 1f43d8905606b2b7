// Version scripts and dynamic lists.
#include "qv/script/qvversion.h"

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_report.h"
#include "support/chars.h"
#include "support/checked_alloc.h"
#include "support/filenames.h"
#include "support/oahash.h"
#include "zem/core/zem.h"

namespace {

lang_version_node *version_nodes;
// Address of the link that the next node is stored in: first the head itself, later the `next`
// field of the last node. It lets registration append without a walk and has to be reset together
// with the head.
lang_version_node **version_nodes_tail = &version_nodes;
uint32_t named_node_count;
lang_dynamic_list *dynamic_list;

bool equal_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    if (char_to_lower(static_cast<unsigned char>(*a)) != char_to_lower(static_cast<unsigned char>(*b)))
      return false;
  }
  // The loop stops at the first end of string, so this is true only when both ended together: "C"
  // against "C++" compares NUL with '+' and fails.
  return *a == *b;
}

// Hashes the text alone, leaving out the language, so that entries of one text in several
// languages share a single slot. pattern_equal must ignore the language in the same way.
uint32_t pattern_hash(const void *entry) {
  uint32_t h = 0;
  for (const char *p = static_cast<const lang_version_pattern *>(entry)->pattern; *p != '\0'; p++)
    h = h * 67 + static_cast<unsigned char>(*p) - 113;
  return h;
}

int pattern_equal(const void *a, const void *b) {
  return std::strcmp(static_cast<const lang_version_pattern *>(a)->pattern,
                     static_cast<const lang_version_pattern *>(b)->pattern) == 0;
}

// Gives the first entry of the run that shares this text. The caller walks on through `next` to
// reach the other languages. A key with only its text set is enough, because hash and comparison
// read nothing else.
lang_version_pattern *find_literal(oahash_table *table, const char *text) {
  lang_version_pattern key{};
  key.pattern = text;
  return static_cast<lang_version_pattern *>(oahash_lookup(table, &key));
}

// The next language after the given one, in the order C, C++, Java.
uint32_t next_language(uint32_t language) {
  switch (language) {
    case LANG_VERSION_C: return LANG_VERSION_CPLUSPLUS;
    case LANG_VERSION_CPLUSPLUS: return LANG_VERSION_JAVA;
    default: return 0;
  }
}

// Reports every pattern of `candidates` that repeats one of `patterns`
// with the same language, comparing literal with literal and wildcard with
// wildcard only.
void report_conflicts(const lang_version_pattern_head &patterns, const lang_version_pattern_head &candidates) {
  // Both heads must have been through lang_version_head_finalize, since the search relies on the
  // literal table, the separate wildcard list and equal texts standing side by side.
  for (const lang_version_pattern *p = patterns.list; p != nullptr; p = p->next) {
    if (p->pattern == nullptr) continue;
    if (p->literal) {
      if (candidates.literal_table == nullptr) continue;
      // The run of one text is followed by other literals and then by the wildcards, so both tests
      // are needed to stop. `literal` is tested first because a wildcard record may have a null
      // pattern.
      for (const lang_version_pattern *q = find_literal(candidates.literal_table, p->pattern);
           q != nullptr && q->literal && std::strcmp(q->pattern, p->pattern) == 0; q = q->next) {
        if (q->language == p->language)
          lang_report(_("%X%P: duplicate expression `%s' in version information\n"), p->pattern);
      }
    } else {
      for (const lang_version_pattern *q = candidates.wildcards; q != nullptr; q = q->next) {
        if (q->pattern != nullptr && q->language == p->language && std::strcmp(q->pattern, p->pattern) == 0)
          lang_report(_("%X%P: duplicate expression `%s' in version information\n"), p->pattern);
      }
    }
  }
}

lang_version_pattern *append_patterns(lang_version_pattern *list, lang_version_pattern *added) {
  if (list == nullptr) return added;
  lang_version_pattern *last = list;
  while (last->next != nullptr) last = last->next;
  last->next = added;
  return list;
}

// Walking `list` frees the wildcards as well, since `wildcards` points into the same chain. The
// pattern texts are not freed here.
void release_head(lang_version_pattern_head *head) {
  for (lang_version_pattern *p = head->list, *next; p != nullptr; p = next) {
    next = p->next;
    std::free(p);
  }
  if (head->literal_table != nullptr) oahash_destroy(head->literal_table);
}

void release_node(lang_version_node *node) {
  release_head(&node->globals);
  release_head(&node->locals);
  // Only the dependency records go; the nodes they point to belong to the list of registered
  // nodes.
  for (lang_version_dependency *d = node->dependencies, *next; d != nullptr; d = next) {
    next = d->next;
    std::free(d);
  }
  std::free(node);
}

}  // namespace

// The new record goes in front of `previous`, so a chain built by repeated calls runs from the
// newest pattern to the oldest. The text is kept by pointer unless escapes have to be removed, so
// it must outlive the record.
lang_version_pattern *lang_version_pattern_new(lang_version_pattern *previous, const char *text,
                                               const char *language, bool literal) {
  auto *pattern = static_cast<lang_version_pattern *>(checked_calloc(1, sizeof(lang_version_pattern)));
  pattern->next = previous;
  pattern->literal = 1;
  pattern->pattern = text;
  if (literal) {
    if (text == nullptr) pattern->literal = 0;
  } else if (text != nullptr) {
    bool escaped = false;
    bool wildcard = false;
    for (const char *p = text; *p != '\0'; p++) {
      if (*p == '\\') {
        escaped = true;
        // Stepping over the escaped character keeps `\*` from counting as a wildcard. The test for
        // NUL keeps a trailing backslash from carrying the scan past the end.
        if (p[1] != '\0') p++;
      } else if (*p == '?' || *p == '*' || *p == '[') {
        wildcard = true;
        break;
      }
    }
    if (wildcard) {
      // A real wildcard keeps its backslashes, because the text goes to wildcard_match as written.
      pattern->literal = 0;
    } else if (escaped) {
      // Without a wildcard the escapes are removed, so that `a\*b` becomes the literal `a*b` and
      // can be found by plain comparison. Removal only shortens the text, so the original length
      // is room enough.
      std::size_t length = std::strlen(text);
      char *copy = static_cast<char *>(lang_text_alloc(length + 1));
      char *out = copy;
      for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\\' && p[1] != '\0') p++;
        *out++ = *p;
      }
      *out = '\0';
      pattern->pattern = copy;
    }
  }
  if (language == nullptr || equal_ignoring_case(language, "C")) {
    pattern->language = LANG_VERSION_C;
  } else if (equal_ignoring_case(language, "C++")) {
    pattern->language = LANG_VERSION_CPLUSPLUS;
  } else if (equal_ignoring_case(language, "Java")) {
    pattern->language = LANG_VERSION_JAVA;
  } else {
    lang_report(_("%X%P: unknown language `%s' in version information\n"), language);
    pattern->language = LANG_VERSION_C;
  }
  return pattern;
}

// The node takes over both pattern lists. Its name, index and dependencies stay zero until
// lang_version_node_register fills them in.
lang_version_node *lang_version_node_new(lang_version_pattern *globals, lang_version_pattern *locals) {
  auto *node = static_cast<lang_version_node *>(checked_calloc(1, sizeof(lang_version_node)));
  node->globals.list = globals;
  node->locals.list = locals;
  node->name_string_index = -1;
  node->match = lang_version_match;
  return node;
}

// Searches only nodes registered so far, so a version has to be registered before another can
// depend on it. An unknown name is reported and still yields a record, whose `node` is null.
lang_version_dependency *lang_version_dependency_add(lang_version_dependency *list, const char *name) {
  auto *dependency = static_cast<lang_version_dependency *>(checked_calloc(1, sizeof(lang_version_dependency)));
  dependency->next = list;
  for (lang_version_node *node = version_nodes; node != nullptr; node = node->next) {
    if (std::strcmp(node->name, name) == 0) {
      dependency->node = node;
      return dependency;
    }
  }
  lang_report(_("%X%P: unable to find version dependency `%s'\n"), name);
  return dependency;
}

void lang_version_node_register(const char *name, lang_version_node *node,
                                lang_version_dependency *dependencies) {
  if (name == nullptr) name = "";
  // Looking at the first node is enough: an anonymous node can enter only an empty list, and after
  // that this test turns every other node away.
  if (version_nodes != nullptr && (name[0] == '\0' || version_nodes->name[0] == '\0')) {
    lang_report(_("%X%P: anonymous version tag cannot be combined with other version tags\n"));
    release_node(node);
    return;
  }
  for (lang_version_node *t = version_nodes; t != nullptr; t = t->next) {
    if (std::strcmp(t->name, name) == 0) lang_report(_("%X%P: duplicate version tag `%s'\n"), name);
  }
  // Finalizing comes first because report_conflicts needs the tables of the new node; the
  // registered ones already have theirs.
  lang_version_head_finalize(&node->globals);
  lang_version_head_finalize(&node->locals);
  // Globals are compared with the locals of the other nodes and the reverse. The new node is not
  // linked yet, so it is not compared with itself.
  for (lang_version_node *t = version_nodes; t != nullptr; t = t->next) {
    report_conflicts(node->globals, t->locals);
    report_conflicts(node->locals, t->globals);
  }
  node->dependencies = dependencies;
  node->name = name;
  // Named nodes count from 1 in order of registration; 0 marks the anonymous node.
  node->index = name[0] != '\0' ? ++named_node_count : 0;
  *version_nodes_tail = node;
  version_nodes_tail = &node->next;
  qv_link_params.version_info = version_nodes;
}

// Reorders the list into literals followed by wildcards, with `wildcards` pointing at the start of
// the second part, and enters the first literal of each text in the hash table. lang_version_match
// depends on this layout.
void lang_version_head_finalize(lang_version_pattern_head *head) {
  std::size_t literal_count = 0;
  head->languages = 0;
  for (lang_version_pattern *p = head->list; p != nullptr; p = p->next) {
    head->languages |= p->language;
    if (p->literal) literal_count++;
  }
  // With no literals the list is already in its final form, and the table pointer stays as it was,
  // which the readers take as "no literals" when it is null.
  if (literal_count == 0) {
    head->wildcards = head->list;
    return;
  }
  head->literal_table = oahash_create(literal_count * 2, pattern_hash, pattern_equal, nullptr);
  lang_version_pattern *literals = nullptr;
  lang_version_pattern **literals_tail = &literals;
  lang_version_pattern *wildcards = nullptr;
  lang_version_pattern **wildcards_tail = &wildcards;
  lang_version_pattern *next;
  for (lang_version_pattern *p = head->list; p != nullptr; p = next) {
    next = p->next;
    // Cuts the record from the old order; otherwise the walk over a run could stray into records
    // that have not been sorted yet.
    p->next = nullptr;
    if (!p->literal) {
      *wildcards_tail = p;
      wildcards_tail = &p->next;
      continue;
    }
    void **slot = oahash_lookup_slot(head->literal_table, p, 1);
    auto *first = static_cast<lang_version_pattern *>(*slot);
    if (first == nullptr) {
      *slot = p;
      *literals_tail = p;
      literals_tail = &p->next;
      continue;
    }
    // The entries of one text chain through `next`; a repeated language is dropped.
    lang_version_pattern *last = first;
    bool duplicate = false;
    // Stops at the last entry with this text, which is where a further language is inserted.
    for (lang_version_pattern *q = first;; q = q->next) {
      if (q->language == p->language) duplicate = true;
      last = q;
      if (q->next == nullptr || !q->next->literal || std::strcmp(q->next->pattern, p->pattern) != 0) break;
    }
    if (duplicate) {
      // The table and the list do not refer to this record yet, so it can be freed at once. The
      // language mask stays right because the entry that is kept has the same language.
      std::free(p);
      continue;
    }
    // Inserting after the run keeps equal texts adjacent: foo (C), bar (C), foo (C++) becomes foo
    // (C), foo (C++), bar (C).
    p->next = last->next;
    last->next = p;
    // If the run ended the list, the tail must move to the new entry, or the next append would
    // overwrite the link to it.
    if (literals_tail == &last->next) literals_tail = &p->next;
  }
  *literals_tail = wildcards;
  head->list = literals;
  head->wildcards = wildcards;
}

// Returns one match per call; passing the result back as `previous` gives the next one, and null
// ends the series. Literals come first, in the order C, C++, Java, then wildcards in list order.
lang_version_pattern *lang_version_match(lang_version_pattern_head *head, lang_version_pattern *previous,
                                         const char *symbol_name) {
  const zem_file *output = qv_link_params.output;
  // The demangling style is global state, so it is switched off just for the C form and put back
  // before the C++ and Java forms are made.
  int32_t saved_style = demangle_style;
  demangle_select_style(DEMANGLE_STYLE_NONE);
  char *c_form = zem_demangle_symbol(output, symbol_name, 0);
  demangle_select_style(saved_style);
  char *cplus_form = (head->languages & LANG_VERSION_CPLUSPLUS) != 0
                         ? zem_demangle_symbol(output, symbol_name, DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI)
                         : nullptr;
  char *java_form = (head->languages & LANG_VERSION_JAVA) != 0
                        ? zem_demangle_symbol(output, symbol_name, DEMANGLE_OPT_JAVA)
                        : nullptr;
  auto form_of = [&](uint32_t language) -> const char * {
    const char *form = language == LANG_VERSION_CPLUSPLUS ? cplus_form
                       : language == LANG_VERSION_JAVA    ? java_form
                                                          : c_form;
    // A name that has no demangled form is matched as it stands.
    return form != nullptr ? form : symbol_name;
  };

  lang_version_pattern *found = nullptr;
  // After a literal match no wildcard has been tried yet, so the wildcards still start from their
  // beginning.
  bool from_start = previous == nullptr || previous->literal;
  if (head->literal_table != nullptr && from_start) {
    // Finalizing leaves at most one literal per text and language, so the search can resume at the
    // next language: after a C match it goes on with C++.
    uint32_t language = previous == nullptr ? LANG_VERSION_C : next_language(previous->language);
    for (; language != 0 && found == nullptr; language = next_language(language)) {
      if ((head->languages & language) == 0) continue;
      const char *form = form_of(language);
      for (lang_version_pattern *p = find_literal(head->literal_table, form);
           p != nullptr && p->literal && std::strcmp(p->pattern, form) == 0; p = p->next) {
        if (p->language == language) {
          found = p;
          break;
        }
      }
    }
  }
  if (found == nullptr) {
    // A wildcard `previous` resumes at its successor, which works because only wildcards follow it
    // in the list.
    for (lang_version_pattern *p = from_start ? head->wildcards : previous->next; p != nullptr; p = p->next) {
      if (p->pattern == nullptr) continue;
      // A lone "*" matches any name, so it is settled without the matcher, whose result is 0 for a
      // match.
      if (std::strcmp(p->pattern, "*") == 0 || wildcard_match(p->pattern, form_of(p->language), 0) == 0) {
        found = p;
        break;
      }
    }
  }
  std::free(c_form);
  std::free(cplus_form);
  std::free(java_form);
  return found;
}

void lang_dynamic_list_append(lang_version_pattern *patterns) {
  if (dynamic_list == nullptr) {
    dynamic_list = static_cast<lang_dynamic_list *>(checked_calloc(1, sizeof(lang_dynamic_list)));
    dynamic_list->head.list = patterns;
    dynamic_list->match = lang_version_match;
    qv_link_params.dynamic_list = dynamic_list;
    return;
  }
  // The new patterns go in front of the earlier ones, and the walk to the end covers only the new
  // chain. The head is not finalized here, so patterns added after lang_version_head_finalize are
  // missing from its table and wildcard list.
  dynamic_list->head.list = append_patterns(patterns, dynamic_list->head.list);
}

void lang_dynamic_list_add_typeinfo() {
  // Two patterns are needed because "typeinfo for*" does not cover "typeinfo name for X". Both are
  // tagged C++, so they are compared with the demangled form.
  lang_version_pattern *patterns = lang_version_pattern_new(nullptr, "typeinfo name for*", "C++", false);
  patterns = lang_version_pattern_new(patterns, "typeinfo for*", "C++", false);
  lang_dynamic_list_append(patterns);
}

void lang_dynamic_list_add_new_delete() {
  // The star also covers the array forms and the parameter list, as in "operator new[](unsigned
  // long)".
  lang_version_pattern *patterns = lang_version_pattern_new(nullptr, "operator new*", "C++", false);
  patterns = lang_version_pattern_new(patterns, "operator delete*", "C++", false);
  lang_dynamic_list_append(patterns);
}

lang_version_node *lang_version_nodes() { return version_nodes; }
lang_dynamic_list *lang_dynamic_list_get() { return dynamic_list; }

void lang_version_reset() {
  for (lang_version_node *node = version_nodes, *next; node != nullptr; node = next) {
    next = node->next;
    release_node(node);
  }
  if (dynamic_list != nullptr) {
    release_head(&dynamic_list->head);
    std::free(dynamic_list);
  }
  version_nodes = nullptr;
  // The tail pointed into a node that has just been freed, so it has to return to the head before
  // anything is registered again.
  version_nodes_tail = &version_nodes;
  named_node_count = 0;
  dynamic_list = nullptr;
  // The link parameters hold copies of both pointers and would otherwise keep referring to freed
  // memory.
  qv_link_params.version_info = nullptr;
  qv_link_params.dynamic_list = nullptr;
}

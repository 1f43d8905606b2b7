// Which version each regular definition of a dynamic output gets, the
// export of symbols to `.dynsym`, and the checks on the literal global
// patterns of the version script.
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker_services.h"
#include "zem/core/script_records.h"
#include "zem/elflink/elflink-versions.h"

namespace {

lang_version_node *version_tree(const zem_link_params *params) {
  return static_cast<lang_version_node *>(params->version_info);
}

bool is_program(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

bool in_tree(const lang_version_node *first, const void *link) {
  for (const lang_version_node *node = first; node != nullptr; node = node->next)
    if (node == link) return true;
  return false;
}

lang_version_node *find_node(lang_version_node *first, const char *name) {
  for (lang_version_node *node = first; node != nullptr; node = node->next)
    if (std::strcmp(node->name, name) == 0) return node;
  return nullptr;
}

// First pattern of `head` that matches `name`, none for an empty list (a
// node made up for an executable has no patterns and no match function).
lang_version_pattern *first_match(lang_version_node *node, lang_version_pattern_head *head,
                                  const char *name) {
  if (head->list == nullptr || node->match == nullptr) return nullptr;
  return node->match(head, nullptr, name);
}

// Appends a node named `name` for a versioned definition of an executable
// that no script node names. Numbers follow the nodes already there; an
// anonymous first node holds number 0 and takes no number from the count.
lang_version_node *append_made_up_node(zem_link_params *params, const char *name) {
  auto *node = static_cast<lang_version_node *>(zem_pool_zalloc(params->output, sizeof(lang_version_node)));
  if (node == nullptr) return nullptr;
  node->name = name;
  node->name_string_index = -1;
  node->used = true;
  lang_version_node *first = version_tree(params);
  uint32_t before = 0;
  lang_version_node **tail = reinterpret_cast<lang_version_node **>(&params->version_info);
  for (; *tail != nullptr; tail = &(*tail)->next) ++before;
  node->index = before + (first != nullptr && first->index == 0 ? 0 : 1);
  *tail = node;
  return node;
}

bool fail_walk(elf_symbol_walk_state *state) {
  state->failed = true;
  return false;
}

// A definition "name@ver" or "name@@ver" that has no version node yet.
bool assign_from_suffix(zem_elf_link_symbol *h, elf_symbol_walk_state *state, const char *at) {
  zem_link_params *params = state->params;
  const char *version = at + 1;
  if (*version == '@') ++version;
  if (*version == '\0') return true;

  if (lang_version_node *node = find_node(version_tree(params), version)) {
    h->version_link = node;
    node->used = true;
    const std::string plain(h->root.root.string, at);
    bool local = false;
    if (first_match(node, &node->globals, plain.c_str()) == nullptr)
      local = first_match(node, &node->locals, plain.c_str()) != nullptr;
    if (local && h->dynsym_index != -1 && !params->export_dynamic)
      zem_elf_call_make_local(params->output, params, h, true);
    return true;
  }
  if (is_program(params)) {
    if (h->dynsym_index == -1) return true;
    lang_version_node *node = append_made_up_node(params, version);
    if (node == nullptr) return fail_walk(state);
    h->version_link = node;
    return true;
  }
  _zem_emit_message(zem_translate("%B: version node not found for symbol %s"), params->output,
                    h->root.root.string);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return fail_walk(state);
}

// Looks "name@node" up, then "name@@node", with the output's leading
// symbol character in front.
zem_link_hash_entry *versioned_definition(zem_link_params *params, const lang_version_pattern *p,
                                          const lang_version_node *node) {
  std::string key;
  if (char lead = params->output->target->symbol_leading_char; lead != '\0') key += lead;
  key += p->pattern;
  const size_t plain_length = key.size();
  key += '@';
  key += node->name;
  zem_link_hash_entry *e = zem_link_hash_lookup(params->hash, key.c_str(), false, false, false);
  if (e == nullptr || !zem_link_is_defined(e)) {
    key.insert(plain_length, 1, '@');
    e = zem_link_hash_lookup(params->hash, key.c_str(), false, false, false);
  }
  return e;
}

void mark_defined_patterns(zem_link_params *params) {
  for (lang_version_node *node = version_tree(params); node != nullptr; node = node->next) {
    for (lang_version_pattern *p = node->globals.list; p != nullptr; p = p->next) {
      if (!p->literal || p->symver || p->pattern == nullptr) continue;
      zem_link_hash_entry *e = versioned_definition(params, p, node);
      if (e != nullptr && zem_link_is_defined(e) && !zem_elf_sym(e)->defined_by_shared)
        p->symver = 1;
    }
  }
}

// Reports each literal global pattern that neither a versioned definition
// nor any symbol of the link matched; true when there was none.
bool check_undefined_versions(zem_link_params *params) {
  bool clean = true;
  for (lang_version_node *node = version_tree(params); node != nullptr; node = node->next) {
    for (const lang_version_pattern *p = node->globals.list; p != nullptr; p = p->next) {
      if (!p->literal || p->symver || p->script || p->pattern == nullptr) continue;
      _zem_emit_message(zem_translate("%s: undefined version: %s"), p->pattern, node->name);
      clean = false;
    }
  }
  if (!clean) zem_set_error(ZEM_ERR_BAD_VALUE);
  return clean;
}

}  // namespace

bool elf_export_symbol(zem_link_hash_entry *entry, void *argument) {
  auto *state = static_cast<elf_symbol_walk_state *>(argument);
  zem_link_params *params = state->params;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (entry->type == ZEM_LINK_INDIRECT) return true;
  if (!params->export_dynamic && !h->exported) return true;
  if (h->dynsym_index == -1 && (h->referenced_by_object || h->defined_by_object) &&
      !zem_version_tree_hides_symbol(version_tree(params), entry->root.string) &&
      !zem_elf_enter_dynamic_symbol(params, h))
    return fail_walk(state);
  return true;
}

bool elf_assign_symbol_version(zem_link_hash_entry *entry, void *argument) {
  auto *state = static_cast<elf_symbol_walk_state *>(argument);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  elf_symbol_walk_state settle{state->params, false};
  if (!elf_settle_symbol_flags(h, &settle)) {
    state->failed = settle.failed;
    return false;
  }
  if (!h->defined_by_object) return true;
  // A script PROVIDE that defines a symbol over a library's versioned
  // definition leaves the library's version record behind; a regular
  // definition's version is a node of the tree, so that record must go.
  zem_link_params *params = state->params;
  if (h->version_link != nullptr && !in_tree(version_tree(params), h->version_link))
    h->version_link = nullptr;

  const char *name = entry->root.string;
  if (const char *at = std::strchr(name, '@'); at != nullptr && h->version_link == nullptr)
    return assign_from_suffix(h, state, at);

  if (h->version_link == nullptr && version_tree(params) != nullptr) {
    bool hide = false;
    if (lang_version_node *node = zem_version_tree_match_symbol(version_tree(params), name, &hide)) {
      h->version_link = node;
      if (hide) zem_elf_call_make_local(params->output, params, h, true);
    }
  }
  return true;
}

bool elf_settle_symbol_versions(zem_file *, zem_link_params *params) {
  if (zem_elf_table(params) == nullptr) return true;
  mark_defined_patterns(params);
  elf_symbol_walk_state state{params, false};
  zem_link_hash_walk(params->hash, elf_assign_symbol_version, &state);
  if (state.failed) return false;
  return params->allow_undefined_version || check_undefined_versions(params);
}

uint16_t elf_symbol_version_index(const zem_link_params *params, const zem_elf_link_symbol *h) {
  if (h->defined_by_object) {
    const auto *node = static_cast<const lang_version_node *>(h->version_link);
    uint32_t index = node != nullptr ? node->index + 1 : 1;
    if (params->default_symver) ++index;
    if (h->version_state == ZEM_ELF_VERSION_HIDDEN) index |= 0x8000;
    return static_cast<uint16_t>(index);
  }
  const auto *version = static_cast<const zem_elf_verdef *>(h->version_link);
  if (version == nullptr || version->owner == nullptr) return 0;
  constexpr uint32_t kNotReferenced =
      ZEM_ELF_CLASS_AS_NEEDED | ZEM_ELF_CLASS_FROM_NEEDED | ZEM_ELF_CLASS_NO_NEEDED_ENTRY;
  if ((zem_elf_library_class(version->owner) & kNotReferenced) != 0) return 0;
  return static_cast<uint16_t>(version->exported_ref + 1);
}

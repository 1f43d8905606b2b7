// Input files: the walk that opens and loads every input statement, the
// loading of one input (objects, archives, whole archives, scripts in place
// of inputs) and the joining of objects to the link.
#include "qv/link/inputs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/link/linkdriver.h"
#include "qv/link/qvemul.h"
#include "qv/link/qvfile.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlex.h"
#include "support/filenames.h"
#include "zem/core/archive.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"
#include "zem/elf/elf-known-copies.h"
#include "zem/elf/elf-private-values.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

lang_input_node *lang_plugin_insert_point;
bool lang_input_missing;

namespace {

// The end of `lang_loaded_chain`, for constant-time appends.
lang_input_node **loaded_tail = &lang_loaded_chain;
// --exclude-libs, in the order given.
lang_name_list *excluded_libs;
lang_name_list **excluded_libs_tail = &excluded_libs;

// The as-needed bit of an ELF shared object's dynamic-link class.
constexpr uint32_t kElfAsNeeded = 1;

bool has_wildcard(const char *name) { return std::strpbrk(name, "?*[") != nullptr; }

// "archive:member" forms name members, not files; a drive letter's colon
// does not count.
bool names_member(const char *name) {
  const char *colon = std::strchr(name, ':');
  return colon != nullptr && !(colon == name + 1 && (colon[1] == '/' || colon[1] == '\\'));
}

}  // namespace

bool lang_is_excluded_library(const char *archive_name) {
  const char *base = path_basename(archive_name);
  for (lang_name_list *entry = excluded_libs; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, "ALL") == 0) return true;
    const size_t length = std::strlen(entry->name);
    if (fname_compare_n(entry->name, base, length) == 0 &&
        (base[length] == '\0' || std::strcmp(base + length, ".a") == 0))
      return true;
  }
  return false;
}

namespace {

// A file that is neither object nor archive: read it as a script, its
// statements going to `place`.
void read_as_script(lang_input_node *node, lang_node_list *place) {
  zem_close_handle(node->file);
  node->file = nullptr;
  const lang_input_flag_set saved = lang_input_flags;
  FILE *main_script = qv_saved_script_file;
  search_open_command_file(node->file_name);
  FILE *stream = qv_saved_script_file;
  push_stat_ptr(place);
  lang_input_flags.whole_archive = node->whole_archive;
  lang_input_flags.dynamic = node->dynamic;
  lang_input_flags.needed_for_dynamic = node->needed_for_dynamic;
  lang_input_flags.as_needed = node->as_needed;
  scan_assumed_script = true;
  script_input_kind = SCRIPT_INPUT_SCRIPT;
  script_parse();
  scan_assumed_script = false;
  lang_input_flags = saved;
  pop_stat_ptr();
  std::fclose(stream);
  qv_saved_script_file = main_script;
  node->loaded = 1;
}

void report_unrecognised(lang_input_node *node, const char **candidates) {
  if (zem_current_error() == ZEM_ERR_FILE_AMBIGUOUSLY_RECOGNIZED) {
    msg_einfo(_("%B: file not recognized: %E\n"), node->file);
    msg_einfo(_("%B: matching formats:"), node->file);
    for (const char **name = candidates; name != nullptr && *name != nullptr; ++name)
      msg_einfo(" %s", *name);
    msg_einfo("%F\n");
  }
  msg_einfo(_("%F%B: file not recognized: %E\n"), node->file);
}

bool add_symbols_or_die(zem_file *file) {
  if (!file->target->add_file_symbols(file, &qv_link_params))
    msg_einfo(_("%F%B: error adding symbols: %E\n"), file);
  return true;
}

void load_whole_archive(lang_input_node *node) {
  zem_file *archive = node->file;
  zem_file *member = nullptr;
  while ((member = zem_archive_next_member(archive, member)) != nullptr) {
    if (!zem_identify_format(member, ZEM_KIND_OBJECT))
      msg_einfo(_("%F%B: member %B in archive is not an object\n"), archive, member);
    zem_file *chosen = member;
    if (!qv_link_params.callbacks->on_archive_member(&qv_link_params, member, "--whole-archive",
                                                     &chosen))
      msg_abort("qv/qvlang", __LINE__, "load_symbols");
    add_symbols_or_die(chosen);
  }
  // A walk that ends on a broken member header is not the end of the archive.
  if (zem_current_error() != ZEM_ERR_NO_MORE_ARCHIVED_FILES)
    msg_einfo(_("%F%B: error adding symbols: %E\n"), archive);
  node->loaded = 1;
}

// The last output-section statement made so far. The list only grows, so
// the walk goes on from where the previous call stopped.
lang_output_node *outputs_end;

lang_output_node *last_output_node() {
  if (lang_output_list == nullptr) outputs_end = nullptr;
  lang_output_node *last = outputs_end != nullptr ? outputs_end : lang_output_list;
  while (last != nullptr && last->next_output != nullptr) last = last->next_output;
  outputs_end = last;
  return last;
}

// Input statements by name under the host's file-name comparison (case and
// the two separators folded), indexed as the input chain grows.
std::unordered_map<std::string, lang_input_node *> inputs_by_name;
lang_input_node *indexed_last;

std::string name_key(const char *name) {
  std::string key(name);
  for (char &c : key)
    c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

lang_input_node *find_input_named(const char *name) {
  lang_input_node *next = indexed_last != nullptr ? indexed_last->next_input : lang_input_chain;
  for (; next != nullptr; next = next->next_input) {
    if (next->sym_name != nullptr) inputs_by_name.emplace(name_key(next->sym_name), next);
    indexed_last = next;
  }
  auto found = inputs_by_name.find(name_key(name));
  return found != inputs_by_name.end() ? found->second : nullptr;
}

// A statement written without a target takes the one that the TARGET
// statements walked before it chose.
void take_current_target(lang_input_node *node) {
  if (node->target == nullptr && lang_current_target != nullptr &&
      std::strcmp(lang_current_target, qv_default_target) != 0)
    node->target = lang_current_target;
}

void open_input_node(lang_node_list *list, lang_input_node *node, unsigned mode) {
  if (node->target != nullptr)
    lang_current_target = node->target;
  else
    take_current_target(node);
  if (mode != LANG_OPEN_NORMAL &&
      ((mode & LANG_OPEN_RESCAN) == 0 || lang_plugin_insert_point == nullptr) && node->loaded &&
      node->file != nullptr) {
    zem_file *file = node->file;
    const bool archive_to_search = file->kind == ZEM_KIND_ARCHIVE && !node->whole_archive;
    const bool as_needed_library = (file->file_flags & ZEM_F_DYNAMIC) != 0 && node->as_needed &&
                                   file->target->flavour == ZEM_FLAVOUR_ELF &&
                                   (zem_elf_data(file)->dynamic_link_class & kElfAsNeeded) != 0;
    if (archive_to_search || as_needed_library) {
      node->loaded = 0;
      node->reload = 1;
    }
  }
  lang_output_node *last_before = last_output_node();
  lang_node_list added;
  lang_list_clear(&added);
  if (!load_symbols(node, &added)) qv_settings.make_executable = false;
  if (added.head == nullptr) return;
  if (last_output_node() != last_before) {
    msg_einfo(_("%P: warning: %s contains output sections; did you forget -T?\n"),
              node->file_name);
    *lang_current_list->tail = added.head;
    lang_current_list->tail = added.tail;
  } else {
    *added.tail = node->next;
    node->next = added.head;
    if (list != nullptr && list->tail == &node->next) list->tail = added.tail;
  }
}

}  // namespace

void lang_note_excluded_libs(const char *text) {
  for (const char *start = text;;) {
    const char *end = start + std::strcspn(start, ",:");
    auto *entry = lang_node_new<lang_name_list>();
    entry->name = lang_text_copy(start, end - start);
    *excluded_libs_tail = entry;
    excluded_libs_tail = &entry->next;
    if (*end == '\0') break;
    start = end + 1;
  }
}

namespace {

// Whether discarded copies may leave their files' section lists: nothing of
// this link walks them to do anything with them. Only the ELF linker is
// known not to; a relocatable link keeps what it can of them, plugins' files
// replace sections of others, and the garbage collection names every copy
// it removes when asked to.
bool copies_may_leave_lists() {
  return zem_is_elf_link_table(qv_link_params.hash) &&
         qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE && !qv_link_params.plugins_active &&
         !qv_link_params.print_gc_sections;
}

// KEEP statements mark copies too: a map leaves the marked ones out of its
// list of discarded sections, and garbage collection starts from them. With
// either, the copies leave their lists only once the KEEP statements have
// run, and the marked ones stay.
bool copies_wait_for_keep() {
  return qv_settings.map_file != nullptr || qv_link_params.gc_sections;
}

}  // namespace

bool lang_copies_leave_lists_as_added() { return copies_may_leave_lists() && !copies_wait_for_keep(); }

namespace {

bool may_set_aside_copies_of(const lang_input_node *node) {
  return node->file != nullptr && zem_elf_is_elf_handle(node->file) && !node->just_symbols &&
         (node->file->file_flags & (ZEM_F_DYNAMIC | ZEM_F_PLUGIN)) == 0;
}

// Takes the file's discarded copies off its section list into the node.
// A `.preinit_array` copy stays: a shared library's link names every input
// that holds one.
void set_aside_discarded_copies(lang_input_node *node) {
  zem_file *file = node->file;
  auto discarded_copy = [](const zem_section_record *s) {
    return s->output_section == &zem_abs_section && s->kept_section != nullptr &&
           (s->flags & ZEM_SEC_KEEP) == 0 &&
           zem_elf_section_data(s)->header.sh_type != ZEM_SHT_PREINIT_ARRAY;
  };
  std::vector<zem_section_record *> copies;
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    // The collection unmarks the line-table fragments of every code section
    // it does not keep, discarded copies among them.
    if (qv_link_params.gc_sections && (s->flags & ZEM_SEC_DEBUGGING) != 0 &&
        std::strncmp(s->name, ".debug_line.", 12) == 0)
      return;
    if (discarded_copy(s)) copies.push_back(s);
  }
  if (copies.empty()) return;
  node->set_aside = static_cast<zem_section_record **>(
      lang_text_alloc(sizeof(zem_section_record *) * copies.size()));
  for (zem_section_record *s : copies) {
    zem_unlink_section(file, s);
    node->set_aside[node->set_aside_count++] = s;
  }
}

}  // namespace

void lang_add_to_link(lang_input_node *node) {
  zem_file *file = node->file;
  if (file->link_next_or_table != nullptr || file == qv_link_params.output)
    msg_internal_error("qv/qvlang", __LINE__);
  if (lang_loaded_chain == nullptr) loaded_tail = &lang_loaded_chain;
  *loaded_tail = node;
  loaded_tail = &node->next_loaded;
  *qv_link_params.input_files_tail = file;
  qv_link_params.input_files_tail = reinterpret_cast<zem_file **>(&file->link_next_or_table);
  file->user_data = node;
  zem_set_small_data_size(file, static_cast<uint32_t>(qv_small_data_size));
  const bool relocatable = qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE;
  zem_file *output = qv_link_params.output;
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    if (node->just_symbols) {
      output->target->mark_symbols_only(s, &qv_link_params);
      continue;
    }
    if (!relocatable && (file->file_flags & ZEM_F_PLUGIN) == 0 &&
        (s->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_GROUP | ZEM_SEC_KEEP)) == ZEM_SEC_EXCLUDE)
      s->output_section = &zem_abs_section;
    if ((file->file_flags & ZEM_F_DYNAMIC) == 0)
      file->target->check_already_linked(file, s, &qv_link_params);
  }
  if (may_set_aside_copies_of(node) && lang_copies_leave_lists_as_added())
    set_aside_discarded_copies(node);
}

void lang_make_unmade_copies(zem_file *file) {
  auto *node = static_cast<lang_input_node *>(file->user_data);
  if (node == nullptr || zem_elf_known_copy_count(file) == 0) return;
  std::vector<zem_section_record *> made;
  if (!zem_elf_make_known_copies(file, &made))
    msg_einfo(_("%F%B: could not read sections: %E\n"), file);
  const uint32_t count = node->set_aside_count + static_cast<uint32_t>(made.size());
  auto **merged =
      static_cast<zem_section_record **>(lang_text_alloc(sizeof(zem_section_record *) * count));
  const auto by_index = [](const zem_section_record *a, const zem_section_record *b) {
    return a->index < b->index;
  };
  std::merge(node->set_aside, node->set_aside + node->set_aside_count, made.begin(), made.end(),
             merged, by_index);
  node->set_aside = merged;
  node->set_aside_count = count;
}

void lang_set_aside_discarded_copies_after_keep() {
  if (!copies_may_leave_lists() || !copies_wait_for_keep()) return;
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded)
    if (may_set_aside_copies_of(node)) set_aside_discarded_copies(node);
}

bool load_symbols(lang_input_node *node, lang_node_list *place) {
  if (node->loaded) return true;
  search_find_library(node);
  if (node->missing) return true;
  zem_file *file = node->file;
  if (file == nullptr) return true;  // a candidate was refused; the search reported it

  const char **candidates = nullptr;
  const bool archive = zem_identify_format(file, ZEM_KIND_ARCHIVE);
  const bool object = !archive && zem_identify_format_candidates(file, ZEM_KIND_OBJECT, &candidates);
  if (!archive && !object) {
    const zem_error_code error = zem_current_error();
    if (emul_unknown_input_file(node)) {
      std::free(candidates);
      return true;
    }
    zem_set_error(error);
    if (error != ZEM_ERR_FILE_NOT_RECOGNIZED || place == nullptr)
      report_unrecognised(node, candidates);
    std::free(candidates);
    read_as_script(node, place);
    return true;
  }
  if (emul_known_input_file(node)) return true;
  if (object) {
    if (!node->reload) lang_add_to_link(node);
    if (qv_trace_files || qv_verbose) msg_info("%I\n", node);
  } else {
    file->symbols_not_exported = lang_is_excluded_library(file->file_name);
    if (node->whole_archive) {
      load_whole_archive(node);
      return node->loaded;
    }
  }
  if (add_symbols_or_die(file)) node->loaded = 1;
  return node->loaded;
}

lang_input_node *lang_find_input_by_name(const char *name) {
  lang_input_node *node = find_input_named(name);
  if (node == nullptr)
    node = lang_new_input_statement(name, LANG_FILE_SEARCHED, qv_default_target, false);
  if (node->loaded || !node->real) return node;
  take_current_target(node);
  return load_symbols(node, nullptr) ? node : nullptr;
}

namespace {

// Walks `list` from `first`; `list` (when known) is the list that holds the
// statements, so that statements inserted after its last one move its tail.
void open_list(lang_node_list *list, lang_node *first, unsigned mode) {
  for (lang_node *s = first; s != nullptr; s = s->next) {
    switch (s->kind) {
      case LANG_OUTPUT_SECTION:
        open_list(&static_cast<lang_output_node *>(s)->children,
                  static_cast<lang_output_node *>(s)->children.head, mode);
        break;
      case LANG_CONSTRUCTORS:
        open_list(&lang_constructor_list, lang_constructor_list.head, mode);
        break;
      case LANG_WILDCARD: {
        auto *w = static_cast<lang_wildcard_node *>(s);
        const char *pattern = w->file_pattern;
        if ((mode & LANG_OPEN_RESCAN) == 0 && pattern != nullptr && !has_wildcard(pattern) &&
            !names_member(pattern))
          lang_find_input_by_name(pattern);
        open_list(&w->children, w->children.head, mode);
        break;
      }
      case LANG_GROUP: {
        auto *group = static_cast<lang_group_node *>(s);
        zem_link_hash_entry *tail;
        do {
          tail = qv_link_params.hash->undefs_tail;
          open_list(&group->children, group->children.head, mode | LANG_OPEN_FORCE);
        } while (tail != qv_link_params.hash->undefs_tail);
        break;
      }
      case LANG_TARGET:
        lang_current_target = static_cast<lang_target_node *>(s)->target;
        break;
      case LANG_ASSIGNMENT: {
        exp_node *e = static_cast<lang_assignment_node *>(s)->expression;
        if (e->node_class == EXP_ASSIGN && e->assign.defsym) exp_eval_absolute(e);
        break;
      }
      case LANG_INPUT_FILE: {
        auto *node = static_cast<lang_input_node *>(s);
        if (node->real) open_input_node(list, node, mode);
        if (node == lang_plugin_insert_point) lang_plugin_insert_point = nullptr;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

void lang_open_input_files(lang_node *first, unsigned mode) {
  open_list(first == lang_root_list.head ? &lang_root_list : nullptr, first, mode);
  // Every missing file has been reported; now the link stops.
  if (lang_input_missing) msg_einfo("%F");
}

void qv_load_symbols_or_die(zem_file *file) {
  if (!zem_ensure_symbols_loaded(file)) msg_einfo(_("%B%F: could not read symbols: %E\n"), file);
}

void qv_read_relocs_or_die(zem_file *file, zem_section_record *section,
                           std::vector<zem_reloc_record *> *relocs) {
  relocs->clear();
  const int64_t bound = zem_reloc_array_bound(file, section);
  if (bound < 0) msg_einfo(_("%B%F: could not read relocs: %E\n"), file);
  if (bound == 0) return;
  relocs->resize(static_cast<size_t>(bound) / sizeof(zem_reloc_record *) + 1);
  const int64_t count = zem_read_section_relocs(file, section, relocs->data(), file->symbols);
  if (count < 0) msg_einfo(_("%B%F: could not read relocs: %E\n"), file);
  relocs->resize(static_cast<size_t>(count));
}

lang_chain_ends lang_mark_chain_ends() {
  return {*lang_current_list, lang_input_chain_tail, loaded_tail};
}

lang_added_inputs lang_cut_added_inputs(lang_chain_ends *ends) {
  lang_added_inputs added{};
  lang_list_cut_tail(lang_current_list, &ends->statements);
  added.statements = ends->statements;
  added.inputs = *ends->inputs_tail;
  added.inputs_tail = added.inputs != nullptr ? lang_input_chain_tail : nullptr;
  *ends->inputs_tail = nullptr;
  lang_input_chain_tail = ends->inputs_tail;
  added.loaded = *ends->loaded_tail;
  added.loaded_tail = added.loaded != nullptr ? loaded_tail : nullptr;
  *ends->loaded_tail = nullptr;
  loaded_tail = ends->loaded_tail;
  // The name index may have seen the detached statements.
  inputs_by_name.clear();
  indexed_last = nullptr;
  return added;
}

namespace {

// The statement list that holds `node`: the root list or a group's.
lang_node_list *list_holding(lang_node_list *list, const lang_node *node) {
  for (lang_node *n = list->head; n != nullptr; n = n->next) {
    if (n == node) return list;
    if (n->kind == LANG_GROUP)
      if (lang_node_list *inner = list_holding(&static_cast<lang_group_node *>(n)->children, node))
        return inner;
  }
  return nullptr;
}

}  // namespace

void lang_splice_added_inputs(lang_input_node *point, lang_added_inputs *added) {
  lang_node_list *list = list_holding(&lang_root_list, point);
  if (list == nullptr) msg_internal_error("qv/inputs", __LINE__);
  *added->statements.tail = point->next;
  point->next = added->statements.head;
  if (list->tail == &point->next) list->tail = added->statements.tail;
  if (added->inputs != nullptr) {
    *added->inputs_tail = point->next_input;
    point->next_input = added->inputs;
    if (lang_input_chain_tail == &point->next_input) lang_input_chain_tail = added->inputs_tail;
  }
  if (added->loaded != nullptr) {
    bool point_loaded = false;
    for (lang_input_node *n = lang_loaded_chain; n != nullptr && !point_loaded; n = n->next_loaded)
      point_loaded = n == point;
    lang_input_node **place = point_loaded ? &point->next_loaded : &lang_loaded_chain;
    *added->loaded_tail = *place;
    *place = added->loaded;
    if (loaded_tail == place) loaded_tail = added->loaded_tail;
  }
}

void inputs_reset() {
  outputs_end = nullptr;
  inputs_by_name.clear();
  indexed_last = nullptr;
  loaded_tail = &lang_loaded_chain;
  excluded_libs = nullptr;
  excluded_libs_tail = &excluded_libs;
  lang_plugin_insert_point = nullptr;
  lang_input_missing = false;
}

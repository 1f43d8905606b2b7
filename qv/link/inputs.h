// Input files: opening every input statement of the tree, recognising it,
// adding its symbols to the link (whole objects, wanted archive members,
// groups searched until nothing new is pulled in) and reading files that are
// no object files as linker scripts in place.
#pragma once

#include <vector>

#include "qv/script/qvlang.h"
#include "zem/core/file.h"
#include "zem/core/section.h"

struct zem_reloc_record;

// Open modes of a walk (bits): inside a group, and after plugins added files.
enum : unsigned { LANG_OPEN_NORMAL = 0, LANG_OPEN_FORCE = 1, LANG_OPEN_RESCAN = 2 };

// Walks the list from `first` and loads every input it meets.
void lang_open_input_files(lang_node *first, unsigned mode);
// Loads one input; `place` receives the statements of a file read as a
// script (none: such a file is an error). False when adding symbols failed.
bool load_symbols(lang_input_node *node, lang_node_list *place);
// The input statement named `name`, made (and loaded) when there is none.
lang_input_node *lang_find_input_by_name(const char *name);
// Makes the node's opened object part of the link. In an ELF link, the
// later copies of link-once sections and COMDAT groups that this discards
// leave the file's section list, unless a step of this link still walks
// them (a relocatable link, plugins, a list of what garbage collection
// removes): in a link of many C++ objects they are most of the sections,
// and every walk over the inputs' sections would only step over them.
void lang_add_to_link(lang_input_node *node);
// With a map or garbage collection, the copies leave their lists here
// instead, once the KEEP statements have marked theirs, which stay.
void lang_set_aside_discarded_copies_after_keep();
// Whether discarded copies leave their inputs' section lists as the inputs
// join the link: nothing of this link does anything with them. Copies that
// are sure to be discarded need not even be made then.
bool lang_copies_leave_lists_as_added();
// Visits every section of an input of the link in list order, those taken
// off the list among them, until `visit` answers false.
template <typename Visit>
void lang_for_each_input_section(zem_file *file, Visit &&visit);
// Records the libraries of --exclude-libs (split at ',' and ':').
void lang_note_excluded_libs(const char *text);
// True when --exclude-libs names the archive (by its base name, with or
// without ".a"), or says ALL.
bool lang_is_excluded_library(const char *archive_name);

// Set when an input was not found; the walk of the root list then ends the
// link (every missing file is reported first).
extern bool lang_input_missing;

// The plugin insertion point the driver chose, cleared when a walk reaches it.
extern lang_input_node *lang_plugin_insert_point;

// The ends of the statement list and of the input and loaded chains, taken
// before plugins add files, and what was appended after them.
struct lang_chain_ends {
  lang_node_list statements;  // a copy of the current list
  lang_input_node **inputs_tail;
  lang_input_node **loaded_tail;
};
struct lang_added_inputs {
  lang_node_list statements;
  lang_input_node *inputs;
  lang_input_node **inputs_tail;
  lang_input_node *loaded;
  lang_input_node **loaded_tail;
};
lang_chain_ends lang_mark_chain_ends();
// Detaches everything appended since `ends` from the three lists.
lang_added_inputs lang_cut_added_inputs(lang_chain_ends *ends);
// Puts detached inputs back right after `point` in each list (at the head
// of the loaded chain when the point is not loaded).
void lang_splice_added_inputs(lang_input_node *point, lang_added_inputs *added);

// Loads the file's symbols; fatal when they cannot be read.
void qv_load_symbols_or_die(zem_file *file);
// Reads a section's relocations (null-terminated) into `relocs`; empty when
// it has none; fatal when they cannot be read.
void qv_read_relocs_or_die(zem_file *file, zem_section_record *section,
                           std::vector<zem_reloc_record *> *relocs);

// Forgets the excluded-library list and the loaded-chain tail (tests).
void inputs_reset();

// Makes the sections of an input that were left unmade, sure to be
// discarded, and sets them aside with the discarded copies.
void lang_make_unmade_copies(zem_file *file);

template <typename Visit>
void lang_for_each_input_section(zem_file *file, Visit &&visit) {
  lang_make_unmade_copies(file);
  const auto *node = static_cast<const lang_input_node *>(file->user_data);
  const uint32_t count = node != nullptr ? node->set_aside_count : 0;
  uint32_t next_aside = 0;
  for (zem_section_record *s = file->first_section;; s = s->next) {
    // A section was made before another when its index is lower.
    while (next_aside < count && (s == nullptr || node->set_aside[next_aside]->index < s->index))
      if (!visit(node->set_aside[next_aside++])) return;
    if (s == nullptr || !visit(s)) return;
  }
}

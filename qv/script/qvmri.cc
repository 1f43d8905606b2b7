// MRI scripts: the six lists of section names and their conversion into
// output-section statements.
#include "qv/script/qvmri.h"

#include <cstdio>
#include <cstring>

#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvgram.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvlang_report.h"

// Collects what MRI commands say about sections in lists keyed by section name, then turns them
// into output-section statements in one pass. The commands fill the lists first;
// mri_build_statements merges the addresses into the order list, marks what is loaded and opens,
// fills and closes one statement per entry. Assignments, input files, the output name and the
// format skip the lists and take effect at once. After a build, mri_done blocks another until
// mri_reset.
mri_section_entry *mri_order_list;
mri_section_entry *mri_addresses;
mri_section_entry *mri_load_only;
mri_section_entry *mri_aliases;
mri_section_entry *mri_alignments;
mri_section_entry *mri_subalignments;
// Address for the first section built, where it outranks the section's own. It is cleared once
// used, and also by mri_add_load_file.
exp_node *mri_pending_base;
bool mri_done;

namespace {

mri_section_entry *find_last(mri_section_entry *list, const char *name) {
  mri_section_entry *found = nullptr;
  for (; list != nullptr; list = list->next) {
    if (std::strcmp(list->name, name) == 0) found = list;
  }
  return found;
}

}  // namespace

// Keeps names unique within a list: an older entry of the name is dropped and the new one goes to
// the end with just the new values. Adding a to the list a, b gives b, a.
void mri_list_add(mri_section_entry **list, const char *name, exp_node *address, const char *alias_of,
                  exp_node *align, exp_node *subalign) {
  mri_section_entry **link = list;
  while (*link != nullptr) {
    if (std::strcmp((*link)->name, name) == 0)
      *link = (*link)->next;
    else
      link = &(*link)->next;
  }
  // The walk has ended at the null link of the last entry, or at the list head if nothing is left,
  // and the new entry is stored there.
  auto *entry = lang_node_new<mri_section_entry>();
  entry->name = name;
  entry->address = address;
  entry->alias_of = alias_of;
  entry->align = align;
  entry->subalign = subalign;
  *link = entry;
}

void mri_set_section_address(const char *name, exp_node *address) {
  mri_list_add(&mri_addresses, name, address, nullptr, nullptr, nullptr);
}

void mri_add_order(const char *name) { mri_list_add(&mri_order_list, name, nullptr, nullptr, nullptr, nullptr); }

void mri_add_load_only(const char *name) { mri_list_add(&mri_load_only, name, nullptr, nullptr, nullptr, nullptr); }

void mri_set_align(const char *name, exp_node *expression) {
  mri_list_add(&mri_alignments, name, nullptr, nullptr, expression, nullptr);
}

void mri_set_subalign(const char *name, exp_node *expression) {
  mri_list_add(&mri_subalignments, name, nullptr, nullptr, nullptr, expression);
}

// The entry is keyed by the existing section and names the wanted output section in alias_of. A
// later alias for the same existing section therefore replaces the earlier one.
void mri_add_alias(const char *wanted, const char *existing, uint32_t number) {
  if (existing == nullptr) {
    // A section given by number is named by its decimal digits, so 7 becomes "7". The text is
    // copied because this buffer ends with the block, while the list entry lives on.
    char text[16];
    std::snprintf(text, sizeof text, "%u", number);
    existing = lang_text_copy(text);
  }
  mri_list_add(&mri_aliases, existing, nullptr, wanted, nullptr, nullptr);
}

void mri_set_base(exp_node *expression) { mri_pending_base = expression; }

void mri_add_load_file(const char *name) {
  mri_pending_base = nullptr;
  lang_append_input_node(name, LANG_FILE_PLAIN, nullptr);
}

// Passed as a script's name, so it gives way to an output name that is already set.
void mri_set_output_name(const char *name) { lang_set_output_name(name, true); }

void mri_add_public(const char *name, exp_node *expression) {
  lang_add_assignment_statement(exp_make_assign(name, expression, false));
}

// The comparison is exact, so lower-case spellings are reported as unknown.
void mri_set_format(const char *name) {
  if (std::strcmp(name, "S") == 0)
    lang_set_output_format("srec", nullptr, nullptr, true);
  else if (std::strcmp(name, "IEEE") == 0)
    lang_set_output_format("ieee", nullptr, nullptr, true);
  else if (std::strcmp(name, "COFF") == 0)
    lang_set_output_format("coff-mri", nullptr, nullptr, true);
  else
    lang_report(_("%P%F: unknown format type %s\n"), name);
}

void mri_set_truncate(uint32_t) {}

void mri_build_statements() {
  if (mri_done) return;
  if (mri_addresses != nullptr) {
    if (mri_order_list == nullptr) {
      // The order list now is the address list itself, so its entries already carry their
      // addresses and need no merging.
      mri_order_list = mri_addresses;
    } else {
      // Sections that have just an address are appended here. Order text, data with addresses for
      // data and bss becomes text, data, bss, where data and bss carry addresses and text has
      // none.
      mri_section_entry **tail = &mri_order_list;
      while (*tail != nullptr) tail = &(*tail)->next;
      for (mri_section_entry *a = mri_addresses; a != nullptr; a = a->next) {
        mri_section_entry *o = mri_order_list;
        while (o != nullptr && std::strcmp(o->name, a->name) != 0) o = o->next;
        if (o != nullptr) {
          o->address = a->address;
          continue;
        }
        auto *entry = lang_node_new<mri_section_entry>();
        entry->name = a->name;
        entry->address = a->address;
        *tail = entry;
        tail = &entry->next;
      }
    }
  }
  if (mri_load_only != nullptr) {
    if (mri_order_list == nullptr) mri_order_list = mri_load_only;
    for (mri_section_entry *o = mri_order_list; o != nullptr; o = o->next) {
      // Once a load-only list exists, ordered sections that it does not name stay unmarked and are
      // opened as LANG_SECTION_NOLOAD below.
      if (find_last(mri_load_only, o->name) != nullptr) o->load = true;
    }
  } else if (mri_order_list == nullptr) {
    // With no order, addresses or load-only names there is nothing to build, and alignments or
    // aliases alone produce no statement.
    mri_done = true;
    return;
  } else {
    for (mri_section_entry *o = mri_order_list; o != nullptr; o = o->next) o->load = true;
  }

  for (mri_section_entry *o = mri_order_list; o != nullptr; o = o->next) {
    mri_section_entry *align = find_last(mri_alignments, o->name);
    mri_section_entry *subalign = find_last(mri_subalignments, o->name);
    // The address is the pending base, else the section's own, else the current location ".". With
    // base 0x1000 and own address 0x2000, the first section opens at 0x1000.
    exp_node *address = mri_pending_base;
    if (address == nullptr) address = o->address;
    if (address == nullptr) address = exp_make_name(NAME, ".");
    // Cleared inside the loop so that the second section onwards uses its own address or ".".
    mri_pending_base = nullptr;
    lang_open_output_node(o->name, address, o->load ? LANG_SECTION_NORMAL : LANG_SECTION_NOLOAD,
                          align != nullptr ? align->align : nullptr,
                          subalign != nullptr ? subalign->subalign : nullptr, nullptr, 0, 0);
    // The body first takes the input section of the same name, then those aliased to it. These
    // statements must be built between opening and closing, while new statements go into this
    // section.
    script_wildcard section{o->name, nullptr, LANG_SORT_NONE, nullptr};
    lang_build_wildcard_statement(nullptr, lang_wildcard_spec_new(&section, nullptr), false);
    for (mri_section_entry *alias = mri_aliases; alias != nullptr; alias = alias->next) {
      if (alias->alias_of == nullptr || std::strcmp(alias->alias_of, o->name) != 0) continue;
      script_wildcard aliased{alias->name, nullptr, LANG_SORT_NONE, nullptr};
      lang_build_wildcard_statement(nullptr, lang_wildcard_spec_new(&aliased, nullptr), false);
    }
    lang_close_output_node(nullptr, "*default*", nullptr, nullptr);
  }
  mri_done = true;
}

// Forgets the lists without freeing their entries, and lets mri_build_statements run again.
void mri_reset() {
  mri_order_list = mri_addresses = mri_load_only = nullptr;
  mri_aliases = mri_alignments = mri_subalignments = nullptr;
  mri_pending_base = nullptr;
  mri_done = false;
}

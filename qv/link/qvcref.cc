// The cross-reference table: filled from the symbol notices of the link,
// printed as the "Cross Reference Table", checked against NOCROSSREFS, and
// saved and restored around an as-needed shared object that may be dropped.
#include "qv/link/qvcref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv/link/inputs.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "support/chunkpool.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"

namespace {

// Keeps a hash table from symbol names to the files that mention them. Each notice given to
// `cref_add_reference` finds or creates the entry and sets a bit in that file's record, and the
// first notice creates the table. `cref_print_table` sorts and prints the entries, while
// `cref_check_nocrossrefs` uses them to search relocations for forbidden references between output
// sections. Around an as-needed library, `cref_as_needed_action` copies the table and can later
// write the copy back. Entries and references are allocated from the table itself, so they are
// never freed one by one.
struct cref_reference {
  cref_reference *next;
  zem_file *file;
  unsigned defines : 1;
  unsigned common : 1;
  unsigned references : 1;
};

struct cref_entry {
  // Must stay the first member, since pointers are cast between `zem_hash_entry` and `cref_entry`
  // in both directions.
  zem_hash_entry root;
  // Null until `cref_print_table` fills it. It may then point at the entry's own name, so it must
  // not be freed separately.
  char *demangled;
  cref_reference *refs;
};

zem_hash_table table;
// Tells whether `table` is live; test it before touching the table.
bool initialised = false;
// Raised by `cref_entry_new` and saved and restored with the table, because printing compares it
// with the number of entries walked.
uint32_t entry_count = 0;

// The table as it was before an as-needed library was loaded.
struct saved_table {
  bool saved = false;  // false: the table did not exist when the library came in
  std::vector<zem_hash_entry *> buckets;
  zem_hash_entry **bucket_array = nullptr;
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t entries = 0;
  std::vector<std::pair<cref_entry *, cref_entry>> entry_images;
  std::vector<std::pair<cref_reference *, cref_reference>> reference_images;
  void *pool_mark = nullptr;
};
// Owned here from action 0 until action 1, action 2 or `cref_reset` deletes it.
saved_table *as_needed_save;

// The hash table calls this to make an entry. A null `entry` asks for memory, which must have the
// size of the full `cref_entry` and not just of its base part.
zem_hash_entry *cref_entry_new(zem_hash_entry *entry, zem_hash_table *owner, const char *key) {
  if (entry == nullptr) entry = static_cast<zem_hash_entry *>(zem_hash_allocate(owner, sizeof(cref_entry)));
  if (entry == nullptr) return nullptr;
  entry = zem_hash_base_new_entry(entry, owner, key);
  if (entry == nullptr) return nullptr;
  auto *c = reinterpret_cast<cref_entry *>(entry);
  c->demangled = nullptr;
  c->refs = nullptr;
  ++entry_count;
  return entry;
}

std::vector<cref_entry *> all_entries() {
  std::vector<cref_entry *> entries;
  entries.reserve(entry_count);
  zem_hash_walk(
      &table,
      [](zem_hash_entry *e, void *data) {
        static_cast<std::vector<cref_entry *> *>(data)->push_back(reinterpret_cast<cref_entry *>(e));
        return true;
      },
      &entries);
  return entries;
}

// Looks the name up without creating it. A missing name is reported and gives null, which callers
// have to handle.
zem_link_hash_entry *link_entry(const char *name) {
  zem_link_hash_entry *h = zem_link_hash_lookup(qv_link_params.hash, name, false, false, true);
  if (h == nullptr) msg_einfo("%P: symbol `%T' missing from main hash table\n", name);
  return h;
}

bool is_dynamic(const zem_file *file) { return (file->file_flags & ZEM_F_DYNAMIC) != 0; }

// ---- printing ----

void pad_to(FILE *stream, int *column, int to) {
  // A column already at or past `to` gets no padding, so a name of 50 or more characters is
  // followed by its single space only.
  while (*column < to) {
    std::fputc(' ', stream);
    ++*column;
  }
}

// Leaves out symbols whose section did not reach the output, and symbols defined in a shared
// object that only shared objects mention. A symbol missing from the main hash table is still
// printed.
void print_entry(FILE *stream, cref_entry *entry) {
  if (zem_link_hash_entry *h = link_entry(entry->root.string)) {
    if (h->type == ZEM_LINK_DEFINED) {
      if (h->def_section->output_section == nullptr) return;
      if (h->def_section->owner != nullptr && is_dynamic(h->def_section->owner)) {
        bool all_dynamic = true;
        for (cref_reference *r = entry->refs; r != nullptr && all_dynamic; r = r->next)
          all_dynamic = is_dynamic(r->file);
        if (all_dynamic) return;
      }
    }
  }
  const char *name = qv_demangling ? entry->demangled : entry->root.string;
  std::fprintf(stream, "%s ", name);
  // Includes the space after the name: `main` gives column 5, so 45 spaces lead to its first file.
  // Later files start at column 0 and get all 50.
  int column = static_cast<int>(std::strlen(name)) + 1;
  auto pass = [&](auto wanted) {
    for (cref_reference *r = entry->refs; r != nullptr; r = r->next) {
      if (!wanted(r)) continue;
      pad_to(stream, &column, 50);
      msg_fprintf(stream, "%B\n", r->file);
      column = 0;
    }
  };
  // Definitions come first, then commons, then files that merely refer to the symbol. A file that
  // both defines and references it appears among the definitions only.
  pass([](const cref_reference *r) { return r->defines != 0; });
  pass([](const cref_reference *r) { return r->common != 0; });
  pass([](const cref_reference *r) { return !r->defines && !r->common; });
  // Printing a file sets the column to 0, so any other value means that the entry had no
  // references at all.
  if (column != 0) msg_internal_error("qv/qvcref", 488);
}

// ---- NOCROSSREFS ----

struct crossref_check {
  const char *name;  // null: a section symbol
  bool global;
  zem_section_record *defining;
  const lang_nocrossref_set *list;
};

bool list_names(const lang_nocrossref_set *list, const char *name) {
  for (const lang_section_name *n = list->sections; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) return true;
  return false;
}

bool reloc_matches(const crossref_check &check, const zem_symbol_record *symbol) {
  if (check.global) {
    // In the referring file a global symbol may be undefined or common, or else must be flagged
    // weak or global. This keeps a local symbol that happens to have the same name from matching.
    if (!zem_is_und_section(symbol->section) && !zem_is_com_section(symbol->section) &&
        (symbol->section->flags & ZEM_SEC_IS_COMMON) == 0 &&
        (symbol->flags & (ZEM_SYM_WEAK | ZEM_SYM_GLOBAL)) == 0)
      return false;
  } else if ((symbol->flags & (ZEM_SYM_LOCAL | ZEM_SYM_SECTION)) == 0 ||
             symbol->section != check.defining) {
    return false;
  }
  return check.name != nullptr ? std::strcmp(symbol->name, check.name) == 0
                               : (symbol->flags & ZEM_SYM_SECTION) != 0;
}

// Reports relocations that reach the checked symbol from a listed output section other than its
// own. With a list of .text and .data and a symbol defined in .text, relocations in .data are
// examined and those in .text are skipped.
void check_file(zem_file *file, const crossref_check &check) {
  qv_load_symbols_or_die(file);
  const char *defining_output = check.defining->output_section->name;
  std::vector<zem_reloc_record *> relocs;
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    if (s->output_section == nullptr) continue;
    const char *from = s->output_section->name;
    if (std::strcmp(from, defining_output) == 0 || !list_names(check.list, from)) continue;
    qv_read_relocs_or_die(file, s, &relocs);
    for (zem_reloc_record *r : relocs) {
      if (r == nullptr) break;
      zem_symbol_record *symbol = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
      if (symbol == nullptr || !reloc_matches(check, symbol)) continue;
      msg_einfo(_("%X%C: prohibited cross reference from %s to `%T' in %s\n"), file, s,
                r->address, from, symbol->name, defining_output);
    }
  }
}

// Every list that names the output section of `defining` (only the first
// name for NOCROSSREFS_TO lists) gets `check` run for it.
template <typename Fn>
void for_each_list_naming(const zem_section_record *defining, Fn fn) {
  const char *output_name = defining->output_section->name;
  for (const lang_nocrossref_set *list = lang_nocrossrefs_lists; list != nullptr;
       list = list->next)
    for (const lang_section_name *n = list->sections; n != nullptr;
         n = list->only_first ? nullptr : n->next)
      if (std::strcmp(n->name, output_name) == 0) fn(list);
}

// Only files recorded as mentioning the symbol need their relocations searched. Undefined and
// common entries are skipped, because the check starts from `def_section`.
void check_global(cref_entry *entry) {
  zem_link_hash_entry *h = link_entry(entry->root.string);
  if (h == nullptr || (h->type != ZEM_LINK_DEFINED && h->type != ZEM_LINK_DEFWEAK)) return;
  zem_section_record *defining = h->def_section;
  if (defining->output_section == nullptr) return;
  for_each_list_naming(defining, [&](const lang_nocrossref_set *list) {
    for (cref_reference *r = entry->refs; r != nullptr; r = r->next)
      check_file(r->file, {entry->root.string, true, defining, list});
  });
}

// Local symbols have no entry in the table, so each file's own symbols are scanned. Searching that
// same file is enough, because relocations elsewhere cannot name its locals.
void check_locals(zem_file *file) {
  qv_load_symbols_or_die(file);
  for (uint32_t i = 0; i < file->symbol_count; ++i) {
    zem_symbol_record *symbol = file->symbols[i];
    const uint32_t flags = symbol->flags;
    if ((flags & (ZEM_SYM_GLOBAL | ZEM_SYM_WARNING | ZEM_SYM_INDIRECT | ZEM_SYM_FILE)) != 0 ||
        (flags & (ZEM_SYM_LOCAL | ZEM_SYM_SECTION)) == 0 || symbol->section == nullptr ||
        symbol->section->output_section == nullptr)
      continue;
    // A section symbol is passed with a null name, which makes `reloc_matches` compare flag and
    // section instead of text.
    const char *name = (flags & ZEM_SYM_SECTION) != 0 ? nullptr : symbol->name;
    for_each_list_naming(symbol->section, [&](const lang_nocrossref_set *list) {
      check_file(file, {name, false, symbol->section, list});
    });
  }
}

// ---- as-needed bookkeeping ----

bool save_table() {
  auto *save = new saved_table;
  as_needed_save = save;
  // Without a table there is nothing to copy; `saved` stays false, and a restore then discards
  // whatever table the library caused to be made.
  if (!initialised) return true;
  save->saved = true;
  save->bucket_array = table.buckets;
  save->size = table.size;
  save->count = table.count;
  save->entries = entry_count;
  save->buckets.assign(table.buckets, table.buckets + table.size);
  for (uint32_t b = 0; b < table.size; ++b)
    for (zem_hash_entry *e = table.buckets[b]; e != nullptr; e = e->next) {
      auto *c = reinterpret_cast<cref_entry *>(e);
      // Whole structs are copied along with their addresses, because later notices change them in
      // place: a new file goes to the head of `refs`, and new bits are set in existing references.
      save->entry_images.emplace_back(c, *c);
      for (cref_reference *r = c->refs; r != nullptr; r = r->next)
        save->reference_images.emplace_back(r, *r);
    }
  // Taken after the existing entries were allocated, so that releasing back to this mark drops
  // only what came later.
  save->pool_mark = chunkpool_get(table.pool, 1);
  return save->pool_mark != nullptr;
}

void restore_table() {
  saved_table *save = as_needed_save;
  if (!save->saved) {
    if (initialised) zem_hash_table_release(&table);
    initialised = false;
    entry_count = 0;
    return;
  }
  // The old bucket array goes back in first, because the copy below writes through
  // `table.buckets`, which may point to a different array by now.
  table.buckets = save->bucket_array;
  table.size = save->size;
  table.count = save->count;
  entry_count = save->entries;
  std::copy(save->buckets.begin(), save->buckets.end(), table.buckets);
  for (auto &[where, image] : save->entry_images) *where = image;
  for (auto &[where, image] : save->reference_images) *where = image;
  // Must come last: only after the images are written back does no entry or reference chain lead
  // to the newer memory.
  chunkpool_release_to(table.pool, save->pool_mark);
}

}  // namespace

void cref_add_reference(const char *name, zem_file *file, zem_section_record *section,
                        uint32_t) {
  if (!initialised) {
    if (!zem_hash_table_init(&table, cref_entry_new, sizeof(cref_entry))) {
      msg_einfo(_("%X%P: zem_hash_table_init of cref table failed: %E\n"));
      return;
    }
    initialised = true;
  }
  auto *entry = reinterpret_cast<cref_entry *>(zem_hash_lookup(&table, name, true, false));
  if (entry == nullptr) {
    msg_einfo(_("%X%P: cref_hash_lookup failed: %E\n"));
    return;
  }
  // One record per file and symbol: repeated notices only add bits, so a file that refers to a
  // symbol and later defines it has both set.
  cref_reference *ref = entry->refs;
  while (ref != nullptr && ref->file != file) ref = ref->next;
  if (ref == nullptr) {
    ref = static_cast<cref_reference *>(zem_hash_allocate(&table, sizeof(cref_reference)));
    if (ref == nullptr) {
      msg_einfo(_("%X%P: cref alloc failed: %E\n"));
      return;
    }
    *ref = cref_reference{entry->refs, file, 0, 0, 0};
    // New files go to the head, so within each printed group the file recorded last comes first.
    entry->refs = ref;
  }
  if (zem_is_und_section(section))
    ref->references = 1;
  else if (zem_is_com_section(section) || (section->flags & ZEM_SEC_IS_COMMON) != 0)
    ref->common = 1;
  else
    ref->defines = 1;
}

// Action 1 needs the copy made by an earlier action 0; it falls through to action 2 because a
// restored copy is used up. Other action numbers give false.
bool cref_as_needed_action(zem_file *, int action) {
  switch (action) {
    case 0:
      return save_table();
    case 1:
      restore_table();
      [[fallthrough]];
    case 2:
      delete as_needed_save;
      as_needed_save = nullptr;
      return true;
    default:
      return false;
  }
}

void cref_print_table(FILE *stream) {
  std::fprintf(stream, "%s", _("\nCross Reference Table\n\n"));
  const char *symbol = _("Symbol");
  std::fprintf(stream, "%s", symbol);
  int column = static_cast<int>(std::strlen(symbol));
  pad_to(stream, &column, 50);
  std::fprintf(stream, "%s", _("File\n"));
  if (!initialised) {
    std::fprintf(stream, "%s", _("No symbols\n"));
    return;
  }
  std::vector<cref_entry *> entries = all_entries();
  if (entries.size() != entry_count) msg_internal_error("qv/qvcref", 392);
  for (cref_entry *e : entries) {
    // Names demangled by an earlier print are kept. All must be set before sorting, which may
    // compare them.
    if (e->demangled != nullptr) continue;
    e->demangled = zem_demangle_symbol(qv_link_params.output, e->root.string, 3);
    if (e->demangled == nullptr) e->demangled = const_cast<char *>(e->root.string);
  }
  const bool by_demangled = qv_demangling;
  std::sort(entries.begin(), entries.end(), [by_demangled](cref_entry *a, cref_entry *b) {
    return by_demangled ? std::strcmp(a->demangled, b->demangled) < 0
                        : std::strcmp(a->root.string, b->root.string) < 0;
  });
  for (cref_entry *e : entries) print_entry(stream, e);
}

// With no table nothing is checked, not even local symbols. The checks compare output section
// names, so input sections must already be assigned to output sections; those without one are
// skipped.
void cref_check_nocrossrefs() {
  if (!initialised) return;
  for (cref_entry *e : all_entries()) check_global(e);
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded)
    if (node->file != nullptr) check_locals(node->file);
}

void cref_reset() {
  if (initialised) zem_hash_table_release(&table);
  initialised = false;
  entry_count = 0;
  delete as_needed_save;
  as_needed_save = nullptr;
}

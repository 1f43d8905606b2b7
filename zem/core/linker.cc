// The link hash table: creation and release, lookups (plain, under --wrap,
// and the reverse of --wrap), walking, and the list of undefined symbols.
#include "zem/core/linker.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"

namespace {

// Keeps the symbols of one link in a hash table attached to the output handle, which owns it from
// setup until release. Entries are built in layers: each constructor allocates a block of its own
// size if given none, lets the layer below fill its part, then sets its own fields. Symbol lookups
// end in the plain hashed lookup, after --wrap has rewritten the name where that applies.
// Undefined entries are also chained through their own undef_next field, with the head and tail
// kept in the table.
constexpr const char *kSource = "zem/linker";
constexpr char kWrapPrefix[] = "__wrap_";
constexpr char kRealPrefix[] = "__real_";

// The caller must already know that wrap_hash is not null; `bare` has no prefix character. The
// lookup creates nothing, so asking about a name never adds it to the set.
bool wrapped(const zem_link_params *params, const char *bare) {
  return zem_hash_lookup(params->wrap_hash, bare, false, false) != nullptr;
}

// The prefix character of a name under --wrap: the format's leading
// character or the wrap character; 0 when the name has neither.
char wrap_prefix_of(const zem_file *input, const zem_link_params *params, const char *name) {
  const char c = name[0];
  if (c != '\0' && (c == input->target->symbol_leading_char || c == params->wrap_char)) return c;
  return '\0';
}

struct WalkClosure {
  bool (*function)(zem_link_hash_entry *, void *);
  void *data;
};

bool walk_one(zem_hash_entry *raw, void *closure_data) {
  auto *closure = static_cast<WalkClosure *>(closure_data);
  auto *entry = reinterpret_cast<zem_link_hash_entry *>(raw);
  // A warning entry only stands in front of the real symbol, so the callback gets the entry behind
  // it. Indirect entries are passed on as they are.
  if (entry->type == ZEM_LINK_WARNING) entry = entry->link;
  return closure->function(entry, closure->data);
}

}  // namespace

bool _zem_setup_link_hash_table(zem_link_hash_table *table, zem_file *output,
                                zem_hash_new_entry_fn new_entry, uint32_t entry_size) {
  ZEM_ASSERT(kSource, !output->is_link_output);
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->kind = 0;
  // Attaching comes after the last step that can fail, so on false the output is unmarked and the
  // table still belongs to the caller.
  if (!zem_hash_table_init(&table->table, new_entry, entry_size)) return false;
  output->link_next_or_table = table;
  output->is_link_output = 1;
  table->release = _zem_release_link_hash_table;
  return true;
}

void _zem_release_link_hash_table(zem_file *output) {
  ZEM_ASSERT(kSource, output->is_link_output && output->link_next_or_table != nullptr);
  auto *table = static_cast<zem_link_hash_table *>(output->link_next_or_table);
  if (table == nullptr) return;
  zem_hash_table_release(&table->table);
  // The table must start a block obtained from the malloc family, as the calloc in
  // _zem_generic_new_link_hash_table provides.
  free(table);
  output->link_next_or_table = nullptr;
  output->is_link_output = 0;
}

zem_hash_entry *_zem_new_link_hash_entry(zem_hash_entry *entry, zem_hash_table *table,
                                         const char *name) {
  if (entry == nullptr) entry = static_cast<zem_hash_entry *>(
                            zem_hash_allocate(table, sizeof(zem_link_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry = zem_hash_base_new_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *link_entry = reinterpret_cast<zem_link_hash_entry *>(entry);
  // Clears only what lies past the base entry, so the fields just set by zem_hash_base_new_entry
  // survive. Zero also makes the type ZEM_LINK_NEW and undef_next null, which
  // zem_link_append_undefined relies on.
  memset(reinterpret_cast<char *>(link_entry) + sizeof(zem_hash_entry), 0,
         sizeof(zem_link_hash_entry) - sizeof(zem_hash_entry));
  return entry;
}

zem_hash_entry *_zem_new_generic_link_hash_entry(zem_hash_entry *entry, zem_hash_table *table,
                                                 const char *name) {
  if (entry == nullptr) entry = static_cast<zem_hash_entry *>(
                            zem_hash_allocate(table, sizeof(zem_generic_link_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry = _zem_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *generic = reinterpret_cast<zem_generic_link_hash_entry *>(entry);
  // The layer below clears no further than zem_link_hash_entry, so these two fields must be set
  // here.
  generic->written = false;
  generic->symbol = nullptr;
  return entry;
}

zem_link_hash_table *_zem_generic_new_link_hash_table(zem_file *output) {
  auto *table = static_cast<zem_link_hash_table *>(calloc(1, sizeof(zem_link_hash_table)));
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!_zem_setup_link_hash_table(table, output, _zem_new_generic_link_hash_entry,
                                  sizeof(zem_generic_link_hash_entry))) {
    free(table);
    return nullptr;
  }
  return table;
}

zem_link_hash_entry *zem_link_hash_lookup(zem_link_hash_table *table, const char *name,
                                          bool create, bool copy, bool follow) {
  return zem_link_hash_lookup_hashed(table, {name, zem_hash_string(name)}, create, copy, follow);
}

// `name.hash` must be the value zem_hash_string gives for `name.name`. With `follow`, chains of
// indirect and warning entries are walked to the first entry of another type, so the result is
// never one of those two.
zem_link_hash_entry *zem_link_hash_lookup_hashed(zem_link_hash_table *table,
                                                 const zem_hashed_name &name, bool create,
                                                 bool copy, bool follow) {
  auto *entry = reinterpret_cast<zem_link_hash_entry *>(
      zem_hash_lookup_with_hash(&table->table, name.name, name.hash, create, copy));
  if (follow && entry != nullptr)
    while (entry->type == ZEM_LINK_INDIRECT || entry->type == ZEM_LINK_WARNING)
      entry = entry->link;
  return entry;
}

// With foo in wrap_hash, "foo" is looked up as "__wrap_foo" and "__real_foo" as "foo". A prefix
// character is set aside for the test and put back in front: with prefix '_', "_foo" becomes
// "___wrap_foo". Other names are looked up unchanged.
zem_link_hash_entry *zem_link_hash_lookup_with_wrap(zem_file *input, zem_link_params *params,
                                                    const char *name, bool create, bool copy,
                                                    bool follow) {
  if (params->wrap_hash == nullptr)
    return zem_link_hash_lookup(params->hash, name, create, copy, follow);
  const char prefix = wrap_prefix_of(input, params, name);
  const char *bare = prefix != '\0' ? name + 1 : name;
  std::string key;
  if (wrapped(params, bare)) {
    if (prefix != '\0') key += prefix;
    key += kWrapPrefix;
    key += bare;
  } else if (strncmp(bare, kRealPrefix, sizeof kRealPrefix - 1) == 0 &&
             wrapped(params, bare + sizeof kRealPrefix - 1)) {
    if (prefix != '\0') key += prefix;
    key += bare + sizeof kRealPrefix - 1;
  } else {
    return zem_link_hash_lookup(params->hash, name, create, copy, follow);
  }
  // The key lives in a local string, so copying is forced whatever the caller asked; a created
  // entry must not point into it.
  return zem_link_hash_lookup(params->hash, key.c_str(), create, true, follow);
}

// Maps the entry of "__wrap_foo" back to that of "foo" when foo is wrapped, and returns any other
// entry unchanged. Nothing is created or followed, so the result is null when the plain name has
// no entry, and it may be an indirect or warning entry.
zem_link_hash_entry *zem_link_hash_lookup_unwrapped(zem_link_params *params, zem_file *input,
                                                    zem_link_hash_entry *entry) {
  const char *name = entry->root.string;
  const char prefix = wrap_prefix_of(input, params, name);
  const char *stripped = prefix != '\0' ? name + 1 : name;
  constexpr size_t kWrapLength = sizeof kWrapPrefix - 1;
  if (params->wrap_hash == nullptr || strncmp(stripped, kWrapPrefix, kWrapLength) != 0 ||
      !wrapped(params, stripped + kWrapLength))
    return entry;
  const char *rest = stripped + kWrapLength;
  if (prefix == '\0')
    return zem_link_hash_lookup(params->hash, rest, false, false, false);
  // The key is the prefix followed by the rest; a stack buffer serves the
  // usual lengths so that the lookup does not allocate.
  char buffer[256];
  const size_t length = strlen(rest);
  std::string long_key;
  char *key = buffer;
  // The key needs the prefix, the rest and a terminator: a rest of 254 characters fills the 256
  // bytes exactly, and 255 goes to the string.
  if (length + 2 > sizeof buffer) {
    long_key.resize(length + 1);
    key = long_key.data();
  }
  key[0] = prefix;
  // The extra byte copied is the terminator of `rest`.
  memcpy(key + 1, rest, length + 1);
  return zem_link_hash_lookup(params->hash, key, false, false, false);
}

void zem_link_hash_walk(zem_link_hash_table *table,
                        bool (*function)(zem_link_hash_entry *, void *), void *data) {
  WalkClosure closure{function, data};
  zem_hash_walk(&table->table, walk_one, &closure);
}

void zem_link_hash_walk_buckets(zem_link_hash_table *table, const uint32_t *buckets,
                                uint32_t bucket_count,
                                bool (*function)(zem_link_hash_entry *, void *), void *data) {
  WalkClosure closure{function, data};
  zem_hash_walk_buckets(&table->table, buckets, bucket_count, walk_one, &closure);
}

void zem_link_append_undefined(zem_link_hash_table *table, zem_link_hash_entry *entry) {
  // A non-null undef_next means that the entry is already chained; linking it again would cut off
  // whatever follows it.
  ZEM_ASSERT(kSource, entry->undef_next == nullptr);
  if (table->undefs_tail != nullptr)
    table->undefs_tail->undef_next = entry;
  else
    table->undefs = entry;
  table->undefs_tail = entry;
}

// Unlinks entries that are new or weakly undefined; entries of other types stay, in order, even
// once defined. With A undefined and B new, B is removed, A's link becomes null and A becomes the
// tail.
void zem_link_prune_undefined_list(zem_link_hash_table *table) {
  zem_link_hash_entry *previous = nullptr;
  for (zem_link_hash_entry *entry = table->undefs; entry != nullptr;) {
    // Read before the entry is unlinked, because its undef_next and the table's tail may both
    // change below.
    zem_link_hash_entry *next = entry == table->undefs_tail ? nullptr : entry->undef_next;
    if (entry->type == ZEM_LINK_NEW || entry->type == ZEM_LINK_UNDEFWEAK) {
      if (previous != nullptr)
        previous->undef_next = next;
      else
        table->undefs = next;
      // A null link lets the entry be appended again later.
      entry->undef_next = nullptr;
      // When no entry was kept, `previous` is null and the list ends up empty at both ends.
      if (entry == table->undefs_tail) table->undefs_tail = previous;
    } else {
      previous = entry;
    }
    entry = next;
  }
}

void _zem_generic_just_symbols_section(zem_section_record *section, zem_link_params *) {
  section->info_type = ZEM_INFO_JUST_SYMS;
  // The section is mapped into the absolute section, at an offset equal to its own address.
  section->output_section = &zem_abs_section;
  section->output_offset = section->address;
}

// Does nothing; it fills the copy_symbol_type slot in zem_with_generic_linker.
void _zem_generic_copy_symbol_type(zem_file *, zem_link_hash_entry *, zem_link_hash_entry *) {}

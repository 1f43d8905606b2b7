// Sections: creation, lookup, renaming, walking, and reading and writing
// their contents; the four standard sections.
#include "zem/core/section.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/checked_alloc.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// Shared by all handles, so ids are unique across files; starting at 16 keeps clear of the
// standard sections' 0 to 3. It is changed without a lock, which is why other threads count
// through provisional_ids.
uint32_t next_section_id = 16;
// Where the sections made on this thread take their ids from: a count of
// its own while it makes sections ahead of the main thread.
thread_local uint32_t *provisional_ids = nullptr;

// Returns a reference so that new_section reads and advances the same counter, whichever one is in
// force.
uint32_t &section_ids() { return provisional_ids != nullptr ? *provisional_ids : next_section_id; }

// Steps back from the record to the hash entry it is embedded in. This holds only for records that
// live in a section table; the four standard sections are plain globals with no entry around them.
zem_section_entry *entry_of(const zem_section_record *section) {
  return reinterpret_cast<zem_section_entry *>(reinterpret_cast<char *>(
                                                   const_cast<zem_section_record *>(section)) -
                                               offsetof(zem_section_entry, section));
}

zem_section_entry *lookup(const zem_file *handle, const char *name, bool create) {
  return reinterpret_cast<zem_section_entry *>(zem_hash_lookup(
      const_cast<zem_hash_table *>(&handle->section_table), name, create, false));
}

zem_section_record *standard_section(const char *name) {
  for (zem_section_record *s : {&zem_com_section, &zem_und_section, &zem_abs_section,
                                &zem_ind_section})
    if (strcmp(name, s->name) == 0) return s;
  return nullptr;
}

// A guard for changes of layout: once bytes have been written, it records the error itself, so
// callers just return their failure value.
bool output_has_begun(const zem_file *handle) {
  if (!handle->output_has_begun) return false;
  zem_set_error(ZEM_ERR_INVALID_OPERATION);
  return true;
}

// Fills a fresh entry's record and appends it to the handle's list.
zem_section_record *new_section(zem_file *handle, zem_section_entry *entry, const char *name,
                                uint32_t flags) {
  zem_section_record *section = &entry->section;
  section->name = name;
  section->flags = flags;
  section->id = section_ids();
  section->owner = handle;
  section->index = handle->section_count;
  // The target's hook sees the name, flags, id, owner and index already set. The counters and the
  // list change only after it succeeds, so a failure uses up no id or index.
  if (!handle->target->init_new_section(handle, section)) {
    // Leave the entry looking unused, so that a later lookup starts afresh.
    section->name = nullptr;
    return nullptr;
  }
  ++handle->section_count;
  ++section_ids();
  section->prev = handle->last_section;
  if (handle->last_section != nullptr)
    handle->last_section->next = section;
  else
    handle->first_section = section;
  handle->last_section = section;
  return section;
}

// Offset and count are each tested against the limit before they are added, so a count near 2^64
// cannot wrap the sum to a small value. With a limit of 100 and offset 60, a count of 40 passes
// and 41 does not.
bool limit_exceeded(int64_t offset, uint64_t count, uint64_t limit) {
  return offset < 0 || static_cast<uint64_t>(offset) > limit || count > limit ||
         static_cast<uint64_t>(offset) + count > limit;
}

}  // namespace

namespace {

// Builds a standard section that is its own output section and has no owner. The slot must point
// into self, the lasting global, because s is a local that is gone after the return.
constexpr zem_section_record standard(const char *name, uint32_t id, uint32_t flags,
                                      zem_section_record *self, zem_symbol_record *symbol) {
  zem_section_record s{};
  s.name = name;
  s.id = id;
  s.flags = flags;
  s.gc_mark = 1;
  s.output_section = self;
  s.symbol = symbol;
  s.symbol_slot = &self->symbol;
  return s;
}

// Each symbol points at its section and each section back at its symbol. Only addresses are used,
// so the circle needs no code at run time.
zem_symbol_record com_symbol = {nullptr, "*COM*", 0, ZEM_SYM_SECTION, &zem_com_section, nullptr};
zem_symbol_record und_symbol = {nullptr, "*UND*", 0, ZEM_SYM_SECTION, &zem_und_section, nullptr};
zem_symbol_record abs_symbol = {nullptr, "*ABS*", 0, ZEM_SYM_SECTION, &zem_abs_section, nullptr};
zem_symbol_record ind_symbol = {nullptr, "*IND*", 0, ZEM_SYM_SECTION, &zem_ind_section, nullptr};

}  // namespace

// With constinit the four sections are complete before any dynamic initialiser runs, so start-up
// code in other files can refer to them.
constinit zem_section_record zem_com_section =
    standard("*COM*", 0, ZEM_SEC_IS_COMMON, &zem_com_section, &com_symbol);
constinit zem_section_record zem_und_section = standard("*UND*", 1, 0, &zem_und_section, &und_symbol);
constinit zem_section_record zem_abs_section = standard("*ABS*", 2, 0, &zem_abs_section, &abs_symbol);
constinit zem_section_record zem_ind_section = standard("*IND*", 3, 0, &zem_ind_section, &ind_symbol);

// Allocates the entry when the caller brings none, then fills the hash part and zeroes the record.
// The null name this leaves is the mark of an unused entry, which the functions below test for.
zem_hash_entry *_zem_section_new_entry(zem_hash_entry *entry, zem_hash_table *table,
                                       const char *key) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(zem_section_entry)));
  if (entry == nullptr) return nullptr;
  zem_hash_base_new_entry(entry, table, key);
  reinterpret_cast<zem_section_entry *>(entry)->section = zem_section_record{};
  return entry;
}

zem_section_record *zem_make_section_or_existing(zem_file *handle, const char *name) {
  if (output_has_begun(handle)) return nullptr;
  // The standard sections are shared by every handle: they keep their own
  // section symbols and get no format data from any one handle's pool.
  if (zem_section_record *standard = standard_section(name)) return standard;
  // The lookup creates a missing entry. An entry with a null name is either that new one or one
  // left by a failed new_section, and both are filled in below.
  zem_section_entry *entry = lookup(handle, name, true);
  if (entry == nullptr) return nullptr;
  if (entry->section.name != nullptr) return &entry->section;
  return new_section(handle, entry, entry->root.string, 0);
}

zem_section_record *zem_add_section_with_flags(zem_file *handle, const char *name,
                                               uint32_t flags) {
  if (output_has_begun(handle)) return nullptr;
  if (standard_section(name) != nullptr) return nullptr;
  zem_section_entry *entry = lookup(handle, name, true);
  // A name already in use is refused with null; zem_make_section_or_existing is the call that
  // hands back the existing section.
  if (entry == nullptr || entry->section.name != nullptr) return nullptr;
  return new_section(handle, entry, entry->root.string, flags);
}

zem_section_record *zem_add_section(zem_file *handle, const char *name) {
  return zem_add_section_with_flags(handle, name, 0);
}

// Adds a section even when the name is taken. A new name, or an entry left unused by a failure, is
// filled as usual; otherwise a second entry with the same key is chained behind the one found.
zem_section_record *zem_add_duplicate_section_with_flags(zem_file *handle, const char *name,
                                                         uint32_t flags) {
  if (output_has_begun(handle)) return nullptr;
  zem_hash_table *table = &handle->section_table;
  // Most names are new to the handle: the hash found missing links the entry.
  const uint32_t hash = zem_hash_string(name);
  auto *existing = reinterpret_cast<zem_section_entry *>(
      zem_hash_lookup_with_hash(table, name, hash, false, false));
  if (existing == nullptr || existing->section.name == nullptr) {
    zem_section_entry *entry =
        existing ? existing
                 : reinterpret_cast<zem_section_entry *>(zem_hash_link_new_entry(table, name, hash));
    return entry ? new_section(handle, entry, entry->root.string, flags) : nullptr;
  }
  // The entry is made through the table's own constructor function, because a lookup by this name
  // would return the existing entry.
  auto *entry = reinterpret_cast<zem_section_entry *>(table->new_entry(nullptr, table, name));
  if (entry == nullptr) return nullptr;
  // Same-named sections follow each other in the bucket.
  entry->root.string = existing->root.string;
  entry->root.hash = existing->root.hash;
  // The new entry goes directly behind the one found, not behind the last duplicate. Adding three
  // sections of one name therefore chains them as first, third, second, while the handle's section
  // list keeps the order of creation.
  entry->root.next = existing->root.next;
  existing->root.next = &entry->root;
  return new_section(handle, entry, entry->root.string, flags);
}

zem_section_record *zem_add_duplicate_section(zem_file *handle, const char *name) {
  return zem_add_duplicate_section_with_flags(handle, name, 0);
}

zem_section_record *zem_find_section(const zem_file *handle, const char *name) {
  zem_section_entry *entry = lookup(handle, name, false);
  return entry != nullptr && entry->section.name != nullptr ? &entry->section : nullptr;
}

// Goes on through the rest of the hash bucket, passing over unused entries and other names that
// share it. The section must live in a table, as entry_of requires.
zem_section_record *zem_find_next_section_same_name(const zem_file *handle,
                                                    const zem_section_record *section) {
  const char *name = section->name;
  for (zem_hash_entry *e = entry_of(section)->root.next; e != nullptr; e = e->next) {
    auto *entry = reinterpret_cast<zem_section_entry *>(e);
    if (entry->section.name != nullptr && strcmp(entry->section.name, name) == 0)
      return &entry->section;
  }
  // A null handle keeps the search inside the section's own file. Otherwise it moves on to the
  // input files after this one, so the handle must be a link input: an output keeps its hash table
  // in the same field.
  if (handle == nullptr) return nullptr;
  for (auto *input = static_cast<const zem_file *>(handle->link_next_or_table); input != nullptr;
       input = static_cast<const zem_file *>(input->link_next_or_table))
    if (zem_section_record *found = zem_find_section(input, name)) return found;
  return nullptr;
}

zem_section_record *zem_find_linker_created_section(const zem_file *handle, const char *name) {
  zem_section_record *section = zem_find_section(handle, name);
  // The null handle stops the walk from crossing into other input files when this one has no
  // linker-created section of the name.
  while (section != nullptr && (section->flags & ZEM_SEC_LINKER_CREATED) == 0)
    section = zem_find_next_section_same_name(nullptr, section);
  return section;
}

// Tries same-named sections in bucket order, which can differ from the order of creation when
// there are more than two.
zem_section_record *zem_find_section_if_named(zem_file *handle, const char *name,
                                              zem_section_predicate predicate, void *data) {
  for (zem_section_record *s = zem_find_section(handle, name); s != nullptr;
       s = zem_find_next_section_same_name(nullptr, s))
    if (predicate(handle, s, data)) return s;
  return nullptr;
}

zem_section_record *zem_find_section_where(zem_file *handle, zem_section_predicate predicate,
                                           void *data) {
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
    if (predicate(handle, s, data)) return s;
  return nullptr;
}

void zem_map_over_sections(zem_file *handle,
                           void (*function)(zem_file *, zem_section_record *, void *),
                           void *data) {
  uint32_t calls = 0;
  // The next pointer is read after the callback returns. A callback that unlinks its own section
  // clears that pointer and ends the walk early, while a section it appends is still visited.
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next, ++calls)
    function(handle, s, data);
  // The list and section_count must agree. Since zem_unlink_section leaves the count alone,
  // whoever unlinks a section has to adjust it before the next walk.
  if (calls != handle->section_count) ZEM_ABORT("zem/section", "zem_map_over_sections");
}

// Tries templ.N with rising N until the handle has no such section, and returns the name in a
// block the caller owns. Without a counter the search starts at 1.
char *zem_get_unique_section_name(zem_file *handle, const char *templ, int *counter) {
  constexpr int kLast = 999999;
  int number = counter != nullptr ? *counter : 1;
  if (number > kLast) ZEM_ABORT("zem/section", "zem_get_unique_section_name");
  // Eight extra bytes cover the dot, up to six digits and the NUL.
  const size_t length = strlen(templ) + 8;
  char *name = static_cast<char *>(checked_malloc(length));
  for (;;) {
    snprintf(name, length, "%s.%d", templ, number);
    if (zem_find_section(handle, name) == nullptr) break;
    if (++number >= kLast) ZEM_ABORT("zem/section", "zem_get_unique_section_name");
  }
  // Storing the number after the one used lets the next call start past it: if .text.1 is taken
  // and .text.2 is returned, the counter becomes 3.
  if (counter != nullptr) *counter = number + 1;
  return name;
}

uint32_t zem_next_section_id() { return next_section_id; }

// From here until the destructor, sections made on this thread draw their ids from taken_ and
// leave the shared counter alone.
zem_provisional_section_ids::zem_provisional_section_ids() { provisional_ids = &taken_; }

// Resets to the shared counter and not to an earlier provisional one, so two of these objects must
// not be nested on a thread.
zem_provisional_section_ids::~zem_provisional_section_ids() { provisional_ids = nullptr; }

// Turns provisional ids into final ones by adding the shared counter, which moves on only
// afterwards. With the counter at 40, ids 0, 1 and 2 and taken 3 become 40, 41 and 42, and the
// counter 43. Running it twice on a section would shift its id twice.
void zem_number_provisional_sections(zem_section_record *const *sections, std::size_t count,
                                     uint32_t taken) {
  for (std::size_t i = 0; i < count; ++i) sections[i]->id += next_section_id;
  next_section_id += taken;
}

// Empties the table and the list together, so that no lookup finds a section the list no longer
// holds. Nothing is freed here; the entries merely become unreachable through the handle.
void zem_reset_section_list(zem_file *handle) {
  zem_hash_table &table = handle->section_table;
  if (table.buckets != nullptr) std::fill_n(table.buckets, table.size, nullptr);
  table.count = 0;
  handle->first_section = nullptr;
  handle->last_section = nullptr;
  handle->section_count = 0;
}

// Takes the section off the list only. Its hash entry stays, so zem_find_section still finds it by
// name, and section_count is unchanged.
void zem_unlink_section(zem_file *handle, zem_section_record *section) {
  if (section->prev != nullptr)
    section->prev->next = section->next;
  else
    handle->first_section = section->next;
  if (section->next != nullptr)
    section->next->prev = section->prev;
  else
    handle->last_section = section->prev;
  section->next = section->prev = nullptr;
}

bool zem_assign_section_flags(zem_file *, zem_section_record *section, uint32_t flags) {
  section->flags = flags;
  return true;
}

// The record and its hash entry must change together, or lookups would go on using the old key.
// The name is kept by pointer, so it has to live as long as the section.
void zem_change_section_name(zem_file *handle, zem_section_record *section, const char *name) {
  section->name = name;
  zem_hash_rename(&handle->section_table, name, &entry_of(section)->root);
}

bool zem_assign_section_size(zem_file *handle, zem_section_record *section, uint32_t size) {
  if (output_has_begun(handle)) return false;
  section->size = size;
  return true;
}

// Stores the pointer without copying the array, which must therefore outlive its use by the
// section. _zem_generic_relocated_section_contents appends at reloc_count, so the count given here
// is where it would continue.
void zem_set_section_relocs(zem_file *, zem_section_record *section,
                            zem_reloc_record **relocations, uint32_t count) {
  section->output_relocations = relocations;
  section->reloc_count = count;
}

bool zem_write_section_contents(zem_file *handle, zem_section_record *section, const void *data,
                                int64_t offset, uint64_t count) {
  if ((section->flags & ZEM_SEC_HAS_CONTENTS) == 0) {
    zem_set_error(ZEM_ERR_NO_CONTENTS);
    return false;
  }
  if (limit_exceeded(offset, count, section->size)) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  if (!zem_open_for_writing(handle)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // Keeps an in-memory copy in step with the file. The copy is skipped when data already is that
  // place in the contents, and memmove allows for data that partly overlaps it.
  if (section->contents != nullptr && data != section->contents + offset && count != 0)
    memmove(section->contents + offset, data, count);
  if (!handle->target->write_section_bytes(handle, section, data, offset, count)) return false;
  // Set only after a successful write; from then on, adding sections and changing sizes are
  // refused.
  handle->output_has_begun = 1;
  return true;
}

bool zem_read_section_contents(zem_file *handle, zem_section_record *section, void *buffer,
                               int64_t offset, uint64_t count) {
  // Constructor sections read as zeros before any range test, so the buffer must hold count bytes
  // whatever the section's size.
  if (section->flags & ZEM_SEC_CONSTRUCTOR) {
    memset(buffer, 0, count);
    return true;
  }
  // A handle being read still has its bytes at the size before relaxation, so that is the limit
  // there; a handle open for writing is held to the current size.
  const uint64_t limit = handle->direction != ZEM_DIR_WRITE && section->size_before_relax != 0
                             ? section->size_before_relax
                             : section->size;
  if (limit_exceeded(offset, count, limit)) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  if (count == 0) return true;
  // A section without contents, such as .bss, has no bytes in the file and reads as zeros within
  // its size.
  if ((section->flags & ZEM_SEC_HAS_CONTENTS) == 0) {
    memset(buffer, 0, count);
    return true;
  }
  if (section->flags & ZEM_SEC_IN_MEMORY) {
    if (section->contents == nullptr) {
      // With the flag cleared, a later read no longer stops here but goes to the target's reader.
      section->flags &= ~ZEM_SEC_IN_MEMORY;
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return false;
    }
    memcpy(buffer, section->contents + offset, count);
    return true;
  }
  return handle->target->read_section_bytes(handle, section, buffer, offset, count);
}

bool _zem_generic_attach_section_symbol(zem_file *handle, zem_section_record *section) {
  zem_symbol_record *symbol = handle->target->new_symbol(handle);
  if (symbol == nullptr) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = ZEM_SYM_SECTION;
  symbol->section = section;
  section->symbol = symbol;
  // The slot points at the section's own symbol field, so a relocation holding the slot sees a
  // symbol that is put there later.
  section->symbol_slot = &section->symbol;
  return true;
}

// The standard sections have no owner, so they give null without a target being asked.
const char *zem_section_group_name(const zem_section_record *section) {
  zem_file *owner = section->owner;
  return owner != nullptr ? owner->target->section_group_name(owner, section) : nullptr;
}

// Checks that the file is long enough for the section before a reader allocates for it. Handles
// not opened purely for reading, and sections whose bytes are absent, in memory or made by the
// linker, pass untested.
bool zem_section_bytes_in_file(zem_file *handle, const zem_section_record *section) {
  if (handle->direction != ZEM_DIR_READ) return true;
  if ((section->flags & ZEM_SEC_HAS_CONTENTS) == 0 || section->contents != nullptr ||
      (section->flags & (ZEM_SEC_IN_MEMORY | ZEM_SEC_LINKER_CREATED)) != 0 ||
      section->compress_status == ZEM_COMPRESS_IN_MEMORY)
    return true;
  // What counts is the size on disk: a section of 1000 bytes stored compressed in 300 is tested
  // for 300.
  const uint32_t stored = section->compress_status == ZEM_COMPRESS_STORED ? section->compressed_size
                          : section->size_before_relax != 0          ? section->size_before_relax
                                                                     : section->size;
  return zem_range_in_file(handle, section->file_position, stored);
}

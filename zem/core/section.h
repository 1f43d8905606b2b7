// Sections: named ranges of a file's contents with addresses, sizes, flags and
// relocations, kept per handle in creation order and in the handle's section
// table by name; and the four standard sections shared by all handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem/core/hash.h"

struct zem_file;
struct zem_symbol_record;
struct zem_reloc_record;
struct zem_line_number;

inline constexpr uint32_t ZEM_SEC_ALLOC = 0x1;
inline constexpr uint32_t ZEM_SEC_LOAD = 0x2;
inline constexpr uint32_t ZEM_SEC_RELOC = 0x4;
inline constexpr uint32_t ZEM_SEC_READONLY = 0x8;
inline constexpr uint32_t ZEM_SEC_CODE = 0x10;
inline constexpr uint32_t ZEM_SEC_DATA = 0x20;
inline constexpr uint32_t ZEM_SEC_CONSTRUCTOR = 0x80;
inline constexpr uint32_t ZEM_SEC_HAS_CONTENTS = 0x100;
inline constexpr uint32_t ZEM_SEC_NEVER_LOAD = 0x200;
inline constexpr uint32_t ZEM_SEC_THREAD_LOCAL = 0x400;
inline constexpr uint32_t ZEM_SEC_IS_COMMON = 0x1000;
inline constexpr uint32_t ZEM_SEC_DEBUGGING = 0x2000;
inline constexpr uint32_t ZEM_SEC_IN_MEMORY = 0x4000;
inline constexpr uint32_t ZEM_SEC_EXCLUDE = 0x8000;
inline constexpr uint32_t ZEM_SEC_LINK_ONCE = 0x20000;
inline constexpr uint32_t ZEM_SEC_LINK_DUPLICATES = 0xC0000;
inline constexpr uint32_t ZEM_SEC_LINK_DUPLICATES_DISCARD = 0;
inline constexpr uint32_t ZEM_SEC_LINK_DUPLICATES_ONE_ONLY = 0x40000;
inline constexpr uint32_t ZEM_SEC_LINK_DUPLICATES_SAME_SIZE = 0x80000;
inline constexpr uint32_t ZEM_SEC_LINK_DUPLICATES_SAME_CONTENTS = 0xC0000;
inline constexpr uint32_t ZEM_SEC_LINKER_CREATED = 0x100000;
inline constexpr uint32_t ZEM_SEC_KEEP = 0x200000;
inline constexpr uint32_t ZEM_SEC_SMALL_DATA = 0x400000;
inline constexpr uint32_t ZEM_SEC_MERGE = 0x800000;
inline constexpr uint32_t ZEM_SEC_STRINGS = 0x1000000;
inline constexpr uint32_t ZEM_SEC_GROUP = 0x2000000;
inline constexpr uint32_t ZEM_SEC_RENAME = 0x10000000;

// Compression states of a section's contents.
enum : unsigned {
  ZEM_COMPRESS_NONE = 0,
  ZEM_COMPRESS_IN_MEMORY = 1,
  ZEM_COMPRESS_STORED = 2,
};

// Section contributes addresses only (just-symbols inputs).
inline constexpr unsigned ZEM_INFO_JUST_SYMS = 4;

// One per section of every input, hundreds of thousands in a link of many
// small inputs: the 4-byte fields go in pairs so that no padding falls
// before an 8-byte one.
struct zem_section_record {
  const char *name;
  uint32_t id;
  uint32_t index;
  zem_section_record *next;
  zem_section_record *prev;
  uint32_t flags;

  unsigned address_fixed : 1;
  unsigned linker_mark : 1;
  unsigned unused_mark : 1;
  unsigned gc_mark : 1;
  unsigned compress_status : 2;
  unsigned segment_mark : 1;
  unsigned info_type : 3;
  unsigned use_rela : 1;
  unsigned format_flags : 6;

  uint32_t address;
  uint32_t load_address;
  uint32_t size;
  uint32_t size_before_relax;
  uint32_t compressed_size;
  uint32_t alignment_power;
  void *relax_table;
  uint32_t relax_count;
  uint32_t output_offset;
  zem_section_record *output_section;
  zem_reloc_record *relocations;
  zem_reloc_record **output_relocations;
  uint32_t reloc_count;
  int32_t target_index;
  int64_t file_position;
  int64_t reloc_file_position;
  int64_t line_file_position;
  void *user_data;
  uint8_t *contents;
  zem_line_number *line_numbers;
  uint32_t line_number_count;
  uint32_t entry_size;
  zem_section_record *kept_section;
  int64_t moving_line_file_position;
  void *format_section_data;
  void *constructor_chain;
  zem_file *owner;
  zem_symbol_record *symbol;
  zem_symbol_record **symbol_slot;
  void *map_head;
  void *map_tail;
};

// A section-table entry: the hash header with the section record after it.
struct zem_section_entry {
  zem_hash_entry root;
  zem_section_record section;
};

// The section-table entry constructor of every handle.
zem_hash_entry *_zem_section_new_entry(zem_hash_entry *entry, zem_hash_table *table,
                                       const char *key);

// The four standard sections.
extern zem_section_record zem_com_section;
extern zem_section_record zem_und_section;
extern zem_section_record zem_abs_section;
extern zem_section_record zem_ind_section;
inline bool zem_is_com_section(const zem_section_record *s) { return s == &zem_com_section; }
inline bool zem_is_und_section(const zem_section_record *s) { return s == &zem_und_section; }
inline bool zem_is_abs_section(const zem_section_record *s) { return s == &zem_abs_section; }
inline bool zem_is_ind_section(const zem_section_record *s) { return s == &zem_ind_section; }

zem_section_record *zem_make_section_or_existing(zem_file *handle, const char *name);
zem_section_record *zem_add_section_with_flags(zem_file *handle, const char *name,
                                               uint32_t flags);
zem_section_record *zem_add_section(zem_file *handle, const char *name);
zem_section_record *zem_add_duplicate_section_with_flags(zem_file *handle, const char *name,
                                                         uint32_t flags);
zem_section_record *zem_add_duplicate_section(zem_file *handle, const char *name);
zem_section_record *zem_find_section(const zem_file *handle, const char *name);
zem_section_record *zem_find_next_section_same_name(const zem_file *handle,
                                                    const zem_section_record *section);
zem_section_record *zem_find_linker_created_section(const zem_file *handle, const char *name);
using zem_section_predicate = bool (*)(zem_file *, zem_section_record *, void *);
zem_section_record *zem_find_section_if_named(zem_file *handle, const char *name,
                                              zem_section_predicate predicate, void *data);
zem_section_record *zem_find_section_where(zem_file *handle, zem_section_predicate predicate,
                                           void *data);
void zem_map_over_sections(zem_file *handle,
                           void (*function)(zem_file *, zem_section_record *, void *),
                           void *data);
char *zem_get_unique_section_name(zem_file *handle, const char *templ, int *counter);
uint32_t zem_next_section_id();
// While it lives, the sections made on the calling thread (ahead of the
// main thread, for a handle of its own) take provisional ids, counting from
// 0, instead of the next ones of the link.
class zem_provisional_section_ids {
 public:
  zem_provisional_section_ids();
  ~zem_provisional_section_ids();
  zem_provisional_section_ids(const zem_provisional_section_ids &) = delete;
  zem_provisional_section_ids &operator=(const zem_provisional_section_ids &) = delete;
  uint32_t taken() const { return taken_; }

 private:
  uint32_t taken_ = 0;
};
// Gives sections numbered provisionally the ids they would have had had
// they been made now, using up `taken` ids.
void zem_number_provisional_sections(zem_section_record *const *sections, std::size_t count,
                                     uint32_t taken);
void zem_reset_section_list(zem_file *handle);
// Visits the sections of `count` section lists given by their first
// sections: each list in its order, several lists side by side. Following
// one long list is a chain of cache misses; walking a few lists at once
// overlaps them, ZEM_SECTION_LISTS_TOGETHER at a time. `visit(i, section)`
// is told which list the section is on.
inline constexpr size_t ZEM_SECTION_LISTS_TOGETHER = 16;
template <typename Visit>
void zem_walk_section_lists_together(zem_section_record *const *heads, size_t count,
                                     Visit &&visit) {
  constexpr size_t kTogether = ZEM_SECTION_LISTS_TOGETHER;
  for (size_t from = 0; from < count; from += kTogether) {
    const size_t lists = count - from < kTogether ? count - from : kTogether;
    zem_section_record *at[kTogether];
    for (size_t i = 0; i < lists; ++i) at[i] = heads[from + i];
    for (bool active = true; active;) {
      active = false;
      for (size_t i = 0; i < lists; ++i) {
        zem_section_record *s = at[i];
        if (s == nullptr) continue;
        active = true;
        at[i] = s->next;
        visit(from + i, s);
      }
    }
  }
}
// Takes `section` out of the handle's section list and clears its links;
// the section count is left to the caller, who may link it in again.
void zem_unlink_section(zem_file *handle, zem_section_record *section);

bool zem_assign_section_flags(zem_file *handle, zem_section_record *section, uint32_t flags);
void zem_change_section_name(zem_file *handle, zem_section_record *section, const char *name);
bool zem_assign_section_size(zem_file *handle, zem_section_record *section, uint32_t size);
void zem_set_section_relocs(zem_file *handle, zem_section_record *section,
                            zem_reloc_record **relocations, uint32_t count);

bool zem_write_section_contents(zem_file *handle, zem_section_record *section, const void *data,
                                int64_t offset, uint64_t count);
bool zem_read_section_contents(zem_file *handle, zem_section_record *section, void *buffer,
                               int64_t offset, uint64_t count);

// The name of the section group a section is a member of, as its format
// records it; null for a section in none, for a group section itself, and
// for a section without an owner.
const char *zem_section_group_name(const zem_section_record *section);

// Whether the bytes an input section keeps in its file (its stored form when
// compressed) lie within that file or archive member; sections without
// bytes, made by the linker, or whose contents are already in memory always
// do, and so do the sections of an output. Checked before a buffer is sized from the section, so that a damaged
// size is refused as a truncated file instead of asking for gigabytes.
bool zem_section_bytes_in_file(zem_file *handle, const zem_section_record *section);

bool _zem_generic_attach_section_symbol(zem_file *handle, zem_section_record *section);

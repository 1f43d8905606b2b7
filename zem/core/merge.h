// Merged sections: input sections of constants of one entity size, or of
// zero-terminated strings, whose duplicates are stored once in the output;
// a string that is the tail of another is stored as a pointer into it.
// The ELF linker registers each mergeable input section, runs the merging
// pass once, writes the merged contents and maps offsets through them.
#pragma once

#include <cstdint>
#include <vector>

#include "zem/core/hash.h"

class work_pool;
struct zem_file;
struct zem_section_record;
struct zem_link_params;
struct zem_merge_section;

struct zem_merge_entry {
  zem_hash_entry root;  // the item's bytes and hash
  uint32_t length;      // with the terminator for strings; 0: replaced
  uint32_t alignment;   // bytes; 0 once a tail of another entry (or replaced)
  union {
    uint32_t index;          // offset in the merged section
    zem_merge_entry *tail;   // the entry this one is the tail of
  } index_or_tail;
  zem_merge_section *section;  // the section that holds the entry
  zem_merge_entry *next;       // addition order
};

struct zem_merge_table {
  // The entries, spread over shards by their hash so that each shard can be
  // filled on a thread of its own; the first shard's pool also holds the
  // items and spans of the sections.
  std::vector<zem_hash_table> shards;
  uint32_t count;
  zem_merge_entry *first;
  zem_merge_entry *last;
  uint32_t entity_size;
  bool is_strings;
};

// Where an item of an input section starts, its length there and the entry
// that stands for it.
struct zem_merge_item {
  uint32_t offset;
  uint32_t length;
  zem_merge_entry *entry;
};

struct zem_merge_section {
  zem_merge_section *next;
  zem_section_record *input;
  void **info_slot;
  zem_merge_table *table;
  zem_merge_entry *first_item;
  zem_merge_item *items;  // in offset order, once the merging pass has run
  uint32_t item_count;
  // Made with the items: spans[b] is the first item that starts
  // at or past b << span_shift, for the span_count spans up to the last
  // item, and spans[span_count] is item_count (none: lookups search).
  uint32_t *spans;
  uint32_t span_count;
  uint32_t span_shift;
  uint8_t contents[1];  // the section's bytes (plus one zero entity for strings)
};

struct zem_merge_group {
  zem_merge_group *next;
  zem_merge_section *last_section;  // of a circular list until the merging pass
  zem_merge_table *table;
  // What the merging pass's first step leaves its second: the head of the
  // list it opened, and how many of the sections, in list order, had their
  // items merged before memory ran out; none counted when the sections could
  // not even be listed (the group then stays unmerged without an error).
  zem_merge_section *first_section;
  uint32_t merged_sections;
  bool items_merged;
  bool counted;
};

// Called for each excluded section the merging pass drops.
using zem_merge_remove_hook = void (*)(zem_file *output, zem_section_record *section);

bool _zem_add_merge_section(zem_file *input, zem_merge_group **groups,
                            zem_section_record *section, void **info_slot);
// _zem_add_merge_section in two steps, so that the section's bytes can be
// read into the record by another thread in between. The record, with room
// for the bytes; null when the section stays unmerged (`*failed` false) or
// memory ran out (`*failed` true).
zem_merge_section *_zem_new_merge_record(zem_file *input, zem_section_record *section,
                                         bool *failed);
// Reads the section's bytes into the record, unless `contents_read`, and
// puts the record in its group; false (and a null *info_slot) when they
// cannot be read or memory runs out.
bool _zem_join_merge_group(zem_file *input, zem_merge_group **groups, zem_merge_section *ms,
                           void **info_slot, bool contents_read);
bool _zem_finish_merge_groups(zem_file *output, zem_link_params *params,
                              zem_merge_group *groups, zem_merge_remove_hook remove);
// Who merges: the groups of at least min_shared_bytes are merged by the
// pool's workers together with the calling thread, the others by the calling
// thread alone. The result is the same either way.
struct zem_merge_workers {
  work_pool &pool;
  uint64_t min_shared_bytes;
};
// The workers that _zem_finish_merge_groups uses.
zem_merge_workers _zem_shared_merge_workers();
// _zem_finish_merge_groups with the given workers (it uses the shared pool).
bool _zem_finish_merge_groups_with(const zem_merge_workers &workers, zem_file *output,
                                   zem_merge_group *groups, zem_merge_remove_hook remove);
// The merging pass of a group in its two steps, which the pass above takes
// in turn for each group not merged yet. The first merges the items of the
// group's sections and changes nothing but the group's table and its
// sections' records, so that it may run while other threads read the section
// records; memory it lacks for the items is reported by the second step,
// which gives the sections their merged sizes and flags.
void _zem_merge_group_items(zem_merge_group *group, const zem_merge_workers &workers);
void _zem_place_merged_group(zem_file *output, zem_merge_group *group,
                             zem_merge_remove_hook remove);
// Makes the zeroed `group` the group of `sections` (records of one class,
// their bytes read) with a table of its own, leaving the records' sections
// and info slots alone; false when memory runs out.
bool _zem_gather_merge_group(zem_merge_group *group,
                             const std::vector<zem_merge_section *> &sections);
// Takes for `group`, whose sections are `sections` in list order, the items
// that the first step merged in `merged` from the same sections; false (and
// nothing taken) when `group` lists other sections.
bool _zem_take_merged_items(zem_merge_group *group, zem_merge_group *merged,
                            const std::vector<zem_merge_section *> &sections);
// Forgets the items that the first step left in the records of `sections`,
// merged in a group that will not be used.
void _zem_forget_merged_items(const std::vector<zem_merge_section *> &sections);
bool _zem_write_merged_section(zem_file *output, zem_section_record *section,
                               zem_merge_section *record);
// Maps `offset` in *section to the merged section holding it (*section is
// updated) and returns the offset there.
uint32_t _zem_merged_section_offset(zem_file *output, zem_section_record **section,
                                    zem_merge_section *record, uint32_t offset);
void _zem_release_merge_groups(zem_merge_group *groups);

// ELF string tables for writing: insertion with reference counts, snapshots
// and rollback, suffix merging and the image writer.
#include "zem/elf/elf-strtab.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "support/chunkpool.h"
#include "support/tailsort.h"
#include "support/work_pool.h"
#include "zem/core/errors.h"
#include "zem/core/gathered_writer.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"

namespace {

constexpr uint32_t kInitialCapacity = 64;
constexpr uint32_t kSmallIndex = 256;
constexpr uint32_t kLargestIndex = 1u << 28;

// The last character of a live string, its length without the terminator.
unsigned char last_character(const zem_elf_strtab_entry *e) {
  return static_cast<unsigned char>(e->string[e->length - 1]);
}

// The least power of two that holds `strings` at three quarters full.
uint32_t cells_for(uint32_t strings) {
  const uint64_t wanted = uint64_t{strings} + (uint64_t{strings} + 2) / 3;
  uint64_t cells = kSmallIndex;
  while (cells < wanted && cells < kLargestIndex) cells *= 2;
  return static_cast<uint32_t>(cells);
}

void index_slot(zem_elf_strtab *table, uint32_t slot) {
  const uint32_t hash = table->entries[slot]->hash;
  uint32_t i = hash & table->index_mask;
  while (table->index[i] != 0) i = (i + 1) & table->index_mask;
  table->index[i] = uint64_t{hash} << 32 | slot;
}

// Indexes the slots 1 to size - 1 afresh.
void refill_index(zem_elf_strtab *table) {
  std::fill_n(table->index, uint64_t{table->index_mask} + 1, 0);
  for (uint32_t slot = 1; slot < table->size; ++slot) index_slot(table, slot);
}

bool resize_index(zem_elf_strtab *table, uint32_t cells) {
  auto *index = static_cast<uint64_t *>(zem_heap_alloc_array(cells, sizeof(uint64_t)));
  if (index == nullptr) return false;
  free(table->index);
  table->index = index;
  table->index_mask = cells - 1;
  refill_index(table);
  return true;
}

}  // namespace

// A block's entries follow its header.
struct zem_elf_strtab_block {
  zem_elf_strtab_block *older;
};

namespace {

// Blocks grow with the table, from a few entries for a small one.
constexpr uint32_t kFirstBlockEntries = 64;
constexpr uint32_t kLargestBlockEntries = 8192;

zem_elf_strtab_entry *new_entry(zem_elf_strtab *table) {
  if (table->block_room == 0) {
    const uint32_t entries = std::clamp(table->size, kFirstBlockEntries, kLargestBlockEntries);
    auto *block = static_cast<zem_elf_strtab_block *>(
        zem_heap_alloc(sizeof(zem_elf_strtab_block) + sizeof(zem_elf_strtab_entry) * entries));
    if (block == nullptr) return nullptr;
    block->older = table->blocks;
    table->blocks = block;
    table->block_room = entries;
  }
  // Taken from the block's end down.
  return reinterpret_cast<zem_elf_strtab_entry *>(table->blocks + 1) + --table->block_room;
}

}  // namespace

zem_elf_strtab *zem_elf_strtab_create() { return zem_elf_strtab_create_sized(0); }

// Room for the strings foretold, so that the slots are not copied as the
// table grows: its last doubling would hold both copies at once.
bool zem_elf_strtab_reserve(zem_elf_strtab *table, uint32_t strings) {
  const uint64_t slots = std::min<uint64_t>(uint64_t{table->size} + strings, UINT32_MAX);
  if (slots > table->capacity) {
    auto *grown = static_cast<zem_elf_strtab_entry **>(
        zem_heap_realloc_array(table->entries, slots, sizeof(zem_elf_strtab_entry *)));
    if (grown == nullptr) return false;
    table->entries = grown;
    table->capacity = static_cast<uint32_t>(slots);
  }
  const uint32_t cells = cells_for(static_cast<uint32_t>(slots - 1));
  return cells <= table->index_mask + 1 || resize_index(table, cells);
}

zem_elf_strtab *zem_elf_strtab_create_sized(uint32_t strings) {
  auto *table = static_cast<zem_elf_strtab *>(zem_heap_zalloc(sizeof(zem_elf_strtab)));
  if (table == nullptr) return nullptr;
  table->size = 1;
  table->pool = chunkpool_new();
  table->entries = static_cast<zem_elf_strtab_entry **>(
      zem_heap_alloc_array(kInitialCapacity, sizeof(zem_elf_strtab_entry *)));
  table->capacity = table->entries != nullptr ? kInitialCapacity : 0;
  if (table->pool == nullptr || table->entries == nullptr || !resize_index(table, cells_for(0)) ||
      !zem_elf_strtab_reserve(table, strings)) {
    if (table->pool == nullptr) zem_set_error(ZEM_ERR_NO_MEMORY);
    zem_elf_strtab_destroy(table);
    return nullptr;
  }
  return table;
}

void zem_elf_strtab_destroy(zem_elf_strtab *table) {
  if (table == nullptr) return;
  if (table->pool != nullptr) chunkpool_destroy(table->pool);
  for (zem_elf_strtab_block *block = table->blocks; block != nullptr;) {
    zem_elf_strtab_block *older = block->older;
    free(block);
    block = older;
  }
  free(table->index);
  free(table->entries);
  free(table);
}

namespace {

// Inserts a nonempty string of known length and hash.
uint32_t insert_known(zem_elf_strtab *table, const char *string, size_t length, uint32_t hash,
                      bool copy) {
  ZEM_ASSERT("zem/elf-strtab", table->byte_size == 0);
  ZEM_ASSERT("zem/elf-strtab", length < 0x7fffffff);
  uint32_t i = hash & table->index_mask;
  for (uint64_t cell; (cell = table->index[i]) != 0; i = (i + 1) & table->index_mask) {
    if (cell >> 32 != hash) continue;
    zem_elf_strtab_entry *e = table->entries[static_cast<uint32_t>(cell)];
    if (static_cast<size_t>(e->length) == length + 1 && memcmp(e->string, string, length) == 0) {
      ++e->ref_count;
      return e->slot_or_offset;
    }
  }

  // A new string takes the next slot; the index doubles past three quarters.
  // An index that cannot double fills up further, and fails only when full.
  const uint64_t cells = uint64_t{table->index_mask} + 1;
  if (uint64_t{table->size} * 4 > cells * 3) {
    const zem_error_code before = zem_current_error();
    if (cells >= kLargestIndex || !resize_index(table, static_cast<uint32_t>(cells * 2))) {
      zem_set_error(before);
      if (table->size >= cells) {
        zem_set_error(ZEM_ERR_NO_MEMORY);
        return static_cast<uint32_t>(-1);
      }
    }
  }
  if (table->size == table->capacity) {
    auto *grown = static_cast<zem_elf_strtab_entry **>(zem_heap_realloc_array(
        table->entries, uint64_t{table->capacity} * 2, sizeof(zem_elf_strtab_entry *)));
    if (grown == nullptr) return static_cast<uint32_t>(-1);
    table->entries = grown;
    table->capacity *= 2;
  }
  char *stored = copy ? static_cast<char *>(chunkpool_get(table->pool, length + 1)) : nullptr;
  zem_elf_strtab_entry *e = copy && stored == nullptr ? nullptr : new_entry(table);
  if (e == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return static_cast<uint32_t>(-1);
  }
  *e = zem_elf_strtab_entry{};
  if (copy) {
    memcpy(stored, string, length + 1);
    string = stored;
  }
  e->string = string;
  e->hash = hash;
  e->length = static_cast<int32_t>(length + 1);
  e->ref_count = 1;
  e->slot_or_offset = table->size;
  table->entries[table->size++] = e;
  index_slot(table, e->slot_or_offset);
  return e->slot_or_offset;
}

}  // namespace

uint32_t zem_elf_strtab_insert(zem_elf_strtab *table, const char *string, bool copy) {
  if (*string == '\0') return 0;
  const size_t length = strlen(string);
  return insert_known(table, string, length, zem_elf_strtab_hash(string, length), copy);
}

// Output string tables hold many names that differ only in their digits
// ("f_12_3", "f_12_30"), on which the general string hash often collides:
// the index uses a stronger one.
uint32_t zem_elf_strtab_hash(const char *string, size_t length) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(std::string_view(string, length)));
}

uint32_t zem_elf_strtab_insert_hashed(zem_elf_strtab *table, const char *string, size_t length,
                                      uint32_t hash) {
  return insert_known(table, string, length, hash, false);
}

void zem_elf_strtab_prefetch(const zem_elf_strtab *table, uint32_t hash) {
  __builtin_prefetch(&table->index[hash & table->index_mask]);
}

void zem_elf_strtab_ref(zem_elf_strtab *table, uint32_t index) {
  if (index == 0 || index == static_cast<uint32_t>(-1)) return;
  ZEM_ASSERT("zem/elf-strtab", table->byte_size == 0);
  ZEM_ASSERT("zem/elf-strtab", index < table->size);
  if (index < table->size) ++table->entries[index]->ref_count;
}

void zem_elf_strtab_unref(zem_elf_strtab *table, uint32_t index) {
  if (index == 0 || index == static_cast<uint32_t>(-1)) return;
  ZEM_ASSERT("zem/elf-strtab", table->byte_size == 0);
  ZEM_ASSERT("zem/elf-strtab", index < table->size);
  if (index >= table->size) return;
  ZEM_ASSERT("zem/elf-strtab", table->entries[index]->ref_count > 0);
  --table->entries[index]->ref_count;
}

uint32_t zem_elf_strtab_ref_count(const zem_elf_strtab *table, uint32_t index) {
  return index != 0 && index < table->size ? table->entries[index]->ref_count : 0;
}

void zem_elf_strtab_zero_refs(zem_elf_strtab *table) {
  for (uint32_t i = 1; i < table->size; ++i) table->entries[i]->ref_count = 0;
}

zem_elf_strtab_snapshot_record *zem_elf_strtab_snapshot(const zem_elf_strtab *table) {
  auto *saved = static_cast<zem_elf_strtab_snapshot_record *>(
      zem_heap_alloc(sizeof(zem_elf_strtab_snapshot_record) + sizeof(uint32_t) * table->size));
  if (saved == nullptr) return nullptr;
  saved->size = table->size;
  for (uint32_t i = 1; i < table->size; ++i) saved->counts[i - 1] = table->entries[i]->ref_count;
  return saved;
}

void zem_elf_strtab_rollback(zem_elf_strtab *table, const zem_elf_strtab_snapshot_record *saved) {
  ZEM_ASSERT("zem/elf-strtab", table->byte_size == 0);
  ZEM_ASSERT("zem/elf-strtab", saved->size <= table->size);
  const uint32_t old_size = table->size;
  const uint32_t size = std::min(saved->size, old_size);
  table->size = size;
  for (uint32_t i = 1; i < size; ++i) table->entries[i]->ref_count = saved->counts[i - 1];
  for (uint32_t i = size; i < old_size; ++i) {
    table->entries[i]->ref_count = 0;
    table->entries[i]->length = 0;
  }
  // The forgotten strings leave the index.
  if (size != old_size) refill_index(table);
}

uint32_t zem_elf_strtab_length(const zem_elf_strtab *table) {
  return table->byte_size != 0 ? table->byte_size : table->size;
}

namespace {

// Sorts one group of live strings that end in the same character and makes
// each string that ends another one of the group merge into it.
void merge_group(zem_elf_strtab_entry **first, zem_elf_strtab_entry **last) {
  // By characters from the last one backwards; a string that is a suffix of
  // another comes first.
  tailsort(first, last, [](const zem_elf_strtab_entry *e) {
    return std::string_view(e->string, static_cast<size_t>(e->length));
  });
  zem_elf_strtab_entry *owner = last[-1];
  ++owner->length;
  for (zem_elf_strtab_entry **at = last - 1; at-- != first;) {
    zem_elf_strtab_entry *e = *at;
    ++e->length;
    const int32_t own = e->length - 1;
    const int32_t other = owner->length - 1;
    if (e->length < owner->length &&
        memcmp(e->string, owner->string + (other - own), static_cast<size_t>(own)) == 0) {
      e->owner = owner;
      e->length = -e->length;
    } else {
      owner = e;
    }
  }
}

// Fewer live strings than this are merged on the calling thread alone.
constexpr uint32_t kSharedMergeStrings = 4096;

}  // namespace

void zem_elf_strtab_merge_suffixes(zem_elf_strtab *table, work_pool *pool) {
  // Nothing is added once the tails are merged: the index goes first, and
  // the work below and the image reuse its memory.
  free(table->index);
  table->index = nullptr;
  table->index_mask = 0;
  auto **live = static_cast<zem_elf_strtab_entry **>(
      zem_heap_alloc_array(table->size, sizeof(zem_elf_strtab_entry *)));
  if (live != nullptr) {
    // Strings that end in different characters share no tail, so the
    // strings are grouped by their last character and the groups merged
    // apart, each by one task: the result is the same for any number of
    // workers. The lengths leave out the terminators meanwhile.
    std::array<uint32_t, 257> group_start{};
    for (uint32_t i = 1; i < table->size; ++i) {
      zem_elf_strtab_entry *e = table->entries[i];
      if (e->ref_count != 0) {
        --e->length;
        ++group_start[last_character(e) + 1];
      } else {
        e->length = 0;
      }
    }
    for (size_t c = 1; c < group_start.size(); ++c) group_start[c] += group_start[c - 1];
    const uint32_t count = group_start.back();
    std::array<uint32_t, 256> next{};
    std::copy_n(group_start.begin(), next.size(), next.begin());
    for (uint32_t i = 1; i < table->size; ++i) {
      zem_elf_strtab_entry *e = table->entries[i];
      if (e->ref_count != 0) live[next[last_character(e)]++] = e;
    }
    if (count >= kSharedMergeStrings && pool == nullptr) pool = &work_pool::shared();
    task_group merging;
    for (size_t c = 0; c + 1 < group_start.size(); ++c) {
      zem_elf_strtab_entry **first = live + group_start[c];
      zem_elf_strtab_entry **last = live + group_start[c + 1];
      if (first == last) continue;
      if (count < kSharedMergeStrings)
        merge_group(first, last);
      else
        pool->run(merging, [first, last] { merge_group(first, last); });
    }
    merging.wait();
    free(live);
  }

  uint32_t offset = 1;
  if (table->size >= 2) {
    for (uint32_t i = 1; i < table->size; ++i) {
      zem_elf_strtab_entry *e = table->entries[i];
      if (e->ref_count != 0 && e->length > 0) {
        e->slot_or_offset = offset;
        offset += static_cast<uint32_t>(e->length);
      }
    }
  }
  table->byte_size = offset;
  for (uint32_t i = 1; i < table->size; ++i) {
    zem_elf_strtab_entry *e = table->entries[i];
    if (e->ref_count != 0 && e->length < 0)
      e->slot_or_offset = e->owner->slot_or_offset + static_cast<uint32_t>(e->owner->length) +
                          static_cast<uint32_t>(e->length);
  }
}

uint32_t zem_elf_strtab_take_offset(zem_elf_strtab *table, uint32_t index) {
  if (index == 0) return 0;
  ZEM_ASSERT("zem/elf-strtab", index < table->size);
  ZEM_ASSERT("zem/elf-strtab", table->byte_size != 0);
  if (index >= table->size) return 0;
  zem_elf_strtab_entry *e = table->entries[index];
  ZEM_ASSERT("zem/elf-strtab", e->ref_count > 0);
  --e->ref_count;
  return e->slot_or_offset;
}

bool zem_elf_strtab_write(zem_file *handle, const zem_elf_strtab *table) {
  zem_gathered_writer file(handle);
  if (!file.put("", 1)) return false;
  uint32_t written = 1;
  for (uint32_t i = 1; i < table->size; ++i) {
    const zem_elf_strtab_entry *e = table->entries[i];
    ZEM_ASSERT("zem/elf-strtab", e->ref_count == 0);
    if (e->length <= 0) continue;
    if (!file.put(e->string, static_cast<size_t>(e->length))) return false;
    written += static_cast<uint32_t>(e->length);
  }
  ZEM_ASSERT("zem/elf-strtab", written == table->byte_size);
  return file.flush();
}

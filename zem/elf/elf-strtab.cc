// ELF string tables for writing: insertion with reference counts, snapshots
// and rollback, suffix merging and the image writer.
#include "zem/elf/elf-strtab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "support/tailsort.h"
#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"

namespace {

constexpr uint32_t kInitialCapacity = 64;

zem_hash_entry *new_strtab_entry(zem_hash_entry *entry, zem_hash_table *table, const char *key) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(zem_elf_strtab_entry)));
  if (entry == nullptr) return nullptr;
  zem_hash_base_new_entry(entry, table, key);
  auto *e = reinterpret_cast<zem_elf_strtab_entry *>(entry);
  e->slot_or_offset = static_cast<uint32_t>(-1);
  e->ref_count = 0;
  e->length = 0;
  e->owner = nullptr;
  return entry;
}

// Output string tables hold many names that differ only in their digits
// ("f_12_3", "f_12_30"), on which the general string hash often collides;
// their hash table is never walked, so it is keyed by a stronger hash.
uint32_t string_hash(const char *string, size_t length) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(std::string_view(string, length)));
}

bool is_prime(uint32_t n) {
  if (n < 4) return n >= 2;
  if (n % 2 == 0) return false;
  for (uint32_t d = 3; d <= n / d; d += 2)
    if (n % d == 0) return false;
  return true;
}

// The default number of buckets, or for more than it holds the least prime
// number of buckets that takes `strings` entries without growing (the hash
// grows beyond three entries for every four buckets).
uint32_t buckets_for(uint32_t strings) {
  constexpr uint64_t kMost = 0x3fffffff;  // the most buckets a hash table accepts
  const uint32_t fallback = zem_hash_default_capacity();
  const uint64_t wanted = uint64_t{strings} + (uint64_t{strings} + 2) / 3;
  if (wanted <= fallback) return fallback;
  auto n = static_cast<uint32_t>(std::min(wanted, kMost));
  while (n < kMost && !is_prime(n)) ++n;
  return n;
}

}  // namespace

zem_elf_strtab *zem_elf_strtab_create() { return zem_elf_strtab_create_sized(0); }

zem_elf_strtab *zem_elf_strtab_create_sized(uint32_t strings) {
  auto *table = static_cast<zem_elf_strtab *>(zem_heap_zalloc(sizeof(zem_elf_strtab)));
  if (table == nullptr) return nullptr;
  if (!zem_hash_table_init_sized(&table->table, new_strtab_entry, sizeof(zem_elf_strtab_entry),
                                 buckets_for(strings))) {
    free(table);
    return nullptr;
  }
  table->entries = static_cast<zem_elf_strtab_entry **>(
      zem_heap_zalloc_array(kInitialCapacity, sizeof(zem_elf_strtab_entry *)));
  if (table->entries == nullptr) {
    zem_hash_table_release(&table->table);
    free(table);
    return nullptr;
  }
  table->capacity = kInitialCapacity;
  table->size = 1;
  return table;
}

void zem_elf_strtab_destroy(zem_elf_strtab *table) {
  if (table == nullptr) return;
  zem_hash_table_release(&table->table);
  free(table->entries);
  free(table);
}

uint32_t zem_elf_strtab_insert(zem_elf_strtab *table, const char *string, bool copy) {
  if (*string == '\0') return 0;
  ZEM_ASSERT("zem/elf-strtab", table->byte_size == 0);
  const size_t length = strlen(string);
  auto *e = reinterpret_cast<zem_elf_strtab_entry *>(zem_hash_lookup_with_hash(
      &table->table, string, string_hash(string, length), true, copy));
  if (e == nullptr) return static_cast<uint32_t>(-1);
  ++e->ref_count;
  if (e->length != 0) return e->slot_or_offset;
  ZEM_ASSERT("zem/elf-strtab", length < 0x7fffffff);
  e->length = static_cast<int32_t>(length + 1);
  if (table->size == table->capacity) {
    auto *grown = static_cast<zem_elf_strtab_entry **>(zem_heap_realloc_array(
        table->entries, uint64_t{table->capacity} * 2, sizeof(zem_elf_strtab_entry *)));
    if (grown == nullptr) {
      free(table->entries);
      table->entries = nullptr;
      table->capacity = 0;
      return static_cast<uint32_t>(-1);
    }
    table->entries = grown;
    table->capacity *= 2;
  }
  e->slot_or_offset = table->size;
  table->entries[table->size++] = e;
  return e->slot_or_offset;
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
}

uint32_t zem_elf_strtab_length(const zem_elf_strtab *table) {
  return table->byte_size != 0 ? table->byte_size : table->size;
}

void zem_elf_strtab_merge_suffixes(zem_elf_strtab *table) {
  auto **live = static_cast<zem_elf_strtab_entry **>(
      zem_heap_alloc_array(table->size, sizeof(zem_elf_strtab_entry *)));
  if (live != nullptr) {
    uint32_t count = 0;
    for (uint32_t i = 1; i < table->size; ++i) {
      zem_elf_strtab_entry *e = table->entries[i];
      if (e->ref_count != 0) {
        --e->length;
        live[count++] = e;
      } else {
        e->length = 0;
      }
    }
    if (count != 0) {
      // By characters from the last one backwards; a string that is a
      // suffix of another comes first.
      tailsort(live, live + count, [](const zem_elf_strtab_entry *e) {
        return std::string_view(e->root.string, static_cast<size_t>(e->length));
      });
      zem_elf_strtab_entry *owner = live[count - 1];
      ++owner->length;
      for (uint32_t i = count - 1; i-- > 0;) {
        zem_elf_strtab_entry *e = live[i];
        ++e->length;
        const int32_t own = e->length - 1;
        const int32_t other = owner->length - 1;
        if (e->length < owner->length &&
            memcmp(e->root.string, owner->root.string + (other - own), static_cast<size_t>(own)) ==
                0) {
          e->owner = owner;
          e->length = -e->length;
        } else {
          owner = e;
        }
      }
    }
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
  if (zem_write_bytes("", 1, handle) != 1) return false;
  uint32_t written = 1;
  for (uint32_t i = 1; i < table->size; ++i) {
    const zem_elf_strtab_entry *e = table->entries[i];
    ZEM_ASSERT("zem/elf-strtab", e->ref_count == 0);
    if (e->length <= 0) continue;
    if (zem_write_bytes(e->root.string, e->length, handle) != e->length) return false;
    written += static_cast<uint32_t>(e->length);
  }
  ZEM_ASSERT("zem/elf-strtab", written == table->byte_size);
  return true;
}

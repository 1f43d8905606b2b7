// ELF string tables for writing: distinct strings with reference counts,
// finalised once into a compact image in which a string that ends another
// string shares that string's tail.
#pragma once

#include <cstddef>
#include <cstdint>

class work_pool;
struct chunkpool;
struct zem_file;
struct zem_elf_strtab_block;

struct zem_elf_strtab_entry {
  // The string and its hash; the table's index does the chaining.
  const char *string;
  uint32_t hash;
  // strlen + 1 while open; after finalising the byte length of an owning
  // string, the negative length of a merged one, 0 for a dropped one.
  int32_t length;
  uint32_t ref_count;
  // The slot while open; during finalising the owner of a merged string
  // (`owner`); afterwards the string's offset in the image.
  uint32_t slot_or_offset;
  zem_elf_strtab_entry *owner;
};

struct zem_elf_strtab {
  chunkpool *pool;  // the copied strings
  // The entries, carved from blocks of the heap, newest block first: the
  // output's symbol names enter their table at the very end of a link, when
  // the heap holds the memory of earlier steps and a pool would take fresh
  // pages.
  zem_elf_strtab_block *blocks;
  uint32_t block_room;  // entries left in the newest block
  // Open addressing over the slots 1 to size - 1: each cell holds a string's
  // hash in its upper half and its slot in the lower, 0 when free.
  uint64_t *index;
  uint32_t index_mask;  // cells - 1, a power of two less one
  uint32_t size;
  uint32_t capacity;
  uint32_t byte_size;
  zem_elf_strtab_entry **entries;
};

struct zem_elf_strtab_snapshot_record {
  uint32_t size;
  uint32_t counts[1];  // one per slot from 1 to size - 1
};

zem_elf_strtab *zem_elf_strtab_create();
// A table expected to receive about `strings` distinct strings: its index
// starts large enough not to grow for them (0: a small table).
zem_elf_strtab *zem_elf_strtab_create_sized(uint32_t strings);
void zem_elf_strtab_destroy(zem_elf_strtab *table);
// Makes room for about `strings` more distinct strings, so that inserting
// them grows nothing; false when the memory is not to be had.
bool zem_elf_strtab_reserve(zem_elf_strtab *table, uint32_t strings);
uint32_t zem_elf_strtab_insert(zem_elf_strtab *table, const char *string, bool copy);
// The hash by which the table finds the `length` characters of `string`.
uint32_t zem_elf_strtab_hash(const char *string, size_t length);
// Inserts a nonempty string, not copied, whose length and hash
// (zem_elf_strtab_hash) are known already.
uint32_t zem_elf_strtab_insert_hashed(zem_elf_strtab *table, const char *string, size_t length,
                                      uint32_t hash);
// Starts loading the index cell where a string of this hash is looked for
// first, so that a run of insertions does not wait on each cell in turn.
void zem_elf_strtab_prefetch(const zem_elf_strtab *table, uint32_t hash);
void zem_elf_strtab_ref(zem_elf_strtab *table, uint32_t index);
void zem_elf_strtab_unref(zem_elf_strtab *table, uint32_t index);
uint32_t zem_elf_strtab_ref_count(const zem_elf_strtab *table, uint32_t index);
void zem_elf_strtab_zero_refs(zem_elf_strtab *table);
zem_elf_strtab_snapshot_record *zem_elf_strtab_snapshot(const zem_elf_strtab *table);
void zem_elf_strtab_rollback(zem_elf_strtab *table, const zem_elf_strtab_snapshot_record *saved);
uint32_t zem_elf_strtab_length(const zem_elf_strtab *table);
// Finalises the table: the offsets of the live strings, a string that ends
// another sharing its tail. Large tables are merged in parts on the workers
// of `pool` (null: the process's shared pool), with the same result for any
// number of them.
void zem_elf_strtab_merge_suffixes(zem_elf_strtab *table, work_pool *pool = nullptr);
uint32_t zem_elf_strtab_take_offset(zem_elf_strtab *table, uint32_t index);
bool zem_elf_strtab_write(zem_file *handle, const zem_elf_strtab *table);

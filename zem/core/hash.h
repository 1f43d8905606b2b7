// Chained string hash tables whose entries are records of a size chosen by
// the user, and the string tables built on them. Buckets, entries and copied
// keys live in the table's own pool and are freed together.
#pragma once

#include <cstdint>

struct chunkpool;
struct zem_file;
struct zem_hash_table;

struct zem_hash_entry {
  zem_hash_entry *next;  // next entry of the same bucket
  const char *string;    // the key
  uint32_t hash;         // the key's full hash
};

// Entry constructor: given null it allocates an entry of the table's entry
// size (zem_hash_allocate); it initialises the payload; null on failure.
using zem_hash_new_entry_fn = zem_hash_entry *(*)(zem_hash_entry *entry, zem_hash_table *table,
                                                  const char *key);

struct zem_hash_table {
  zem_hash_entry **buckets;
  zem_hash_new_entry_fn new_entry;
  chunkpool *pool;
  uint32_t size;
  uint32_t count;
  uint32_t entry_size;
  unsigned frozen : 1;
  // Whether the pool is the table's own, released with it; a table made in
  // another's pool leaves its memory to that pool's owner.
  unsigned owns_pool : 1;
};

uint32_t zem_hash_string(const char *key);

bool zem_hash_table_init_sized(zem_hash_table *table, zem_hash_new_entry_fn new_entry,
                               uint32_t entry_size, uint32_t bucket_count);
bool zem_hash_table_init(zem_hash_table *table, zem_hash_new_entry_fn new_entry,
                         uint32_t entry_size);
// A table whose buckets and entries come from `pool`, which stays the
// caller's: releasing the pool to a point before the table was made or grew
// takes the table's buckets with it.
bool zem_hash_table_init_in_pool(zem_hash_table *table, chunkpool *pool, zem_hash_new_entry_fn new_entry,
                                 uint32_t entry_size, uint32_t bucket_count);
void zem_hash_table_release(zem_hash_table *table);
// Gives the table at once the buckets it would grow to for `count`
// entries, so that filling it moves the entries only once. Only the buckets
// change: lookups find the same entries.
void zem_hash_table_reserve(zem_hash_table *table, uint32_t count);
zem_hash_entry *zem_hash_lookup(zem_hash_table *table, const char *key, bool create, bool copy);
// The same with the key's hash (zem_hash_string) already known.
zem_hash_entry *zem_hash_lookup_with_hash(zem_hash_table *table, const char *key, uint32_t hash,
                                          bool create, bool copy);
// A name with its hash (zem_hash_string), worked out ahead of its lookup.
struct zem_hashed_name {
  const char *name;
  uint32_t hash;
};

// Starts fetching the bucket of `hash`, for a lookup a little later
// (inline: called in the tightest loops).
inline void zem_hash_prefetch_bucket(const zem_hash_table *table, uint32_t hash) {
  __builtin_prefetch(&table->buckets[hash % table->size]);
}
// Starts fetching the first entry of the bucket of `hash`, whose bucket
// should be in the cache by now.
inline void zem_hash_prefetch_chain(const zem_hash_table *table, uint32_t hash) {
  if (const zem_hash_entry *first = table->buckets[hash % table->size]) __builtin_prefetch(first);
}
// The first entry of the bucket of `hash` when it has that hash, whatever
// its key: the entry a lookup a little later is likely to find, to fetch
// what it points to ahead. When it has another hash, the entry after it is
// fetched instead, and null returned. The bucket and its first entry should
// be in the cache by now.
inline const zem_hash_entry *zem_hash_likely_entry(const zem_hash_table *table, uint32_t hash) {
  const zem_hash_entry *first = table->buckets[hash % table->size];
  if (first == nullptr || first->hash == hash) return first;
  if (first->next != nullptr) __builtin_prefetch(first->next);
  return nullptr;
}
zem_hash_entry *zem_hash_link_new_entry(zem_hash_table *table, const char *key, uint32_t hash);
void zem_hash_rename(zem_hash_table *table, const char *new_key, zem_hash_entry *entry);
void zem_hash_replace(zem_hash_table *table, zem_hash_entry *old, zem_hash_entry *replacement);
void *zem_hash_allocate(zem_hash_table *table, uint32_t size);
zem_hash_entry *zem_hash_base_new_entry(zem_hash_entry *entry, zem_hash_table *table,
                                        const char *key);
void zem_hash_walk(zem_hash_table *table, bool (*function)(zem_hash_entry *, void *), void *data);
// The part of zem_hash_walk that visits the given buckets (ascending
// indexes below the table's size): their entries come in the order the
// whole walk gives them.
void zem_hash_walk_buckets(zem_hash_table *table, const uint32_t *buckets, uint32_t bucket_count,
                           bool (*function)(zem_hash_entry *, void *), void *data);
void zem_hash_set_default_capacity(uint32_t n);
uint32_t zem_hash_default_capacity();

// String tables: the strings of a file's string section, each with its byte
// index; with XCOFF lengths every string is preceded by a 2-byte length.
struct zem_string_table_entry {
  zem_hash_entry root;
  int64_t index;  // -1 while unassigned
  zem_string_table_entry *next_added;
};

struct zem_string_table {
  zem_hash_table table;
  uint64_t total_size;
  zem_string_table_entry *first;
  zem_string_table_entry *last;
  bool xcoff_lengths;
};

zem_string_table *zem_strtab_create();
zem_string_table *zem_strtab_create_xcoff();
void zem_strtab_release(zem_string_table *table);
int64_t zem_strtab_add_string(zem_string_table *table, const char *string, bool hashed, bool copy);
uint64_t zem_strtab_total_size(const zem_string_table *table);
bool zem_strtab_write(zem_file *handle, const zem_string_table *table);

// An open-addressing hash table of caller-owned entries (one pointer per
// slot), with double hashing over prime table sizes. Slot values 0 (empty)
// and 1 (deleted) cannot be stored as entries.
#pragma once

#include <cstddef>
#include <cstdint>

using oahash_hash_fn = std::uint32_t (*)(const void *entry_or_key);
using oahash_match_fn = int (*)(const void *entry, const void *key);
using oahash_drop_fn = void (*)(void *entry);
using oahash_alloc_fn = void *(*)(std::size_t count, std::size_t size);  // zero-filled
using oahash_release_fn = void (*)(void *block);
using oahash_alloc_arg_fn = void *(*)(void *arg, std::size_t count, std::size_t size);
using oahash_release_arg_fn = void (*)(void *arg, void *block);
using oahash_walk_fn = int (*)(void **slot, void *arg);

struct oahash_table {
  oahash_hash_fn hash_cb;
  oahash_match_fn match_cb;
  oahash_drop_fn drop_cb;  // may be null
  void **slots;
  std::size_t slot_count;
  std::size_t used_count;  // occupied slots, deleted ones included
  std::size_t tomb_count;  // slots marked deleted
  std::size_t probe_calls;
  std::size_t extra_probes;
  oahash_alloc_fn array_alloc_cb;
  oahash_release_fn release_cb;
  void *alloc_ctx;
  oahash_alloc_arg_fn ctx_alloc_cb;
  oahash_release_arg_fn ctx_release_cb;
  unsigned prime_row;
};

// Row i holds the largest prime below 2^(i+3).
inline constexpr std::uint32_t oahash_prime_table[30] = {
    7,         13,        31,        61,        127,        251,        509,       1021,
    2039,      4093,      8191,      16381,     32749,      65521,      131071,    262139,
    524287,    1048573,   2097143,   4194301,   8388593,    16777213,   33554393,  67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};

// The row of the smallest prime not below the value; a value above the last
// prime prints a message and aborts.
unsigned oahash_prime_row(std::size_t value);

// Creation: the size hint is rounded up to a prime of the table.
oahash_table *oahash_create(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                            oahash_drop_fn drop);  // never null
oahash_table *oahash_create_unchecked(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                      oahash_drop_fn drop);
oahash_table *oahash_create_with(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                 oahash_drop_fn drop, oahash_alloc_fn alloc, oahash_release_fn release);
oahash_table *oahash_create_split(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                  oahash_drop_fn drop, oahash_alloc_fn record_alloc, oahash_alloc_fn array_alloc,
                                  oahash_release_fn release);
oahash_table *oahash_create_with_arg(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                     oahash_drop_fn drop, void *arg, oahash_alloc_arg_fn alloc,
                                     oahash_release_arg_fn release);
void oahash_set_arg_allocators(oahash_table *table, oahash_hash_fn hash, oahash_match_fn match,
                               oahash_drop_fn drop, void *arg, oahash_alloc_arg_fn alloc,
                               oahash_release_arg_fn release);

void *oahash_lookup_hashed(oahash_table *table, const void *key, std::uint32_t hash);
void *oahash_lookup(oahash_table *table, const void *key);
// With insert 0: the slot of the matching entry or null. With insert 1: the
// matching slot, or an empty slot reserved for the caller to fill, or null
// when the table had to grow and could not.
void **oahash_lookup_slot_hashed(oahash_table *table, const void *key, std::uint32_t hash, int insert);
void **oahash_lookup_slot(oahash_table *table, const void *key, int insert);
void oahash_remove_hashed(oahash_table *table, const void *key, std::uint32_t hash);
void oahash_remove(oahash_table *table, const void *key);
// Aborts when the slot is not a live slot of the table.
void oahash_remove_slot(oahash_table *table, void **slot);
void oahash_clear(oahash_table *table);
void oahash_destroy(oahash_table *table);
// Calls the callback on every live slot in slot order while it returns non-zero.
void oahash_walk_noresize(oahash_table *table, oahash_walk_fn callback, void *arg);
// The same, after shrinking a table that is less than an eighth full.
void oahash_walk(oahash_table *table, oahash_walk_fn callback, void *arg);

std::size_t oahash_slot_count(const oahash_table *table);
std::size_t oahash_live_count(const oahash_table *table);
double oahash_collision_rate(const oahash_table *table);

// h = h * 67 + byte - 113 over the bytes of a NUL-terminated string.
std::uint32_t oahash_hash_string(const void *text);
// Bob Jenkins' 1996 lookup2 hash of a byte string, chained from initial.
std::uint32_t oahash_hash_bytes(const void *bytes, std::size_t length, std::uint32_t initial);
std::uint32_t oahash_hash_pointer(const void *pointer);
int oahash_pointer_equal(const void *a, const void *b);
extern oahash_hash_fn oahash_hash_pointer_fn;
extern oahash_match_fn oahash_pointer_equal_fn;

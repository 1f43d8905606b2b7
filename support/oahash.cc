/*
 * Stores caller-owned pointers in a prime-sized array and finds them by double hashing. Lookups
 * follow a key's probe sequence until a match or an empty slot, so removal leaves a deleted mark
 * that keeps later entries reachable. Those marks count towards the load, and an insertion that
 * finds the array three quarters used first rebuilds it, which also guarantees that probing meets
 * an empty slot. Any rebuild moves the entries, so slot pointers held across an insertion, a walk
 * or a clear may go stale. Records and arrays pass through the callbacks kept in the table.
 */
#include "support/oahash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/checked_alloc.h"

namespace {

// Empty has to be the null pointer, because fresh arrays arrive zero-filled and are used without
// further setup.
constexpr void *kEmpty = nullptr;
void *const kDeleted = reinterpret_cast<void *>(1);

bool is_live(void *slot) { return slot != kEmpty && slot != kDeleted; }

// A table this large is given a fresh small array when cleared.
constexpr std::size_t kClearInPlaceLimit = 0x40000;
// Rounds up to 509 slots, the first listed prime not below 256.
constexpr std::size_t kClearedSizeHint = 256;

// The allocator with a context argument wins when set. The block must be zero-filled, or stray
// values would pass for entries.
void **alloc_array(oahash_table *table, std::size_t count) {
  void *block = table->ctx_alloc_cb != nullptr ? table->ctx_alloc_cb(table->alloc_ctx, count, sizeof(void *))
                                               : table->array_alloc_cb(count, sizeof(void *));
  return static_cast<void **>(block);
}

// With neither release callback set, the block is simply left alone.
void release_block(oahash_table *table, void *block) {
  if (table->release_cb != nullptr)
    table->release_cb(block);
  else if (table->ctx_release_cb != nullptr)
    table->ctx_release_cb(table->alloc_ctx, block);
}

std::size_t first_index(const oahash_table *table, std::uint32_t hash) { return hash % table->slot_count; }
// The step lies between 1 and slot_count - 2. Being non-zero and below a prime, it visits every
// slot before repeating. With 7 slots, hash 20 starts at index 6 with step 1.
std::size_t probe_step(const oahash_table *table, std::uint32_t hash) { return 1 + hash % (table->slot_count - 2); }

// Index and step are both below slot_count, so one subtraction is enough to wrap: 5 + 4 in 7 slots
// gives 2.
std::size_t next_index(const oahash_table *table, std::size_t index, std::size_t step) {
  index += step;
  return index >= table->slot_count ? index - table->slot_count : index;
}

// Rebuilds the array, growing or shrinking it to suit the live entries, or
// at the same size to drop the deleted slots. False (table unchanged) when
// the new array cannot be had.
bool resize(oahash_table *table) {
  std::size_t live = table->used_count - table->tomb_count;
  unsigned row = table->prime_row;
  std::size_t size = table->slot_count;
  // With 31 slots, 20 live entries ask for 40 and get 61, while 10 live entries keep 31 and only
  // lose the deleted marks. Either way the new array is at most half full.
  if (live * 2 > size || (live * 8 < size && size > 32)) {
    row = oahash_prime_row(live * 2);
    size = oahash_prime_table[row];
  }
  // Allocation comes before any field changes, which is what leaves the table intact on failure.
  void **fresh = alloc_array(table, size);
  if (fresh == nullptr) return false;

  void **old = table->slots;
  std::size_t old_count = table->slot_count;
  // The new size must be in place before reinsertion, since the probe helpers read slot_count from
  // the table.
  table->slots = fresh;
  table->slot_count = size;
  table->prime_row = row;
  table->used_count = live;
  table->tomb_count = 0;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (!is_live(old[i])) continue;
    // Hashes are not stored, so hash_cb must give an entry the same value that callers supply for
    // its key; otherwise the entry is lost after a rebuild.
    std::uint32_t hash = table->hash_cb(old[i]);
    std::size_t index = first_index(table, hash), step = probe_step(table, hash);
    while (fresh[index] != kEmpty) index = next_index(table, index, step);
    // The entries are already distinct and the fresh array has no deleted marks, so the first
    // empty slot will do without calling match_cb.
    fresh[index] = old[i];
  }
  release_block(table, old);
  return true;
}

// The slots still hold the dropped pointers afterwards; callers must zero or release the array.
void drop_all(oahash_table *table) {
  if (table->drop_cb == nullptr) return;
  for (std::size_t i = table->slot_count; i-- > 0;)
    if (is_live(table->slots[i])) table->drop_cb(table->slots[i]);
}

void init_fields(oahash_table *table, std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                 oahash_drop_fn drop) {
  // Zeroing comes first: it sets the counters to 0 and leaves the callbacks not assigned later as
  // null, which the allocation helpers test.
  std::memset(static_cast<void *>(table), 0, sizeof *table);
  table->hash_cb = hash;
  table->match_cb = match;
  table->drop_cb = drop;
  table->prime_row = oahash_prime_row(size_hint);
  table->slot_count = oahash_prime_table[table->prime_row];
}

// Gives a fresh record its slot array; on failure releases the record.
oahash_table *attach_array(oahash_table *table) {
  // The allocation and release callbacks must already be set, as both the array and the failure
  // path use them.
  table->slots = alloc_array(table, table->slot_count);
  if (table->slots != nullptr) return table;
  release_block(table, table);
  return nullptr;
}

}  // namespace

// Binary search for the first prime not below the value: 100 gives row 4 (127) and 0 gives row 0
// (7). Ending at 30 means that no row is large enough.
unsigned oahash_prime_row(std::size_t value) {
  unsigned low = 0, high = 30;
  while (low < high) {
    unsigned middle = (low + high) / 2;
    if (oahash_prime_table[middle] < value)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == 30) {
    std::fprintf(stderr, "Cannot find prime bigger than %zu\n", value);
    std::abort();
  }
  return low;
}

// Record and array may come from different allocators, but the single release callback must accept
// both.
oahash_table *oahash_create_split(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                  oahash_drop_fn drop, oahash_alloc_fn record_alloc, oahash_alloc_fn array_alloc,
                                  oahash_release_fn release) {
  auto *table = static_cast<oahash_table *>(record_alloc(1, sizeof(oahash_table)));
  if (table == nullptr) return nullptr;
  init_fields(table, size_hint, hash, match, drop);
  table->array_alloc_cb = array_alloc;
  table->release_cb = release;
  return attach_array(table);
}

oahash_table *oahash_create_with(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                 oahash_drop_fn drop, oahash_alloc_fn alloc, oahash_release_fn release) {
  return oahash_create_split(size_hint, hash, match, drop, alloc, alloc, release);
}

oahash_table *oahash_create(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                            oahash_drop_fn drop) {
  return oahash_create_with(size_hint, hash, match, drop, checked_calloc, std::free);
}

oahash_table *oahash_create_unchecked(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                      oahash_drop_fn drop) {
  return oahash_create_with(size_hint, hash, match, drop, std::calloc, std::free);
}

oahash_table *oahash_create_with_arg(std::size_t size_hint, oahash_hash_fn hash, oahash_match_fn match,
                                     oahash_drop_fn drop, void *arg, oahash_alloc_arg_fn alloc,
                                     oahash_release_arg_fn release) {
  auto *table = static_cast<oahash_table *>(alloc(arg, 1, sizeof(oahash_table)));
  if (table == nullptr) return nullptr;
  init_fields(table, size_hint, hash, match, drop);
  table->alloc_ctx = arg;
  table->ctx_alloc_cb = alloc;
  table->ctx_release_cb = release;
  return attach_array(table);
}

// Only the callbacks and the context change; the array and its entries stay, so the new hash must
// agree with where they were placed.
void oahash_set_arg_allocators(oahash_table *table, oahash_hash_fn hash, oahash_match_fn match,
                               oahash_drop_fn drop, void *arg, oahash_alloc_arg_fn alloc,
                               oahash_release_arg_fn release) {
  table->hash_cb = hash;
  table->match_cb = match;
  table->drop_cb = drop;
  table->alloc_ctx = arg;
  table->ctx_alloc_cb = alloc;
  table->ctx_release_cb = release;
}

void *oahash_lookup_hashed(oahash_table *table, const void *key, std::uint32_t hash) {
  ++table->probe_calls;
  std::size_t index = first_index(table, hash), step = 0;
  for (;;) {
    void *entry = table->slots[index];
    if (entry == kEmpty) return nullptr;
    // match_cb sees whatever entries share the probe path, so it must cope with entries whose hash
    // differs from the key's.
    if (entry != kDeleted && table->match_cb(entry, key)) return entry;
    // The second modulo is put off until the first collision; a real step is at least 1, so 0 can
    // mean not yet computed.
    if (step == 0) step = probe_step(table, hash);
    ++table->extra_probes;
    index = next_index(table, index, step);
  }
}

void *oahash_lookup(oahash_table *table, const void *key) {
  return oahash_lookup_hashed(table, key, table->hash_cb(key));
}

void **oahash_lookup_slot_hashed(oahash_table *table, const void *key, std::uint32_t hash, int insert) {
  // Growth comes before probing so that the returned slot lies in the current array. With 31 slots
  // it triggers at 24 used, deleted ones included, even if the key turns out to be present.
  if (insert && table->used_count * 4 >= table->slot_count * 3 && !resize(table)) return nullptr;

  ++table->probe_calls;
  std::size_t index = first_index(table, hash), step = 0;
  void **first_deleted = nullptr;
  for (;;) {
    void **slot = &table->slots[index];
    if (*slot == kEmpty) break;
    if (*slot == kDeleted) {
      // The search goes on past a deleted slot, because the key may sit further along and would
      // otherwise be inserted twice.
      if (first_deleted == nullptr) first_deleted = slot;
    } else if (table->match_cb(*slot, key)) {
      return slot;
    }
    if (step == 0) step = probe_step(table, hash);
    ++table->extra_probes;
    index = next_index(table, index, step);
  }
  if (!insert) return nullptr;
  if (first_deleted != nullptr) {
    *first_deleted = kEmpty;
    // A deleted slot is already part of used_count, so reusing it lowers only tomb_count.
    --table->tomb_count;
    return first_deleted;
  }
  // The slot is counted as live before it is filled, so the caller must store an entry in it.
  ++table->used_count;
  return &table->slots[index];
}

void **oahash_lookup_slot(oahash_table *table, const void *key, int insert) {
  return oahash_lookup_slot_hashed(table, key, table->hash_cb(key), insert);
}

void oahash_remove_slot(oahash_table *table, void **slot) {
  if (slot < table->slots || slot >= table->slots + table->slot_count || !is_live(*slot)) std::abort();
  if (table->drop_cb != nullptr) table->drop_cb(*slot);
  *slot = kDeleted;
  // used_count stays as it is: the slot still lengthens probes until it is reused or a rebuild
  // discards it.
  ++table->tomb_count;
}

void oahash_remove_hashed(oahash_table *table, const void *key, std::uint32_t hash) {
  void **slot = oahash_lookup_slot_hashed(table, key, hash, 0);
  if (slot != nullptr) oahash_remove_slot(table, slot);
}

void oahash_remove(oahash_table *table, const void *key) {
  oahash_remove_hashed(table, key, table->hash_cb(key));
}

void oahash_clear(oahash_table *table) {
  drop_all(table);
  if (table->slot_count > kClearInPlaceLimit) {
    unsigned row = oahash_prime_row(kClearedSizeHint);
    void **fresh = alloc_array(table, oahash_prime_table[row]);
    // Without a fresh array the old one is kept and emptied instead.
    if (fresh != nullptr) {
      release_block(table, table->slots);
      table->slots = fresh;
      table->prime_row = row;
      table->slot_count = oahash_prime_table[row];
    }
  }
  // An array kept in place still holds dropped entries and deleted marks, so it must be zeroed to
  // read as empty.
  std::memset(table->slots, 0, table->slot_count * sizeof(void *));
  table->used_count = table->tomb_count = 0;
}

void oahash_destroy(oahash_table *table) {
  drop_all(table);
  // The array goes first, since its address and the release callbacks are read from the record.
  release_block(table, table->slots);
  release_block(table, table);
}

// The callback may remove the slot it is given, as removal moves nothing; an insertion could
// rebuild the array in mid-walk.
void oahash_walk_noresize(oahash_table *table, oahash_walk_fn callback, void *arg) {
  for (std::size_t i = 0; i < table->slot_count; ++i)
    if (is_live(table->slots[i]) && !callback(&table->slots[i], arg)) return;
}

void oahash_walk(oahash_table *table, oahash_walk_fn callback, void *arg) {
  std::size_t live = table->used_count - table->tomb_count;
  // A failed shrink is harmless to the walk, so its result is ignored.
  if (live * 8 < table->slot_count && table->slot_count > 32) resize(table);
  oahash_walk_noresize(table, callback, arg);
}

std::size_t oahash_slot_count(const oahash_table *table) { return table->slot_count; }

std::size_t oahash_live_count(const oahash_table *table) { return table->used_count - table->tomb_count; }

// This is the mean number of extra probes per lookup and may exceed 1: 30 extra probes over 10
// lookups give 3.0. Probes made while rebuilding are not counted.
double oahash_collision_rate(const oahash_table *table) {
  if (table->probe_calls == 0) return 0.0;
  return static_cast<double>(table->extra_probes) / static_cast<double>(table->probe_calls);
}

// Chained string hash tables and string tables.
#include "zem/core/hash.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "support/chunkpool.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// Maps string keys to records through an array of singly linked buckets, and builds on that the
// strings of a file's string section. A lookup hashes the key, searches one bucket and, when asked
// to create, has the table's constructor build a record and links it at the bucket's head. Past
// three quarters full, the buckets are replaced by a larger array from the same pool. The frozen
// flag stops that replacement during a walk and after a growth that failed. String tables give
// each record a byte index and a link in adding order for the writer.
constexpr uint32_t kGrowthPrimes[] = {
    31,        61,        127,       251,        509,        1021,       2039,
    4093,      8191,      16381,     32749,      65521,      131071,     262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,   33554393,
    67108859,  134217689, 268435399, 536870909,  1073741789, 2147483647, 4294967291u,
};

// Must stay in rising order, because zem_hash_set_default_capacity finds its step by binary
// search.
constexpr uint32_t kCapacitySteps[] = {31, 61, 127, 251, 509, 1021, 2039, 4091, 8191, 16381, 32749};

uint32_t default_bucket_count = 4051;

void *no_memory() {
  zem_set_error(ZEM_ERR_NO_MEMORY);
  return nullptr;
}

// Moves every entry into `new_size` new buckets, keeping runs of equal
// hashes together and in order. False when the buckets cannot be had.
bool rehash(zem_hash_table *table, uint32_t new_size) {
  auto **buckets = static_cast<zem_hash_entry **>(
      chunkpool_get(table->pool, sizeof(zem_hash_entry *) * uint64_t{new_size}));
  if (buckets == nullptr) return false;
  std::fill_n(buckets, new_size, nullptr);
  for (uint32_t i = 0; i < table->size; ++i) {
    // Each pass detaches one run and pushes it whole onto its new bucket. Pushing entries singly
    // would reverse equal hashes, and a lookup, which returns the first match, could then find an
    // older duplicate.
    while (zem_hash_entry *first = table->buckets[i]) {
      zem_hash_entry *last = first;
      while (last->next != nullptr && last->next->hash == first->hash) last = last->next;
      table->buckets[i] = last->next;
      zem_hash_entry *&head = buckets[first->hash % new_size];
      last->next = head;
      head = first;
    }
  }
  // The old array is not given back here: it stays in the pool until the pool's memory is
  // released.
  table->buckets = buckets;
  table->size = new_size;
  return true;
}

// The next size up. False when no larger table can be had.
bool grow(zem_hash_table *table) {
  // upper_bound picks a prime strictly above the current size, which need not be in the list
  // itself: 4051 buckets grow to 4093, and those to 8191.
  const uint32_t *next = std::upper_bound(std::begin(kGrowthPrimes), std::end(kGrowthPrimes),
                                          table->size);
  return next != std::end(kGrowthPrimes) && rehash(table, *next);
}

// The link that points at `entry` in its bucket, or null.
zem_hash_entry **link_to(zem_hash_table *table, const zem_hash_entry *entry) {
  for (zem_hash_entry **link = &table->buckets[entry->hash % table->size]; *link != nullptr;
       link = &(*link)->next)
    if (*link == entry) return link;
  return nullptr;
}

// Allocates the larger string record before calling the base constructor, which then finds a
// non-null entry and allocates nothing. The casts rely on root being the record's first member.
zem_hash_entry *strtab_new_entry(zem_hash_entry *entry, zem_hash_table *table, const char *key) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(zem_string_table_entry)));
  if (entry == nullptr) return nullptr;
  zem_hash_base_new_entry(entry, table, key);
  auto *string_entry = reinterpret_cast<zem_string_table_entry *>(entry);
  string_entry->index = -1;
  string_entry->next_added = nullptr;
  return entry;
}

zem_string_table *strtab_create(bool xcoff_lengths) {
  auto *table = new (std::nothrow) zem_string_table{};
  if (table == nullptr) return static_cast<zem_string_table *>(no_memory());
  // A failed init has already set the error and freed its pool, so only the table object is left
  // to delete.
  if (!zem_hash_table_init(&table->table, strtab_new_entry, sizeof(zem_string_table_entry))) {
    delete table;
    return nullptr;
  }
  table->xcoff_lengths = xcoff_lengths;
  return table;
}

}  // namespace

uint32_t zem_hash_string(const char *key) {
  uint32_t hash = 0;
  // Reading bytes as unsigned gives those from 0x80 up the same hash whether or not plain char is
  // signed.
  const auto *s = reinterpret_cast<const unsigned char *>(key);
  uint32_t length = 0;
  for (; s[length] != 0; ++length) {
    const uint32_t c = s[length];
    hash += c + (c << 17);
    hash ^= hash >> 2;
  }
  // The length is mixed in like one more character. For "a" the loop leaves 15892601, adding 1 +
  // (1 << 17) makes 16023674, and the last shift and xor give 13213796.
  hash += length + (length << 17);
  hash ^= hash >> 2;
  return hash;
}

bool zem_hash_table_init_in_pool(zem_hash_table *table, chunkpool *pool, zem_hash_new_entry_fn new_entry,
                                 uint32_t entry_size, uint32_t bucket_count) {
  // Cleared first so that zem_hash_table_release does nothing on a table whose init failed. A
  // bucket count must not be zero, since every lookup divides by it; one of 0x40000000 or more
  // fails as if memory had run out.
  table->pool = nullptr;
  table->buckets = nullptr;
  if (bucket_count < 0x40000000)
    table->buckets = static_cast<zem_hash_entry **>(
        chunkpool_get(pool, sizeof(zem_hash_entry *) * uint64_t{bucket_count}));
  if (table->buckets == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  std::fill_n(table->buckets, bucket_count, nullptr);
  table->pool = pool;
  table->owns_pool = 0;
  table->new_entry = new_entry;
  table->size = bucket_count;
  table->count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  return true;
}

bool zem_hash_table_init_sized(zem_hash_table *table, zem_hash_new_entry_fn new_entry,
                               uint32_t entry_size, uint32_t bucket_count) {
  chunkpool *pool = chunkpool_new();
  if (pool == nullptr) {
    table->pool = nullptr;
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  if (!zem_hash_table_init_in_pool(table, pool, new_entry, entry_size, bucket_count)) {
    chunkpool_destroy(pool);
    return false;
  }
  // Set only after the shared init, which marks the pool as someone else's.
  table->owns_pool = 1;
  return true;
}

bool zem_hash_table_init(zem_hash_table *table, zem_hash_new_entry_fn new_entry,
                         uint32_t entry_size) {
  return zem_hash_table_init_sized(table, new_entry, entry_size, default_bucket_count);
}

void zem_hash_table_release(zem_hash_table *table) {
  if (table->pool != nullptr && table->owns_pool) chunkpool_destroy(table->pool);
  table->pool = nullptr;
  table->buckets = nullptr;
}

void zem_hash_table_reserve(zem_hash_table *table, uint32_t count) {
  // The table grows past three entries for four buckets.
  const uint64_t wanted = uint64_t{count} * 4 / 3;
  // A frozen table may be in the middle of a walk over its buckets, so they must not be replaced.
  // The table is never made smaller.
  if (table->frozen || wanted <= table->size) return;
  // For 6000 entries wanted is 8000 and the prime chosen is 8191, which grows only past 6143
  // entries.
  const uint32_t *size =
      std::lower_bound(std::begin(kGrowthPrimes), std::end(kGrowthPrimes), wanted);
  // Without the room the table just grows as it fills.
  if (size != std::end(kGrowthPrimes)) rehash(table, *size);
}

zem_hash_entry *zem_hash_lookup(zem_hash_table *table, const char *key, bool create, bool copy) {
  return zem_hash_lookup_with_hash(table, key, zem_hash_string(key), create, copy);
}

// The hash must be the one zem_hash_string gives for the key, or the entry is looked for, and
// stored, in the wrong bucket. Null means a missing key when create is false and a failure when it
// is true.
zem_hash_entry *zem_hash_lookup_with_hash(zem_hash_table *table, const char *key, uint32_t hash,
                                          bool create, bool copy) {
  for (zem_hash_entry *entry = table->buckets[hash % table->size]; entry != nullptr;
       entry = entry->next)
    if (entry->hash == hash && strcmp(entry->string, key) == 0) return entry;
  if (!create) return nullptr;
  // Only a new entry copies its key. Without copy the table keeps the caller's pointer, so that
  // string must live as long as the entry is used.
  if (copy) {
    const size_t length = strlen(key) + 1;
    char *stored = static_cast<char *>(chunkpool_get(table->pool, length));
    if (stored == nullptr) return static_cast<zem_hash_entry *>(no_memory());
    memcpy(stored, key, length);
    key = stored;
  }
  return zem_hash_link_new_entry(table, key, hash);
}

// Does not look for an existing entry with the same key: a duplicate goes to the bucket's head and
// hides the older one from lookups. The key is stored as given, not copied.
zem_hash_entry *zem_hash_link_new_entry(zem_hash_table *table, const char *key, uint32_t hash) {
  zem_hash_entry *entry = table->new_entry(nullptr, table, key);
  if (entry == nullptr) return nullptr;
  entry->string = key;
  entry->hash = hash;
  zem_hash_entry *&head = table->buckets[hash % table->size];
  entry->next = head;
  head = entry;
  ++table->count;
  // With 4051 buckets the limit is 3038, so the 3039th entry triggers growth. If growth fails, the
  // entry is still linked and returned; freezing the table avoids a new attempt at each insertion,
  // and the chains just get longer.
  if (!table->frozen && table->count > table->size * uint64_t{3} / 4 && !grow(table))
    table->frozen = 1;
  return entry;
}

void zem_hash_rename(zem_hash_table *table, const char *new_key, zem_hash_entry *entry) {
  // The link must be found and cut before the hash changes, since the old hash is what leads to
  // the entry's present bucket.
  zem_hash_entry **link = link_to(table, entry);
  if (link == nullptr) ZEM_ABORT("zem/hash", "zem_hash_rename");
  *link = entry->next;
  // The new key is not copied, and no check is made that another entry already has it.
  entry->string = new_key;
  entry->hash = zem_hash_string(new_key);
  zem_hash_entry *&head = table->buckets[entry->hash % table->size];
  entry->next = head;
  head = entry;
}

// Only the link to the old entry changes. The replacement must already carry the old entry's next
// pointer, key and hash, or the rest of the chain is lost or lookups miss it.
void zem_hash_replace(zem_hash_table *table, zem_hash_entry *old, zem_hash_entry *replacement) {
  zem_hash_entry **link = link_to(table, old);
  if (link == nullptr) ZEM_ABORT("zem/hash", "zem_hash_replace");
  *link = replacement;
}

void *zem_hash_allocate(zem_hash_table *table, uint32_t size) {
  void *block = chunkpool_get(table->pool, size);
  // A null block for a request of zero bytes is passed on without setting an error.
  if (block == nullptr && size != 0) return no_memory();
  return block;
}

zem_hash_entry *zem_hash_base_new_entry(zem_hash_entry *entry, zem_hash_table *table,
                                        const char *) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(zem_hash_entry)));
  return entry;
}

namespace {

// Visits the entries of bucket `i`; false when `function` stopped the walk.
bool walk_bucket(zem_hash_table *table, uint32_t i, bool (*function)(zem_hash_entry *, void *),
                 void *data) {
  for (zem_hash_entry *entry = table->buckets[i]; entry != nullptr; entry = entry->next)
    if (!function(entry, data)) return false;
  return true;
}

}  // namespace

void zem_hash_walk(zem_hash_table *table, bool (*function)(zem_hash_entry *, void *), void *data) {
  // Keeps entries that the callback adds from triggering a rehash, which would move entries under
  // the walk.
  table->frozen = 1;
  for (uint32_t i = 0; i < table->size; ++i)
    if (!walk_bucket(table, i, function, data)) break;
  // Reached after an early stop too, as the loop breaks instead of returning. It also lets a table
  // whose growth had failed try again.
  table->frozen = 0;
}

void zem_hash_walk_buckets(zem_hash_table *table, const uint32_t *buckets, uint32_t bucket_count,
                           bool (*function)(zem_hash_entry *, void *), void *data) {
  table->frozen = 1;
  for (uint32_t k = 0; k < bucket_count; ++k)
    if (!walk_bucket(table, buckets[k], function, data)) break;
  table->frozen = 0;
}

void zem_hash_set_default_capacity(uint32_t n) {
  // Takes the first step not below n: 1000 gives 1021, and anything above 32749 gives 65537. Only
  // tables initialised later are affected.
  const uint32_t *step = std::lower_bound(std::begin(kCapacitySteps), std::end(kCapacitySteps), n);
  default_bucket_count = step == std::end(kCapacitySteps) ? 65537 : *step;
}

uint32_t zem_hash_default_capacity() { return default_bucket_count; }

zem_string_table *zem_strtab_create() { return strtab_create(false); }
zem_string_table *zem_strtab_create_xcoff() { return strtab_create(true); }

void zem_strtab_release(zem_string_table *table) {
  if (table == nullptr) return;
  zem_hash_table_release(&table->table);
  delete table;
}

int64_t zem_strtab_add_string(zem_string_table *table, const char *string, bool hashed,
                              bool copy) {
  zem_string_table_entry *entry;
  if (hashed) {
    entry = reinterpret_cast<zem_string_table_entry *>(
        zem_hash_lookup(&table->table, string, true, copy));
    if (entry == nullptr) return -1;
    // An index other than -1 means the string is already in the section, so its first copy is
    // shared and nothing is appended.
    if (entry->index != -1) return entry->index;
  } else {
    // An unhashed string enters no bucket, so later hashed additions do not find it and the same
    // text can be stored twice. No constructor runs, hence the fields set by hand below.
    entry = static_cast<zem_string_table_entry *>(
        zem_hash_allocate(&table->table, sizeof(zem_string_table_entry)));
    if (entry == nullptr) return -1;
    if (copy) {
      const size_t length = strlen(string) + 1;
      char *stored = static_cast<char *>(zem_hash_allocate(&table->table, length));
      if (stored == nullptr) return -1;
      memcpy(stored, string, length);
      string = stored;
    }
    entry->root.string = string;
    entry->root.next = nullptr;
    entry->root.hash = 0;
    entry->index = -1;
    entry->next_added = nullptr;
  }
  const uint64_t length = strlen(string) + 1;
  // Adding "ab" and then "c" gives indexes 0 and 3 and a total of 5. With XCOFF lengths they are 2
  // and 7 with a total of 9, since an index points past the length to the text.
  entry->index = static_cast<int64_t>(table->total_size);
  table->total_size += length;
  if (table->xcoff_lengths) {
    entry->index += 2;
    table->total_size += 2;
  }
  if (table->last != nullptr)
    table->last->next_added = entry;
  else
    table->first = entry;
  table->last = entry;
  return entry->index;
}

uint64_t zem_strtab_total_size(const zem_string_table *table) { return table->total_size; }

// Follows the adding order, the order in which indexes were given out, so each string lands at its
// index from where writing starts. The first short write ends it with false, leaving earlier
// strings written.
bool zem_strtab_write(zem_file *handle, const zem_string_table *table) {
  for (const zem_string_table_entry *entry = table->first; entry != nullptr;
       entry = entry->next_added) {
    const char *string = entry->root.string;
    // The terminating null is counted, both in the stored length and in the bytes written.
    const int64_t length = static_cast<int64_t>(strlen(string)) + 1;
    if (table->xcoff_lengths) {
      uint8_t bytes[2];
      handle->target->write_data_16(static_cast<uint16_t>(length), bytes);
      if (zem_write_bytes(bytes, 2, handle) != 2) return false;
    }
    if (zem_write_bytes(string, length, handle) != length) return false;
  }
  return true;
}

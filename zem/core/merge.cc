// Merged sections: registration, the merging pass with tail merging of
// strings, writing of the merged contents and offset mapping.
#include "zem/core/merge.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "support/chunkpool.h"
#include "support/tailsort.h"
#include "support/work_pool.h"
#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/gathered_writer.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// String sections of large programs hold many thousands of strings.
constexpr uint32_t merge_bucket_count = 16699;

// A group of this many bytes (the debugging strings of a large program) is
// merged by the workers of the shared pool; smaller ones are not worth it.
constexpr uint64_t kMinSharedBytes = uint64_t{1} << 18;
// Shards per thread: a few, so that a thread that is held up leaves its
// shards to the others rather than keep everyone waiting.
constexpr size_t kShardsPerThread = 4;
constexpr size_t kMaxShards = 32;

constexpr bool is_power_of_two(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

struct item_key {
  uint32_t hash;
  uint32_t length;
};

inline void mix(uint32_t &h, uint32_t c) {
  h += c + (c << 17);
  h ^= h >> 2;
}

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Hash and length of the item at p (strings end at their first all-zero
// character; the contents always carry one after the last string).
item_key key_of(const zem_merge_table *t, const uint8_t *p) {
  const uint32_t e = t->entity_size;
  uint32_t h = 0;
  if (!t->is_strings) {
    for (uint32_t i = 0; i < e; ++i) mix(h, p[i]);
    return {h, e};
  }
  uint32_t n = 0;
  if (e == 1) {
    // Strings of one-byte characters, nearly all items (megabytes of debug
    // strings), are hashed eight characters at a time. The hash only
    // chooses buckets: nothing else depends on its value.
    n = static_cast<uint32_t>(strlen(reinterpret_cast<const char *>(p)));
    uint64_t wide = (uint64_t{n} + 1) * 0x9e3779b97f4a7c15u;
    auto fold = [&wide](uint64_t word) {
      wide = (wide ^ word) * 0xff51afd7ed558ccdu;
      wide ^= wide >> 32;
    };
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, p + i, 8);
      fold(word);
    }
    if (i < n) {
      // The last eight characters, overlapping those already hashed; a
      // shorter string one character at a time.
      uint64_t word = 0;
      if (n >= 8)
        memcpy(&word, p + n - 8, 8);
      else
        for (uint32_t j = 0; j < n; ++j) word = word << 8 | p[j];
      fold(word);
    }
    return {static_cast<uint32_t>(wide ^ (wide >> 29)), n + 1};
  }
  for (; !all_zero(p + n * e, e); ++n)
    for (uint32_t i = 0; i < e; ++i) mix(h, p[n * e + i]);
  mix(h, n);
  return {h, (n + 1) * e};
}

// The shard that holds the entries of a hash: by its high bits, as the
// buckets of each shard go by the hash modulo their number.
uint32_t shard_of(uint32_t hash, size_t shards) {
  return static_cast<uint32_t>((uint64_t{hash} * shards) >> 32);
}

zem_hash_table &shard_for(zem_merge_table *t, uint32_t hash) {
  return t->shards[shard_of(hash, t->shards.size())];
}

zem_merge_entry *lookup(zem_hash_table &shard, const uint8_t *p, item_key k) {
  for (zem_hash_entry *e = shard.buckets[k.hash % shard.size]; e != nullptr; e = e->next) {
    auto *m = reinterpret_cast<zem_merge_entry *>(e);
    if (e->hash == k.hash && m->length == k.length && memcmp(e->string, p, k.length) == 0)
      return m;
  }
  return nullptr;
}

// Finds the item in its shard or adds it with the required alignment (then
// `added` is set); null on memory failure.
zem_merge_entry *find_or_add(zem_hash_table &shard, const uint8_t *p, item_key k,
                             uint32_t alignment, bool &added) {
  zem_merge_entry *entry = lookup(shard, p, k);
  if (entry != nullptr && entry->alignment < alignment) {
    // A copy with stricter alignment replaces the earlier one.
    entry->length = 0;
    entry->alignment = 0;
    entry = nullptr;
  }
  added = entry == nullptr;
  if (added) {
    // Linked through the table, which grows with the number of items.
    entry = reinterpret_cast<zem_merge_entry *>(
        zem_hash_link_new_entry(&shard, reinterpret_cast<const char *>(p), k.hash));
    if (entry == nullptr) return nullptr;
    entry->length = k.length;
    entry->alignment = alignment;
  }
  return entry;
}

// Entries come straight from the shard's pool: a shard is filled on a
// worker, which must leave the library's error state alone; the merging
// pass reports the failure on its own thread.
zem_hash_entry *new_merge_entry(zem_hash_entry *, zem_hash_table *table, const char *) {
  auto *entry = static_cast<zem_merge_entry *>(chunkpool_get(table->pool, sizeof(zem_merge_entry)));
  if (entry == nullptr) return nullptr;
  *entry = {};
  return &entry->root;
}

bool new_shard(zem_merge_table *t, uint32_t buckets) {
  zem_hash_table shard{};
  if (!zem_hash_table_init_sized(&shard, new_merge_entry, sizeof(zem_merge_entry), buckets))
    return false;
  try {
    t->shards.push_back(shard);
  } catch (const std::bad_alloc &) {
    zem_hash_table_release(&shard);
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  return true;
}

void release_table(zem_merge_table *t) {
  for (zem_hash_table &shard : t->shards) zem_hash_table_release(&shard);
  delete t;
}

zem_merge_table *new_table(uint32_t entity_size, bool strings) {
  auto *t = new (std::nothrow) zem_merge_table{};
  if (t == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!new_shard(t, merge_bucket_count)) {
    delete t;
    return nullptr;
  }
  t->entity_size = entity_size;
  t->is_strings = strings;
  return t;
}

bool same_class(const zem_section_record *a, const zem_section_record *b) {
  constexpr uint32_t kinds = ZEM_SEC_MERGE | ZEM_SEC_STRINGS;
  return (a->flags & kinds) == (b->flags & kinds) && a->entry_size == b->entry_size &&
         a->alignment_power == b->alignment_power && a->output_section == b->output_section;
}

// An item of a section found by the scan, before it is looked up.
struct planned_item {
  uint32_t offset;
  item_key key;
  uint32_t index;  // in the section's items
  uint8_t alignment_power;  // the plans of all sections are kept at once: kept small
  bool adds_entry;  // once looked up
};

// Relocations look up one offset each (the string references of debugging
// information make most of them), in no useful order. A table of the first
// item of every span of 2^span_shift bytes, with about two items per span,
// leaves a lookup one or two neighbouring items to compare where a binary
// search would touch a dozen cache lines. The table lives as long as the
// items; without memory for it the lookups search.
void make_spans(zem_merge_section *record) {
  const zem_merge_item *items = record->items;
  const uint32_t count = record->item_count;
  const uint32_t last = items[count - 1].offset;
  uint32_t shift = 0;
  while (shift < 31 && (last >> shift) >= std::max<uint32_t>(count / 2, 1)) ++shift;
  const uint32_t spans = (last >> shift) + 1;
  auto *first = static_cast<uint32_t *>(
      zem_hash_allocate(&record->table->shards[0], (spans + 1) * sizeof(uint32_t)));
  if (first == nullptr) return;
  uint32_t i = 0;
  for (uint32_t b = 0; b < spans; ++b) {
    while (items[i].offset < (uint64_t{b} << shift)) ++i;
    first[b] = i;
  }
  first[spans] = count;
  record->span_shift = shift;
  record->span_count = spans;
  record->spans = first;
}

// How many items ahead the lookups ask for their bucket; the entry a bucket
// leads to is asked for half as far ahead, once the bucket has come.
constexpr size_t kLookupPrefetch = 16;

// Calls add(offset, key, alignment) for every item of one section, in
// offset order.
template <class Add>
void for_each_item(const zem_merge_table *t, const zem_merge_section *ms, Add add) {
  const uint32_t e = t->entity_size;
  const uint32_t size = ms->input->size;
  const uint8_t *start = ms->contents, *end = start + size;
  if (!t->is_strings) {
    for (uint32_t off = 0; off + e <= size; off += e) add(off, key_of(t, start + off), 1u);
    return;
  }
  const uint32_t a = uint32_t{1} << ms->input->alignment_power;
  bool empty_added = false;
  for (const uint8_t *p = start; p < end;) {
    const uint32_t offset = static_cast<uint32_t>(p - start);
    uint32_t alignment = offset & (~offset + 1);
    if (alignment == 0 || alignment > a) alignment = a;
    const item_key k = key_of(t, p);
    add(offset, k, alignment);
    p += k.length;
    // Padding between strings; the first aligned zero character stands for
    // the empty string once per section.
    while (p < end && all_zero(p, e)) {
      if (!empty_added && ((p - start) & (a - 1)) == 0) {
        empty_added = true;
        add(static_cast<uint32_t>(p - start), key_of(t, p), a);
      }
      p += e;
    }
  }
}

// A section of a group on its way through the merging pass.
struct member {
  zem_merge_section *section;
  bool excluded;
  bool out_of_memory;
  uint32_t count;  // of items
  // The section's items grouped by shard, each group in offset order, so
  // that each shard reads and writes a stretch of its own: shard s has
  // plan[shard_starts[s]] up to shard_starts[s + 1], and puts what it finds
  // at the same places of the section's items.
  planned_item *plan;
  uint32_t *shard_starts;
  uint8_t *added;  // whether each item, in offset order, added its entry
};

// Room for the plans of a group's members, taken on the thread that merges:
// memory that workers take stays with them once freed, out of that
// thread's reach. Left unset here, so that the workers that fill it fault
// its pages in.
struct group_plans {
  std::unique_ptr<uint32_t[]> shard_starts;
  std::unique_ptr<planned_item[]> items;
  std::unique_ptr<uint8_t[]> added;
};

// Counts the member's items of each shard into its shard_starts, which then
// tell where each shard's items start.
void count_by_shard(const zem_merge_table *t, member &x) {
  const size_t shards = t->shards.size();
  uint32_t *starts = x.shard_starts;
  std::fill_n(starts, shards + 1, 0);
  for_each_item(t, x.section, [&](uint32_t, item_key k, uint32_t) {
    ++starts[shard_of(k.hash, shards) + 1];
  });
  for (size_t s = 0; s < shards; ++s) starts[s + 1] += starts[s];
  x.count = starts[shards];
}

// Finds the member's items again, each into the place of its shard, in
// offset order within each shard.
void plan_member(const zem_merge_table *t, member &x) {
  const size_t shards = t->shards.size();
  std::array<uint32_t, kMaxShards> next;
  std::copy(x.shard_starts, x.shard_starts + shards, next.begin());
  uint32_t n = 0;
  for_each_item(t, x.section, [&](uint32_t offset, item_key k, uint32_t alignment) {
    x.plan[next[shard_of(k.hash, shards)]++] = {
        offset, k, n++, static_cast<uint8_t>(std::countr_zero(alignment)), false};
  });
}

// Calls fn(0) to fn(count - 1): shared with the pool's workers when there is
// a pool, else in order on this thread.
template <class Fn>
void for_each_index(work_pool *pool, size_t count, Fn fn) {
  if (pool != nullptr) {
    run_each(*pool, count, fn);
    return;
  }
  for (size_t i = 0; i < count; ++i) fn(i);
}

// Adds the items whose hash falls to shard s, of every member up to `limit`
// in order: the shard takes for its keys the decisions of one walk over all
// items (which copy comes first, which gives way to a stricter one). The
// shard's items are known ahead, so that each lookup can ask ahead for the
// table's memory, which it mostly misses. Returns the member whose items
// could not all be added for lack of memory, or `limit`.
size_t fill_shard(zem_merge_table *t, size_t s, std::vector<member> &members, size_t limit,
                  uint64_t bytes) {
  zem_hash_table &shard = t->shards[s];
  // Once an eighth of the bytes are in, the shard is given the room that
  // their share of distinct items foretells for all of them: growing step by
  // step would move every entry at each step.
  uint64_t bytes_in = 0;
  bool reserved = false;
  for (size_t m = 0; m < limit; ++m) {
    member &x = members[m];
    if (x.excluded) continue;
    if (!reserved && bytes_in * 8 >= bytes && bytes_in != 0) {
      reserved = true;
      const uint64_t foretold = uint64_t{shard.count} * bytes / bytes_in;
      zem_hash_table_reserve(&shard,
                             static_cast<uint32_t>(std::min<uint64_t>(foretold, UINT32_MAX)));
    }
    bytes_in += x.section->input->size;
    planned_item *mine = x.plan + x.shard_starts[s];
    zem_merge_item *found = x.section->items + x.shard_starts[s];
    const size_t count = x.shard_starts[s + 1] - x.shard_starts[s];
    const uint8_t *start = x.section->contents;
    for (size_t j = 0; j < count; ++j) {
      if (j + kLookupPrefetch < count)
        zem_hash_prefetch_bucket(&shard, mine[j + kLookupPrefetch].key.hash);
      if (j + kLookupPrefetch / 2 < count)
        zem_hash_prefetch_chain(&shard, mine[j + kLookupPrefetch / 2].key.hash);
      planned_item &p = mine[j];
      zem_merge_entry *entry = find_or_add(shard, start + p.offset, p.key,
                                            uint32_t{1} << p.alignment_power, p.adds_entry);
      if (entry == nullptr) return m;
      found[j] = {p.offset, p.key.length, entry};
    }
  }
  return limit;
}

// Puts the member's items, as the shards left them, in offset order, and
// notes those that added their entry; false when out of memory.
bool put_in_item_order(member &x, size_t shards) try {
  zem_merge_item *items = x.section->items;
  if (shards > 1) {
    std::vector<zem_merge_item> ordered(x.count);
    for (uint32_t k = 0; k < x.count; ++k) ordered[x.plan[k].index] = items[k];
    std::copy(ordered.begin(), ordered.end(), items);
  }
  for (uint32_t k = 0; k < x.count; ++k) x.added[x.plan[k].index] = x.plan[k].adds_entry;
  return true;
} catch (const std::bad_alloc &) {
  return false;
}

// Puts the entries that the section's items added into the addition order.
void add_in_order(zem_merge_table *t, const member &x) {
  for (uint32_t i = 0; i < x.count; ++i) {
    if (x.added[i] == 0) continue;
    zem_merge_entry *entry = x.section->items[i].entry;
    entry->section = x.section;
    ++t->count;
    if (t->last != nullptr)
      t->last->next = entry;
    else
      t->first = entry;
    t->last = entry;
  }
}

uint32_t align_up(uint32_t x, uint32_t a) { return a > 1 ? (x + a - 1) & ~(a - 1) : x; }

// Gives every kept entry its offset in its section and sets each section's
// size to the end of its last entry; returns the last section placed.
zem_merge_section *place_entries(zem_merge_table *t) {
  zem_merge_section *current = nullptr;
  uint32_t size = 0;
  for (zem_merge_entry *e = t->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;  // replaced, or a tail of another
    if (e->section != current) {
      if (current != nullptr) current->input->size = size;
      current = e->section;
      current->first_item = e;
      size = 0;
    }
    size = align_up(size, e->alignment);
    e->index_or_tail.index = size;
    size += e->length;
  }
  if (current != nullptr) current->input->size = size;
  return current;
}

// The entries are all different strings, so a shared sort leaves them in
// the order of the sort on one thread.
template <class Bytes>
void sort_by_tails(zem_merge_entry **first, zem_merge_entry **last, Bytes bytes,
                   work_pool *pool) {
  if (pool != nullptr)
    tailsort_shared(first, last, bytes, *pool);
  else
    tailsort(first, last, bytes);
}

// c is a tail of e: shorter, and e ends with c's characters.
bool is_tail(const zem_merge_entry *e, const zem_merge_entry *c, uint32_t entity) {
  return c->length < e->length &&
         memcmp(e->root.string + (e->length - c->length), c->root.string, c->length - entity) == 0;
}

// Walking back from the end of the sorted strings [first, last), makes each
// the tail of the nearest later string that can hold it, and gives the
// strings their terminators back.
void find_owners(zem_merge_entry **first, zem_merge_entry **last, uint32_t e) {
  zem_merge_entry *owner = last[-1];
  owner->length += e;
  for (zem_merge_entry **i = last - 1; i-- != first;) {
    zem_merge_entry *c = *i;
    c->length += e;
    if (owner->alignment >= c->alignment &&
        ((owner->length - c->length) & (c->alignment - 1)) == 0 && is_tail(owner, c, e)) {
      c->index_or_tail.tail = owner;
      c->alignment = 0;
    } else {
      owner = c;
    }
  }
}

// Where the sorted strings can be cut into slices whose owners are found
// apart, a few per thread: between two strings of different last
// characters, as the owner of a string always ends like the string after
// it. (Without a pool, or memory for the cuts, the one slice of all.)
std::vector<size_t> independent_slices(const std::vector<zem_merge_entry *> &array,
                                       work_pool *pool) {
  const size_t n = array.size();
  const auto last_byte = [](const zem_merge_entry *x) {
    return x->length != 0 ? static_cast<int>(static_cast<uint8_t>(x->root.string[x->length - 1]))
                          : -1;
  };
  const size_t slices = pool != nullptr ? (size_t{pool->workers()} + 1) * 4 : 1;
  std::vector<size_t> cuts;
  try {
    cuts.reserve(slices + 1);
    cuts.push_back(0);
    for (size_t k = 1; k < slices; ++k) {
      size_t at = std::max(n * k / slices, cuts.back() + 1);
      while (at < n && (last_byte(array[at - 1]) < 0 || last_byte(array[at]) < 0 ||
                        last_byte(array[at - 1]) == last_byte(array[at])))
        ++at;
      if (at >= n) break;
      cuts.push_back(at);
    }
    cuts.push_back(n);
  } catch (const std::bad_alloc &) {
    return {0, n};
  }
  return cuts;
}

// Makes each string that is the tail of another, as it can be, point to it.
void find_string_tails(zem_merge_table *t, work_pool *pool) {
  const uint32_t e = t->entity_size;
  std::vector<zem_merge_entry *> array;
  try {
    array.reserve(t->count);
    for (zem_merge_entry *x = t->first; x != nullptr; x = x->next)
      if (x->alignment != 0) array.push_back(x);
  } catch (const std::bad_alloc &) {
    return;  // placed without tail merging
  }
  if (array.empty()) return;
  uint32_t common = array[0]->alignment;
  bool one_alignment = true;
  for (zem_merge_entry *x : array) {
    x->length -= e;
    if (x->alignment != common) one_alignment = false;
  }
  // By characters from the last one backwards, a tail before the longer
  // strings that end with it; with one alignment larger than a character,
  // first by the length modulo that alignment, so that tails can only land
  // at aligned offsets of their owners.
  const auto bytes = [](const zem_merge_entry *x) {
    return std::string_view(x->root.string, x->length);
  };
  if (one_alignment && common > e) {
    const auto residue = [common](const zem_merge_entry *x) { return x->length & (common - 1); };
    std::sort(array.begin(), array.end(), [&](const zem_merge_entry *a, const zem_merge_entry *b) {
      return residue(a) < residue(b);
    });
    for (auto run = array.begin(); run != array.end();) {
      const auto run_end = std::find_if(run, array.end(), [&](const zem_merge_entry *x) {
        return residue(x) != residue(*run);
      });
      sort_by_tails(&*run, &*run + (run_end - run), bytes, pool);
      run = run_end;
    }
  } else {
    sort_by_tails(array.data(), array.data() + array.size(), bytes, pool);
  }
  const std::vector<size_t> cuts = independent_slices(array, pool);
  for_each_index(pool, cuts.size() - 1, [&](size_t r) {
    find_owners(array.data() + cuts[r], array.data() + cuts[r + 1], e);
  });
}

// Places the strings that own their bytes, and the tails inside their owners.
void place_strings(zem_merge_table *t) {
  zem_merge_section *last = place_entries(t);
  if (last != nullptr)
    last->input->size = align_up(last->input->size, uint32_t{1} << last->input->alignment_power);
  // Tails leave the addition order but stay findable, pointing into their owner.
  zem_merge_entry **link = &t->first;
  t->last = nullptr;
  for (zem_merge_entry *x = t->first; x != nullptr; x = x->next) {
    if (x->alignment != 0) {
      *link = x;
      link = &x->next;
      t->last = x;
      continue;
    }
    if (x->length == 0) continue;
    zem_merge_entry *owner = x->index_or_tail.tail;
    x->section = owner->section;
    x->alignment = owner->alignment;
    x->index_or_tail.index = owner->index_or_tail.index + (owner->length - x->length);
  }
  *link = nullptr;
}

// Makes the group's sections ready for the shards: the shards made, the
// items of each section counted by shard and found into their shards'
// places (on the workers, when there is a pool), and room taken for what
// the shards find. Returns the first member that could not be made ready
// for lack of memory (those before it are ready), or the number of members.
size_t prepare_members(zem_merge_table *t, std::vector<member> &members, group_plans &plans,
                       work_pool *pool) {
  const size_t threads = pool != nullptr ? size_t{pool->workers()} + 1 : 1;
  const size_t shards = threads > 1 ? std::min(threads * kShardsPerThread, kMaxShards) : 1;
  // The shards share the first one's start; each grows on its own.
  while (t->shards.size() < shards)
    if (!new_shard(t, static_cast<uint32_t>(merge_bucket_count / shards))) return 0;
  // Counted first, so that the room for all plans is taken here.
  plans.shard_starts.reset(new uint32_t[members.size() * (shards + 1)]);
  for_each_index(pool, members.size(), [&](size_t m) {
    member &x = members[m];
    x.shard_starts = plans.shard_starts.get() + m * (shards + 1);
    if (!x.excluded) count_by_shard(t, x);
  });
  size_t total = 0;
  for (const member &x : members) total += x.count;
  plans.items.reset(new planned_item[total]);
  plans.added.reset(new uint8_t[total]);
  size_t at = 0, ready = 0;
  for (; ready < members.size(); ++ready) {
    member &x = members[ready];
    x.plan = plans.items.get() + at;
    x.added = plans.added.get() + at;
    at += x.count;
    if (x.excluded) continue;
    auto *items = static_cast<zem_merge_item *>(
        zem_hash_allocate(&t->shards[0], x.count * uint32_t{sizeof(zem_merge_item)}));
    if (items == nullptr) break;
    x.section->items = items;
    x.section->item_count = x.count;
  }
  for_each_index(pool, ready, [&](size_t m) {
    if (!members[m].excluded) plan_member(t, members[m]);
  });
  return ready;
}

// Runs the group's list from its head, as the first step left it.
template <class Fn>
void for_each_section(const zem_merge_group *g, Fn fn) {
  for (zem_merge_section *x = g->first_section; x != nullptr; x = x->next) fn(x);
}

void leave_unmerged(const zem_merge_group *g) {
  for_each_section(g, [](zem_merge_section *x) { *x->info_slot = nullptr; });
}

bool is_excluded(const zem_merge_section *x) { return (x->input->flags & ZEM_SEC_EXCLUDE) != 0; }

}  // namespace

void _zem_merge_group_items(zem_merge_group *g, const zem_merge_workers &workers) {
  zem_merge_table *t = g->table;
  g->first_section = g->last_section->next;
  g->last_section->next = nullptr;
  g->items_merged = true;
  g->counted = false;
  g->merged_sections = 0;
  std::vector<member> members;
  group_plans plans;
  uint64_t bytes = 0;
  try {
    size_t count = 0;
    for_each_section(g, [&count](zem_merge_section *) { ++count; });
    members.reserve(count);
    for_each_section(g, [&](zem_merge_section *ms) {
      const bool excluded = is_excluded(ms);
      members.push_back({ms, excluded, false, 0, nullptr, nullptr, nullptr});
      if (!excluded) bytes += ms->input->size;
    });
  } catch (const std::bad_alloc &) {
    return;
  }
  g->counted = true;
  work_pool *pool = workers.pool.workers() != 0 && bytes >= workers.min_shared_bytes
                        ? &workers.pool
                        : nullptr;
  size_t failed = 0;
  try {
    failed = prepare_members(t, members, plans, pool);
    std::vector<size_t> stops(t->shards.size(), failed);
    for_each_index(pool, t->shards.size(),
                   [&](size_t s) { stops[s] = fill_shard(t, s, members, failed, bytes); });
    failed = *std::min_element(stops.begin(), stops.end());
    for_each_index(pool, failed,
                   [&](size_t m) {
                     members[m].out_of_memory = !put_in_item_order(members[m], t->shards.size());
                   });
    for (size_t m = 0; m < failed; ++m)
      if (members[m].out_of_memory) failed = m;
  } catch (const std::bad_alloc &) {
    failed = 0;
  }
  g->merged_sections = static_cast<uint32_t>(failed);
  for (size_t m = 0; m < failed; ++m) {
    member &x = members[m];
    if (x.excluded) continue;
    add_in_order(t, x);
    // Made now rather than on first lookup, so that the relocations of
    // several threads only read it.
    if (x.section->item_count != 0) make_spans(x.section);
  }
  if (failed == members.size() && t->first != nullptr && t->is_strings) find_string_tails(t, pool);
}

void _zem_place_merged_group(zem_file *output, zem_merge_group *g, zem_merge_remove_hook remove) {
  zem_merge_table *t = g->table;
  if (!g->counted) {
    leave_unmerged(g);
    return;
  }
  // What is not the group's own is done here, in the order of the sections.
  uint32_t m = 0;
  for (zem_merge_section *x = g->first_section; x != nullptr; x = x->next, ++m) {
    if (m == g->merged_sections) {
      // Out of memory: the whole group stays unmerged.
      zem_set_error(ZEM_ERR_NO_MEMORY);
      leave_unmerged(g);
      return;
    }
    if (is_excluded(x)) {
      *x->info_slot = nullptr;
      if (remove != nullptr) remove(output, x->input);
    }
  }
  if (t->first == nullptr) return;
  if (t->is_strings)
    place_strings(t);
  else
    place_entries(t);
  for_each_section(g, [](zem_merge_section *ms) {
    if (ms->first_item == nullptr) ms->input->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
  });
}

bool _zem_gather_merge_group(zem_merge_group *group,
                             const std::vector<zem_merge_section *> &sections) {
  const zem_section_record *first = sections.front()->input;
  group->table = new_table(first->entry_size, (first->flags & ZEM_SEC_STRINGS) != 0);
  if (group->table == nullptr) return false;
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i]->table = group->table;
    sections[i]->next = sections[(i + 1) % sections.size()];
  }
  group->last_section = sections.back();
  return true;
}

bool _zem_take_merged_items(zem_merge_group *group, zem_merge_group *merged,
                            const std::vector<zem_merge_section *> &sections) {
  zem_merge_section *x = group->last_section->next;
  for (zem_merge_section *s : sections) {
    if (x != s) return false;
    x = x == group->last_section ? nullptr : x->next;
  }
  if (x != nullptr) return false;
  release_table(group->table);
  group->table = merged->table;
  merged->table = nullptr;
  for (zem_merge_section *s : sections) s->table = group->table;
  group->first_section = group->last_section->next;
  group->last_section->next = nullptr;
  group->items_merged = true;
  group->counted = merged->counted;
  group->merged_sections = merged->merged_sections;
  return true;
}

void _zem_forget_merged_items(const std::vector<zem_merge_section *> &sections) {
  for (zem_merge_section *s : sections) {
    s->items = nullptr;
    s->item_count = 0;
    s->spans = nullptr;
    s->span_count = 0;
    s->span_shift = 0;
  }
}

zem_merge_section *_zem_new_merge_record(zem_file *input, zem_section_record *section,
                                         bool *failed) {
  *failed = false;
  if ((input->file_flags & ZEM_F_DYNAMIC) || (section->flags & ZEM_SEC_MERGE) == 0)
    ZEM_ABORT("zem/merge", "_zem_new_merge_record");
  if (section->size == 0 || (section->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_RELOC)) ||
      section->entry_size == 0)
    return nullptr;
  const uint32_t e = section->entry_size;
  const uint32_t a = uint32_t{1} << section->alignment_power;
  const bool strings = (section->flags & ZEM_SEC_STRINGS) != 0;
  if (e < a && (!is_power_of_two(e) || !strings)) return nullptr;
  if (e > a && e % a != 0) return nullptr;
  // A partial last item (corrupt input) would be read past the section.
  if (section->size % e != 0) return nullptr;

  // Only the record and what follows the section's bytes are cleared: a
  // read that succeeds writes every byte of the section.
  const uint64_t room = uint64_t{section->size} + (strings ? e : 0);
  const uint64_t record = sizeof(zem_merge_section) + room;
  auto *ms = static_cast<zem_merge_section *>(zem_pool_alloc(input, record));
  if (ms == nullptr) {
    *failed = true;
    return nullptr;
  }
  memset(ms, 0, offsetof(zem_merge_section, contents));
  const uint64_t contents_end = offsetof(zem_merge_section, contents) + section->size;
  memset(reinterpret_cast<uint8_t *>(ms) + contents_end, 0, record - contents_end);
  ms->input = section;
  return ms;
}

bool _zem_join_merge_group(zem_file *input, zem_merge_group **groups, zem_merge_section *ms,
                           void **info_slot, bool contents_read) {
  zem_section_record *section = ms->input;
  section->size_before_relax = section->size;
  // The contents are read before the section joins a group, so that a
  // failed read leaves no half-registered record behind.
  uint8_t *bytes = ms->contents;
  if (!contents_read && !zem_get_full_section_contents(input, section, &bytes)) {
    *info_slot = nullptr;
    return false;
  }
  zem_merge_group *group = *groups;
  while (group != nullptr && !same_class(group->last_section->input, section)) group = group->next;
  if (group == nullptr) {
    group = static_cast<zem_merge_group *>(zem_pool_zalloc(input, sizeof(zem_merge_group)));
    const bool strings = (section->flags & ZEM_SEC_STRINGS) != 0;
    zem_merge_table *t = group != nullptr ? new_table(section->entry_size, strings) : nullptr;
    if (t == nullptr) {
      *info_slot = nullptr;
      return false;
    }
    group->table = t;
    group->next = *groups;
    *groups = group;
  }
  ms->info_slot = info_slot;
  ms->table = group->table;
  if (group->last_section != nullptr) {
    ms->next = group->last_section->next;
    group->last_section->next = ms;
  } else {
    ms->next = ms;
  }
  group->last_section = ms;
  *info_slot = ms;
  return true;
}

bool _zem_add_merge_section(zem_file *input, zem_merge_group **groups,
                            zem_section_record *section, void **info_slot) {
  bool failed = false;
  zem_merge_section *ms = _zem_new_merge_record(input, section, &failed);
  if (ms == nullptr) {
    if (failed) *info_slot = nullptr;
    return !failed;
  }
  return _zem_join_merge_group(input, groups, ms, info_slot, false);
}

zem_merge_workers _zem_shared_merge_workers() { return {work_pool::shared(), kMinSharedBytes}; }

bool _zem_finish_merge_groups(zem_file *output, zem_link_params *, zem_merge_group *groups,
                              zem_merge_remove_hook remove) {
  return _zem_finish_merge_groups_with(_zem_shared_merge_workers(), output, groups, remove);
}

bool _zem_finish_merge_groups_with(const zem_merge_workers &workers, zem_file *output,
                                   zem_merge_group *groups, zem_merge_remove_hook remove) {
  for (zem_merge_group *g = groups; g != nullptr; g = g->next) {
    if (g->last_section == nullptr) continue;
    if (!g->items_merged) _zem_merge_group_items(g, workers);
    _zem_place_merged_group(output, g, remove);
  }
  return true;
}

bool _zem_write_merged_section(zem_file *output, zem_section_record *section,
                               zem_merge_section *record) {
  if (record == nullptr) return false;
  if (record->first_item == nullptr) return true;
  zem_section_record *out = section->output_section;
  // An output section to be compressed collects its bytes in memory.
  uint8_t *buffer = nullptr;
  uint8_t *gathered = nullptr;
  uint32_t gathered_size = 0;
  if (output->target->flavour == ZEM_FLAVOUR_ELF &&
      zem_compression_elf.gathered_contents != nullptr &&
      zem_compression_elf.gathered_contents(out, &gathered, &gathered_size)) {
    if (gathered == nullptr) {
      if (zem_current_error() == ZEM_ERR_NO_MEMORY) return false;
      ZEM_ABORT("zem/merge", "_zem_write_merged_section");
    }
    buffer = gathered + section->output_offset;
  } else if (zem_set_position(output, out->file_position + section->output_offset, SEEK_SET) !=
             0) {
    return false;
  }
  uint32_t written = 0;
  zem_gathered_writer file(output);
  auto put = [&](const void *data, uint32_t n) {
    if (n == 0) return true;
    if (buffer != nullptr) {
      if (uint64_t{section->output_offset} + written + n > gathered_size)
        ZEM_ABORT("zem/merge", "_zem_write_merged_section");
      memcpy(buffer + written, data, n);
    } else if (!file.put(data, n)) {
      return false;
    }
    written += n;
    return true;
  };
  static const uint8_t zeros[256] = {};
  auto pad = [&](uint32_t n) {
    for (; n > 0;) {
      const uint32_t chunk = std::min<uint32_t>(n, sizeof zeros);
      if (!put(zeros, chunk)) return false;
      n -= chunk;
    }
    return true;
  };
  for (zem_merge_entry *e = record->first_item; e != nullptr && e->section == record;
       e = e->next) {
    if (!pad(align_up(written, e->alignment) - written)) return false;
    if (!put(e->root.string, e->length)) return false;
  }
  return (section->size <= written || pad(section->size - written)) && file.flush();
}

namespace {

// The first item that starts past `offset` (the item before it holds the
// offset, if any).
const zem_merge_item *item_after(zem_merge_section *record, uint32_t offset) {
  const zem_merge_item *items = record->items;
  const uint32_t count = record->item_count;
  if (record->spans == nullptr)
    return std::upper_bound(items, items + count, offset,
                            [](uint32_t o, const zem_merge_item &i) { return o < i.offset; });
  const uint32_t b = offset >> record->span_shift;
  if (b >= record->span_count) return items + count;
  // Items before the span start below the offset, items past it above.
  uint32_t i = record->spans[b];
  const uint32_t end = record->spans[b + 1];
  while (i < end && items[i].offset <= offset) ++i;
  return items + i;
}

}  // namespace

uint32_t _zem_merged_section_offset(zem_file *, zem_section_record **section,
                                    zem_merge_section *record, uint32_t offset) {
  if (record == nullptr) return offset;
  zem_section_record *s = *section;
  if (offset >= s->size_before_relax) {
    if (offset > s->size_before_relax)
      _zem_emit_message(zem_translate("%s: access beyond end of merged section (%ld)"),
                        s->owner != nullptr ? s->owner->file_name : "", static_cast<long>(offset));
    return record->first_item != nullptr ? s->size : 0;
  }
  // The item that holds the offset, unless its entry gave way to a copy
  // with stricter alignment or the offset lies in padding between items.
  const zem_merge_item *item = item_after(record, offset);
  if (item != record->items) {
    --item;
    if (offset - item->offset < item->length && item->entry->length != 0) {
      *section = item->entry->section->input;
      return item->entry->index_or_tail.index + (offset - item->offset);
    }
  }
  zem_merge_table *t = record->table;
  const uint32_t e = t->entity_size;
  const uint8_t *start = record->contents;
  const uint8_t *p;
  if (!t->is_strings) {
    p = start + offset / e * e;
  } else if (e == 1) {
    p = start + offset;
    while (p > start && p[-1] != 0) --p;
  } else {
    p = start + offset / e * e;
    while (p > start && !all_zero(p - e, e)) p -= e;
  }
  uint32_t item_start = static_cast<uint32_t>(p - start);
  const item_key k = key_of(t, p);
  zem_merge_entry *entry = lookup(shard_for(t, k.hash), p, k);
  if (entry == nullptr) {
    if (!t->is_strings || *p != 0 || t->first == nullptr)
      ZEM_ABORT("zem/merge", "_zem_merged_section_offset");
    // An offset into the zero bytes after a string.
    entry = t->first;
    item_start = (offset / e + 1) * e - entry->length;
  }
  *section = entry->section->input;
  return entry->index_or_tail.index + (offset - item_start);
}

void _zem_release_merge_groups(zem_merge_group *groups) {
  for (zem_merge_group *g = groups; g != nullptr; g = g->next) {
    if (g->table == nullptr) continue;
    release_table(g->table);
    g->table = nullptr;
  }
}

// The noted dynamic symbols and the walk over them in the table's order.
#include "zem/elflink/elflink-dynamic-list.h"

#include <algorithm>
#include <new>
#include <vector>

#include "zem/core/hash.h"
#include "zem/core/linker.h"

class elf_dynamic_symbols {
 public:
  std::vector<zem_elf_link_symbol *> symbols;
  // The buckets of the table that hold the noted symbols, ascending; made
  // for `ordered_count` symbols and a table of `ordered_size` buckets.
  std::vector<uint32_t> buckets;
  size_t ordered_count = 0;
  uint32_t ordered_size = 0;
};

namespace {

struct NotedWalk {
  bool (*function)(zem_link_hash_entry *, void *);
  void *data;
};

bool visit_noted(zem_link_hash_entry *entry, void *argument) {
  const auto *walk = static_cast<const NotedWalk *>(argument);
  return !zem_elf_sym(entry)->noted_dynamic || walk->function(entry, walk->data);
}

// The buckets of the noted symbols. An entry stays in the bucket of its
// hash, and a warning that takes an entry's place in its chain carries the
// entry's hash: the chains of these buckets hold every noted symbol that a
// walk over the table meets.
void order_buckets(elf_dynamic_symbols *list, const zem_hash_table &hash) {
  if (list->ordered_count == list->symbols.size() && list->ordered_size == hash.size) return;
  list->buckets.clear();
  list->buckets.reserve(list->symbols.size());
  for (const zem_elf_link_symbol *h : list->symbols)
    list->buckets.push_back(h->root.root.hash % hash.size);
  std::sort(list->buckets.begin(), list->buckets.end());
  list->buckets.erase(std::unique(list->buckets.begin(), list->buckets.end()), list->buckets.end());
  list->ordered_count = list->symbols.size();
  list->ordered_size = hash.size;
}

}  // namespace

void elf_note_dynamic_symbol(zem_elf_link_table *table, zem_elf_link_symbol *h) {
  if (h->noted_dynamic || table->dynamic_symbols_lost) return;
  if (table->dynamic_symbols == nullptr)
    table->dynamic_symbols = new (std::nothrow) elf_dynamic_symbols;
  try {
    if (table->dynamic_symbols == nullptr) throw std::bad_alloc();
    table->dynamic_symbols->symbols.push_back(h);
    h->noted_dynamic = 1;
  } catch (const std::bad_alloc &) {
    // The walks fall back on the whole table.
    table->dynamic_symbols_lost = 1;
  }
}

void elf_walk_dynamic_symbols(zem_elf_link_table *table,
                              bool (*function)(zem_link_hash_entry *, void *), void *data) {
  static const uint32_t kNoBuckets[1] = {};
  elf_dynamic_symbols *list = table->dynamic_symbols;
  bool ordered = !table->dynamic_symbols_lost;
  if (ordered && list != nullptr) {
    try {
      order_buckets(list, table->root.table);
    } catch (const std::bad_alloc &) {
      list->ordered_count = 0;
      list->ordered_size = 0;
      ordered = false;
    }
  }
  if (!ordered) {
    zem_link_hash_walk(&table->root, function, data);
    return;
  }
  NotedWalk walk{function, data};
  const uint32_t *buckets = list != nullptr ? list->buckets.data() : kNoBuckets;
  const auto count = static_cast<uint32_t>(list != nullptr ? list->buckets.size() : 0);
  zem_link_hash_walk_buckets(&table->root, buckets, count, visit_noted, &walk);
}

uint32_t elf_dynamic_symbol_mark(const zem_elf_link_table *table) {
  return table->dynamic_symbols != nullptr
             ? static_cast<uint32_t>(table->dynamic_symbols->symbols.size())
             : 0;
}

void elf_forget_dynamic_symbols_after(zem_elf_link_table *table, uint32_t mark) {
  elf_dynamic_symbols *list = table->dynamic_symbols;
  if (list == nullptr || mark >= list->symbols.size()) return;
  // The entries made since are gone and the older ones carry their flags of
  // then: only the list itself is put back.
  list->symbols.resize(mark);
  list->ordered_count = 0;
  list->ordered_size = 0;
}

void elf_release_dynamic_symbols(zem_elf_link_table *table) {
  delete table->dynamic_symbols;
  table->dynamic_symbols = nullptr;
}

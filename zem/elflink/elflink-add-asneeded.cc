// The undo of an as-needed shared library: before its symbols are added the
// link table is copied (buckets, every entry's bytes, counters, the
// undefined list, a mark in the table's pool, the dynamic strings and the
// count of noted dynamic symbols); when none of its symbols turned out to be
// needed, all of it is put back and whatever the library added to the pool
// is released.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "support/chunkpool.h"
#include "zem/core/errors.h"
#include "zem/core/heap.h"
#include "zem/elflink/elflink-add-shared.h"
#include "zem/elflink/elflink-dynamic-list.h"

struct elf_snapshot {
  std::vector<zem_hash_entry *> buckets;
  // Entry images in bucket order; a warning entry's image is followed by the
  // image of the entry it stands for.
  std::vector<uint8_t> images;
  zem_hash_entry **bucket_array = nullptr;
  uint32_t bucket_count = 0;
  uint32_t entry_count = 0;
  zem_link_hash_entry *undefs = nullptr;
  zem_link_hash_entry *undefs_tail = nullptr;
  void *pool_mark = nullptr;
  zem_elf_strtab_snapshot_record *dynstr = nullptr;
  uint32_t dynamic_symbol_mark = 0;
  ~elf_snapshot() { free(dynstr); }
};

namespace {

template <typename Visit>
void for_each_entry(zem_hash_entry **buckets, uint32_t count, Visit visit) {
  for (uint32_t i = 0; i < count; ++i)
    for (zem_hash_entry *e = buckets[i]; e != nullptr; e = e->next)
      visit(reinterpret_cast<zem_link_hash_entry *>(e));
}

// The common part of an entry (the entry a warning stands for, when it is
// a warning).
zem_link_hash_entry *common_part(zem_link_hash_entry *h) {
  return h->type == ZEM_LINK_WARNING ? h->link : h;
}

struct CommonShape {
  bool common = false;
  uint32_t size = 0;
  uint32_t alignment = 0;
};

CommonShape shape_of(const zem_link_hash_entry *h) {
  if (h->type != ZEM_LINK_COMMON || h->common_info == nullptr) return {};
  return {true, h->common_size, h->common_info->alignment_power};
}

// A common symbol keeps the larger size and alignment seen in the library.
void keep_larger_common(zem_link_hash_entry *restored, const CommonShape &seen) {
  if (!seen.common || restored->type != ZEM_LINK_COMMON || restored->common_info == nullptr)
    return;
  if (seen.size > restored->common_size) restored->common_size = seen.size;
  if (seen.alignment > restored->common_info->alignment_power)
    restored->common_info->alignment_power = seen.alignment;
}

}  // namespace

elf_snapshot *elf_take_snapshot(zem_link_params *params) {
  zem_link_hash_table *table = params->hash;
  zem_elf_link_table *elf = zem_elf_table(params);
  zem_hash_table &hash = table->table;
  const uint32_t entry_size = hash.entry_size;

  uint64_t image_count = 0;
  for_each_entry(hash.buckets, hash.size, [&](zem_link_hash_entry *h) {
    image_count += h->type == ZEM_LINK_WARNING ? 2 : 1;
  });

  std::unique_ptr<elf_snapshot> saved(new (std::nothrow) elf_snapshot);
  if (saved == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  saved->pool_mark = chunkpool_get(hash.pool, 1);
  if (saved->pool_mark == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  saved->buckets.assign(hash.buckets, hash.buckets + hash.size);
  saved->bucket_array = hash.buckets;
  saved->bucket_count = hash.size;
  saved->entry_count = hash.count;
  saved->undefs = table->undefs;
  saved->undefs_tail = table->undefs_tail;
  if (elf != nullptr) saved->dynamic_symbol_mark = elf_dynamic_symbol_mark(elf);
  if (elf != nullptr && elf->dynstr != nullptr) {
    saved->dynstr = zem_elf_strtab_snapshot(elf->dynstr);
    if (saved->dynstr == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return nullptr;
    }
  }
  saved->images.resize(image_count * entry_size);
  uint8_t *out = saved->images.data();
  for_each_entry(hash.buckets, hash.size, [&](zem_link_hash_entry *h) {
    memcpy(out, h, entry_size);
    out += entry_size;
    if (h->type == ZEM_LINK_WARNING) {
      memcpy(out, h->link, entry_size);
      out += entry_size;
    }
  });
  return saved.release();
}

void elf_restore_snapshot(zem_link_params *params, elf_snapshot *saved) {
  zem_link_hash_table *table = params->hash;
  zem_elf_link_table *elf = zem_elf_table(params);
  zem_hash_table &hash = table->table;
  const uint32_t entry_size = hash.entry_size;

  hash.buckets = saved->bucket_array;
  hash.size = saved->bucket_count;
  hash.count = saved->entry_count;
  std::copy(saved->buckets.begin(), saved->buckets.end(), hash.buckets);
  table->undefs = saved->undefs;
  table->undefs_tail = saved->undefs_tail;
  if (elf != nullptr && elf->dynstr != nullptr && saved->dynstr != nullptr)
    zem_elf_strtab_rollback(elf->dynstr, saved->dynstr);
  if (elf != nullptr) elf_forget_dynamic_symbols_after(elf, saved->dynamic_symbol_mark);

  const uint8_t *image = saved->images.data();
  for_each_entry(hash.buckets, hash.size, [&](zem_link_hash_entry *h) {
    const CommonShape seen = shape_of(common_part(h));
    memcpy(static_cast<void *>(h), image, entry_size);
    image += entry_size;
    if (h->type == ZEM_LINK_WARNING) {
      memcpy(static_cast<void *>(h->link), image, entry_size);
      image += entry_size;
    }
    keep_larger_common(common_part(h), seen);
  });
  chunkpool_release_to(hash.pool, saved->pool_mark);
}

void elf_free_snapshot(elf_snapshot *snapshot) { delete snapshot; }

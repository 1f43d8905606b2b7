// Merging the stabs of a link's inputs: one string table for all inputs,
// repeated header-file blocks replaced by exclusion entries, entries of
// discarded functions and variables dropped, and every kept entry written
// with its merged string index.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/hash.h"
#include "zem/core/heap.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/core/stabs.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

namespace {

// Merges the debugging entries of a link's inputs through shared state in zem_stab_link_info: one
// string table and one hash table of header-file blocks. _zem_stabs_merge_input gives an input's
// entries merged string indexes or dropped marks and shrinks the section;
// _zem_stabs_drop_discarded can then mark more. _zem_stabs_write_section applies the marks to the
// contents, and _zem_stabs_write_strings must come last, because it frees the string table whose
// size the section writer still needs. Entry numbers and exclusion offsets refer to input
// positions, before anything is dropped.
struct IncludeEntry {
  zem_hash_entry root;
  // One record per distinct contents met under this header name, newest first, since one header
  // can expand differently in different units.
  zem_stab_include_total *totals;
};

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Being mapped to the absolute section is what marks a section as discarded; one with no output
// section does not count.
bool discarded(const zem_section_record *s) {
  return s->output_section != nullptr && zem_is_abs_section(s->output_section);
}

// Records for each entry how many bytes were dropped before it, so subtracting skips[i] turns its
// input offset into the shrunken one. With 12-byte entries and entries 1 and 2 of 4 dropped, skips
// holds 0, 0, 12, 24. The array is allocated once and refilled when later drops change the counts.
bool build_skips(zem_file *input, zem_stab_section_info *si) {
  if (si->skips == nullptr) {
    si->skips = static_cast<uint32_t *>(zem_pool_alloc_array(input, si->count, 4));
    if (si->skips == nullptr) return false;
  }
  uint32_t skipped = 0;
  for (uint32_t i = 0; i < si->count; ++i) {
    si->skips[i] = skipped;
    if (si->string_index[i] == ZEM_STAB_DROPPED) skipped += ZEM_STAB_SIZE;
  }
  ZEM_ASSERT("zem/stabs", skipped != 0);
  return true;
}

const char *string_at(const uint8_t *strings, uint32_t size, uint64_t at) {
  return at < size ? reinterpret_cast<const char *>(strings + at) : nullptr;
}

// The characters of a header-file block that identify its contents.
struct BlockText {
  std::string text;
  uint32_t sum = 0;
};

// Gathers the strings of the entries directly inside the block, stopping at its matching end, at a
// new unit or at the last entry. Nested blocks are left out because each is compared under its own
// name, so a difference in one does not make the outer block differ.
BlockText block_text(const zem_target_record *t, const uint8_t *stabs, uint32_t first,
                     uint32_t count, const uint8_t *strings, uint32_t strings_size,
                     uint32_t base) {
  BlockText b;
  int depth = 0;
  for (uint32_t i = first; i < count; ++i) {
    const uint8_t *e = stabs + i * ZEM_STAB_SIZE;
    const uint8_t type = e[4];
    if (type == ZEM_STAB_UNIT) break;
    if (type == ZEM_STAB_BEGIN_INCLUDE) {
      ++depth;
    } else if (type == ZEM_STAB_END_INCLUDE) {
      if (depth == 0) break;
      --depth;
    } else if (type == ZEM_STAB_EXCLUDED_INCLUDE) {
      continue;
    } else if (depth == 0) {
      const char *s = string_at(strings, strings_size, uint64_t{base} + t->read_data_u32(e));
      // "x:(3,7)" is collected as "x:(,7)" and so matches "x:(5,7)" from another unit; the skipped
      // digits count neither in the text nor in the sum.
      for (; s != nullptr && *s != '\0'; ++s) {
        b.text += *s;
        // Widening through signed char gives the same sum whether or not plain char is signed:
        // byte 0xFF adds -1, modulo 2^32.
        b.sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
        // File numbers in type references differ between units.
        if (*s == '(') {
          while (s[1] >= '0' && s[1] <= '9') ++s;
        }
      }
    }
  }
  return b;
}

// Drops the contents of a repeated header-file block after its begin entry.
uint32_t drop_block(const uint8_t *stabs, uint32_t first, uint32_t count,
                    zem_stab_section_info *si) {
  // For a block holding a, a nested block, c and its end, this drops a, c and the end and returns
  // 3.
  uint32_t dropped = 0;
  int depth = 0;
  for (uint32_t i = first; i < count; ++i) {
    const uint8_t type = stabs[i * ZEM_STAB_SIZE + 4];
    if (type == ZEM_STAB_BEGIN_INCLUDE) {
      ++depth;
    } else if (type == ZEM_STAB_END_INCLUDE) {
      if (depth == 0) {
        // The end goes as well, because the begin entry is written out as an exclusion, which
        // opens no block and needs no end.
        si->string_index[i] = ZEM_STAB_DROPPED;
        return dropped + 1;
      }
      --depth;
    } else if (type != ZEM_STAB_EXCLUDED_INCLUDE && depth == 0) {
      // Entries deeper down keep their marks; the merge loop reaches the nested begin entry later
      // and decides on that block separately.
      si->string_index[i] = ZEM_STAB_DROPPED;
      ++dropped;
    }
  }
  return dropped;
}

// Runs for the first input that has something to merge. The stabstr pointer is set last, and its
// being non-null is how later calls know that the tables exist.
bool first_call_setup(zem_file *input, zem_stab_link_info *info) {
  info->strings = zem_strtab_create();
  if (info->strings == nullptr || zem_strtab_add_string(info->strings, "", true, true) < 0)
    return false;
  info->includes = static_cast<zem_hash_table *>(zem_heap_zalloc(sizeof(zem_hash_table)));
  if (info->includes == nullptr ||
      !zem_hash_table_init(info->includes, _zem_new_stab_include_entry, sizeof(IncludeEntry)))
    return false;
  info->stabstr = zem_add_duplicate_section_with_flags(
      input, ".stabstr",
      ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY | ZEM_SEC_DEBUGGING | ZEM_SEC_LINKER_CREATED);
  return info->stabstr != nullptr;
}

}  // namespace

// Entry constructor for the includes table. It allocates only when no storage is passed in, and
// the casts rely on root being the first member of IncludeEntry.
zem_hash_entry *_zem_new_stab_include_entry(zem_hash_entry *entry, zem_hash_table *table,
                                            const char *name) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(IncludeEntry)));
  if (entry == nullptr) return nullptr;
  entry = zem_hash_base_new_entry(entry, table, name);
  // A new name must start with an empty list, since the merge walks totals straight after the
  // lookup that may have created the entry.
  if (entry != nullptr) reinterpret_cast<IncludeEntry *>(entry)->totals = nullptr;
  return entry;
}

bool _zem_stabs_merge_input(zem_file *input, zem_stab_link_info *info,
                            zem_section_record *stab, zem_section_record *stabstr,
                            zem_stab_section_info **section_info, uint32_t *string_offset) {
  const uint32_t stab_size = zem_debug_section_size(stab);
  const uint32_t strings_size = zem_debug_section_size(stabstr);
  // Sections that cannot be merged count as success and leave *section_info untouched; a null
  // there later makes the writer copy the contents as they are.
  if (stab_size == 0 || strings_size == 0 || stab_size % ZEM_STAB_SIZE != 0 ||
      (stabstr->flags & ZEM_SEC_RELOC) != 0 || discarded(stab) || discarded(stabstr))
    return true;
  const bool first = info->stabstr == nullptr;
  if (first && !first_call_setup(input, info)) return false;

  const uint32_t count = stab_size / ZEM_STAB_SIZE;
  auto *si = static_cast<zem_stab_section_info *>(zem_pool_zalloc(input, sizeof(zem_stab_section_info)));
  if (si == nullptr) return false;
  // Zeroed memory matters: in the loop below, a nonzero index on an entry not yet visited means
  // that drop_block has already dropped it.
  si->string_index = static_cast<uint32_t *>(zem_pool_zalloc_array(input, count, 4));
  if (si->string_index == nullptr) return false;
  si->count = count;
  *section_info = si;
  // Keeps the full input size, which _zem_stabs_drop_discarded needs to count entries once size
  // has shrunk.
  stab->size_before_relax = stab->size;
  Buffer stabs(zem_read_whole_section(input, stab));
  Buffer strings(zem_read_whole_section(input, stabstr));
  if (stabs == nullptr || strings == nullptr) return false;

  const zem_target_record *t = input->target;
  uint32_t base = 0;
  // Carries the string position on from an earlier stab section when the caller passes
  // string_offset; otherwise counting starts at 0.
  uint32_t next_base = string_offset != nullptr ? *string_offset : 0;
  uint32_t skipped = 0;
  bool first_unit_kept = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (si->string_index[i] != 0) continue;
    const uint8_t *e = stabs.get() + i * ZEM_STAB_SIZE;
    const uint8_t type = e[4];
    if (type == ZEM_STAB_UNIT) {
      // String indexes are relative to their unit's part of the string section, and the unit
      // entry's value is that part's length. Units of 40 and 60 bytes get bases 0 and 40. This
      // must happen before the entry may be dropped, or later units would read the wrong strings.
      base = next_base;
      next_base += t->read_data_u32(e + 8);
      if (string_offset != nullptr) *string_offset = next_base;
      // Only the first unit entry of the first merged input survives; it becomes the single header
      // for the whole output.
      if (!(first && !first_unit_kept)) {
        si->string_index[i] = ZEM_STAB_DROPPED;
        ++skipped;
        continue;
      }
      first_unit_kept = true;
    }
    // Added in 64 bits so that a large base plus index cannot wrap round to a small offset and
    // pass the range check.
    const uint64_t at = uint64_t{base} + t->read_data_u32(e);
    if (at >= strings_size) {
      _zem_emit_message(zem_translate("%B(%A+0x%lx): Stabs entry has invalid string index."),
                        input, stab, static_cast<unsigned long>(i * ZEM_STAB_SIZE));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    const char *name = reinterpret_cast<const char *>(strings.get() + at);
    const int64_t index = zem_strtab_add_string(info->strings, name, true, true);
    if (index < 0) return false;
    si->string_index[i] = static_cast<uint32_t>(index);

    if (type != ZEM_STAB_BEGIN_INCLUDE) continue;
    const BlockText block =
        block_text(t, stabs.get(), i + 1, count, strings.get(), strings_size, base);
    auto *entry = reinterpret_cast<IncludeEntry *>(zem_hash_lookup(info->includes, name, true, true));
    if (entry == nullptr) return false;
    auto *exclusion = static_cast<zem_stab_exclusion *>(zem_pool_zalloc(input, sizeof(zem_stab_exclusion)));
    if (exclusion == nullptr) return false;
    // The writer patches the entry at this input offset, so it must do so before it closes the
    // gaps.
    exclusion->offset = i * ZEM_STAB_SIZE;
    exclusion->value = block.sum;
    exclusion->type = ZEM_STAB_BEGIN_INCLUDE;
    exclusion->next = si->exclusions;
    si->exclusions = exclusion;
    const uint32_t length = static_cast<uint32_t>(block.text.size());
    zem_stab_include_total *total = entry->totals;
    // The sum and length rule out most candidates cheaply, but only equal text makes a block a
    // repeat.
    for (; total != nullptr; total = total->next)
      if (total->sum == block.sum && total->count == length &&
          memcmp(total->text, block.text.data(), length) == 0)
        break;
    if (total != nullptr) {
      exclusion->type = ZEM_STAB_EXCLUDED_INCLUDE;
      skipped += drop_block(stabs.get(), i + 1, count, si);
      continue;
    }
    total = static_cast<zem_stab_include_total *>(
        zem_hash_allocate(info->includes, sizeof(zem_stab_include_total)));
    if (total == nullptr) return false;
    total->sum = block.sum;
    total->count = length;
    // The extra byte keeps the request nonzero for an empty block; the text is compared by length
    // and gets no terminator.
    total->text = static_cast<char *>(zem_hash_allocate(info->includes, length + 1));
    if (total->text == nullptr) return false;
    memcpy(total->text, block.text.data(), length);
    total->next = entry->totals;
    entry->totals = total;
  }
  // With 100 entries of 12 bytes and 7 dropped, the size becomes 1116.
  stab->size = (count - skipped) * ZEM_STAB_SIZE;
  if (stab->size == 0) stab->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
  stabstr->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
  // Refreshed after each input, as the shared table may have grown.
  info->stabstr->size = static_cast<uint32_t>(zem_strtab_total_size(info->strings));
  if (skipped != 0 && !build_skips(input, si)) return false;
  return true;
}

// Drops the entries of functions and variables that the callback reports as deleted. It returns
// true only when the section shrank, so false covers both nothing to do and a failed read.
bool _zem_stabs_drop_discarded(zem_file *input, zem_section_record *stab,
                               zem_stab_section_info *si, zem_stab_deleted_test deleted,
                               void *cookie) {
  const uint32_t size = stab->size_before_relax;
  if (size == 0 || size % ZEM_STAB_SIZE != 0 || discarded(stab) || si == nullptr) return false;
  Buffer stabs(zem_read_whole_section(input, stab));
  if (stabs == nullptr) return false;
  const zem_target_record *t = input->target;
  const uint32_t count = std::min(size / ZEM_STAB_SIZE, si->count);
  uint32_t dropped = 0;
  int state = -1;  // -1 outside a function, 0 in a kept one, 1 in a dropped one
  auto drop = [&](uint32_t i) {
    si->string_index[i] = ZEM_STAB_DROPPED;
    ++dropped;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (si->string_index[i] == ZEM_STAB_DROPPED) continue;
    const uint8_t *e = stabs.get() + i * ZEM_STAB_SIZE;
    const uint8_t type = e[4];
    const uint32_t value_position = i * ZEM_STAB_SIZE + 8;
    if (type == ZEM_STAB_FUNCTION) {
      // A function entry without a name closes the current function. It stays only if that
      // function was kept; a closing entry outside any function is dropped too.
      if (t->read_data_u32(e) == 0) {
        if (state != 0) drop(i);
        state = -1;
      } else {
        state = 0;
        // The callback gets the input offset of the entry's value field, for example 2 * 12 + 8 =
        // 32 for entry 2.
        if (deleted(value_position, cookie)) {
          drop(i);
          state = 1;
        }
      }
    } else if (state == 1) {
      // Everything up to the next function entry goes with the deleted function, whatever its
      // type.
      drop(i);
    } else if (state == -1 && (type == ZEM_STAB_STATIC || type == ZEM_STAB_LOCAL_COMMON) &&
               deleted(value_position, cookie)) {
      drop(i);
    }
  }
  if (dropped == 0) return false;
  stab->size -= dropped * ZEM_STAB_SIZE;
  if (stab->size == 0) stab->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
  build_skips(input, si);
  return true;
}

bool _zem_stabs_write_section(zem_file *output, zem_stab_link_info *info,
                              zem_section_record *stab, zem_stab_section_info **section_info,
                              uint8_t *contents) {
  zem_stab_section_info *si = *section_info;
  if (si == nullptr)
    return zem_write_section_contents(output, stab->output_section, contents,
                                      stab->output_offset, stab->size);
  const zem_target_record *t = output->target;
  const uint32_t full = si->count * ZEM_STAB_SIZE;
  // Exclusions are applied while the contents still have their input layout; after the move below,
  // these offsets would point at other entries.
  for (const zem_stab_exclusion *x = si->exclusions; x != nullptr; x = x->next) {
    ZEM_ASSERT("zem/stabs", x->offset < full);
    if (x->offset >= full) continue;
    t->write_data_32(x->value, contents + x->offset + 8);
    contents[x->offset + 4] = x->type;
  }
  uint8_t *out = contents;
  const uint32_t strings_size = static_cast<uint32_t>(zem_strtab_total_size(info->strings));
  for (uint32_t i = 0; i < si->count; ++i) {
    const uint8_t *e = contents + i * ZEM_STAB_SIZE;
    if (si->string_index[i] == ZEM_STAB_DROPPED) continue;
    // Entries slide down in place. Since out never passes e, no unread entry is overwritten, and
    // the merged index is stored after the move so that the copy does not undo it.
    if (out != e) memmove(out, e, ZEM_STAB_SIZE);
    t->write_data_32(si->string_index[i], out);
    if (out[4] == ZEM_STAB_UNIT) {
      ZEM_ASSERT("zem/stabs", out == contents);
      t->write_data_32(strings_size, out + 8);
      const uint32_t output_size =
          stab->output_section != nullptr ? stab->output_section->size : stab->size;
      // The header counts the entries after itself in the whole output section: 1200 bytes of
      // 12-byte entries give 99.
      t->write_data_16(static_cast<uint16_t>(output_size / ZEM_STAB_SIZE - 1), out + 6);
    }
    out += ZEM_STAB_SIZE;
  }
  ZEM_ASSERT("zem/stabs", static_cast<uint32_t>(out - contents) == stab->size);
  return zem_write_section_contents(output, stab->output_section, contents, stab->output_offset,
                                    static_cast<uint64_t>(out - contents));
}

// Writes the merged strings unless their section was discarded, then frees both tables even if the
// write failed. Without a merged section there is nothing to write or free.
bool _zem_stabs_write_strings(zem_file *output, zem_stab_link_info *info) {
  if (info->stabstr == nullptr) return true;
  bool ok = true;
  zem_section_record *s = info->stabstr;
  if (s->output_section != nullptr && !zem_is_abs_section(s->output_section)) {
    ZEM_ASSERT("zem/stabs", zem_strtab_total_size(info->strings) <=
                                uint64_t{s->output_section->size} - s->output_offset);
    ok = zem_set_position(output, s->output_section->file_position + s->output_offset,
                          SEEK_SET) == 0 &&
         zem_strtab_write(output, info->strings);
  }
  zem_strtab_release(info->strings);
  info->strings = nullptr;
  // The table's contents are released before the table structure, which first_call_setup allocated
  // separately on the heap.
  zem_hash_table_release(info->includes);
  free(info->includes);
  info->includes = nullptr;
  return ok;
}

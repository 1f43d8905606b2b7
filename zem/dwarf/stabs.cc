// The stabs line finder: an index of the source files and functions of the
// ".stab" section sorted by address, and a walk of the line stabs of the
// indexed range that holds an address.
#include "zem/dwarf/stabs-lines.h"

#include "zem/core/stabs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/reloc.h"
#include "zem/core/relocated_section.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zem.h"

// Maps an address to a source file, function and line through stabs. The first lookup on a handle
// reads both sections into heap buffers, relocates the stabs and builds an index sorted by
// address; relocation has to come first because the index copies the stabs' values. Each lookup
// then picks the index entry that covers the address and walks the stabs after it for the closest
// line. The last line found is remembered, so a nearby lookup can resume there.
struct zem_stab_index_entry {
  uint32_t address;
  const uint8_t *stab;
  uint32_t string_base;
  uint32_t string_limit;
  const char *directory_name;
  const char *file_name;
  const char *function_name;
};

// The index and the names in it point into the two heap buffers, and so can the names handed to
// callers. They are valid only until the buffers are freed.
struct zem_stab_info {
  zem_section_record *stab_section;
  zem_section_record *string_section;
  uint8_t *stabs;  // heap
  uint32_t stab_size;
  uint8_t *strings;  // heap, NUL after its end
  uint32_t string_size;
  zem_stab_index_entry *index;  // pool
  uint32_t index_count;
  // The last line stab accepted, the address it starts at and the file in force there. Together
  // they let a later walk begin in the middle of an entry.
  const zem_stab_index_entry *cached_entry;
  uint32_t cached_start;
  const uint8_t *cached_stab;
  const char *cached_file;
  const char *last_path;        // pool: directory + file name
  const char *last_path_dir;
  const char *last_path_file;
};

namespace {

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

bool is_absolute(const char *name) {
  // Also takes backslash paths and drive letters such as "C:". The test for an empty name keeps
  // name[1] inside the string.
  return name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

// apply_relocations only reads, adds and writes a whole 32-bit word, so a relocation that shifts,
// masks its result or depends on its own place has to be refused.
bool plain_32bit(const zem_howto_record *h) {
  return h->rightshift == 0 && h->size == 2 && h->bitsize == 32 && !h->pc_relative &&
         h->bitpos == 0 && h->dst_mask == 0xFFFFFFFFu;
}

bool apply_relocations(zem_file *handle, zem_stab_info *info, zem_symbol_record **symbols) {
  if ((info->stab_section->flags & ZEM_SEC_RELOC) == 0) return true;
  const int64_t bound = zem_reloc_array_bound(handle, info->stab_section);
  // A negative bound is an error, while 0 means that there is nothing to apply.
  if (bound <= 0) return bound == 0;
  std::unique_ptr<zem_reloc_record *, FreeDeleter> relocs(
      static_cast<zem_reloc_record **>(zem_heap_alloc(bound)));
  if (relocs == nullptr) return false;
  const int64_t count = zem_read_section_relocs(handle, info->stab_section, relocs.get(), symbols);
  if (count < 0) return false;
  const uint32_t octets = zem_octets_per_byte_of(handle);
  const zem_target_record *t = handle->target;
  for (int64_t i = 0; i < count; ++i) {
    const zem_reloc_record *r = relocs.get()[i];
    // Relocations that change no bits are passed over before the check of their kind, so they
    // don't make the section fail.
    if (r->howto == nullptr || r->howto->dst_mask == 0) continue;
    if (!plain_32bit(r->howto)) {
      _zem_emit_message("%s", zem_translate("Unsupported .stab relocation"));
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return false;
    }
    // Only values inside the stab data are rewritten.
    const uint64_t at = uint64_t{r->address} * octets;
    // The sum is 64 bits wide and can't wrap.
    if (at + 4 > info->stab_size) continue;
    const zem_symbol_record *sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
    // The word in place counts as an addend as far as src_mask lets it. With a full mask, a stored
    // 0x10, symbol value 0x4, section address 0x1000 and addend 0 give 0x1014.
    uint32_t value = t->read_data_u32(info->stabs + at) & r->howto->src_mask;
    if (sym != nullptr) {
      value += sym->value;
      if (sym->section != nullptr) value += sym->section->address;
    }
    value += r->addend;
    t->write_data_32(value, info->stabs + at);
  }
  return true;
}

struct Stab {
  uint32_t string;
  uint8_t type;
  uint16_t description;
  uint32_t value;
};

Stab read_stab(const zem_target_record *t, const uint8_t *p) {
  // The string offset is at byte 0, the type at 4, the description at 6 and the value at 8. Byte 5
  // is not used.
  return {t->read_data_u32(p), p[4], t->read_data_u16(p + 6), t->read_data_u32(p + 8)};
}

// The string of a stab within its unit's strings, or null.
const char *string_of(const zem_stab_info *info, uint32_t base, uint32_t limit, uint32_t offset) {
  if (offset == 0) return nullptr;
  // Both base and limit are positions in the whole string buffer. With base 100 and limit 160,
  // offset 59 is the last one accepted.
  const uint64_t at = uint64_t{base} + offset;
  if (at >= limit) return nullptr;
  return reinterpret_cast<const char *>(info->strings + at);
}

// Makes one entry per named function, and one for a source file only if no named function follows
// before the next source stab. An index left null means that there are no places to find, which is
// not a failure.
bool build_index(zem_file *handle, zem_stab_info *info) {
  const zem_target_record *t = handle->target;
  std::vector<zem_stab_index_entry> index;
  uint32_t base = 0, unit_size = 0;
  bool unit_seen = false;
  auto limit = [&] {
    if (!unit_seen) return info->string_size;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + unit_size, info->string_size));
  };
  bool pending = false;
  zem_stab_index_entry pending_entry{};
  const char *directory = nullptr, *file = nullptr;
  const uint8_t *end = info->stabs + info->stab_size;
  for (const uint8_t *p = info->stabs; p < end; p += ZEM_STAB_SIZE) {
    const Stab s = read_stab(t, p);
    switch (s.type) {
      case ZEM_STAB_UNIT:
        // A unit's strings begin where those of the previous unit end, so the base moves by the
        // previous size before the new one is stored. Units of 100 and 40 bytes get the bases 0
        // and 100. A size that would leave the string section doesn't move the base.
        if (info->string_size - base >= unit_size) base += unit_size;
        unit_size = s.value;
        unit_seen = true;
        break;
      case ZEM_STAB_SOURCE: {
        if (pending) index.push_back(pending_entry);
        pending = false;
        if (s.string == 0) break;
        const char *first = string_of(info, base, limit(), s.string);
        directory = nullptr;
        file = first;
        // Two source stabs in a row give the directory and then the file. Stepping onto the second
        // makes the entry point at it, so a later walk starts after the pair.
        if (p + ZEM_STAB_SIZE < end && p[ZEM_STAB_SIZE + 4] == ZEM_STAB_SOURCE) {
          const Stab next = read_stab(t, p + ZEM_STAB_SIZE);
          directory = first;
          file = next.string != 0 ? string_of(info, base, limit(), next.string) : nullptr;
          p += ZEM_STAB_SIZE;
        }
        pending = true;
        pending_entry = {s.value, p, base, limit(), directory, file, nullptr};
        break;
      }
      case ZEM_STAB_FUNCTION:
        if (s.string == 0) break;
        index.push_back({s.value, p, base, limit(), directory, file,
                         string_of(info, base, limit(), s.string)});
        // The function's entry carries the file name, so the file needs no entry of its own.
        pending = false;
        break;
      case ZEM_STAB_INCLUDED_SOURCE:
        file = string_of(info, base, limit(), s.string);
        break;
      default:
        break;
    }
  }
  if (pending) index.push_back(pending_entry);
  if (index.empty()) return true;
  // A closing entry that gives the last real one an end address and an end stab. Lookups read
  // entry + 1 without a check and rely on it.
  index.push_back({0xFFFFFFFFu, end, base, limit(), nullptr, nullptr, nullptr});
  // The sort has to be stable: for entries with the same address the lookup takes the last, which
  // is then the one that came later in the section.
  std::stable_sort(index.begin(), index.end(),
                   [](const zem_stab_index_entry &a, const zem_stab_index_entry &b) {
                     return a.address < b.address;
                   });
  auto *array = static_cast<zem_stab_index_entry *>(
      zem_pool_alloc_array(handle, index.size(), sizeof(zem_stab_index_entry)));
  if (array == nullptr) return false;
  std::copy(index.begin(), index.end(), array);
  info->index = array;
  info->index_count = static_cast<uint32_t>(index.size());
  return true;
}

bool load(zem_file *handle, zem_stab_info *info, zem_symbol_record **symbols) {
  info->stab_section = zem_find_section(handle, ".stab");
  info->string_section = zem_find_section(handle, ".stabstr");
  if (info->stab_section == nullptr || info->string_section == nullptr) {
    info->stab_section = zem_find_section(handle, "$KUV_SYMBOLS$");
    info->string_section = zem_find_section(handle, "$KUV_STRINGS$");
  }
  // An input without stabs succeeds with a null index, and later calls return at once.
  if (info->stab_section == nullptr || info->string_section == nullptr) {
    info->stab_section = info->string_section = nullptr;
    return true;
  }
  // Rounded down to whole stabs, so that read_stab can't run over the end of the buffer.
  info->stab_size = zem_debug_section_size(info->stab_section) / ZEM_STAB_SIZE * ZEM_STAB_SIZE;
  info->string_size = zem_debug_section_size(info->string_section);
  info->stabs = zem_read_whole_section(handle, info->stab_section);
  info->strings = zem_read_whole_section(handle, info->string_section);
  // One buffer may have been read when the other failed. It stays in info, and the caller frees
  // both.
  if (info->stabs == nullptr || info->strings == nullptr) return false;
  return apply_relocations(handle, info, symbols) && build_index(handle, info);
}

const char *joined_path(zem_file *handle, zem_stab_info *info, const char *dir, const char *file) {
  // Compares pointers, not text, which is enough because the names stay in the string buffer.
  // Repeated lookups in one file then take no new pool memory.
  if (info->last_path != nullptr && info->last_path_dir == dir && info->last_path_file == file)
    return info->last_path;
  // No separator is added, so the directory must end with its own slash: "src/" and "a.c" give
  // "src/a.c".
  const std::string path = std::string(dir) + file;
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, path.size() + 1));
  if (copy == nullptr) return file;
  memcpy(copy, path.c_str(), path.size() + 1);
  info->last_path = copy;
  info->last_path_dir = dir;
  info->last_path_file = file;
  return copy;
}

}  // namespace

bool _zem_stabs_locate_line(zem_file *handle, zem_symbol_record **symbols,
                            zem_section_record *section, uint32_t offset, bool *found,
                            const char **file, const char **function, uint32_t *line,
                            void **cache) {
  *found = false;
  *file = handle->file_name;
  *function = nullptr;
  *line = 0;
  auto *info = static_cast<zem_stab_info *>(*cache);
  if (info == nullptr) {
    info = static_cast<zem_stab_info *>(zem_pool_zalloc(handle, sizeof(zem_stab_info)));
    if (info == nullptr) return false;
    *cache = info;
    if (!load(handle, info, symbols)) {
      // Keep an empty cache: the next call answers at once.
      free(info->stabs);
      free(info->strings);
      *info = zem_stab_info{};
      return false;
    }
  }
  if (info->index == nullptr) return true;

  // The index holds full addresses, so the section's address is added to the offset.
  const uint32_t address = offset + section->address;
  const zem_stab_index_entry *entry = nullptr;
  const uint8_t *start = nullptr;
  const char *file_name = nullptr;
  // The remembered line serves from its own start up to the next entry. Lower addresses need a new
  // search, since the walk only goes forward.
  if (info->cached_entry != nullptr && address >= info->cached_start &&
      address < (info->cached_entry + 1)->address) {
    entry = info->cached_entry;
    start = info->cached_stab;
    file_name = info->cached_file;
  } else {
    // The closing entry is left out of the search, so middle + 1 stays inside the array. An
    // address below the first entry finds nothing.
    uint32_t low = 0, high = info->index_count - 1;
    while (low < high) {
      const uint32_t middle = (low + high) / 2;
      if (address < info->index[middle].address) high = middle;
      else if (address >= info->index[middle + 1].address) low = middle + 1;
      else {
        entry = &info->index[middle];
        break;
      }
    }
    if (entry == nullptr) return true;
    // The walk starts behind the entry's own stab, which would otherwise count as the one source
    // or function stab it may pass.
    start = entry->stab + ZEM_STAB_SIZE;
    file_name = entry->file_name;
  }
  const zem_target_record *t = handle->target;
  const uint8_t *stop = (entry + 1)->stab;
  const bool in_function = entry->function_name != nullptr;
  bool saw_line = false, saw_function = false;
  for (const uint8_t *p = start; p < stop; p += ZEM_STAB_SIZE) {
    const Stab s = read_stab(t, p);
    if (s.type == ZEM_STAB_SOURCE || s.type == ZEM_STAB_FUNCTION) {
      if (saw_line || saw_function) break;
      saw_function = true;
    } else if (s.type == ZEM_STAB_TEXT_LINE || s.type == ZEM_STAB_DATA_LINE ||
               s.type == ZEM_STAB_BSS_LINE) {
      // Line stabs inside a function count from its start: value 0x8 in a function at 0x1000 means
      // 0x1008. Elsewhere the value is already the address.
      const uint32_t line_address = s.value + (in_function ? entry->address : 0);
      if (!saw_line || address >= line_address) {
        *line = s.description;
        info->cached_entry = entry;
        info->cached_start = line_address;
        info->cached_stab = p;
        info->cached_file = file_name;
      }
      if (address < line_address) break;
      saw_line = true;
    } else if (s.type == ZEM_STAB_INCLUDED_SOURCE && address >= s.value) {
      // Line numbers seen so far belong to the previous file, so the line is cleared until the new
      // file brings its own.
      file_name = string_of(info, entry->string_base, entry->string_limit, s.string);
      *line = 0;
    }
  }
  *found = true;
  if (file_name != nullptr && !is_absolute(file_name) && entry->directory_name != nullptr)
    file_name = joined_path(handle, info, entry->directory_name, file_name);
  *file = file_name;
  if (entry->function_name != nullptr) {
    char *colon = strchr(const_cast<char *>(entry->function_name), ':');
    // A function stab holds the name, a colon and type data. The cut is made in the string buffer
    // itself, so later lookups find the bare name.
    if (colon != nullptr) *colon = '\0';
    *function = entry->function_name;
  }
  return true;
}

// The record, the index and the joined path stay in the pool. Clearing the slot makes a second
// release harmless and lets a later lookup load everything again.
void _zem_stabs_release_line_info(void **cache) {
  auto *info = static_cast<zem_stab_info *>(*cache);
  if (info == nullptr) return;
  free(info->stabs);
  free(info->strings);
  *cache = nullptr;
}

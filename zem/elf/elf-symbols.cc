// ELF symbol tables: raw symbols straight from a table, a small cache of
// local symbols, and the canonical symbols of the library's interface.
#include <cstdlib>
#include <cstring>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

// The extended-index table that belongs to a symbol table.
const zem_elf_shndx_section *shndx_for(const zem_elf_file_data *data,
                                       const zem_elf_section_header *symtab) {
  // An extended-index table names its symbol table by section number in sh_link. The number is
  // checked against section_count before it indexes section_headers, and the match is by address,
  // so `symtab` must point at the very header stored there.
  for (const zem_elf_shndx_section *s = data->shndx_sections; s != nullptr; s = s->next)
    if (s->header.sh_link < data->section_count &&
        data->section_headers[s->header.sh_link] == symtab)
      return s;
  // The file data's own symtab_header is a separate object that the address comparison above need
  // not find; for it the first listed table serves, or null when the list is empty.
  if (symtab == &data->symtab_header) return data->shndx_sections;
  return nullptr;
}

// Succeeds only when all `count` bytes arrive; a short read is a failure. The range test comes
// first, so that a span reaching past the end of the file is reported as truncation before any
// seek.
bool read_at(zem_file *handle, int64_t offset, void *buffer, uint64_t count) {
  if (!zem_range_in_file(handle, offset, count)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  return zem_set_position(handle, offset, SEEK_SET) == 0 &&
         zem_read_bytes(buffer, static_cast<int64_t>(count), handle) ==
             static_cast<int64_t>(count);
}

// Swaps in symbol `number` of its table from its bytes; reports a symbol
// whose section index lies in an extended-index table that does not exist.
bool swap_symbol_in(zem_file *handle, const zem_elf_class_layout *layout, const uint8_t *external,
                    const uint8_t *shndx_word, uint32_t number, zem_elf_raw_symbol *out) {
  if (layout->swap_symbol_in(handle, external, shndx_word, out)) return true;
  _zem_emit_message(
      zem_translate("%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section"),
      handle, static_cast<unsigned long>(number));
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// Grows a buffer of the cache to hold `size` bytes.
bool reserve(uint8_t **buffer, uint64_t *room, uint64_t size) {
  // The buffer only grows, so a cache that moves from one handle to the next reuses its memory.
  // When the reallocation fails, the old buffer and its room stay as they were and still belong to
  // the cache.
  if (size <= *room) return true;
  auto *grown = static_cast<uint8_t *>(zem_heap_realloc(*buffer, static_cast<int64_t>(size)));
  if (grown == nullptr) return false;
  *buffer = grown;
  *room = size;
  return true;
}

// Reads the bytes of all the handle's local symbols into the cache, for the
// symbols then to be swapped in one by one. The cache holds none when they
// do not lie within the file or cannot be read.
void hold_local_symbols(zem_elf_local_sym_cache *cache, zem_file *handle) {
  // The owner is recorded before anything can fail: a handle whose symbols cannot be held is then
  // not tried again at every lookup. With a count of 0, each lookup reads its own symbol.
  cache->owner = handle;
  cache->count = 0;
  // Slots are matched by symbol number alone, so numbers left from the previous handle would
  // return that handle's symbols.
  for (uint32_t &index : cache->indexes) index = ~0u;
  const zem_elf_file_data *data = zem_elf_data(handle);
  const zem_elf_section_header &symtab = data->symtab_header;
  // In a symbol table sh_info is one more than the number of the last local symbol, so the locals
  // are the symbols 0 to sh_info - 1.
  const uint32_t count = symtab.sh_info;
  const uint64_t bytes = uint64_t{count} * zem_elf_layout_of(handle)->sym_size;
  if (count == 0 || !zem_range_in_file(handle, symtab.sh_offset, bytes)) return;
  const zem_elf_shndx_section *shndx = shndx_for(data, &symtab);
  const bool use_shndx = shndx != nullptr && shndx->header.sh_size != 0;
  // The extended-index table runs parallel to the symbols, one four-byte word for each.
  const uint64_t shndx_bytes = uint64_t{count} * 4;
  if (use_shndx && !zem_range_in_file(handle, shndx->header.sh_offset, shndx_bytes)) return;
  // A failed attempt leaves no trace: each symbol is then read alone, and
  // that read reports what goes wrong with it.
  const zem_error_state before = zem_save_error();
  // The order matters: reserve may move a buffer, and read_at must be given the pointer as it is
  // afterwards. Both buffers need to be filled before the count below admits any symbol.
  if (!reserve(&cache->external, &cache->external_room, bytes) ||
      !read_at(handle, symtab.sh_offset, cache->external, bytes) ||
      (use_shndx && (!reserve(&cache->shndx_words, &cache->shndx_room, shndx_bytes) ||
                     !read_at(handle, shndx->header.sh_offset, cache->shndx_words, shndx_bytes)))) {
    zem_restore_error(before);
    return;
  }
  // This count is what zem_elf_get_cached_local_sym tests before it touches the buffers, so it is
  // set only once everything has been read.
  cache->count = count;
  cache->shndx_held = use_shndx;
}

// The bindings a canonical symbol can carry: local, global, weak, unique.
bool binding_known(const zem_elf_raw_symbol &raw) {
  const unsigned binding = zem_elf_st_bind(raw.st_info);
  return binding <= 2 || binding == 10;
}

uint32_t flags_of(const zem_elf_raw_symbol &raw) {
  uint32_t flags = 0;
  switch (zem_elf_st_bind(raw.st_info)) {
    case 0: flags |= ZEM_SYM_LOCAL; break;
    case 1:
      // An undefined or common symbol of global binding gets no binding flag here; its section is
      // what tells it apart.
      if (raw.st_shndx != ZEM_SHN_UNDEF && raw.st_shndx != ZEM_SHN_COMMON) flags |= ZEM_SYM_GLOBAL;
      break;
    case 2: flags |= ZEM_SYM_WEAK; break;
    case 10: flags |= ZEM_SYM_UNIQUE; break;
    default: break;
  }
  switch (zem_elf_st_type(raw.st_info)) {
    case 1: flags |= ZEM_SYM_OBJECT; break;
    case 2: flags |= ZEM_SYM_FUNCTION; break;
    // Section and file symbols are marked as debugging symbols too, whatever their binding.
    case 3: flags |= ZEM_SYM_SECTION | ZEM_SYM_DEBUGGING; break;
    case 4: flags |= ZEM_SYM_FILE | ZEM_SYM_DEBUGGING; break;
    case 5: flags |= ZEM_SYM_ELF_COMMON | ZEM_SYM_OBJECT; break;
    case 6: flags |= ZEM_SYM_THREAD_LOCAL; break;
    case 8: flags |= ZEM_SYM_RELC; break;
    case 9: flags |= ZEM_SYM_SRELC; break;
    case 10: flags |= ZEM_SYM_INDIRECT_FUNCTION; break;
    // A type not listed adds no flag and is let through, unlike an unknown binding, for which
    // zem_elf32_load_symbols refuses the file.
    default: break;
  }
  return flags;
}

// The common section of a plugin handle, made on first need.
zem_section_record *plugin_common_section(zem_file *handle) {
  if (zem_section_record *s = zem_find_section(handle, "COMMON")) return s;
  return zem_add_section_with_flags(
      handle, "COMMON", ZEM_SEC_ALLOC | ZEM_SEC_IS_COMMON | ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP);
}

// Reads the version-symbol entries of the dynamic table; null on failure.
uint8_t *read_versions(zem_file *handle, const zem_elf_section_header &versym) {
  // An empty section still gets one byte, so that null means failure whatever the allocator does
  // for size zero. The caller frees the result.
  auto *bytes = static_cast<uint8_t *>(zem_heap_alloc(versym.sh_size ? versym.sh_size : 1));
  if (bytes == nullptr) return nullptr;
  if (!read_at(handle, versym.sh_offset, bytes, versym.sh_size)) {
    free(bytes);
    return nullptr;
  }
  return bytes;
}

}  // namespace

// Reads `count` symbols starting at number `first`. Each of the three buffers may be null, and is
// then allocated here: the two byte buffers are freed again before returning, while a result array
// made here passes to the caller, who releases it with free. Null means failure, except when
// `count` is 0.
zem_elf_raw_symbol *zem_elf_get_elf_syms(zem_file *handle, const zem_elf_section_header *symtab,
                                         uint32_t count, uint32_t first,
                                         zem_elf_raw_symbol *out, void *file_buffer,
                                         void *shndx_buffer) {
  if (handle->target->flavour != ZEM_FLAVOUR_ELF) ZEM_ABORT("zem/elf", "zem_elf_get_elf_syms");
  // With nothing to read the caller's `out` comes back unchanged, even if it is null.
  if (count == 0) return out;
  zem_elf_file_data *data = zem_elf_data(handle);
  const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
  const zem_elf_shndx_section *shndx = shndx_for(data, symtab);

  const uint64_t bytes = uint64_t{count} * layout->sym_size;
  // With symbols of 16 bytes, `first` 3 and `count` 2, reading starts 48 bytes into the table and
  // covers 32 bytes.
  const int64_t offset = symtab->sh_offset + int64_t{first} * layout->sym_size;
  // The symbols asked for must lie within the file before anything is allocated.
  if (!zem_range_in_file(handle, offset, bytes)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  uint8_t *external = static_cast<uint8_t *>(file_buffer);
  uint8_t *own_external = nullptr;
  uint8_t *words = static_cast<uint8_t *>(shndx_buffer);
  uint8_t *own_words = nullptr;
  zem_elf_raw_symbol *result = out;
  zem_elf_raw_symbol *own_result = nullptr;
  // Only what was allocated here is freed; buffers passed in stay with the caller, though they may
  // be partly overwritten by then.
  auto fail = [&]() -> zem_elf_raw_symbol * {
    free(own_external);
    free(own_words);
    free(own_result);
    return nullptr;
  };

  if (external == nullptr) {
    external = own_external = static_cast<uint8_t *>(zem_heap_alloc_array(count, layout->sym_size));
    if (external == nullptr) return fail();
  }
  if (!read_at(handle, offset, external, bytes)) return fail();
  const bool use_shndx = shndx != nullptr && shndx->header.sh_size != 0;
  if (use_shndx) {
    if (words == nullptr) {
      words = own_words = static_cast<uint8_t *>(zem_heap_alloc_array(count, 4));
      if (words == nullptr) return fail();
    }
    // The words are skipped by the same `first` as the symbols, at four bytes each, so that word i
    // belongs to symbol i of the result.
    if (!read_at(handle, shndx->header.sh_offset + int64_t{first} * 4, words, uint64_t{count} * 4))
      return fail();
  }
  if (result == nullptr) {
    result = own_result =
        static_cast<zem_elf_raw_symbol *>(zem_heap_alloc_array(count, sizeof(zem_elf_raw_symbol)));
    if (result == nullptr) return fail();
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The number passed on is that in the whole table, first + i, so that a message names the
    // symbol as the file counts it.
    if (!swap_symbol_in(handle, layout, external + uint64_t{i} * layout->sym_size,
                        use_shndx ? words + uint64_t{i} * 4 : nullptr, first + i, &result[i]))
      return fail();
  }
  free(own_external);
  free(own_words);
  return result;
}

// The cache has 32 slots, chosen by the remainder of the symbol number: symbols 5 and 37 both use
// slot 5. The pointer returned leads into the cache, so a later lookup that falls in the same slot
// overwrites what it points to.
zem_elf_raw_symbol *zem_elf_get_cached_local_sym(zem_elf_local_sym_cache *cache,
                                                 zem_file *handle, uint32_t index) {
  if (cache->owner != handle) hold_local_symbols(cache, handle);
  const uint32_t slot = index % 32;
  zem_elf_raw_symbol *symbol = &cache->symbols[slot];
  if (cache->indexes[slot] == index) return symbol;
  // The slot is given up before it is overwritten: if the read or the swap fails midway, its old
  // number must not vouch for a half-written symbol.
  cache->indexes[slot] = ~0u;
  // Symbols past the held locals, or all of them when none are held, are read singly from the file
  // straight into the slot.
  if (index >= cache->count) {
    if (zem_elf_get_elf_syms(handle, &zem_elf_data(handle)->symtab_header, 1, index, symbol,
                             nullptr, nullptr) == nullptr)
      return nullptr;
  } else {
    const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
    const uint8_t *word = cache->shndx_held ? cache->shndx_words + uint64_t{index} * 4 : nullptr;
    if (!swap_symbol_in(handle, layout, cache->external + uint64_t{index} * layout->sym_size, word,
                        index, symbol))
      return nullptr;
  }
  cache->indexes[slot] = index;
  return symbol;
}

void zem_elf_release_local_sym_cache(zem_elf_local_sym_cache *cache) {
  // Freeing alone would leave dangling pointers and an owner that could still match the next
  // handle looked up, so the whole record is reset as well.
  free(cache->external);
  free(cache->shndx_words);
  *cache = {};
}

// Returns the number of canonical symbols, or -1 on failure. Symbol 0, the null symbol of every
// ELF table, is left out, but `out` needs a place for the closing null. A table of 160 bytes with
// 16-byte symbols has count 10: nine records are filled, out[9] is null and 9 is returned.
int64_t zem_elf32_load_symbols(zem_file *handle, zem_symbol_record **out, bool dynamic) {
  zem_elf_file_data *data = zem_elf_data(handle);
  const zem_elf_section_header *symtab = dynamic ? &data->dynsym_header : &data->symtab_header;
  const zem_elf_section_header *versym = nullptr;
  if (dynamic && data->versym_index != 0) {
    versym = &data->versym_header;
    // Version definitions and needs are loaded only if the file has such a section and it has not
    // been loaded yet.
    if ((data->verdef_index != 0 && data->verdefs == nullptr) ||
        (data->verneed_index != 0 && data->verneeds == nullptr)) {
      if (!zem_elf_load_version_tables(handle, false)) return -1;
    }
  }
  const uint32_t count = symtab->sh_size / zem_elf_layout_of(handle)->sym_size;
  if (count == 0) {
    if (out != nullptr) out[0] = nullptr;
    return 0;
  }
  zem_elf_raw_symbol *raw =
      zem_elf_get_elf_syms(handle, symtab, count, 0, nullptr, nullptr, nullptr);
  if (raw == nullptr) return -1;
  // The records come zeroed from the handle's pool and are not freed here, even on failure; a
  // symbol without version data keeps version 0.
  auto *records =
      static_cast<zem_elf_symbol *>(zem_pool_zalloc_array(handle, count, sizeof(zem_elf_symbol)));
  if (records == nullptr) {
    free(raw);
    return -1;
  }
  uint8_t *versions = nullptr;
  if (versym != nullptr) {
    // Version entries are two bytes each and pair with symbols by number. If the counts differ the
    // pairing is meaningless, so this is reported and the symbols are loaded without versions.
    if (versym->sh_size / 2 != count) {
      _zem_emit_message(zem_translate("%s: version count (%ld) does not match symbol count (%ld)"),
                        handle->file_name, static_cast<long>(versym->sh_size / 2),
                        static_cast<long>(count));
    } else if ((versions = read_versions(handle, *versym)) == nullptr) {
      free(raw);
      return -1;
    }
  }

  // Executables and shared objects store addresses in st_value, while canonical values are
  // relative to the section: 0x401020 in a section at 0x401000 becomes 0x20. Relocatable files
  // hold relative values already.
  const bool relative = (handle->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) != 0;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  int64_t result = 0;
  for (uint32_t i = 1; i < count; ++i) {
    zem_elf_symbol &e = records[i - 1];
    e.raw = raw[i];
    zem_symbol_record &s = e.symbol;
    s.owner = handle;
    s.name = zem_elf_name_of_symbol(handle, symtab, &raw[i], nullptr);
    // A symbol of any other binding would be neither local nor global to
    // every user of canonical symbols: the file is refused instead.
    if (!binding_known(raw[i])) {
      _zem_emit_message(zem_translate("%B: symbol `%s' (number %lu) has unknown binding %u"),
                        handle, s.name != nullptr ? s.name : "", static_cast<unsigned long>(i),
                        zem_elf_st_bind(raw[i].st_info));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      // Leaves the loop rather than the function, so that the raw symbols and versions are still
      // freed below.
      result = -1;
      break;
    }
    s.value = raw[i].st_value;
    const uint32_t shndx = raw[i].st_shndx;
    if (shndx == ZEM_SHN_UNDEF) {
      s.section = &zem_und_section;
    } else if (shndx == ZEM_SHN_ABS) {
      s.section = &zem_abs_section;
    } else if (shndx == ZEM_SHN_COMMON) {
      // The st_value of a common symbol holds its alignment; the canonical value is its size.
      s.value = raw[i].st_size;
      if (handle->file_flags & ZEM_F_PLUGIN) {
        s.section = plugin_common_section(handle);
        if (s.section == nullptr) {
          result = -1;
          break;
        }
      } else {
        s.section = &zem_com_section;
      }
    } else {
      s.section = zem_elf_section_at_index(handle, shndx);
      // An index for which no section is found makes the symbol absolute, so that `section` is not
      // null when its address is read below.
      if (s.section == nullptr) s.section = &zem_abs_section;
    }
    if (relative) s.value -= s.section->address;
    s.flags = flags_of(raw[i]);
    if (dynamic) s.flags |= ZEM_SYM_DYNAMIC;
    // The version entries count symbol 0, so the entry is at i although the record is at i - 1.
    if (versions != nullptr) e.version = handle->target->read_header_u16(versions + 2ull * i);
    // Runs for each symbol once its fields are set, and so before symbol_read_hook_early, which is
    // called once after the loop for the whole array.
    if (hooks->symbol_read_hook_late != nullptr) hooks->symbol_read_hook_late(handle, &e);
  }
  free(raw);
  free(versions);
  if (result < 0) return -1;
  if (hooks->symbol_read_hook_early != nullptr)
    hooks->symbol_read_hook_early(handle, records, count);
  if (out != nullptr) {
    for (uint32_t i = 0; i + 1 < count; ++i) out[i] = &records[i].symbol;
    out[count - 1] = nullptr;
  }
  return count - 1;
}

// Allocates the full ELF record and returns the generic part inside it, because
// zem_elf_function_symbol_size casts such a pointer back to reach the raw symbol.
zem_symbol_record *zem_elf_new_symbol(zem_file *handle) {
  auto *symbol = static_cast<zem_elf_symbol *>(zem_pool_zalloc(handle, sizeof(zem_elf_symbol)));
  if (symbol == nullptr) return nullptr;
  symbol->symbol.owner = handle;
  return &symbol->symbol;
}

void zem_elf_symbol_summary(zem_file *, zem_symbol_record *symbol, zem_symbol_brief *summary) {
  zem_fill_symbol_info(symbol, summary);
}

// Accepts names starting with ".L", ".." or "_.L_", and numbered labels: an L, digits, and a \001
// or \002 byte among them. The tests run left to right and stop at the terminator, so short names
// are not read past their end.
bool zem_elf_is_local_label(zem_file *, const char *name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (strncmp(name, "_.L_", 4) == 0) return true;
  if (name[0] != 'L' || !char_is_digit(static_cast<unsigned char>(name[1]))) return false;
  // Here \001 right after a single digit settles it, whatever follows.
  if (name[2] == '\001') return true;
  bool marker = false;
  for (const char *p = name + 2; *p != '\0'; ++p) {
    if (*p == '\001' || *p == '\002')
      marker = true;
    else if (!char_is_digit(static_cast<unsigned char>(*p)))
      return false;
  }
  // Digits alone are not enough: "L12" is an ordinary name, while L12 followed by \002 and 3 is a
  // local label.
  return marker;
}

// Types 2 and 10 are plain and indirect functions, the same numbers that flags_of maps to its two
// function flags.
bool zem_elf_type_is_function(unsigned type) { return type == 2 || type == 10; }

// Returns 0, leaving `code_offset` untouched, when the symbol cannot be code or lies in another
// section.
uint32_t zem_elf_function_symbol_size(const zem_symbol_record *symbol,
                                      const zem_section_record *section, uint32_t *code_offset) {
  constexpr uint32_t kNotCode = ZEM_SYM_SECTION | ZEM_SYM_FILE | ZEM_SYM_OBJECT |
                                ZEM_SYM_THREAD_LOCAL | ZEM_SYM_RELC | ZEM_SYM_SRELC;
  if ((symbol->flags & kNotCode) || symbol->section != section) return 0;
  *code_offset = symbol->value;
  if (symbol->flags & ZEM_SYM_SYNTHETIC) return 1;
  const auto *elf = reinterpret_cast<const zem_elf_symbol *>(symbol);
  // A function of unrecorded size counts as 1 byte, since 0 would say that it is no function.
  return elf->raw.st_size != 0 ? elf->raw.st_size : 1;
}

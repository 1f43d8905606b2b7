// Reading a COFF symbol table in three layers: the raw bytes of the symbol
// and string tables, the normalized table of decoded slots with names and
// cross references as pointers, and the canonical symbols. Every index read
// from the file is checked against the table before it becomes a pointer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Loads a file's symbols on demand, each layer calling the one below and caching its result in the
// file's xcoff_file_data. Raw bytes are decoded into a table with one slot per file entry,
// auxiliary entries included, so file indices remain valid as table positions. Names are resolved
// in a second pass, and the canonical symbols are then built with links to and from their slots.
// Line numbers come last, since they are attached to canonical symbols. Raw buffers live on the
// heap and are released explicitly, while decoded tables come from the file's pool.
constexpr const char *kSource = "zem/coffgen-symbols.cc";

char *pool_string(zem_file *handle, const char *text, size_t length) {
  // Fixed-width name fields have no terminator when full, so the copy gets one byte more than the
  // text.
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

const char *corrupt_name() { return zem_translate("<corrupt>"); }

// The string at `offset` of the string table; "<corrupt>" outside it.
const char *string_at(zem_file *handle, uint32_t offset, bool *failed) {
  // Reading comes first because it also sets strings_length. Only an unreadable table sets
  // `failed`; a bad offset costs just that one name.
  const char *strings = coff_read_string_table(handle);
  if (strings == nullptr) {
    *failed = true;
    return nullptr;
  }
  // The table has a zero byte after its last one, so any offset that passes ends in a terminated
  // string. Offsets 0 to 3 fall in the zeroed length word and read as empty.
  if (offset >= xcoff_data(handle)->strings_length) return corrupt_name();
  return strings + offset;
}

// The string at `offset` of the .debug section, read once.
const char *debug_string_at(zem_file *handle, uint32_t offset) {
  xcoff_file_data *data = xcoff_data(handle);
  // Only a successful read is cached. After a failure the caller gets an empty name and the next
  // call tries again.
  if (data->debug_strings == nullptr) {
    zem_section_record *debug = zem_find_section(handle, ".debug");
    if (debug == nullptr) {
      zem_set_error(ZEM_ERR_NO_DEBUG_SECTION);
      return "";
    }
    if (debug->size == 0 || !xcoff_range_in_file(handle, debug->file_position, debug->size)) return "";
    auto *bytes = static_cast<uint8_t *>(zem_heap_alloc(int64_t{debug->size} + 1));
    if (bytes == nullptr) return "";
    if (!zem_read_section_contents(handle, debug, bytes, 0, debug->size)) {
      free(bytes);
      return "";
    }
    // The extra byte terminates a last string that runs to the end of the section.
    bytes[debug->size] = 0;
    data->debug_strings = bytes;
    data->debug_strings_size = debug->size;
  }
  if (offset >= data->debug_strings_size) return corrupt_name();
  return reinterpret_cast<const char *>(data->debug_strings) + offset;
}

bool in_range(const coff_native_symbol *table, uint32_t count, uint32_t index) {
  return table != nullptr && index < count;
}

}  // namespace

bool xcoff_range_in_file(zem_file *handle, int64_t position, uint64_t count) {
  const int64_t size = zem_file_size(handle);
  if (size <= 0) return true;  // size unknown: the read decides
  // Subtracting instead of adding avoids overflow. With a size of 100, position 90 and count 20,
  // the count passes but 90 exceeds 100 - 20, so the range is refused; position 80 would just fit.
  return position >= 0 && count <= static_cast<uint64_t>(size) &&
         static_cast<uint64_t>(position) <= static_cast<uint64_t>(size) - count;
}

bool coff_load_external_symbols(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  // The product is taken in 64 bits so that a large count from the header cannot wrap to a small
  // size.
  const uint64_t size = uint64_t{data->raw_symbol_count} * data->symbol_size;
  // An empty table succeeds with external_symbols still null, so callers must not read through it
  // when the count is zero.
  if (data->external_symbols != nullptr || size == 0) return true;
  // Checking against the file before allocating keeps a corrupt count from requesting memory far
  // beyond the file's size, when that size is known.
  if (!xcoff_range_in_file(handle, data->symbol_table_position, size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  auto *bytes = static_cast<uint8_t *>(zem_heap_alloc(static_cast<int64_t>(size)));
  if (bytes == nullptr) return false;
  if (zem_set_position(handle, data->symbol_table_position, 0) != 0 ||
      zem_read_bytes(bytes, static_cast<int64_t>(size), handle) != static_cast<int64_t>(size)) {
    free(bytes);
    return false;
  }
  // The buffer is stored only after a complete read. It is heap memory owned by the file data
  // until coff_release_external_symbols frees it.
  data->external_symbols = bytes;
  return true;
}

bool coff_release_external_symbols(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  // Each flag pins its own buffer. Freeing the strings invalidates every pointer handed out from
  // them; a later coff_read_string_table call loads them again.
  if (!data->keep_symbols) {
    free(data->external_symbols);
    data->external_symbols = nullptr;
  }
  if (!data->keep_strings) {
    free(data->strings);
    data->strings = nullptr;
  }
  return true;
}

const char *coff_read_string_table(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  if (data->strings != nullptr) return data->strings;
  if (data->symbol_table_position == 0) {
    zem_set_error(ZEM_ERR_NO_SYMBOLS);
    return nullptr;
  }
  // The string table directly follows the symbols: with the table at 1000 and ten entries of 18
  // bytes, it starts at 1180.
  const int64_t position =
      data->symbol_table_position + int64_t{data->raw_symbol_count} * data->symbol_size;
  if (zem_set_position(handle, position, 0) != 0) return nullptr;
  uint8_t word[4];
  uint32_t length;
  // The error is cleared so that the test after a short read sees only what this read reported,
  // not a leftover code.
  zem_set_error(ZEM_ERR_NONE);
  if (zem_read_bytes(word, 4, handle) != 4) {
    // No table after the symbols reads as an empty one.
    if (zem_current_error() != ZEM_ERR_FILE_TRUNCATED && zem_current_error() != ZEM_ERR_NONE)
      return nullptr;
    length = 4;
  } else {
    length = zem_get_be32(word);
  }
  // The stored length counts its own four bytes, so 4 means empty and anything smaller is invalid.
  if (length < 4) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    _zem_emit_message(zem_translate("%B: bad string table size %lu"), handle,
                      static_cast<unsigned long>(length));
    return nullptr;
  }
  if (length > 4 && !xcoff_range_in_file(handle, position + 4, length - 4)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return nullptr;
  }
  auto *strings = static_cast<char *>(zem_heap_alloc(int64_t{length} + 1));
  if (strings == nullptr) return nullptr;
  // Offsets in symbols count from the length word, so its four bytes stay in the buffer, zeroed.
  // For a length of 12, eight bytes are read at index 4, strings[12] is the added terminator and
  // names lie at offsets 4 to 11.
  memset(strings, 0, 4);
  if (length > 4 && zem_read_bytes(strings + 4, length - 4, handle) != int64_t{length} - 4) {
    free(strings);
    return nullptr;
  }
  strings[length] = 0;
  data->strings = strings;
  data->strings_length = length;
  return strings;
}

const char *coff_internal_symbol_name(zem_file *handle, const xcoff_symbol_entry *entry,
                                      char buffer[9]) {
  // Unlike string_at, an offset outside the table gives null here, not "<corrupt>".
  if (entry->n_zeroes == 0 && entry->n_offset != 0) {
    ZEM_ASSERT(kSource, entry->n_offset >= 4);
    const char *strings = coff_read_string_table(handle);
    if (strings == nullptr) return nullptr;
    if (entry->n_offset >= xcoff_data(handle)->strings_length) return nullptr;
    return strings + entry->n_offset;
  }
  // An inline name may fill all eight bytes, hence the ninth for the terminator. The result then
  // points into the caller's buffer and lasts no longer than it does.
  memcpy(buffer, entry->n_name, 8);
  buffer[8] = 0;
  return buffer;
}

bool xcoff_pointerize_aux(zem_file *handle, coff_native_symbol *table, coff_native_symbol *symbol,
                          int index, coff_native_symbol *aux) {
  ZEM_ASSERT(kSource, symbol->is_symbol && !aux->is_symbol);
  const uint8_t sclass = symbol->sym.n_sclass;
  // Only the last auxiliary entry of an external, hidden or weak symbol is a csect entry; with two
  // entries that is index 1. False leaves the entry to the caller's generic handling.
  if ((sclass != C_EXT && sclass != C_HIDEXT && sclass != C_WEAKEXT) ||
      index != symbol->sym.n_numaux - 1)
    return false;
  // The number is copied out before the pointer is stored.
  const uint32_t scnlen = aux->aux.csect.x_scnlen;
  // For a label, x_scnlen is the symbol index of its containing csect, so it becomes a pointer.
  // For other types it is a length and stays a number; COFF_FIX_LENGTH tells the two apart.
  if ((aux->aux.csect.x_smtyp & 7) == XTY_LD &&
      in_range(table, xcoff_data(handle)->raw_symbol_count, scnlen)) {
    aux->aux.scnlen_ptr = table + scnlen;
    aux->fix_flags |= COFF_FIX_LENGTH;
  }
  // True even when no pointer was made: the entry is a csect entry, and the generic index fields
  // must not be read from it.
  return true;
}

coff_native_symbol *coff_normalized_symbols(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  if (data->raw_symbols != nullptr) return data->raw_symbols;
  if (!coff_load_external_symbols(handle)) return nullptr;
  const uint32_t count = data->raw_symbol_count;
  const xcoff_backend_record *backend = xcoff_backend(handle);
  // At least one slot is requested, so an empty table still yields a non-null pointer and null can
  // mean failure.
  auto *table = static_cast<coff_native_symbol *>(
      zem_pool_zalloc_array(handle, count == 0 ? 1 : count, sizeof(coff_native_symbol)));
  if (table == nullptr) return nullptr;
  const uint8_t *raw = data->external_symbols;

  for (uint32_t i = 0; i < count;) {
    coff_native_symbol *symbol = table + i;
    backend->decode_symbol(handle, raw + uint64_t{i} * data->symbol_size, &symbol->sym);
    symbol->is_symbol = true;
    const uint32_t numaux = symbol->sym.n_numaux;
    // With five slots, a symbol at 3 may have one auxiliary entry (3 + 1 = 4) but not two (3 + 2 =
    // 5). Checking before the inner loop keeps it inside both the raw bytes and the table.
    if (uint64_t{i} + numaux >= count && numaux != 0) {
      // The auxiliary entries would run past the table.
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
    for (uint32_t j = 0; j < numaux; ++j) {
      coff_native_symbol *aux = table + i + 1 + j;
      backend->decode_aux_entry(handle, raw + uint64_t{i + 1 + j} * data->symbol_size,
                                symbol->sym.n_type, symbol->sym.n_sclass, static_cast<int>(j),
                                static_cast<int>(numaux), &aux->aux);
      aux->is_symbol = false;
      // The backend goes first because it recognizes entries whose layout differs from the generic
      // one.
      if (backend->pointerize_aux(handle, table, symbol, static_cast<int>(j), aux)) continue;
      const uint8_t sclass = symbol->sym.n_sclass;
      // Section and file entries hold no symbol indices, so nothing in them may be turned into a
      // pointer.
      if ((sclass == C_STAT && symbol->sym.n_type == 0) || sclass == C_FILE) continue;
      // Index 0 means no reference. An index outside the table stays a number without a fix flag,
      // so the flag must be tested before endndx_ptr is used. Pointing at a slot not yet decoded
      // is fine, as the table does not move.
      if ((xcoff_is_function_type(symbol->sym.n_type) || sclass == C_STRTAG ||
           sclass == C_UNTAG || sclass == C_ENTAG || sclass == C_BLOCK || sclass == C_FCN) &&
          aux->aux.general.x_endndx > 0 && in_range(table, count, aux->aux.general.x_endndx)) {
        aux->aux.endndx_ptr = table + aux->aux.general.x_endndx;
        aux->fix_flags |= COFF_FIX_END;
      }
      if (aux->aux.general.x_tagndx > 0 && in_range(table, count, aux->aux.general.x_tagndx)) {
        aux->aux.tagndx_ptr = table + aux->aux.general.x_tagndx;
        aux->fix_flags |= COFF_FIX_TAG;
      }
    }
    i += 1 + numaux;
  }

  // Names set below point straight into the string table, so it must be pinned before the release
  // call, which would otherwise free it.
  data->keep_strings = true;
  coff_release_external_symbols(handle);

  // Steps over auxiliary slots, which have no name of their own; the first pass has proved that
  // these steps stay within the table.
  for (uint32_t i = 0; i < count; i += 1 + table[i].sym.n_numaux) {
    coff_native_symbol *symbol = table + i;
    const xcoff_symbol_entry &e = symbol->sym;
    bool failed = false;
    const char *name;
    // A file symbol with auxiliary entries takes its name from the first of them, not from its own
    // name field.
    if (e.n_sclass == C_FILE && e.n_numaux > 0) {
      const xcoff_aux_entry &aux = table[i + 1].aux;
      if (aux.file.x_zeroes == 0) {
        name = string_at(handle, aux.file.x_offset, &failed);
      } else {
        name = pool_string(handle, aux.file.x_fname, strnlen(aux.file.x_fname, 14));
        if (name == nullptr) return nullptr;
      }
    } else if (e.n_zeroes == 0 && e.n_offset != 0) {
      // The backend decides which string source the offset refers to. Trouble with .debug never
      // fails the load, whereas an unreadable string table does.
      if (backend->symbol_name_in_debug(handle, &e))
        name = debug_string_at(handle, e.n_offset);
      else
        name = string_at(handle, e.n_offset, &failed);
    } else if (e.n_zeroes == 0) {
      name = "";
    } else {
      name = pool_string(handle, e.n_name, strnlen(e.n_name, 8));
      if (name == nullptr) return nullptr;
      // The entry no longer presents its name as inline; from here on symbol->name is the one to
      // use.
      symbol->sym.n_zeroes = 0;
    }
    // Later C_FILE entries that keep their text in the string table.
    for (uint32_t j = 2; e.n_sclass == C_FILE && j <= e.n_numaux; ++j) {
      xcoff_aux_entry &aux = table[i + j].aux;
      if (aux.file.x_zeroes == 0) aux.file.name = string_at(handle, aux.file.x_offset, &failed);
    }
    // Checked once per symbol, before a null name could be stored.
    if (failed) return nullptr;
    symbol->name = name;
  }
  // Published only when complete, so a failed attempt leaves no half-built table for the next
  // caller.
  data->raw_symbols = table;
  return table;
}

namespace {

// Debugging storage classes whose value is kept as it is.
bool is_plain_debug_class(uint8_t c) {
  // Consulted only from the default branch of coff_read_symbols, so a class with its own case
  // there is never decided here.
  return c == 1 || c == 4 || (c >= 8 && c <= 13) || (c >= 15 && c <= 19) || c == C_EOS ||
         c == C_FILE || c == 106 || (c >= 128 && c <= 137) || (c >= 140 && c <= 142) || c == 144;
}

// One function's stretch of a line table: its head entry and the lines that follow. Sorting moves
// these stretches whole, ordered by the function symbol's value.
struct FunctionRun {
  uint32_t value;
  uint32_t first, count;
};

// Reads one section's line-number table; false on a failed read or a bad entry.
bool read_section_lines(zem_file *handle, zem_section_record *section) {
  xcoff_file_data *data = xcoff_data(handle);
  const xcoff_backend_record *backend = xcoff_backend(handle);
  const uint32_t count = section->line_number_count;
  if (count == 0) return true;
  const uint64_t bytes = uint64_t{count} * data->line_size;
  std::vector<uint8_t> raw;
  // The buffer stays empty when the range does not fit the file, and the next test treats that as
  // a failed read.
  if (xcoff_range_in_file(handle, section->line_file_position, bytes)) raw.resize(bytes);
  if (raw.empty() || zem_set_position(handle, section->line_file_position, 0) != 0 ||
      zem_read_bytes(raw.data(), static_cast<int64_t>(bytes), handle) !=
          static_cast<int64_t>(bytes)) {
    _zem_emit_message(zem_translate("%B: warning: line number table read failed"), handle);
    // Zeroing the count keeps later users from walking a table that was never loaded.
    section->line_number_count = 0;
    return false;
  }
  // One zeroed slot beyond the count means a zero entry follows the last kept one.
  auto *lines = static_cast<zem_line_number *>(
      zem_pool_zalloc_array(handle, uint64_t{count} + 1, sizeof(zem_line_number)));
  if (lines == nullptr) return false;
  bool ok = true, inside = false, out_of_order = false;
  uint32_t kept = 0, previous_value = 0;
  for (uint32_t k = 0; k < count; ++k) {
    xcoff_line_entry entry;
    backend->decode_line_entry(handle, raw.data() + uint64_t{k} * data->line_size, &entry);
    // A nonzero line number goes with an address, stored relative to the section: address 0x1010
    // in a section at 0x1000 gives offset 0x10. Lines met before a valid function head have no
    // owner and are dropped.
    if (entry.l_lnno != 0) {
      if (inside) {
        lines[kept].line_number = entry.l_lnno;
        lines[kept].u.offset = entry.l_symndx - section->address;
        ++kept;
      }
      continue;
    }
    const uint32_t index = entry.l_symndx;
    // A head's index must name a symbol slot, not an auxiliary one. After a bad head its lines are
    // skipped until the next good head; reading continues, but the result is false.
    if (index >= data->raw_symbol_count || !data->raw_symbols[index].is_symbol) {
      _zem_emit_message(zem_translate("%B: warning: illegal symbol index 0x%lx in line number entry %d"),
                        handle, static_cast<unsigned long>(index), static_cast<int>(k));
      ok = inside = false;
      continue;
    }
    coff_symbol *symbol = data->raw_symbols[index].canonical;
    if (symbol == nullptr || symbol < data->symbols ||
        symbol >= data->symbols + handle->symbol_count) {
      _zem_emit_message(zem_translate("%B: warning: illegal symbol in line number entry %d"),
                        handle, static_cast<int>(k));
      ok = inside = false;
      continue;
    }
    lines[kept].line_number = 0;
    lines[kept].u.symbol = symbol;
    if (symbol->lines != nullptr)
      _zem_emit_message(zem_translate("%B: warning: duplicate line number information for `%s'"),
                        handle, symbol->symbol.name);
    // With duplicates, the symbol refers to the later group, although both groups stay in the
    // table.
    symbol->lines = lines + kept;
    if (kept != 0 && symbol->symbol.value < previous_value) out_of_order = true;
    previous_value = symbol->symbol.value;
    ++kept;
    inside = true;
  }
  // Dropped entries shrink the count, so it can be lower than the one in the section header.
  section->line_number_count = kept;
  section->line_numbers = lines;

  // Functions must end up in ascending order of value; the copy is made only when some head had a
  // lower value than the one before it.
  if (out_of_order) {
    std::vector<FunctionRun> runs;
    for (uint32_t k = 0; k < kept; ++k) {
      if (lines[k].line_number != 0) continue;
      // A run ends where the next begins: heads at 0 and 4 with seven kept entries give counts of
      // 4 and 3. Entry 0 is always a head, so the runs cover the whole table.
      if (!runs.empty()) runs.back().count = k - runs.back().first;
      runs.push_back({lines[k].u.symbol->symbol.value, k, 0});
    }
    if (!runs.empty()) runs.back().count = kept - runs.back().first;
    // Stable sorting keeps functions of equal value in file order.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const FunctionRun &a, const FunctionRun &b) { return a.value < b.value; });
    auto *sorted = static_cast<zem_line_number *>(
        zem_pool_zalloc_array(handle, uint64_t{kept} + 1, sizeof(zem_line_number)));
    if (sorted == nullptr) return false;
    uint32_t at = 0;
    for (const FunctionRun &run : runs) {
      memcpy(sorted + at, lines + run.first, run.count * sizeof(zem_line_number));
      // The symbols still point into the unsorted array, so each is redirected to its head in the
      // copy.
      sorted[at].u.symbol->lines = sorted + at;
      at += run.count;
    }
    ZEM_ASSERT(kSource, at == kept);
    section->line_numbers = sorted;
  }
  return ok;
}

}  // namespace

bool coff_read_symbols(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  if (data->symbols != nullptr) return true;
  coff_native_symbol *table = coff_normalized_symbols(handle);
  if (table == nullptr && data->raw_symbol_count != 0) return false;
  const uint32_t count = data->raw_symbol_count;
  uint32_t symbol_count = 0;
  for (uint32_t i = 0; i < count; i += 1 + table[i].sym.n_numaux) ++symbol_count;
  auto *symbols = static_cast<coff_symbol *>(
      zem_pool_zalloc_array(handle, symbol_count == 0 ? 1 : symbol_count, sizeof(coff_symbol)));
  // Maps file indices to canonical ones. Five slots holding a symbol with one auxiliary entry, a
  // plain symbol and another with one auxiliary entry give three symbols and the map 0, 0, 1, 2,
  // 2.
  auto *conversion = static_cast<uint32_t *>(
      zem_pool_zalloc_array(handle, count == 0 ? 1 : count, sizeof(uint32_t)));
  if (symbols == nullptr || conversion == nullptr) return false;

  bool unrecognized = false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i += 1 + table[i].sym.n_numaux, ++n) {
    coff_native_symbol *native = table + i;
    const xcoff_symbol_entry &e = native->sym;
    // Auxiliary entries convert to their symbol too.
    for (uint32_t j = 0; j <= e.n_numaux && i + j < count; ++j) conversion[i + j] = n;
    coff_symbol *cs = symbols + n;
    zem_symbol_record &s = cs->symbol;
    s.owner = handle;
    s.name = native->name;
    native->canonical = cs;
    cs->native = native;
    s.section = coff_section_by_index(handle, e.n_scnum);
    // Every section lookup has to give a usable section here, since the address is read whatever
    // the section number was.
    const uint32_t address = s.section->address;
    const bool function = xcoff_is_function_type(e.n_type);
    switch (e.n_sclass) {
      case C_EXT:
      case 23:
      case C_NT_WEAK:
      case C_WEAKEXT:
        // A defined symbol's value becomes relative to its section: 0x1200 in a section at 0x1000
        // is stored as 0x200. Without a section, zero means undefined, and any other value is the
        // size of a common symbol.
        if (e.n_scnum != 0) {
          s.flags = function ? ZEM_SYM_FUNCTION | ZEM_SYM_GLOBAL | ZEM_SYM_NOT_AT_END
                             : ZEM_SYM_GLOBAL;
          s.value = e.n_value - address;
        } else if (e.n_value == 0) {
          s.section = &zem_und_section;
        } else {
          s.section = &zem_com_section;
          s.value = e.n_value;
        }
        if (e.n_numaux != 0) s.flags |= ZEM_SYM_NOT_AT_END;
        if (e.n_sclass == C_NT_WEAK || e.n_sclass == C_WEAKEXT) s.flags |= ZEM_SYM_WEAK;
        break;
      case C_HIDEXT:
        s.flags = function ? ZEM_SYM_FUNCTION | ZEM_SYM_LOCAL | ZEM_SYM_NOT_AT_END : ZEM_SYM_LOCAL;
        // A missing section only draws a warning; the symbol is still produced as a local one.
        if (e.n_scnum == 0)
          _zem_emit_message(zem_translate("warning: %B: local symbol `%s' has no section"),
                            handle, s.name);
        s.value = e.n_value - address;
        if (e.n_numaux != 0) s.flags |= ZEM_SYM_NOT_AT_END;
        break;
      case C_STAT:
      case 6:
      case 110:
      case C_DWARF:
        // Section number -2 marks a symbol that exists only for debugging.
        s.flags = e.n_scnum == -2 ? ZEM_SYM_DEBUGGING : ZEM_SYM_LOCAL;
        s.value = e.n_value - address;
        break;
      case C_BLOCK:
      case C_FCN:
      case 255:
        s.flags = ZEM_SYM_LOCAL;
        s.value = e.n_value - address;
        break;
      case 20:
        s.flags = ZEM_SYM_GLOBAL;
        s.value = e.n_value;
        break;
      case C_BINCL:
      case C_EINCL: {
        // The value is a file offset into some section's line numbers and is turned into an entry
        // index: for a table at 2000 with 6-byte entries, 2030 becomes 5. If no table contains it,
        // the raw offset stays and COFF_FIX_LINE is not set.
        s.flags = ZEM_SYM_DEBUGGING;
        s.value = e.n_value;
        for (zem_section_record *sec = handle->first_section; sec != nullptr; sec = sec->next) {
          const uint64_t start = static_cast<uint64_t>(sec->line_file_position);
          if (e.n_value >= start &&
              e.n_value < start + uint64_t{sec->line_number_count} * data->line_size) {
            s.section = sec;
            s.value = static_cast<uint32_t>((e.n_value - start) / data->line_size);
            native->fix_flags |= COFF_FIX_LINE;
            break;
          }
        }
        break;
      }
      case 143:
        s.flags = ZEM_SYM_DEBUGGING;
        s.value = e.n_value;
        // The value is a symbol index here, so it also gets a pointer when it lies inside the
        // table.
        if (e.n_value < count) {
          native->value_ptr = table + e.n_value;
          native->fix_flags |= COFF_FIX_VALUE;
        }
        break;
      default:
        if (is_plain_debug_class(e.n_sclass)) {
          s.flags = ZEM_SYM_DEBUGGING;
          // Such values are not addresses in a section, so the section address is not subtracted.
          s.value = e.n_value;
        } else if (e.n_sclass == C_NULL &&
                   ((e.n_type == 0 && e.n_value == 0 && e.n_scnum == 0) ||
                    e.n_value == 0xde1e00)) {
          // a deleted entry
        } else {
          _zem_emit_message(zem_translate("%B: Unrecognized storage class %d for %s symbol `%s'"),
                            handle, e.n_sclass, s.section->name, s.name);
          // The loop goes on so that every unknown class is reported; failure is returned only
          // after the tables are complete.
          unrecognized = true;
          s.flags = ZEM_SYM_DEBUGGING;
          s.value = e.n_value;
        }
        break;
    }
  }
  // These fields must be set before line numbers are read, because read_section_lines checks
  // symbols against the array and its count.
  data->symbols = symbols;
  data->conversion_table = conversion;
  data->conversion_count = count;
  handle->symbol_count = symbol_count;

  // Must follow the symbol loop also because include symbols are matched against the line counts
  // from the section headers, which this step may reduce.
  for (zem_section_record *section = handle->first_section; section != nullptr;
       section = section->next)
    if (!read_section_lines(handle, section)) return false;
  if (unrecognized) zem_set_error(ZEM_ERR_BAD_VALUE);
  return !unrecognized;
}

int64_t coff_symbol_table_size(zem_file *handle) {
  if (!coff_read_symbols(handle)) return -1;
  // Room for the terminating null is included: three symbols with 8-byte pointers need 32 bytes.
  return (int64_t{handle->symbol_count} + 1) * static_cast<int64_t>(sizeof(zem_symbol_record *));
}

int64_t coff_canonical_symbols(zem_file *handle, zem_symbol_record **out) {
  if (!coff_read_symbols(handle)) return -1;
  coff_symbol *symbols = xcoff_data(handle)->symbols;
  // `out` needs symbol_count + 1 places, as sized by coff_symbol_table_size. The pointers lead
  // into the file's own array, so the caller must not free them.
  for (uint32_t i = 0; i < handle->symbol_count; ++i) out[i] = &symbols[i].symbol;
  out[handle->symbol_count] = nullptr;
  return handle->symbol_count;
}

zem_symbol_record *coff_new_symbol(zem_file *handle) {
  // Zeroed memory leaves `native` null; coff_set_storage_class creates the entry when one is
  // needed.
  auto *symbol = static_cast<coff_symbol *>(zem_pool_zalloc(handle, sizeof(coff_symbol)));
  if (symbol == nullptr) return nullptr;
  symbol->symbol.owner = handle;
  return &symbol->symbol;
}

zem_symbol_record *coff_new_debug_symbol(zem_file *handle, void *, uint64_t) {
  auto *symbol = static_cast<coff_symbol *>(zem_pool_zalloc(handle, sizeof(coff_symbol)));
  // The first slot is the symbol itself, and the nine zeroed ones after it leave room for
  // auxiliary entries.
  auto *slots = static_cast<coff_native_symbol *>(
      zem_pool_zalloc_array(handle, 10, sizeof(coff_native_symbol)));
  if (symbol == nullptr || slots == nullptr) return nullptr;
  slots[0].is_symbol = true;
  symbol->native = slots;
  symbol->symbol.owner = handle;
  symbol->symbol.section = &zem_abs_section;
  symbol->symbol.flags = ZEM_SYM_DEBUGGING;
  return &symbol->symbol;
}

zem_line_number *coff_symbol_line_numbers(zem_file *, zem_symbol_record *symbol) {
  // No check is made here: the symbol must really be a coff_symbol. The result is null when no
  // line numbers were attached.
  return reinterpret_cast<coff_symbol *>(symbol)->lines;
}

coff_native_symbol *coff_native_of(const zem_symbol_record *symbol) {
  const zem_file *owner = symbol->owner;
  // The owner is examined before the cast, since only symbols of COFF-family object files have the
  // larger layout. Null can also mean a symbol of the right kind that has no native entry yet.
  if (owner == nullptr || owner->target == nullptr || owner->format_data == nullptr ||
      (owner->target->flavour != ZEM_FLAVOUR_XCOFF && owner->target->flavour != ZEM_FLAVOUR_COFF) ||
      owner->kind != ZEM_KIND_OBJECT)
    return nullptr;
  return reinterpret_cast<const coff_symbol *>(symbol)->native;
}

// Questions the library asks of a COFF symbol table: the source position of
// a section offset (stabs, then DWARF, then the COFF line-number tables),
// symbol information and symbol printing.
#include <climits>
#include <cstring>

#include "zem/errors.h"
#include "zem/file.h"
#include "zem/stabs.h"
#include "zem/xcoff.h"
#include "zem/zem.h"

namespace {

// Shared by the whole process and null until hooks are registered, so each use tests it first.
// Without hooks the DWARF step is skipped.
const xcoff_dwarf_hooks *dwarf_hooks = nullptr;

// One past the last raw entry, auxiliary entries included. It is the bound for code that steps
// from one symbol to the next.
const coff_native_symbol *table_end(zem_file *handle) {
  const xcoff_file_data *data = xcoff_data(handle);
  return data->raw_symbols + data->raw_symbol_count;
}

// The file name of the C_FILE entry whose symbols lie closest below the
// address, following the chain of C_FILE entries through their values.
const char *file_of_address(zem_file *handle, zem_section_record *section, uint32_t offset) {
  const xcoff_file_data *data = xcoff_data(handle);
  const coff_native_symbol *table = data->raw_symbols;
  const uint32_t count = data->raw_symbol_count;
  // Finds the first C_FILE entry. Each step jumps over a symbol's auxiliary entries, which have
  // another layout and must not be read as symbols.
  uint32_t index = 0;
  while (index < count && table[index].sym.n_sclass != C_FILE)
    index += 1 + table[index].sym.n_numaux;
  if (index >= count) return nullptr;
  // The first file is the answer when no later test finds a better one, so a table with any C_FILE
  // entry gives a name.
  const char *file = table[index].name;
  const uint32_t address = section->address + offset;
  // Starting from the largest value lets the first candidate at or below the address win.
  uint32_t best = UINT32_MAX;
  for (;;) {
    const coff_native_symbol &current = table[index];
    // The first symbol after a C_FILE entry that lies in the wanted section stands for that whole
    // file, and the scan then stops. Reaching another C_FILE entry means this file has nothing in
    // the section.
    for (uint32_t i = index + 1 + current.sym.n_numaux; i < count; i += 1 + table[i].sym.n_numaux) {
      const xcoff_symbol_entry &e = table[i].sym;
      if (e.n_sclass == C_FILE) break;
      if (e.n_scnum <= 0 || coff_section_by_index(handle, e.n_scnum) != section) continue;
      const uint32_t start = e.n_value + section->address;
      if (start <= address && address - start <= best) {
        file = current.name;
        best = address - e.n_value;
      }
      break;
    }
    // A C_FILE entry's value is the index of the next one. It must be larger than the current
    // index, which ensures the walk ends even when the values form a loop, and it must name a real
    // C_FILE symbol inside the table.
    const uint32_t next = current.sym.n_value;
    if (next <= index || next >= count || !table[next].is_symbol ||
        table[next].sym.n_sclass != C_FILE)
      break;
    index = next;
  }
  return file;
}

}  // namespace

// The pointer is kept, not the record's contents, so the hooks must stay alive while any handle
// may use them.
void xcoff_register_dwarf_hooks(const xcoff_dwarf_hooks *hooks) { dwarf_hooks = hooks; }

// Drops what earlier line lookups have cached on the handle. The DWARF state belongs to the hooks,
// so it is released through them.
void coff_release_line_info(zem_file *handle) {
  xcoff_file_data *data = xcoff_data(handle);
  _zem_stabs_release_line_info(&data->line_cache);
  if (data->dwarf_state != nullptr && dwarf_hooks != nullptr)
    dwarf_hooks->release(handle, &data->dwarf_state);
}

bool coff_locate_source_line(zem_file *handle, zem_symbol_record **symbols,
                             zem_section_record *section, uint32_t offset, const char **file,
                             const char **function, uint32_t *line, uint32_t *discriminator) {
  if (discriminator != nullptr) *discriminator = 0;
  xcoff_file_data *data = xcoff_data(handle);
  // The stabs reader gives two answers: a false return is a failure that ends the search, while
  // found tells whether it had a position. True with found false moves on to DWARF.
  bool found = false;
  if (!_zem_stabs_locate_line(handle, symbols, section, offset, &found, file, function, line,
                              &data->line_cache))
    return false;
  if (found) return true;
  if (dwarf_hooks != nullptr) {
    if (dwarf_hooks->locate(handle, symbols, section, offset, file, function, line,
                            discriminator, &data->dwarf_state))
      return true;
    if (data->dwarf_state != nullptr) {
      // Addresses in the debug information can differ from those of the symbols by a fixed amount,
      // so a failed lookup is tried once more with the shift. It may be negative: offset 0x100
      // with a shift of -0x40 looks up 0xC0.
      const int64_t shift = dwarf_hooks->address_shift(symbols, &data->dwarf_state);
      if (shift != 0 &&
          dwarf_hooks->locate(handle, symbols, section, static_cast<uint32_t>(offset + shift),
                              file, function, line, discriminator, &data->dwarf_state))
        return true;
    }
  }
  *file = nullptr;
  *function = nullptr;
  *line = 0;
  // The line-number tables exist just for these two flavours and need the raw symbols. Other
  // handles return false with all outputs already cleared.
  const zem_flavour flavour = handle->target->flavour;
  if ((flavour != ZEM_FLAVOUR_XCOFF && flavour != ZEM_FLAVOUR_COFF) || data->raw_symbols == nullptr)
    return false;
  *file = file_of_address(handle, section, offset);

  auto *cache = static_cast<coff_section_data *>(section->format_section_data);
  uint32_t i = 0, base = 0;
  const char *name = nullptr;
  // The scan runs forward, so the saved place helps when the new offset is not below the last one.
  // A lower offset starts again from entry 0.
  if (cache != nullptr && cache->line_index != 0 && offset >= cache->last_offset) {
    i = cache->line_index;
    name = cache->function;
    base = cache->line_base;
  }
  *function = name;
  const zem_line_number *lines = section->line_numbers;
  uint32_t last_value = 0;
  const coff_native_symbol *end = table_end(handle);
  if (lines != nullptr) {
    for (; i < section->line_number_count; ++i) {
      const zem_line_number &entry = lines[i];
      // Line number 0 marks the start of a function and holds its symbol. The entries after it
      // hold offsets, with lines counted from that function's start.
      if (entry.line_number == 0) {
        const coff_symbol *symbol = entry.u.symbol;
        // Entries are taken to be in ascending order, so the first one past the offset ends the
        // search and the values set so far are the answer.
        if (symbol->symbol.value > offset) break;
        *function = symbol->symbol.name;
        last_value = symbol->symbol.value;
        // The function's first source line is in the auxiliary entry of the symbol that follows
        // it. One symbol with section number -2 may stand between them and is stepped over. Each
        // step is checked against the table's end.
        const coff_native_symbol *next = symbol->native + 1 + symbol->native->sym.n_numaux;
        if (next < end && next->sym.n_scnum == -2) next += 1 + next->sym.n_numaux;
        if (next < end && next->sym.n_numaux != 0) {
          base = next[1].aux.x_lnno();
          *line = base;
        }
      } else {
        if (entry.u.offset > offset) break;
        *line = entry.line_number + base - 1;
      }
    }
    // After the last entry nothing shows where the last function ends, so an offset more than
    // 0x100 past its start is not credited to it. With a start of 0x200, offset 0x300 still gets
    // the function and 0x301 does not.
    if (i == section->line_number_count && last_value != 0 && offset - last_value > 0x100) {
      *function = nullptr;
      *line = 0;
    }
  }
  // The cache comes from this handle's pool, so it is attached only to a section the handle owns.
  // If the allocation fails the answer still stands and just the saving is skipped.
  if (section->owner == handle && cache == nullptr) {
    cache = static_cast<coff_section_data *>(zem_pool_zalloc(handle, sizeof(coff_section_data)));
    section->format_section_data = cache;
  }
  if (cache != nullptr) {
    cache->last_offset = offset;
    // The saved index is one back, so the next call reads the last used entry again and sets the
    // line from it. A scan that stopped at entry 5 saves 4.
    cache->line_index = i == 0 ? 0 : i - 1;
    cache->function = *function;
    cache->line_base = base;
  }
  // True here means the tables were consulted. The file, function and line can still be null or 0,
  // so callers must test them.
  return true;
}

// Passes on the same DWARF state that coff_locate_source_line handed to its lookup, so it belongs
// after such a call on the same handle.
bool coff_find_inlining_caller(zem_file *handle, const char **file, const char **function,
                               uint32_t *line) {
  if (dwarf_hooks == nullptr) return false;
  return dwarf_hooks->next_inliner(handle, file, function, line, &xcoff_data(handle)->dwarf_state);
}

void coff_symbol_summary(zem_file *handle, zem_symbol_record *symbol, zem_symbol_brief *info) {
  zem_fill_symbol_info(symbol, info);
  const coff_native_symbol *native = coff_native_of(symbol);
  // With this flag the value is a pointer to another table entry. It is shown as a byte offset in
  // the table of native entries: entry 3 becomes 3 times the entry size. coff_print_symbol uses
  // the same formula.
  if (native != nullptr && (native->fix_flags & COFF_FIX_VALUE) && native->value_ptr != nullptr)
    info->value = static_cast<uint32_t>((native->value_ptr - xcoff_data(handle)->raw_symbols) *
                                        sizeof(coff_native_symbol));
}

bool xcoff_print_aux(zem_file *handle, FILE *stream, coff_native_symbol *table,
                     coff_native_symbol *symbol, coff_native_symbol *aux, int index) {
  const uint8_t sclass = symbol->sym.n_sclass;
  // Returning false leaves the entry to the general printing in coff_print_symbol. For these three
  // classes the csect data is in the last auxiliary entry, so earlier ones are declined too.
  if ((sclass != C_EXT && sclass != C_HIDEXT && sclass != C_WEAKEXT) ||
      index != symbol->sym.n_numaux - 1)
    return false;
  (void)handle;
  const auto &c = aux->aux.csect;
  fprintf(stream, "AUX ");
  // For a label the length field refers to another symbol. Once that has been resolved to a
  // pointer it is printed as a table index; otherwise the stored number is shown.
  if ((c.x_smtyp & 7) == XTY_LD && (aux->fix_flags & COFF_FIX_LENGTH))
    fprintf(stream, "indx %4ld", static_cast<long>(aux->aux.scnlen_ptr - table));
  else
    fprintf(stream, "val %5ld", static_cast<long>(c.x_scnlen));
  // The type and alignment come from one byte: 0x2A prints typ 2 and algn 5.
  fprintf(stream, " prmhsh %ld snhsh %u typ %d algn %d clss %u stb %ld snstb %u",
          static_cast<long>(c.x_parmhash), static_cast<unsigned>(c.x_snhash), c.x_smtyp & 7,
          c.x_smtyp >> 3, static_cast<unsigned>(c.x_smclas), static_cast<long>(c.x_stab),
          static_cast<unsigned>(c.x_snstab));
  return true;
}

void coff_print_symbol(zem_file *handle, FILE *stream, zem_symbol_record *symbol, int how) {
  // The cast relies on the general symbol record being at the start of coff_symbol. The extra
  // fields may be read just when native is not null, which is why lines is tested after native.
  const coff_symbol *cs = reinterpret_cast<const coff_symbol *>(symbol);
  const coff_native_symbol *native = coff_native_of(symbol);
  switch (how) {
    case 0:
      fprintf(stream, "%s", symbol->name);
      return;
    case 1:
      fprintf(stream, "coff %s %s", native != nullptr ? "n" : "g",
              native != nullptr && cs->lines != nullptr ? "l" : " ");
      return;
    default:
      break;
  }
  // A symbol without a native entry has no index, class or auxiliary entries to show, so the
  // general summary is printed in their place.
  if (native == nullptr) {
    zem_print_symbol_summary(handle, stream, symbol);
    fprintf(stream, " %-5s %s %s %s", symbol->section != nullptr ? symbol->section->name : "",
            "g", " ", symbol->name);
    return;
  }
  const xcoff_file_data *data = xcoff_data(handle);
  coff_native_symbol *table = data->raw_symbols;
  // The entry must lie in this handle's table before it is read, since the index and the auxiliary
  // entries are found by position. An entry from elsewhere prints its name with index -1.
  if (table == nullptr || native < table || native >= table + data->raw_symbol_count) {
    fprintf(stream, "[%3ld]", -1L);
    fprintf(stream, "<corrupt info> %s", symbol->name);
    return;
  }
  const xcoff_symbol_entry &e = native->sym;
  fprintf(stream, "[%3ld]", static_cast<long>(native - table));
  fprintf(stream, "(sec %2d)(fl 0x%02x)(ty %3x)(scl %3d) (nx %d) 0x", e.n_scnum, e.private_flags,
          e.n_type, e.n_sclass, e.n_numaux);
  uint32_t value = e.n_value;
  if ((native->fix_flags & COFF_FIX_VALUE) && native->value_ptr != nullptr)
    value = static_cast<uint32_t>((native->value_ptr - table) * sizeof(coff_native_symbol));
  zem_print_address(handle, stream, value);
  fprintf(stream, " %s", symbol->name);
  const xcoff_backend_record *backend = xcoff_backend(handle);
  // The loop is bound by the table's end as well as by the symbol's own count, so a count that is
  // too large cannot lead past the last entry.
  for (int i = 0; i < e.n_numaux && native + 1 + i < table + data->raw_symbol_count; ++i) {
    coff_native_symbol *aux = const_cast<coff_native_symbol *>(native) + 1 + i;
    fprintf(stream, "\n");
    // The backend gets the first try at each auxiliary entry. When it returns true it has printed
    // the entry, and the forms below are skipped.
    if (backend->print_aux(handle, stream, table, const_cast<coff_native_symbol *>(native), aux, i))
      continue;
    const auto &g = aux->aux.general;
    // References to other symbols are printed as table indexes. A resolved pointer gives its
    // distance from the table's start, and without one the raw number is printed as it is.
    auto slot_of = [table](const coff_native_symbol *p, uint32_t raw) {
      return p != nullptr ? static_cast<long>(p - table) : static_cast<long>(raw);
    };
    if (e.n_sclass == C_FILE) {
      fprintf(stream, "File ");
    } else if (e.n_sclass == C_STAT && e.n_type == 0) {
      const auto &s = aux->aux.section;
      fprintf(stream, "AUX scnlen 0x%lx nreloc %d nlnno %d", static_cast<unsigned long>(s.x_scnlen),
              s.x_nreloc, s.x_nlinno);
      // The comdat fields are left out when all three are zero.
      if (s.checksum != 0 || s.associated != 0 || s.selection != 0)
        fprintf(stream, " checksum 0x%lx assoc %d comdat %d",
                static_cast<unsigned long>(s.checksum), s.associated, s.selection);
    } else if ((e.n_sclass == C_EXT || e.n_sclass == C_WEAKEXT || e.n_sclass == C_STAT) &&
               xcoff_is_function_type(e.n_type)) {
      fprintf(stream, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld",
              slot_of(aux->aux.tagndx_ptr, g.x_tagndx), static_cast<unsigned long>(g.x_fsize),
              static_cast<long>(g.x_lnnoptr), slot_of(aux->aux.endndx_ptr, g.x_endndx));
    } else {
      // In this form x_fsize holds two 16-bit values, the line in the upper half and the size in
      // the lower: 0x000C0040 prints lnno 12 and size 0x40.
      fprintf(stream, "AUX lnno %d size 0x%x tagndx %ld", g.x_fsize >> 16, g.x_fsize & 0xffff,
              slot_of(aux->aux.tagndx_ptr, g.x_tagndx));
      if (aux->fix_flags & COFF_FIX_END)
        fprintf(stream, " endndx %ld", slot_of(aux->aux.endndx_ptr, g.x_endndx));
    }
  }
  if (cs->lines != nullptr) {
    fprintf(stream, "\n%s :", symbol->name);
    // The first entry is the function's own marker with line number 0, so printing starts at the
    // second and stops at the next 0. The list must therefore end with such an entry.
    for (const zem_line_number *l = cs->lines + 1; l->line_number != 0; ++l)
      fprintf(stream, "\n%4d : 0x%lx", l->line_number,
              static_cast<unsigned long>(l->u.offset + symbol->section->address));
  }
}

// Writing a COFF symbol table: counting line numbers, ordering and numbering
// the output symbols, turning pointer references back into indexes, and
// writing the entries, the string table, the .debug strings and the line
// numbers.
#include <cstring>
#include <string>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Turns the output's canonical symbols into table entries in several passes that depend on each
// other's results. Counting fills in each section's line count, and renumbering reorders
// output->symbols and stores a table index in each native slot. Fixing then replaces slot pointers
// with those indexes, so it has to follow renumbering. Writing the symbols sends every entry
// through one TableWriter, which collects long names as it goes, and it also turns line entries
// into symbol indexes and addresses. The line-number pass emits those converted entries, so it
// comes last.
constexpr const char *kSource = "zem/coffgen-write-symbols.cc";

// Line numbers that land in one of these sections count towards the total but are not charged to a
// section, and they do not advance a line file position.
bool is_standard(const zem_section_record *s) {
  return zem_is_com_section(s) || zem_is_und_section(s) || zem_is_abs_section(s) ||
         zem_is_ind_section(s);
}

// Outside a link a section has no output section and stands for itself. The argument must not be
// null.
zem_section_record *output_of(zem_section_record *section) {
  return section->output_section != nullptr ? section->output_section : section;
}

// A symbol whose section went to the absolute section was discarded with
// it (an object written outside a link always drops those).
bool in_discarded_section(const zem_symbol_record *symbol) {
  const zem_section_record *s = symbol->section;
  // A symbol defined directly in the absolute section is kept; only one whose input section was
  // redirected there counts as discarded.
  if (s == nullptr || zem_is_abs_section(s) || s->output_section == nullptr) return false;
  return zem_is_abs_section(s->output_section);
}

// The running state of one table write.
struct TableWriter {
  zem_file *output;
  const xcoff_backend_record *backend;
  // Counts auxiliary entries as well as symbols, so it is also the table index of the next entry.
  uint32_t written = 0;
  std::string strings;  // the long names, in table order
  // Looked up when the first debug-class name needs it; it stays null if none does, which also
  // skips the size check at the end.
  zem_section_record *debug = nullptr;
  uint32_t debug_used = 0;

  uint32_t add_string(const char *name) {
    // Offsets count from the start of the table, whose first 4 bytes hold its length. The first
    // name gets offset 4; if it has 9 characters it takes 10 bytes with its NUL, and the next name
    // gets 14.
    const uint32_t offset = static_cast<uint32_t>(strings.size()) + 4;
    strings.append(name, strlen(name) + 1);
    return offset;
  }

  bool put_debug_name(const char *name, xcoff_symbol_entry *entry) {
    if (debug == nullptr) debug = zem_find_section(output, ".debug");
    ZEM_ASSERT(kSource, debug != nullptr);
    if (debug == nullptr) return false;
    const size_t length = strlen(name);
    // Each .debug string is a 2-byte big-endian length, which includes the NUL, followed by the
    // text. A 4-character name stores length 5 and takes 7 bytes.
    std::string bytes(2, '\0');
    zem_put_be16(static_cast<uint16_t>(length + 1), bytes.data());
    bytes.append(name, length + 1);
    // Writing section contents moves the file position, while symbol entries are written one after
    // another, so the position is saved here and restored before the entry goes out.
    const int64_t here = zem_tell_position(output);
    const bool ok =
        zem_write_section_contents(output, debug, bytes.data(), debug_used, bytes.size());
    ZEM_ASSERT(kSource, ok);
    if (zem_set_position(output, here, 0) != 0) return false;
    entry->n_zeroes = 0;
    // The offset points at the text, past the length prefix. With 7 bytes already used the next
    // name is at 9.
    entry->n_offset = debug_used + 2;
    debug_used += static_cast<uint32_t>(bytes.size());
    return true;
  }

  // Names the entry (and a C_FILE entry's first auxiliary entry), then
  // writes it with its auxiliary entries.
  bool write_entry(zem_symbol_record *symbol, xcoff_symbol_entry entry,
                   const xcoff_aux_entry *auxes, uint32_t aux_count) {
    // The flag has to be set before the section number is chosen: it gives an absolute C_FILE
    // symbol -2 instead of -1.
    if (entry.n_sclass == C_FILE) symbol->flags |= ZEM_SYM_DEBUGGING;
    const zem_section_record *section = symbol->section;
    // A common symbol, or one without a section, matches no branch here and keeps the section
    // number its entry came with.
    if (zem_is_abs_section(section))
      entry.n_scnum = (symbol->flags & ZEM_SYM_DEBUGGING) ? -2 : -1;
    else if (zem_is_und_section(section))
      entry.n_scnum = 0;
    else if (section != nullptr && !zem_is_com_section(section))
      entry.n_scnum = output_of(const_cast<zem_section_record *>(section))->target_index;
    const char *name = symbol->name != nullptr ? symbol->name : "strange";
    const size_t length = strlen(name);
    // Works on a copy, as the entry itself is passed by value, so placing names does not alter the
    // native slots.
    std::vector<xcoff_aux_entry> aux(auxes, auxes + aux_count);
    if (entry.n_sclass == C_FILE && aux_count > 0) {
      // The entry itself is called .file and the real file name goes into the first auxiliary
      // entry. A nonzero n_zeroes marks the inline form, since n_name and n_zeroes are separate
      // fields in the decoded record.
      memcpy(entry.n_name, ".file\0\0\0", 8);
      entry.n_zeroes = 1;
      xcoff_aux_entry &first = aux[0];
      memset(first.file.x_fname, 0, sizeof first.file.x_fname);
      // A name that fills the field exactly is stored without a NUL. The backend's
      // file_name_length must not exceed the size of x_fname.
      if (length <= backend->file_name_length) {
        memcpy(first.file.x_fname, name, length);
        first.file.x_zeroes = 1;
        first.file.x_offset = 0;
      } else {
        first.file.x_zeroes = 0;
        first.file.x_offset = add_string(name);
      }
      // Later entries whose text lived in the input's string table move to
      // this table.
      for (uint32_t j = 1; j < aux_count; ++j) {
        xcoff_aux_entry &later = aux[j];
        // Nonzero x_zeroes means the text is already inline, and a null name means there is no
        // text to move.
        if (later.file.x_zeroes != 0 || later.file.name == nullptr) continue;
        memset(later.file.x_fname, 0, sizeof later.file.x_fname);
        const size_t size = strlen(later.file.name);
        if (size <= backend->file_name_length) {
          memcpy(later.file.x_fname, later.file.name, size);
          later.file.x_zeroes = 1;
        } else {
          later.file.x_offset = add_string(later.file.name);
        }
      }
    } else if (length <= 8 && !backend->force_names_in_strings) {
      memset(entry.n_name, 0, 8);
      // Eight characters fill the field with no terminator; shorter names are padded with zeros by
      // the memset.
      memcpy(entry.n_name, name, length);
      entry.n_zeroes = 1;
      // An empty name is written in the offset form with offset 0, so it adds nothing to the
      // string table.
      if (length == 0) entry.n_zeroes = 0, entry.n_offset = 0;
    } else if (xcoff_is_debug_class(entry.n_sclass)) {
      if (!put_debug_name(name, &entry)) return false;
    } else {
      entry.n_zeroes = 0;
      entry.n_offset = add_string(name);
    }
    entry.n_numaux = static_cast<uint8_t>(aux_count);
    // One buffer serves both kinds of entry, because auxiliary entries are written with the same
    // size as symbols.
    uint8_t bytes[XCOFF_SYMBOL_SIZE];
    backend->encode_symbol(output, &entry, bytes);
    if (zem_write_bytes(bytes, sizeof bytes, output) != sizeof bytes) return false;
    for (uint32_t i = 0; i < aux_count; ++i) {
      backend->encode_aux_entry(output, &aux[i], entry.n_type, entry.n_sclass,
                                static_cast<int>(i), static_cast<int>(aux_count), bytes);
      if (zem_write_bytes(bytes, sizeof bytes, output) != sizeof bytes) return false;
    }
    // Replaces the array position left by coff_renumber_symbols with the symbol's index in the
    // written table, which differs once auxiliary entries come before it.
    symbol->user_data = reinterpret_cast<void *>(static_cast<uintptr_t>(written));
    written += 1 + aux_count;
    return true;
  }
};

}  // namespace

// Without output symbols the counts already on the sections are summed as they stand. Otherwise
// the section counts are rebuilt from the line lists attached to the symbols.
uint32_t coff_count_line_numbers(zem_file *output) {
  uint32_t total = 0;
  if (output->symbols == nullptr) {
    for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
      total += s->line_number_count;
    return total;
  }
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    ZEM_ASSERT(kSource, s->line_number_count == 0);
    s->line_number_count = 0;
  }
  for (uint32_t i = 0; i < output->symbol_count; ++i) {
    zem_symbol_record *symbol = output->symbols[i];
    const coff_native_symbol *native = coff_native_of(symbol);
    if (native == nullptr) continue;
    const zem_line_number *lines = reinterpret_cast<coff_symbol *>(symbol)->lines;
    if (lines == nullptr || symbol->section == nullptr || symbol->section->owner == nullptr)
      continue;
    zem_section_record *out = output_of(symbol->section);
    // The first entry marks the function start and has line number 0 itself, so the scan begins at
    // the second and stops at the next 0. A list 0, 12, 13, 0 counts as 3 entries.
    uint32_t entries = 1;
    for (const zem_line_number *l = lines + 1; l->line_number != 0; ++l) ++entries;
    total += entries;
    if (!is_standard(out)) out->line_number_count += entries;
  }
  return total;
}

// Reorders the symbols into three groups, keeping the input order within each: defined locals and
// functions plus anything flagged NOT_AT_END, then commons and defined global or weak data, then
// undefined symbols. The three conditions exclude each other, so each symbol is placed once.
bool coff_renumber_symbols(zem_file *output, uint32_t *first_undefined) {
  const uint32_t count = output->symbol_count;
  // The extra slot holds the closing null pointer, and the 64-bit sum keeps the largest count from
  // wrapping. On failure output->symbols is left as it was.
  auto **ordered = static_cast<zem_symbol_record **>(
      zem_pool_alloc_array(output, uint64_t{count} + 1, sizeof(zem_symbol_record *)));
  if (ordered == nullptr) return false;
  uint32_t at = 0;
  auto undefined = [](const zem_symbol_record *s) { return zem_is_und_section(s->section); };
  auto common = [](const zem_symbol_record *s) { return zem_is_com_section(s->section); };
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *s = output->symbols[i];
    const uint32_t f = s->flags;
    if ((f & ZEM_SYM_NOT_AT_END) ||
        (!undefined(s) && !common(s) &&
         ((f & ZEM_SYM_FUNCTION) || !(f & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK)))))
      ordered[at++] = s;
  }
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *s = output->symbols[i];
    const uint32_t f = s->flags;
    if (!(f & ZEM_SYM_NOT_AT_END) && !undefined(s) &&
        (common(s) || (!(f & ZEM_SYM_FUNCTION) && (f & (ZEM_SYM_GLOBAL | ZEM_SYM_WEAK)))))
      ordered[at++] = s;
  }
  *first_undefined = at;
  // The value just handed back is a position in the reordered array, not a table index that counts
  // auxiliary entries.
  for (uint32_t i = 0; i < count; ++i) {
    zem_symbol_record *s = output->symbols[i];
    if (!(s->flags & ZEM_SYM_NOT_AT_END) && undefined(s)) ordered[at++] = s;
  }
  ZEM_ASSERT(kSource, at == count);
  ordered[at] = nullptr;
  output->symbols = ordered;

  uint32_t n = 0;
  coff_native_symbol *previous_file = nullptr;
  for (uint32_t i = 0; i < at; ++i) {
    zem_symbol_record *s = ordered[i];
    s->user_data = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
    coff_native_symbol *native = coff_native_of(s);
    if (native == nullptr) {
      ++n;
      continue;
    }
    xcoff_symbol_entry &e = native->sym;
    if (e.n_sclass == C_FILE) {
      // Each C_FILE entry's value is the index of the next C_FILE entry, which chains the files;
      // the last one keeps the value it had.
      if (previous_file != nullptr) previous_file->sym.n_value = n;
      previous_file = native;
    } else if (s->section == nullptr) {
      ZEM_ASSERT(kSource, (s->flags & ZEM_SYM_DEBUGGING) && !(s->flags & ZEM_SYM_DEBUGGING_RELOC));
      e.n_scnum = -1;
      e.n_value = s->value;
    } else if (zem_is_com_section(s->section)) {
      // Common and undefined symbols share section number 0. A common one keeps its value, while
      // an undefined one is given 0.
      e.n_scnum = 0;
      e.n_value = s->value;
    } else if ((s->flags & ZEM_SYM_DEBUGGING) && !(s->flags & ZEM_SYM_DEBUGGING_RELOC)) {
      // The value of a plain debugging symbol is not an address, so no section address is added.
      e.n_value = s->value;
    } else if (zem_is_und_section(s->section)) {
      e.n_scnum = 0;
      e.n_value = 0;
    } else {
      zem_section_record *out = output_of(s->section);
      e.n_scnum = out->target_index;
      // Value 0x10 in an input section placed at offset 0x200 of an output section at 0x1000
      // becomes 0x1210. Class 20 uses the load address instead.
      e.n_value = s->value + s->section->output_offset +
                  (e.n_sclass == 20 ? out->load_address : out->address);
    }
    // Numbers the symbol's slot and its auxiliary slots in sequence, so that pointers to any of
    // them can become indexes. With n at 5 and two auxiliary entries the slots get 5, 6 and 7, and
    // the next symbol starts at 8.
    for (uint32_t j = 0; j <= e.n_numaux; ++j) native[j].offset = n + j;
    n += 1 + e.n_numaux;
  }
  if (xcoff_file_data *data = xcoff_data(output)) data->conversion_count = n;
  return true;
}

// Reads the offsets that coff_renumber_symbols stored in the slots. Each flag is cleared once
// handled, so a second call does not apply a fix again.
void coff_fix_symbols(zem_file *output) {
  for (uint32_t i = 0; i < output->symbol_count; ++i) {
    zem_symbol_record *s = output->symbols[i];
    coff_native_symbol *native = coff_native_of(s);
    if (native == nullptr) continue;
    if ((native->fix_flags & COFF_FIX_VALUE) && native->value_ptr != nullptr)
      native->sym.n_value = native->value_ptr->offset;
    if (native->fix_flags & COFF_FIX_LINE) {
      ZEM_ASSERT(kSource, s->flags & ZEM_SYM_DEBUGGING);
      zem_section_record *out = output_of(s->section);
      // Here the symbol's value is an index into the section's line entries and becomes a file
      // position: entry 3 of a block at 1000 gives 1000 + 3 * 6 = 1018.
      native->sym.n_value =
          static_cast<uint32_t>(out->line_file_position) + s->value * XCOFF_LINE_SIZE;
      // Done only after the output section has been used. As an absolute debugging symbol, it then
      // gets section number -2 when written.
      s->section = &zem_abs_section;
    }
    native->fix_flags &= ~(COFF_FIX_VALUE | COFF_FIX_LINE);
    for (uint32_t j = 1; j <= native->sym.n_numaux; ++j) {
      coff_native_symbol &aux = native[j];
      // Auxiliary slots carry their own flags. A flagged slot with a null pointer keeps the index
      // it already holds.
      if ((aux.fix_flags & COFF_FIX_TAG) && aux.aux.tagndx_ptr != nullptr)
        aux.aux.general.x_tagndx = aux.aux.tagndx_ptr->offset;
      if ((aux.fix_flags & COFF_FIX_END) && aux.aux.endndx_ptr != nullptr)
        aux.aux.general.x_endndx = aux.aux.endndx_ptr->offset;
      if ((aux.fix_flags & COFF_FIX_LENGTH) && aux.aux.scnlen_ptr != nullptr)
        aux.aux.csect.x_scnlen = aux.aux.scnlen_ptr->offset;
      aux.fix_flags &= ~(COFF_FIX_TAG | COFF_FIX_END | COFF_FIX_LENGTH);
    }
  }
}

// The order of the tests matters: a file symbol is recognised before the debugging test, so one
// that carries both flags is still written.
bool coff_synthetic_entry(const zem_symbol_record *s, xcoff_symbol_entry *entry) {
  const zem_section_record *section = s->section;
  if (section == nullptr || zem_is_und_section(section) || zem_is_com_section(section)) {
    entry->n_scnum = 0;
    entry->n_value = s->value;
  } else if (s->flags & ZEM_SYM_FILE) {
    // The value is left alone, so the caller has to pass a cleared entry. coff_write_symbols also
    // takes -2 as the sign to add a file auxiliary entry.
    entry->n_scnum = -2;
  } else if (s->flags & ZEM_SYM_DEBUGGING) {
    return false;
  } else {
    zem_section_record *out = output_of(const_cast<zem_section_record *>(section));
    entry->n_scnum = out->target_index;
    entry->n_value = s->value + section->output_offset + out->address;
  }
  entry->n_sclass = (s->flags & ZEM_SYM_FILE)    ? C_FILE
                    : (s->flags & ZEM_SYM_LOCAL) ? C_STAT
                    : (s->flags & ZEM_SYM_WEAK)  ? C_NT_WEAK
                                                 : C_EXT;
  return true;
}

// Expects renumbered and fixed symbols, and line file positions already assigned to the sections.
// A false return can leave a partly written table behind.
bool coff_write_symbols(zem_file *output) {
  xcoff_file_data *data = xcoff_data(output);
  if (zem_set_position(output, data->symbol_table_position, 0) != 0) return false;
  TableWriter writer{output, xcoff_backend(output), 0, {}, nullptr, 0};
  for (uint32_t i = 0; i < output->symbol_count; ++i) {
    zem_symbol_record *s = output->symbols[i];
    coff_native_symbol *native = coff_native_of(s);
    if (in_discarded_section(s)) {
      // A dropped symbol takes no table index, and its name is emptied.
      s->name = "";
      continue;
    }
    if (native != nullptr) {
      coff_symbol *cs = reinterpret_cast<coff_symbol *>(s);
      // The line list is converted in place, so lines_done prevents the addresses from being added
      // a second time.
      if (cs->lines != nullptr && !cs->lines_done && s->section != nullptr &&
          s->section->owner != nullptr) {
        zem_section_record *out = output_of(s->section);
        // Overwrites the symbol pointer that shares this union; from here on the list is in the
        // form coff_write_line_numbers expects.
        cs->lines[0].u.offset = writer.written;  // the function start's symbol index
        // Has to be read before the position moves on below, so that it points at this function's
        // own first line entry.
        if (native->sym.n_numaux > 0)
          native[1].aux.general.x_lnnoptr = static_cast<uint32_t>(out->moving_line_file_position);
        uint32_t entries = 1;
        // Offsets become output addresses: 0x8 in a section placed at 0x200 within an output
        // section at 0x1000 becomes 0x1208.
        for (zem_line_number *l = cs->lines + 1; l->line_number != 0; ++l, ++entries)
          l->u.offset += out->address + s->section->output_offset;
        cs->lines_done = true;
        // Reserves this function's part of the section's line block; three entries move the
        // position by 18 bytes.
        if (!is_standard(out)) out->moving_line_file_position += int64_t{entries} * XCOFF_LINE_SIZE;
      }
      std::vector<xcoff_aux_entry> aux;
      // Auxiliary records sit inside full native slots, while write_entry takes a plain array of
      // them, so they are gathered first.
      for (uint32_t j = 1; j <= native->sym.n_numaux; ++j) {
        ZEM_ASSERT(kSource, !native[j].is_symbol);
        aux.push_back(native[j].aux);
      }
      if (!writer.write_entry(s, native->sym, aux.data(), static_cast<uint32_t>(aux.size())))
        return false;
      continue;
    }
    // A foreign symbol gets a synthetic entry.
    xcoff_symbol_entry entry{};
    // Left zeroed, because write_entry fills in the file name.
    xcoff_aux_entry file_aux{};
    if (!coff_synthetic_entry(s, &entry)) {
      s->name = "";
      continue;
    }
    const uint32_t aux_count = entry.n_scnum == -2 ? 1 : 0;
    if (!writer.write_entry(s, entry, &file_aux, aux_count)) return false;
  }
  data->raw_symbol_count = writer.written;
  uint8_t length[4];
  // The length counts its own 4 bytes, so a table without long names is just the value 4. It
  // follows the last symbol entry directly, at the current file position.
  zem_put_be32(static_cast<uint32_t>(writer.strings.size()) + 4, length);
  if (zem_write_bytes(length, 4, output) != 4) return false;
  if (!writer.strings.empty() &&
      zem_write_bytes(writer.strings.data(), static_cast<int64_t>(writer.strings.size()),
                      output) != static_cast<int64_t>(writer.strings.size()))
    return false;
  if (writer.debug != nullptr) {
    // The .debug section was sized beforehand, and the bytes written must match that size exactly
    // or after rounding up to its alignment. With 13 bytes used and alignment power 2, a size of
    // 16 or 13 passes.
    const uint32_t alignment = 1u << writer.debug->alignment_power;
    ZEM_ASSERT(kSource, writer.debug->size == ((writer.debug_used + alignment - 1) & ~(alignment - 1)) ||
                            writer.debug->size == writer.debug_used);
  }
  return true;
}

// Needs the symbol indexes and addresses that coff_write_symbols stored in the line lists, so it
// must run after it.
bool coff_write_line_numbers(zem_file *output) {
  const xcoff_backend_record *backend = xcoff_backend(output);
  for (zem_section_record *section = output->first_section; section != nullptr;
       section = section->next) {
    if (section->line_number_count == 0) continue;
    if (zem_set_position(output, section->line_file_position, 0) != 0) return false;
    // All symbols are walked again for each section, which keeps a section's entries together and
    // in symbol order, the same order in which their positions were handed out.
    for (uint32_t i = 0; i < output->symbol_count; ++i) {
      zem_symbol_record *s = output->symbols[i];
      if (s->section == nullptr || output_of(s->section) != section) continue;
      if (coff_native_of(s) == nullptr) continue;
      const zem_line_number *lines = reinterpret_cast<coff_symbol *>(s)->lines;
      if (lines == nullptr) continue;
      uint8_t bytes[XCOFF_LINE_SIZE];
      // Line number 0 marks a function start, and the first field is then a symbol index.
      xcoff_line_entry entry{lines[0].u.offset, 0};
      backend->encode_line_entry(output, &entry, bytes);
      if (zem_write_bytes(bytes, sizeof bytes, output) != sizeof bytes) return false;
      for (const zem_line_number *l = lines + 1; l->line_number != 0; ++l) {
        // With a nonzero line number the same field holds the line's address.
        entry = {l->u.offset, l->line_number};
        backend->encode_line_entry(output, &entry, bytes);
        if (zem_write_bytes(bytes, sizeof bytes, output) != sizeof bytes) return false;
      }
    }
  }
  return true;
}

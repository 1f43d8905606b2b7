// Writing an XCOFF object: file positions of headers and sections, section
// contents, and at close the section headers (with overflow headers), the
// symbol table, line numbers, relocations and the file and auxiliary headers.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcoff.h"

namespace {

constexpr const char *kSource = "zem/coffcode-write.cc";

// Works in 64 bits and stops at UINT32_MAX instead of wrapping to a small value. The second
// argument is a power of two: 0x1234 with power 4 gives 0x1240.
uint32_t align_up(uint32_t value, uint32_t power) {
  const uint64_t alignment = uint64_t{1} << power;
  const uint64_t raised = (uint64_t{value} + alignment - 1) & ~(alignment - 1);
  return raised > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(raised);
}

// The size a section is padded to, cut short where the padding would run
// into the addresses of the next allocated section: two sections' address
// ranges never overlap.
uint32_t padded_size(const zem_section_record *s, uint32_t padded) {
  // Sections without addresses can't collide, so they get the full padding. Otherwise only the
  // next allocated section counts: with size 0xa, padded 0x10 and a neighbour 0xc further on, the
  // result is 0xc. The maximum keeps padding from ever cutting into real contents.
  if (!(s->flags & ZEM_SEC_ALLOC)) return padded;
  for (const zem_section_record *n = s->next; n != nullptr; n = n->next) {
    if (!(n->flags & ZEM_SEC_ALLOC)) continue;
    if (n->address >= s->address && n->address - s->address < padded)
      return std::max(s->size, n->address - s->address);
    break;
  }
  return padded;
}

// An output with a start address becomes executable when its file
// positions are computed, and so gets the full auxiliary header.
bool full_aux(const zem_file *output) {
  return (output->file_flags & ZEM_F_EXECUTABLE) || output->start_address != 0 ||
         xcoff_data(output)->full_aux_header;
}

// The backend sets the limit. The headers' end, the section headers and f_nscns all go by this one
// test, so they agree on how many overflow headers there are. The cast is needed because the hooks
// take a non-const handle.
bool overflows(const zem_file *output, const zem_section_record *s) {
  const xcoff_backend_record *b = xcoff_backend(output);
  zem_file *h = const_cast<zem_file *>(output);
  return b->reloc_count_overflows(h, s->reloc_count) ||
         b->line_count_overflows(h, s->line_number_count);
}

bool write_all(zem_file *output, const void *bytes, size_t count) {
  return zem_write_bytes(bytes, static_cast<int64_t>(count), output) ==
         static_cast<int64_t>(count);
}

// Zero means that the name is not in the table; no row has a subtype of 0.
uint32_t dwarf_subtype(const char *name) {
  for (const xcoff_dwarf_subsection &row : xcoff_dwarf_subsections)
    if (strcmp(row.name, name) == 0) return row.subtype;
  return 0;
}

}  // namespace

// Known names decide first and flags only for the rest. A debugging section named ".dwline" gives
// STYP_DWARF with subtype 0x20000, while ".debug_line" is caught earlier by its prefix and becomes
// STYP_INFO.
uint32_t xcoff_section_type_of(const zem_section_record *s) {
  const char *name = s->name;
  auto starts = [name](const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; };
  const uint32_t f = s->flags;
  uint32_t type;
  if (strcmp(name, ".text") == 0) type = STYP_TEXT;
  else if (strcmp(name, ".data") == 0) type = STYP_DATA;
  else if (strcmp(name, ".bss") == 0) type = STYP_BSS;
  else if (starts(".debug") || starts(".zdebug")) type = strcmp(name, ".debug") == 0 ? STYP_DEBUG : STYP_INFO;
  else if (starts(".stab")) type = STYP_INFO;
  else if (strcmp(name, ".pad") == 0) type = STYP_PAD;
  else if (strcmp(name, ".loader") == 0) type = STYP_LOADER;
  else if (strcmp(name, ".except") == 0) type = STYP_EXCEPT;
  else if (strcmp(name, ".typchk") == 0) type = STYP_TYPCHK;
  else if (f & ZEM_SEC_DEBUGGING) type = dwarf_subtype(name) != 0 ? STYP_DWARF | dwarf_subtype(name) : 0;
  else if (f & ZEM_SEC_CODE) type = STYP_TEXT;
  else if (f & ZEM_SEC_DATA) type = STYP_DATA;
  else if (f & ZEM_SEC_READONLY) type = 0x8020;
  else if (f & ZEM_SEC_LOAD) type = STYP_TEXT;
  else if (f & ZEM_SEC_ALLOC) type = STYP_BSS;
  else type = 0;
  if (f & (ZEM_SEC_NEVER_LOAD | 0x4000000)) type |= STYP_NOLOAD;
  return type;
}

// The result depends on the section count and on each section's relocation and line counts, so
// these must be final before it is called. Each section that overflows takes one more header.
uint32_t xcoff_headers_end(const zem_file *output) {
  const xcoff_backend_record *backend = xcoff_backend(output);
  uint32_t position = backend->file_header_size +
                      (full_aux(output) ? backend->aux_header_size
                                        : backend->small_aux_header_size) +
                      backend->section_header_size * output->section_count;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    if (overflows(output, s)) position += backend->section_header_size;
  return position;
}

// Runs once for an output, before any contents are written: output_has_begun guards it at both
// callers. It numbers the sections, gives those with contents a file position and may enlarge
// their sizes.
bool coff_compute_section_file_positions(zem_file *output) {
  xcoff_file_data *data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(output);

  uint32_t debug_size = 0;
  for (uint32_t i = 0; i < output->symbol_count; ++i) {
    const zem_symbol_record *s = output->symbols[i];
    const coff_native_symbol *native = coff_native_of(s);
    if (native == nullptr || !xcoff_is_debug_class(native->sym.n_sclass)) continue;
    const size_t length = strlen(s->name);
    // Each long debug symbol name is stored in .debug as a two-byte length, the characters and a
    // terminator, so a 10-character name takes 13 bytes.
    if (length > 8 || backend->force_names_in_strings)
      debug_size += static_cast<uint32_t>(2 + length + 1);
  }
  if (debug_size != 0) {
    // Making .debug can add a section, so it has to happen before the headers' end is computed and
    // the sections are numbered.
    zem_section_record *debug = zem_make_section_or_existing(output, ".debug");
    if (debug == nullptr) ZEM_ABORT(kSource, "coff_compute_section_file_positions");
    debug->flags |= ZEM_SEC_HAS_CONTENTS;
    debug->size = debug_size;
  }
  if (output->start_address != 0) output->file_flags |= ZEM_F_EXECUTABLE;
  const bool executable = output->file_flags & ZEM_F_EXECUTABLE;

  uint32_t position = xcoff_headers_end(output);

  int32_t number = 1;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    s->target_index = number++;
  // After the loop the number is one more than the section count: 3 sections leave it at 4.
  if (static_cast<uint32_t>(number) >= backend->max_sections) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    _zem_emit_message(zem_translate("%B: too many sections (%d)"), output, number);
    return false;
  }

  bool grew = false;
  zem_section_record *previous = nullptr;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    // Sections without contents, such as bss, take no room in the file and keep the position they
    // have.
    if (!(s->flags & ZEM_SEC_HAS_CONTENTS)) continue;
    s->size_before_relax = s->size;
    const uint32_t old_size = s->size;
    // Outside an executable, sections follow each other directly, and the padding at the end of
    // each one is what aligns the next.
    if (!executable) {
      s->file_position = position;
      s->size = padded_size(s, align_up(s->size, s->alignment_power));
      position = static_cast<uint32_t>(s->file_position) + s->size;
    } else {
      uint32_t start = align_up(position, s->alignment_power);
      if (strcmp(s->name, ".text") == 0 || strcmp(s->name, ".data") == 0) {
        // Text and data must lie at the same offset within a 4096-byte page in the file as in
        // memory, so that pages can be mapped. For a start of 0x2a0 and a page address of 0x150
        // the difference is negative, so a page is added and the start becomes 0x1150; for a page
        // address of 0x420 it simply becomes 0x420.
        const uint32_t page_start = start & 0xfff, page_address = s->address & 0xfff;
        if (page_start != page_address) {
          start += page_address - page_start;
          if (page_address < page_start) start += 0x1000;
        }
      }
      // The gap left by aligning this section is counted into the one before it, so the sections
      // cover the file without holes.
      if (previous != nullptr) previous->size += start - position;
      s->file_position = start;
      s->size = padded_size(s, align_up(start + s->size, s->alignment_power) - start);
      position = start + s->size;
    }
    // Only the value for the last section survives the loop. Padding of an earlier section lies
    // before a later one, but padding at the very end would otherwise never be written.
    grew = s->size != old_size;
    previous = s;
  }
  if (grew) {
    const uint8_t zero = 0;
    // One zero byte at the last position extends the file over the final padding.
    if (zem_set_position(output, position - 1, 0) != 0 || !write_all(output, &zero, 1))
      return false;
  }
  // Relocations start at the next multiple of 8; coff_write_object_contents continues from here.
  data->reloc_base = align_up(position, 3);
  output->output_has_begun = true;
  return true;
}

bool xcoff_write_section_bytes(zem_file *output, zem_section_record *section, const void *bytes,
                               int64_t offset, uint64_t count) {
  // The first write fixes the layout, so sections can no longer be added or resized after it.
  if (!output->output_has_begun && !coff_compute_section_file_positions(output)) return false;
  // The file header is at position 0, so a section with that position was never given a place, and
  // the write is skipped as a success.
  if (section->file_position == 0 || count == 0) return true;
  if (zem_set_position(output, section->file_position + offset, 0) != 0) return false;
  return write_all(output, bytes, count);
}

// Gives the linker the room for the headers before the output's own relocation and line counts are
// known. Overflow headers are foreseen by adding up the counts of all input sections that go to
// each output section.
int xcoff_headers_size(zem_file *output, zem_link_params *params) {
  const xcoff_backend_record *backend = xcoff_backend(output);
  int size = static_cast<int>(backend->file_header_size +
                              (xcoff_data(output)->full_aux_header ? backend->aux_header_size
                                                                   : backend->small_aux_header_size) +
                              backend->section_header_size * output->section_count);
  if (params == nullptr || params->strip == 3) return size;
  std::vector<uint64_t> relocs(output->section_count + 1), lines(output->section_count + 1);
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
      const zem_section_record *out = s->output_section;
      // Dropped input sections have no output, and an index beyond the vectors is skipped so that
      // the sums stay in bounds.
      if (out == nullptr || out->index >= relocs.size()) continue;
      relocs[out->index] += s->reloc_count;
      lines[out->index] += s->line_number_count;
    }
  }
  const bool keep_debug = params->strip != 1;
  // 0xffff marks an overflow in a section header, so 0xfffe is the largest count that fits. Two
  // inputs with 40000 relocations each give 80000 and need one more header, and a section that
  // exceeds both limits still needs only one.
  for (size_t i = 0; i < relocs.size(); ++i)
    if (relocs[i] > 0xfffe || (keep_debug && lines[i] > 0xfffe))
      size += static_cast<int>(backend->section_header_size);
  return size;
}

namespace {

// Writes every section's relocations at its relocation position.
bool write_relocations(zem_file *output, uint32_t first_undefined) {
  const xcoff_backend_record *backend = xcoff_backend(output);
  const uint32_t table_size = xcoff_data(output)->conversion_count;
  // Foreign symbols are matched by name among the undefined output symbols.
  std::unordered_map<std::string_view, zem_symbol_record *> undefined;
  // The keys point into the symbols' own names, which therefore must not be null or change while
  // the map is in use. If a name occurs twice, the first symbol is kept.
  for (uint32_t i = first_undefined; i < output->symbol_count; ++i)
    undefined.emplace(output->symbols[i]->name, output->symbols[i]);
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    // A section can have a count but no relocation list here; it is skipped, though its room in
    // the file was still reserved.
    if (s->reloc_count == 0 || s->output_relocations == nullptr) continue;
    if (zem_set_position(output, s->reloc_file_position, 0) != 0) return false;
    for (uint32_t i = 0; i < s->reloc_count; ++i) {
      const zem_reloc_record *reloc = s->output_relocations[i];
      xcoff_reloc_entry entry{};
      // XCOFF relocations hold virtual addresses, so the section's address is added to the offset
      // within it.
      entry.r_vaddr = reloc->address + s->address;
      zem_symbol_record *symbol = reloc->symbol_slot != nullptr ? *reloc->symbol_slot : nullptr;
      // A symbol owned by another file was not numbered for this output. The undefined output
      // symbol with the same name, if there is one, has the index to use.
      if (symbol != nullptr && symbol->owner != output && symbol->owner != nullptr &&
          symbol->name != nullptr) {
        auto found = undefined.find(symbol->name);
        if (found != undefined.end()) symbol = found->second;
      }
      // A relocation with no symbol, or against the absolute section's own symbol, has no table
      // entry to refer to and gets -1.
      if (symbol == nullptr || (zem_is_abs_section(symbol->section) &&
                                (symbol->flags & ZEM_SYM_SECTION))) {
        entry.r_symndx = -1;
      } else {
        // The output index is kept in user_data, so the symbols must have been renumbered before
        // this runs.
        const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(symbol->user_data));
        if (index > table_size) {
          zem_set_error(ZEM_ERR_BAD_VALUE);
          _zem_emit_message(zem_translate("%B: reloc against a non-existant symbol index: %ld"),
                            output, static_cast<long>(index));
          return false;
        }
        entry.r_symndx = static_cast<int32_t>(index);
      }
      const zem_howto_record *howto = reloc->howto;
      entry.r_rtype = static_cast<uint16_t>(howto->type);
      // The top bit marks a signed field and the rest is the bit length minus one: 32 bits
      // unsigned gives 0x1f, 26 bits signed gives 0x99.
      entry.r_rsize = static_cast<uint8_t>((howto->overflow == OVERFLOW_SIGNED ? 0x80 : 0) +
                                           (howto->bitsize - 1));
      uint8_t bytes[XCOFF_RELOC_SIZE];
      backend->encode_reloc(output, &entry, bytes);
      if (!write_all(output, bytes, sizeof bytes)) return false;
    }
  }
  return true;
}

}  // namespace

// Headers come last in importance but not in place: section headers are written first, just past
// the room left for the file and auxiliary headers. Symbols, line numbers and relocations follow,
// and the two front headers are written at the end, once their values are known.
bool coff_write_object_contents(zem_file *output) {
  xcoff_file_data *data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(output);
  // Set in advance so that a plain false from a failed seek or short write reports a system error;
  // it is cleared on success at the end.
  zem_set_error(ZEM_ERR_SYSTEM_CALL);
  const uint32_t line_bytes = coff_count_line_numbers(output) * XCOFF_LINE_SIZE;
  (void)line_bytes;
  if (!output->output_has_begun && !coff_compute_section_file_positions(output)) return false;
  const bool executable = output->file_flags & ZEM_F_EXECUTABLE;
  const bool full = full_aux(output);

  // After the contents come all relocations, then all line numbers, then the symbol table. With a
  // base of 0x400, entries of 10 bytes and two sections with 3 and 2 relocations, these start at
  // 0x400 and 0x41e, and the line numbers at 0x432.
  uint32_t position = data->reloc_base;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (s->reloc_count == 0) {
      s->reloc_file_position = 0;
      continue;
    }
    s->reloc_file_position = position;
    position += s->reloc_count * backend->reloc_size;
  }
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (s->line_number_count == 0) {
      s->line_file_position = 0;
      continue;
    }
    s->line_file_position = s->moving_line_file_position = position;
    position += s->line_number_count * backend->line_size;
  }
  data->symbol_table_position = position;

  const uint32_t aux_size = full ? backend->aux_header_size : backend->small_aux_header_size;
  if (zem_set_position(output, backend->file_header_size + aux_size, 0) != 0) return false;
  zem_section_record *text = nullptr, *dat = nullptr, *bss = nullptr, *loader = nullptr;
  bool has_relocs = false, has_lines = false;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    xcoff_section_header h{};
    // A name of 8 characters or more fills the field without a terminator, and anything beyond
    // that is cut off.
    memcpy(h.s_name, s->name, strnlen(s->name, 8));
    h.s_vaddr = s->address;
    h.s_paddr = s->load_address;
    h.s_size = s->size;
    // Zero tells a reader that the section has no contents in the file;
    // coff_make_sections_from_headers sets ZEM_SEC_HAS_CONTENTS only for other values.
    h.s_scnptr = (s->size == 0 || !(s->flags & (ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS)))
                     ? 0
                     : static_cast<uint32_t>(s->file_position);
    h.s_relptr = static_cast<uint32_t>(s->reloc_file_position);
    h.s_lnnoptr = static_cast<uint32_t>(s->line_file_position);
    h.s_nreloc = s->reloc_count;
    h.s_nlnno = s->line_number_count;
    // If either count is too large both fields get the marker, and the overflow header written
    // below carries both true counts.
    if (overflows(output, s)) h.s_nreloc = h.s_nlnno = 0xffff;
    h.s_flags = xcoff_section_type_of(s);
    if (strcmp(s->name, ".text") == 0) text = s;
    if (strcmp(s->name, ".data") == 0) dat = s;
    if (strcmp(s->name, ".bss") == 0) bss = s;
    if (strcmp(s->name, ".loader") == 0) loader = s;
    has_relocs |= s->reloc_count != 0;
    has_lines |= s->line_number_count != 0;
    uint8_t bytes[XCOFF_SECTION_HEADER_SIZE];
    if (backend->encode_section_header(output, &h, bytes) == 0 || !write_all(output, bytes, sizeof bytes))
      return false;
  }
  // Overflow headers follow all the ordinary ones, so the section numbers given earlier stay valid
  // and a reader already has the section when it meets its overflow header.
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (!overflows(output, s)) continue;
    xcoff_section_header h{};
    memcpy(h.s_name, ".ovrflo", 7);
    // The address fields hold the counts and the count fields hold the section number, just as
    // xcoff_apply_overflow_header reads them.
    h.s_paddr = s->reloc_count;
    h.s_vaddr = s->line_number_count;
    h.s_relptr = static_cast<uint32_t>(s->reloc_file_position);
    h.s_lnnoptr = static_cast<uint32_t>(s->line_file_position);
    h.s_nreloc = h.s_nlnno = static_cast<uint32_t>(s->target_index);
    h.s_flags = STYP_OVRFLO;
    uint8_t bytes[XCOFF_SECTION_HEADER_SIZE];
    backend->encode_section_header(output, &h, bytes);
    if (!write_all(output, bytes, sizeof bytes)) return false;
  }

  xcoff_file_header fh{};
  fh.f_magic = backend->magic;
  fh.f_nscns = output->section_count;
  fh.f_opthdr = static_cast<uint16_t>(aux_size);
  if (!has_relocs) fh.f_flags |= F_RELFLG;
  if (!has_lines) fh.f_flags |= F_LNNO;
  if (executable) fh.f_flags |= F_EXEC;
  fh.f_flags |= output->target->data_byte_order == ZEM_ENDIAN_LITTLE ? 0x100 : 0x200;
  if (output->file_flags & ZEM_F_DYNAMIC) fh.f_flags |= F_SHROBJ;
  if (loader != nullptr) fh.f_flags |= F_DYNLOAD;
  // The header count must include the overflow headers, or a reader would stop before them.
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    if (overflows(output, s)) ++fh.f_nscns;

  xcoff_aux_header ah{};
  ah.o_mflag = (output->file_flags & ZEM_F_PAGED) ? 0x10B
               : (output->file_flags & 0x80)       ? 0x108
                                                   : 0x107;

  if (output->symbol_count != 0 && output->symbols != nullptr) {
    uint32_t first_undefined = 0;
    // The order matters: renumbering gives each symbol its index and finds where the undefined
    // ones begin, the symbol table is then written from that, and the relocations refer to the
    // same indexes.
    if (!coff_renumber_symbols(output, &first_undefined)) return false;
    coff_fix_symbols(output);
    if (!coff_write_symbols(output) || !coff_write_line_numbers(output) ||
        !write_relocations(output, first_undefined))
      return false;
  }
  // A linked output's symbols were written by the final link, which
  // leaves the handle's own symbol list empty.
  const bool linked = output->is_link_output && output->symbols == nullptr;
  // Without symbols the position is written as zero as well, whatever the layout reserved.
  if (data->raw_symbol_count == 0 || (output->symbols == nullptr && !linked)) {
    fh.f_flags |= F_LSYMS;
    fh.f_symptr = 0;
    fh.f_nsyms = 0;
  } else {
    fh.f_symptr = static_cast<uint32_t>(data->symbol_table_position);
    // F_RELFLG is cleared for any file with symbols, even one without relocations; such a file is
    // then read back with ZEM_F_HAS_RELOCS set.
    fh.f_flags &= static_cast<uint16_t>(~F_RELFLG);
    fh.f_nsyms = data->raw_symbol_count;
  }

  if (text != nullptr) {
    ah.o_tsize = text->size;
    // The start address is filled in only for a section that has a size; an empty one leaves it
    // zero.
    if (text->size != 0) ah.o_text_start = text->address;
  }
  if (dat != nullptr) {
    ah.o_dsize = dat->size;
    if (dat->size != 0) ah.o_data_start = dat->address;
  }
  if (bss != nullptr) {
    ah.o_bsize = bss->size;
    if (bss->size != 0 && bss->address < ah.o_data_start) ah.o_data_start = bss->address;
  }
  ah.o_entry = output->start_address;
  if (full) {
    ah.o_vstamp = 1;
    ah.o_snentry = data->entry_section_number;
    // With no entry section there is no entry point, which is written as all ones because address
    // 0 could be a real one.
    if (ah.o_snentry == 0) ah.o_entry = 0xffffffff;
    // A missing section gets number 0, which no real section has since numbering starts at 1.
    auto number = [](const zem_section_record *s) -> int16_t {
      return s != nullptr ? static_cast<int16_t>(s->target_index) : 0;
    };
    ah.o_sntext = number(text);
    ah.o_sndata = number(dat);
    ah.o_snbss = number(bss);
    ah.o_snloader = number(loader);
    ah.o_algntext = text != nullptr ? static_cast<int16_t>(text->alignment_power) : 0;
    ah.o_algndata = dat != nullptr ? static_cast<int16_t>(dat->alignment_power) : 0;
    ah.o_toc = data->toc;
    ah.o_sntoc = data->toc_section_number;
    ah.o_modtype = data->module_type;
    ah.o_maxstack = data->max_stack;
    ah.o_maxdata = data->max_data;
    // A CPU number read from an input or copied from one is kept. Otherwise it follows from the
    // architecture: 4 and 3 are the numbers that xcoff_choose_architecture turns back into RS6000
    // and common PowerPC. Any other architecture must have been ruled out by this point.
    if (data->cpu_type != -1) {
      ah.o_cputype = static_cast<uint16_t>(data->cpu_type);
    } else {
      const zem_arch_family architecture = zem_architecture_of(output);
      if (architecture == ZEM_ARCH_RS6000) ah.o_cputype = 4;
      else if (architecture == ZEM_ARCH_POWERPC)
        ah.o_cputype = zem_machine_of(output) == ZEM_MACH_PPC_COMMON ? 3 : 1;
      else ZEM_ABORT(kSource, "coff_write_object_contents");
    }
  }

  uint8_t header[XCOFF_FILE_HEADER_SIZE];
  uint8_t aux[XCOFF_AUX_HEADER_SIZE];
  backend->encode_file_header(output, &fh, header);
  // The full header is always encoded, but only aux_size bytes are written, so a small header is
  // simply its first part. Writing more would run over the section headers already in place.
  backend->encode_aux_header(output, &ah, aux);
  if (zem_set_position(output, 0, 0) != 0) return false;
  if (!write_all(output, header, sizeof header) || !write_all(output, aux, aux_size)) return false;
  zem_set_error(ZEM_ERR_NONE);
  return true;
}

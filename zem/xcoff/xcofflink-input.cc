// Linking one XCOFF input in the final link: the loader symbols of the
// globals it finally defines, its surviving symbol-table entries
// (renumbered, moved to output addresses, names in the output string
// table), its functions' line numbers, and its csects' relocated contents with their relocations
// translated to output symbol indexes and the loader relocations the
// output needs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcofflink.h"

namespace {

constexpr const char *kSource = "zem/xcofflink-input.cc";
enum : unsigned { kStripAll = 3 };
constexpr uint8_t kBstat = 143;

bool fail(zem_error_code code) {
  zem_set_error(code);
  return false;
}

bool symbol_index_ok(int64_t index, uint32_t count) { return index >= 0 && index < count; }

uint8_t loader_type_bits(const xcoff_link_symbol *h) {
  uint8_t bits = 0;
  const bool regular = h->flags & XCOFF_DEF_REGULAR, dynamic = h->flags & XCOFF_DEF_DYNAMIC;
  if ((dynamic && !regular) || (h->flags & XCOFF_IMPORT)) bits |= L_IMPORT;
  if ((dynamic && regular) || (h->flags & XCOFF_EXPORT)) bits |= L_EXPORT;
  if (h->flags & XCOFF_ENTRY) bits |= L_ENTRY;
  return bits;
}

// Pass 1 step 2: the loader symbol of a global this input finally defines.
bool fill_loader_symbol(xcoff_final_link_state &state, xcoff_link_symbol *h,
                        const xcoff_symbol_entry &sym, zem_section_record *csect, uint8_t type,
                        uint8_t smclas) {
  zem_file *output = state.output;
  xcoff_loader_symbol &ldsym = *h->loader_symbol;
  if (sym.n_scnum <= 0 || csect == nullptr || csect->output_section == nullptr) {
    ldsym.l_scnum = static_cast<int16_t>(sym.n_scnum);
    ldsym.l_value = sym.n_value;
  } else {
    ldsym.l_scnum = static_cast<int16_t>(csect->output_section->target_index);
    ldsym.l_value = sym.n_value + csect->output_section->address + csect->output_offset - csect->address;
  }
  ldsym.l_smtype = type | loader_type_bits(h);
  if (sym.n_sclass == C_WEAKEXT) ldsym.l_smtype |= L_WEAK;
  ldsym.l_smclas = smclas;
  if (ldsym.l_ifile == 0xffffffffu) {
    ldsym.l_ifile = 0;
  } else if (ldsym.l_ifile == 0 && (ldsym.l_smtype & L_IMPORT)) {
    zem_file *provider = xcoff_is_defined(h) ? h->root.def_section->owner
                         : xcoff_is_undefined(h) ? h->root.undef_owner : nullptr;
    const auto *id = provider != nullptr && provider->target == output->target
                         ? static_cast<const uint32_t *>(xcoff_data(provider)->import_file_id)
                         : nullptr;
    ldsym.l_ifile = id != nullptr ? *id : 0;
  }
  ldsym.l_parm = 0;
  if (!xcoff_encode_loader_symbol(&state, h)) return false;
  if ((h->flags & XCOFF_ENTRY) && xcoff_is_defined(h) && h->root.def_section->output_section != nullptr)
    xcoff_data(output)->entry_section_number =
        static_cast<int16_t>(h->root.def_section->output_section->target_index);
  return true;
}

// Where one function's line numbers went: the input's file range and the
// output position they were written at.
struct line_move {
  int64_t from, to, position;
};

// The line numbers of the enclosing section last read for this input.
struct line_cache {
  zem_section_record *section = nullptr;
  std::vector<uint8_t> bytes;
};

// Copies the line numbers of the function entry `index` into its output
// section's part of the line-number area: the start entry names the
// function's output symbol, the others get output addresses. *pointer (the
// function's line-number pointer) becomes their new position, or 0 when
// the function brings none.
bool copy_function_lines(xcoff_final_link_state &state, zem_file *input, uint32_t index,
                         int32_t output_index, zem_section_record *csect, uint32_t *pointer,
                         line_cache &cache, std::vector<line_move> &moves) {
  const auto *counts = static_cast<const uint32_t *>(xcoff_data(input)->line_counts);
  const uint32_t count = counts != nullptr ? counts[index] : 0;
  const xcoff_csect_data *cs = csect != nullptr ? xcoff_csect_of(csect) : nullptr;
  zem_section_record *o = csect != nullptr ? csect->output_section : nullptr;
  if (count == 0 || cs == nullptr || cs->enclosing == nullptr || o == nullptr) {
    *pointer = 0;
    return true;
  }
  const xcoff_backend_record *backend = xcoff_backend(input);
  const uint32_t entry_size = backend->line_size;
  zem_section_record *enclosing = cs->enclosing;
  if (cache.section != enclosing) {
    cache.section = nullptr;
    cache.bytes.resize(uint64_t{cs->line_count} * entry_size);
    if (!xcoff_read_line_numbers(input, enclosing, cs->line_count, cache.bytes.data())) return false;
    cache.section = enclosing;
  }
  const int64_t at = int64_t{*pointer} - enclosing->line_file_position;
  const uint64_t size = uint64_t{count} * entry_size;
  const bool known = o->target_index > 0 && static_cast<uint32_t>(o->target_index) < state.section_info_count;
  const uint32_t capacity = known ? state.section_info[o->target_index].line_capacity : 0;
  if (at < 0 || static_cast<uint64_t>(at) + size > cache.bytes.size() ||
      uint64_t{o->line_number_count} + count > capacity) {
    // The counts come from the same entries when the input was added and
    // when the output was sized: anything else would overrun the area.
    _zem_emit_message(zem_translate("%B: line numbers of symbol %lu do not match their count"),
                      input, static_cast<unsigned long>(index));
    return fail(ZEM_ERR_BAD_VALUE);
  }
  std::vector<uint8_t> out(size);
  const uint32_t shift = o->address + csect->output_offset - csect->address;
  for (uint32_t k = 0; k < count; ++k) {
    xcoff_line_entry entry{};
    backend->decode_line_entry(input, cache.bytes.data() + at + uint64_t{k} * entry_size, &entry);
    entry.l_symndx = k == 0 ? static_cast<uint32_t>(output_index) : entry.l_symndx + shift;
    backend->encode_line_entry(state.output, &entry, out.data() + uint64_t{k} * entry_size);
  }
  const int64_t position = o->line_file_position + int64_t{o->line_number_count} * entry_size;
  if (zem_set_position(state.output, position, 0) != 0 ||
      zem_write_bytes(out.data(), static_cast<int64_t>(size), state.output) != static_cast<int64_t>(size))
    return false;
  o->line_number_count += count;
  const int64_t from = enclosing->line_file_position + at;
  moves.push_back({from, from + static_cast<int64_t>(size), position});
  *pointer = static_cast<uint32_t>(position);
  return true;
}

bool write_symbols(xcoff_final_link_state &state, zem_file *input) {
  zem_file *output = state.output;
  zem_link_params *params = state.params;
  xcoff_file_data *data = xcoff_data(input);
  xcoff_file_data *out_data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(input);
  const uint32_t count = data->raw_symbol_count;
  const uint32_t size = backend->symbol_size;
  const uint8_t *bytes = data->external_symbols;
  xcoff_link_symbol **hashes = xcoff_link_symbols(input);
  zem_section_record **csects = xcoff_csects(input);
  const int32_t *debug = xcoff_debug_indexes(input);
  if (hashes == nullptr || csects == nullptr || debug == nullptr) {
    // Symbols of an input that the sizing step never saw cannot be chosen.
    _zem_emit_message(zem_translate("%B: symbols were not sized before the final link"), input);
    return fail(ZEM_ERR_INVALID_OPERATION);
  }
  const uint32_t base = out_data->raw_symbol_count;
  std::vector<int32_t> indexes(count + 1, -1);
  std::vector<xcoff_symbol_entry> syms(count + 1);

  // Pass 1: loader symbols and output indexes.
  uint32_t next = base;
  for (uint32_t i = 0; i < count;) {
    xcoff_symbol_entry &sym = syms[i];
    backend->decode_symbol(input, bytes + uint64_t{i} * size, &sym);
    const uint32_t numaux = std::min<uint32_t>(sym.n_numaux, count - i - 1);
    const uint8_t sclass = sym.n_sclass;
    const bool csect_class = sclass == C_EXT || sclass == C_HIDEXT || sclass == C_WEAKEXT;
    uint8_t type = 0, smclas = 0;
    if (csect_class && numaux > 0) {
      xcoff_aux_entry aux{};
      backend->decode_aux_entry(input, bytes + uint64_t{i + numaux} * size, sym.n_type, sclass,
                                static_cast<int>(numaux - 1), static_cast<int>(numaux), &aux);
      type = aux.csect.x_smtyp & 7;
      smclas = aux.csect.x_smclas;
    }
    xcoff_link_symbol *h = hashes[i];
    if ((sclass == C_EXT || sclass == C_WEAKEXT) && h != nullptr && h->loader_symbol != nullptr &&
        csects[i] != nullptr && xcoff_final_definition_p(input, h, csects[i]) &&
        !fill_loader_symbol(state, h, sym, csects[i], type, smclas))
      return false;
    if (debug[i] != -2) {
      indexes[i] = static_cast<int32_t>(next);
      if ((sclass == C_EXT || sclass == C_WEAKEXT) &&
          xcoff_keeps_losing_csect(params, input, h, csects[i], type)) {
        // The symbol itself is written with the winning definition.
        sym.n_sclass = C_HIDEXT;
      } else if (sclass == C_EXT || sclass == C_WEAKEXT) {
        ZEM_ASSERT(kSource, h != nullptr);
        if (h != nullptr) h->output_index = static_cast<int32_t>(next);
      } else if (sclass == C_HIDEXT && smclas == XMC_TC && h != nullptr) {
        ZEM_ASSERT(kSource, !(h->flags & XCOFF_SET_TOC) && h->toc_section != nullptr);
        h->toc_offset = static_cast<int32_t>(next);
      }
      next += 1 + numaux;
    }
    i += 1 + numaux;
  }

  // Pass 2: the surviving entries, encoded into one buffer.
  std::vector<uint8_t> out((uint64_t{next} - base) * size);
  uint32_t at = 0;
  const char *strings = nullptr;
  // Include-file markers point into the line numbers: they are set once
  // every function's line numbers have moved.
  struct include_marker {
    uint32_t slot;
    xcoff_symbol_entry sym;
    uint32_t from;
  };
  std::vector<include_marker> markers;
  std::vector<line_move> moves;
  line_cache lines;
  const zem_section_record *debug_section = xcoff_table(params)->debug_section;
  const uint32_t debug_base = debug_section != nullptr ? static_cast<uint32_t>(debug_section->output_offset) : 0;
  for (uint32_t i = 0; i < count;) {
    xcoff_symbol_entry sym = syms[i];
    const uint32_t numaux = std::min<uint32_t>(sym.n_numaux, count - i - 1);
    if (indexes[i] < 0) {
      i += 1 + numaux;
      continue;
    }
    const int32_t my_index = indexes[i];
    if (sym.n_zeroes == 0 && sym.n_offset != 0) {
      if (debug[i] >= 0) {
        sym.n_offset = debug_base + static_cast<uint32_t>(debug[i]);
      } else if (backend->symbol_name_in_debug(input, &sym)) {
        // A debug name whose .debug was not kept: it has no name here.
        sym.n_offset = 0;
      } else {
        char buffer[9];
        const char *name = coff_internal_symbol_name(input, &syms[i], buffer);
        if (name == nullptr) return fail(ZEM_ERR_BAD_VALUE);
        const int64_t index = zem_strtab_add_string(state.strings, name, !params->traditional_format, true);
        if (index < 0) return false;
        sym.n_offset = static_cast<uint32_t>(index) + 4;
      }
    }
    xcoff_link_symbol *h = hashes[i];
    if (sym.n_sclass == C_EXT && h != nullptr && (h->flags & XCOFF_RTINIT)) sym.n_sclass = C_HIDEXT;
    if (sym.n_sclass == C_FILE) {
      if (state.last_file_index >= 0 && state.last_file.n_value != static_cast<uint32_t>(my_index)) {
        state.last_file.n_value = static_cast<uint32_t>(my_index);
        if (state.last_file_index >= static_cast<int32_t>(base)) {
          backend->encode_symbol(output, &state.last_file,
                                 out.data() + uint64_t(state.last_file_index - base) * size);
        } else {
          uint8_t file_bytes[XCOFF_SYMBOL_SIZE];
          backend->encode_symbol(output, &state.last_file, file_bytes);
          if (zem_set_position(output, out_data->symbol_table_position +
                                           int64_t{state.last_file_index} * size, 0) != 0 ||
              zem_write_bytes(file_bytes, size, output) != size)
            return false;
        }
      }
      state.last_file_index = my_index;
      state.last_file = sym;
    } else if (sym.n_sclass == C_BINCL || sym.n_sclass == C_EINCL) {
      sym.n_value = static_cast<uint32_t>(state.line_position);
      markers.push_back({at, sym, syms[i].n_value});
    } else if (sym.n_sclass == kBstat) {
      if (sym.n_value < count) sym.n_value = indexes[sym.n_value] < 0 ? 0 : static_cast<uint32_t>(indexes[sym.n_value]);
    } else if (sym.n_sclass != 140 && sym.n_sclass != 144 && sym.n_scnum > 0) {
      zem_section_record *csect = csects[i];
      if (csect != nullptr && csect->output_section != nullptr) {
        sym.n_scnum = csect->output_section->target_index;
        sym.n_value = sym.n_value + csect->output_section->address + csect->output_offset - csect->address;
      }
    }
    if (sym.n_sclass == C_FILE && state.last_file_index == my_index) state.last_file = sym;
    backend->encode_symbol(output, &sym, out.data() + uint64_t{at} * size);
    ++at;
    for (uint32_t k = 0; k < numaux; ++k, ++at) {
      xcoff_aux_entry aux{};
      backend->decode_aux_entry(input, bytes + uint64_t{i + 1 + k} * size, syms[i].n_type,
                                syms[i].n_sclass, static_cast<int>(k), static_cast<int>(numaux), &aux);
      const bool csect_aux = (sym.n_sclass == C_EXT || sym.n_sclass == C_HIDEXT ||
                              sym.n_sclass == C_WEAKEXT) && k + 1 == numaux;
      if (syms[i].n_sclass == C_FILE) {
        if (aux.file.x_zeroes == 0 && aux.file.x_offset != 0) {
          if (strings == nullptr) {
            strings = coff_read_string_table(input);
            if (strings == nullptr) {
              if (zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
              _zem_emit_message(zem_translate("%B: cannot read the string table"), input);
              return false;
            }
          }
          const char *name = aux.file.x_offset >= 4 && aux.file.x_offset < data->strings_length
                                 ? strings + aux.file.x_offset
                                 : zem_translate("<corrupt>");
          const int64_t index = zem_strtab_add_string(state.strings, name, !params->traditional_format, true);
          if (index < 0) return false;
          aux.file.x_offset = static_cast<uint32_t>(index) + 4;
        }
      } else if (csect_aux) {
        aux.csect.x_parmhash = 0;
        aux.csect.x_stab = 0;
        aux.csect.x_snstab = 0;
        if ((aux.csect.x_smtyp & 7) == XTY_LD) {
          const uint32_t target = aux.csect.x_scnlen;
          if (target < count) aux.csect.x_scnlen = indexes[target] < 0 ? 0 : static_cast<uint32_t>(indexes[target]);
        }
      } else if (!(syms[i].n_sclass == C_STAT && syms[i].n_type == 0)) {
        if (aux.general.x_endndx != 0 && aux.general.x_endndx < count) {
          uint32_t e = aux.general.x_endndx;
          while (e < count && indexes[e] < 0) ++e;
          aux.general.x_endndx = e < count ? static_cast<uint32_t>(indexes[e]) : next;
        }
        if (aux.general.x_tagndx != 0 && aux.general.x_tagndx < count)
          aux.general.x_tagndx = indexes[aux.general.x_tagndx] < 0 ? 0 : static_cast<uint32_t>(indexes[aux.general.x_tagndx]);
        const bool function_lines = k == 0 && numaux > 1 && (syms[i].n_type & 0x30) == 0x20 &&
                                    (sym.n_sclass == C_EXT || sym.n_sclass == C_HIDEXT ||
                                     sym.n_sclass == C_WEAKEXT);
        if (!function_lines) {
          // Only functions' line numbers are carried into the output.
          aux.general.x_lnnoptr = 0;
        } else if (aux.general.x_lnnoptr != 0 &&
                   !copy_function_lines(state, input, i, my_index, csects[i], &aux.general.x_lnnoptr,
                                        lines, moves)) {
          return false;
        }
      }
      backend->encode_aux_entry(output, &aux, syms[i].n_type, syms[i].n_sclass, static_cast<int>(k),
                                static_cast<int>(numaux), out.data() + uint64_t{at} * size);
    }
    i += 1 + numaux;
  }
  if (!markers.empty()) {
    std::sort(moves.begin(), moves.end(),
              [](const line_move &a, const line_move &b) { return a.from < b.from; });
    for (include_marker &m : markers) {
      auto after = std::upper_bound(moves.begin(), moves.end(), int64_t{m.from},
                                    [](int64_t from, const line_move &move) { return from < move.from; });
      if (after == moves.begin() || m.from >= std::prev(after)->to) continue;
      m.sym.n_value = static_cast<uint32_t>(m.from - std::prev(after)->from + std::prev(after)->position);
      backend->encode_symbol(output, &m.sym, out.data() + uint64_t{m.slot} * size);
    }
  }
  if (state.last_file_index >= static_cast<int32_t>(base)) {
    state.last_file.n_value = next;
    backend->encode_symbol(output, &state.last_file,
                           out.data() + uint64_t(state.last_file_index - base) * size);
  }
  ZEM_ASSERT(kSource, base + at == next);
  if (!out.empty() &&
      (zem_set_position(output, out_data->symbol_table_position + int64_t{base} * size, 0) != 0 ||
       zem_write_bytes(out.data(), static_cast<int64_t>(out.size()), output) !=
           static_cast<int64_t>(out.size())))
    return false;
  out_data->raw_symbol_count = next;
  return true;
}

// The facts of a relocation's symbol that the relocation routine needs.
void resolve_reloc_symbol(xcoff_link_symbol *h, zem_section_record *csect,
                          const xcoff_symbol_entry &sym, uint32_t output_toc,
                          xcoff_reloc_symbol *facts, uint32_t *value) {
  *value = 0;
  if (h == nullptr) {
    // An input's TOC anchor stands for the output's anchor, which moves off
    // the TOC start once the TOC outgrows a 16-bit displacement.
    if (csect != nullptr && strcmp(csect->name, ".tc0") == 0)
      *value = output_toc;
    else if (csect != nullptr && csect->output_section != nullptr)
      *value = csect->output_section->address + csect->output_offset + sym.n_value - csect->address;
    else if (csect != nullptr && zem_is_abs_section(csect))
      *value = sym.n_value;
    return;
  }
  facts->linked = true;
  facts->name = xcoff_name_of(h);
  facts->toc_data = h->storage_class == XMC_TD;
  facts->global_linkage = h->storage_class == XMC_GL || strcmp(xcoff_name_of(h), "._ptrgl") == 0;
  if (h->toc_section != nullptr && h->toc_section->output_section != nullptr) {
    facts->has_toc_entry = true;
    facts->set_toc = (h->flags & XCOFF_SET_TOC) != 0;
    facts->toc_entry_address = h->toc_section->output_section->address + h->toc_section->output_offset;
    if (facts->set_toc) facts->toc_entry_address += static_cast<uint32_t>(h->toc_offset);
  }
  if (xcoff_is_defined(h)) {
    facts->defined = true;
    zem_section_record *s = h->root.def_section;
    facts->absolute = zem_is_abs_section(s);
    *value = h->root.def_value;
    if (!facts->absolute && s->output_section != nullptr)
      *value += s->output_section->address + s->output_offset;
  } else if (h->root.type == ZEM_LINK_COMMON) {
    facts->defined = true;
    zem_section_record *s = h->root.common_info->section;
    if (s->output_section != nullptr) *value = s->output_section->address + s->output_offset;
  } else {
    facts->undefined = true;
  }
}

bool relocate_csect(xcoff_final_link_state &state, zem_file *input, zem_section_record *section,
                    const std::vector<xcoff_symbol_entry> &syms) {
  zem_file *output = state.output;
  zem_link_params *params = state.params;
  xcoff_link_table *table = xcoff_table(params);
  xcoff_file_data *data = xcoff_data(input);
  const uint32_t count = data->raw_symbol_count;
  xcoff_link_symbol **hashes = xcoff_link_symbols(input);
  zem_section_record **csects = xcoff_csects(input);
  zem_section_record *o = section->output_section;

  auto *held = static_cast<coff_section_data *>(section->format_section_data);
  const bool in_memory = held != nullptr && held->contents != nullptr;
  // The size is checked against the file before it becomes an allocation.
  if (!in_memory && !xcoff_range_in_file(input, section->file_position, section->size))
    return fail(ZEM_ERR_FILE_TRUNCATED);
  std::vector<uint8_t> contents(section->size);
  if (in_memory) {
    memcpy(contents.data(), held->contents, section->size);
  } else if (zem_set_position(input, section->file_position, 0) != 0 ||
             zem_read_bytes(contents.data(), section->size, input) != section->size) {
    if (zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }

  const xcoff_reloc_entry *relocs = section->reloc_count != 0 ? xcoff_read_csect_relocs(input, section, false) : nullptr;
  if (section->reloc_count != 0 && relocs == nullptr) return false;
  const xcoff_reloc_place place{input, section, o->address + section->output_offset, data->toc,
                                xcoff_data(output)->toc};
  for (uint32_t r = 0; r < section->reloc_count; ++r) {
    const xcoff_reloc_entry &in = relocs[r];
    if (in.r_symndx != -1 && !symbol_index_ok(in.r_symndx, count)) {
      _zem_emit_message(zem_translate("%B: relocation at 0x%x of section %s names symbol %ld, beyond the symbol table"),
                        input, in.r_vaddr, section->name, static_cast<long>(in.r_symndx));
      return fail(ZEM_ERR_BAD_VALUE);
    }
    xcoff_link_symbol *h = in.r_symndx >= 0 ? hashes[in.r_symndx] : nullptr;
    const xcoff_symbol_entry *sym = in.r_symndx >= 0 ? &syms[in.r_symndx] : nullptr;
    zem_section_record *target_csect = in.r_symndx >= 0 ? csects[in.r_symndx] : nullptr;
    xcoff_reloc_symbol facts;
    uint32_t value = 0;
    if (sym != nullptr) resolve_reloc_symbol(h, target_csect, *sym, place.output_toc, &facts, &value);
    if (h != nullptr && (h->flags & XCOFF_WAS_UNDEFINED) &&
        params->unresolved_in_objects != ZEM_UNRESOLVED_IGNORE)
      params->callbacks->on_undefined_symbol(
          params, xcoff_name_of(h), input, section, in.r_vaddr - section->address,
          params->unresolved_in_objects == ZEM_UNRESOLVED_ERROR);
    switch (xcoff_ppc_relocate_entry(place, in, sym, facts, value, contents.data())) {
      case xcoff_reloc_result::ok:
        break;
      case xcoff_reloc_result::overflow: {
        const zem_howto_record howto = xcoff_entry_howto(in);
        char buffer[9];
        const char *name = h != nullptr ? xcoff_name_of(h)
                           : sym != nullptr ? coff_internal_symbol_name(input, sym, buffer)
                                            : "*ABS*";
        const zem_howto_record *known = xcoff_howto_of_entry(&in);
        params->callbacks->on_reloc_overflow(params, h != nullptr ? &h->root : nullptr,
                                             name != nullptr ? name : "UNKNOWN",
                                             known != nullptr ? known->name : howto.name, 0, input,
                                             section, in.r_vaddr - section->address);
        break;
      }
      case xcoff_reloc_result::failed:
        if (zem_current_error() == ZEM_ERR_NONE) {
          // A relocation without the symbol its type needs.
          _zem_emit_message(zem_translate("%B: relocation of type 0x%02x at 0x%x in section %s cannot be applied"),
                            input, in.r_rtype, in.r_vaddr, section->name);
          zem_set_error(ZEM_ERR_BAD_VALUE);
        }
        return false;
    }

    xcoff_link_symbol *patch = nullptr;
    xcoff_reloc_entry *out = xcoff_append_output_reloc(&state, o, nullptr);
    if (out == nullptr) return false;
    *out = in;
    out->r_vaddr = in.r_vaddr + o->address + section->output_offset - section->address;
    if (in.r_symndx != -1 && params->strip != kStripAll) {
      const bool toc_type = in.r_rtype == R_TOC || in.r_rtype == R_GL || in.r_rtype == R_TCL ||
                            in.r_rtype == R_TRL || in.r_rtype == R_TRLA;
      if (h != nullptr && h->storage_class != XMC_TD && toc_type && h->toc_section != nullptr &&
          !(h->flags & XCOFF_SET_TOC)) {
        if (h->toc_offset != -1) {
          out->r_symndx = h->toc_offset;
        } else {
          auto *fixup = static_cast<xcoff_toc_reloc_fixup *>(
              zem_pool_zalloc(output, sizeof(xcoff_toc_reloc_fixup)));
          if (fixup == nullptr) return false;
          xcoff_output_section_info &info = state.section_info[o->target_index];
          fixup->symbol = h;
          fixup->reloc = o->reloc_count - 1;
          fixup->next = info.toc_fixups;
          info.toc_fixups = fixup;
        }
      } else if (h != nullptr) {
        if (h->output_index >= 0) {
          out->r_symndx = h->output_index;
        } else {
          patch = h;
          h->output_index = -2;
        }
      } else if (state.symbol_indices != nullptr && state.symbol_indices[in.r_symndx] != -1) {
        out->r_symndx = state.symbol_indices[in.r_symndx];
      } else {
        const xcoff_symbol_entry &s = syms[in.r_symndx];
        bool anchor = false;
        if (s.n_sclass == C_HIDEXT && s.n_numaux > 0 && static_cast<uint32_t>(in.r_symndx) + s.n_numaux < count) {
          xcoff_aux_entry aux{};
          xcoff_backend(input)->decode_aux_entry(
              input, data->external_symbols + uint64_t(in.r_symndx + s.n_numaux) * XCOFF_SYMBOL_SIZE,
              s.n_type, s.n_sclass, s.n_numaux - 1, s.n_numaux, &aux);
          anchor = (aux.csect.x_smtyp & 7) == XTY_SD && aux.csect.x_smclas == XMC_TC0;
        }
        if (anchor && state.toc_symbol_index >= 0) {
          out->r_symndx = state.toc_symbol_index;
        } else if (s.n_sclass != C_DWARF) {
          char buffer[9];
          const char *name = coff_internal_symbol_name(input, &s, buffer);
          if (name == nullptr) return fail(ZEM_ERR_BAD_VALUE);
          params->callbacks->on_unattached_reloc(params, name, input, section, in.r_vaddr);
        }
      }
    }
    state.section_info[o->target_index].patch_symbols[o->reloc_count - 1] = patch;
    if (!(section->flags & ZEM_SEC_DEBUGGING) && xcoff_needs_loader_reloc(table, in, h)) {
      zem_section_record *symbol_section =
          in.r_symndx == -1 ? nullptr : h == nullptr ? target_csect : xcoff_symbol_section(h);
      if (!xcoff_add_loader_reloc(&state, o, input, *out, symbol_section, h)) return false;
    }
  }
  return zem_write_section_contents(output, o, contents.data(), section->output_offset, section->size);
}

}  // namespace

bool xcoff_link_one_input(xcoff_final_link_state *state, zem_file *input) {
  xcoff_file_data *data = xcoff_data(input);
  if (!coff_load_external_symbols(input)) {
    // A second read of a symbol table that was read when the input was
    // added can only fail on a changed or unreadable file.
    if (zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    _zem_emit_message(zem_translate("%B: cannot read the symbol table again"), input);
    return false;
  }
  const bool keep = data->keep_symbols;
  data->keep_symbols = true;
  struct restore {
    xcoff_file_data *data;
    bool keep;
    ~restore() { data->keep_symbols = keep; }
  } guard{data, keep};

  const uint32_t base = xcoff_data(state->output)->raw_symbol_count;
  if (!write_symbols(*state, input)) return false;
  // Output indexes of this input's symbols, for relocations against locals.
  const uint32_t count = data->raw_symbol_count;
  std::vector<int32_t> indexes(count + 1, -1);
  std::vector<xcoff_symbol_entry> syms(count + 1);
  const int32_t *debug = xcoff_debug_indexes(input);
  const xcoff_backend_record *backend = xcoff_backend(input);
  uint32_t next = base;
  for (uint32_t i = 0; i < count;) {
    backend->decode_symbol(input, data->external_symbols + uint64_t{i} * backend->symbol_size, &syms[i]);
    const uint32_t numaux = std::min<uint32_t>(syms[i].n_numaux, count - i - 1);
    if (debug[i] != -2) {
      indexes[i] = static_cast<int32_t>(next);
      next += 1 + numaux;
    }
    i += 1 + numaux;
  }
  state->symbol_indices = indexes.data();
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    if (!s->linker_mark || !(s->flags & ZEM_SEC_HAS_CONTENTS) || s->size == 0 ||
        (s->flags & ZEM_SEC_IN_MEMORY) || s->output_section == nullptr)
      continue;
    if (!relocate_csect(*state, input, s, syms)) {
      state->symbol_indices = nullptr;
      return false;
    }
  }
  state->symbol_indices = nullptr;
  return state->params->keep_memory || coff_release_external_symbols(input);
}

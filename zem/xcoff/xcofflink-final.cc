// The XCOFF final link: relocation, line-number and symbol-table positions,
// the TOC anchor symbol, every input through the per-input step, symbol
// relocation orders, the global symbols, the sorted relocations of every
// output section, the linker-made sections and the string table. Headers
// are written when the output handle is closed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/reloc.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Works in two phases over one shared xcoff_final_link_state: first it counts what each output
// section can receive and fixes the file positions, then it fills the space laid out. The counts
// become capacities, and the same section counters restart at zero as append cursors. Relocations
// are held in memory because some refer to symbols that have no index yet; those slots remember
// the symbol and are patched after the global symbols are written. Symbols go straight to the file
// as they are numbered, so data->raw_symbol_count must be final before the string table is placed
// behind them.
constexpr const char *kSource = "zem/xcofflink-final.cc";
enum : unsigned { kStripAll = 3 };

// Seeks from the start of the file and counts a short write as failure. A zero count succeeds
// without seeking, so the file position is then unchanged.
bool write_at(zem_file *output, int64_t position, const void *bytes, uint64_t count) {
  if (count == 0) return true;
  return zem_set_position(output, position, 0) == 0 &&
         zem_write_bytes(bytes, static_cast<int64_t>(count), output) == static_cast<int64_t>(count);
}

// Frees what the link state owns on every return path. It works on a half-built state too:
// section_info comes from calloc, so entries not yet filled hold null pointers, which free
// accepts.
struct state_guard {
  xcoff_final_link_state &state;
  ~state_guard() {
    if (state.strings != nullptr) zem_strtab_release(state.strings);
    if (state.section_info != nullptr) {
      for (uint32_t i = 0; i < state.section_info_count; ++i) {
        free(state.section_info[i].relocs);
        free(state.section_info[i].patch_symbols);
      }
      free(state.section_info);
    }
  }
};

// The TOC anchor: the lowest TOC csect when the TOC spans less than 64K
// of signed offsets, else the lowest csect within 0x8000 of the end.
bool write_toc_anchor(xcoff_final_link_state &state) {
  // Picks the address that TOC offsets are measured from and writes it as a symbol with one
  // auxiliary entry. It writes at the very start of the symbol table, so it must run before
  // anything else adds a symbol.
  zem_file *output = state.output;
  xcoff_file_data *data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(output);
  // Start and end begin at opposite extremes so that the first csect found replaces both.
  uint32_t start = UINT32_MAX, end = 0;
  int32_t section_number = 0;
  struct toc_csect {
    uint32_t start;
    int32_t number;
  };
  std::vector<toc_csect> csects;
  for (zem_file *in = state.params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
      if (!(s->flags & XCOFF_SEC_MARK) || s->output_section == nullptr) continue;
      if (strcmp(s->name, ".tc") != 0 && strcmp(s->name, ".tc0") != 0 && strcmp(s->name, ".td") != 0)
        continue;
      const uint32_t s_start = s->output_section->address + s->output_offset;
      const uint32_t s_end = s_start + s->size;
      csects.push_back({s_start, s->output_section->target_index});
      if (s_start < start) {
        start = s_start;
        section_number = s->output_section->target_index;
      }
      end = std::max(end, s_end);
    }
  // Without TOC csects, no symbol is written: toc is set to all ones, toc_symbol_index stays -1
  // and the symbol table stays empty.
  if (csects.empty() || end < start) {
    data->toc = 0xffffffffu;
    return true;
  }
  uint32_t anchor = start;
  // A 16-bit signed offset reaches 0x7fff upwards, so a longer TOC needs an anchor inside it. With
  // start 0x10000000 and end 0x1000c000, a csect must begin at 0x10004000 or later; if the lowest
  // such is at 0x10004008, it becomes the anchor and the end lies 0x7ff8 above it. The 64-bit sum
  // keeps addresses near the top from wrapping.
  if (end - start >= 0x8000) {
    anchor = end;
    for (const toc_csect &c : csects)
      if (c.start < end && uint64_t{c.start} + 0x8000 >= end && c.start < anchor) {
        anchor = c.start;
        section_number = c.number;
      }
    // The anchor must also reach back to the start, at most 0x8000 below it. In the example above
    // the distance is 0x4008, which passes.
    if (anchor > start + 0x8000) {
      _zem_emit_message(zem_translate("TOC overflow: 0x%lx > 0x10000; try -mminimal-toc when compiling"),
                        static_cast<unsigned long>(end - start));
      zem_set_error(ZEM_ERR_FILE_TOO_BIG);
      return false;
    }
  }
  // The caller has just zeroed raw_symbol_count, so the anchor gets index 0.
  state.toc_symbol_index = static_cast<int32_t>(data->raw_symbol_count);
  data->toc = anchor;
  data->toc_section_number = static_cast<int16_t>(section_number);
  xcoff_symbol_entry sym{};
  if (!xcoff_put_symbol_name(state.params, state.strings, &sym, "TOC")) return false;
  sym.n_value = anchor;
  sym.n_scnum = section_number;
  sym.n_sclass = C_HIDEXT;
  sym.n_numaux = 1;
  xcoff_aux_entry aux{};
  aux.csect.x_smtyp = XTY_SD;
  aux.csect.x_smclas = XMC_TC0;
  uint8_t bytes[2 * XCOFF_SYMBOL_SIZE] = {};
  backend->encode_symbol(output, &sym, bytes);
  backend->encode_aux_entry(output, &aux, 0, C_HIDEXT, 0, 1, bytes + backend->symbol_size);
  if (!write_at(output, data->symbol_table_position, bytes, 2 * backend->symbol_size)) return false;
  // The symbol and its auxiliary entry each take one table slot, so the next free index is 2.
  data->raw_symbol_count = 2;
  return true;
}

// Turns a relocation the link itself asks for, against a named symbol, into one output relocation
// plus its addend in the section contents. Orders against a section abort. An unknown symbol is
// reported and skipped without failing the link, which leaves its counted slot unused.
bool reloc_link_order(xcoff_final_link_state &state, zem_section_record *output_section,
                      zem_link_order *order) {
  zem_link_params *params = state.params;
  zem_file *output = state.output;
  if (order->type == LINK_ORDER_SECTION_RELOC) ZEM_ABORT(kSource, "xcoff_reloc_link_order");
  const zem_howto_record *howto = zem_lookup_reloc_howto(output, order->reloc->code);
  if (howto == nullptr) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  const char *name = order->reloc->target.name;
  auto *h = xcoff_symbol_of(zem_link_hash_lookup_with_wrap(output, params, name, false, false, true));
  if (h == nullptr) {
    params->callbacks->on_unattached_reloc(params, name, nullptr, nullptr, 0);
    return true;
  }
  zem_section_record *section = xcoff_symbol_section(h);
  // A symbol that is not defined contributes no value of its own, but its section's address is
  // still added when it has one.
  const uint32_t value = xcoff_is_defined(h) ? h->root.def_value : 0;
  uint32_t addend = static_cast<uint32_t>(order->reloc->addend);
  if (section != nullptr)
    addend += section->output_section->address + section->output_offset + value;
  if (addend != 0) {
    const uint32_t bytes = zem_get_reloc_size(howto);
    // The addend is applied to a zeroed scratch field, which then replaces the bytes at
    // order->offset. An overflow is reported through the callback and the field is still written;
    // any other bad status aborts. A zero addend leaves the contents untouched.
    std::vector<uint8_t> field(bytes, 0);
    const zem_reloc_status status = _zem_relocate_contents(howto, output, addend, field.data());
    if (status == RELOC_OVERFLOW) {
      params->callbacks->on_reloc_overflow(params, nullptr, name, howto->name, addend, nullptr,
                                           nullptr, 0);
    } else if (status != RELOC_OK) {
      ZEM_ABORT(kSource, "xcoff_reloc_link_order");
    }
    if (!zem_write_section_contents(output, output_section, field.data(), order->offset, bytes))
      return false;
  }
  // A negative output_index means the symbol has no place in the output table yet. The relocation
  // then carries index 0 for now and the symbol is stored beside it for write_relocations.
  const bool patch = h->output_index < 0;
  xcoff_reloc_entry *reloc = xcoff_append_output_reloc(&state, output_section, patch ? h : nullptr);
  if (reloc == nullptr) return false;
  reloc->r_vaddr = output_section->address + order->offset;
  reloc->r_symndx = patch ? 0 : h->output_index;
  // The mark is still negative, so a later order on the same symbol is queued for patching as
  // well.
  if (patch) h->output_index = -2;
  reloc->r_rtype = static_cast<uint16_t>(howto->type);
  // The low bits hold the field width less one and 0x80 marks a signed field: a signed 32-bit
  // relocation gives 0x9f, an unsigned 16-bit one 0x0f.
  reloc->r_rsize = static_cast<uint8_t>((howto->bitsize - 1) | (howto->overflow == OVERFLOW_SIGNED ? 0x80 : 0));
  if (xcoff_table(params)->loader_section != nullptr &&
      !xcoff_add_loader_reloc(&state, output_section, output, *reloc, section, h))
    return false;
  return true;
}

// Resolves the postponed symbol indices, then sorts, encodes and writes each section's relocations
// at the position reserved for them. It needs the global symbols written first, since that is when
// waiting symbols can get their indices.
bool write_relocations(xcoff_final_link_state &state) {
  zem_file *output = state.output;
  zem_link_params *params = state.params;
  const xcoff_backend_record *backend = xcoff_backend(output);
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    if (params->strip == kStripAll) {
      // Relocations were still collected in memory under this setting, but no file space was
      // reserved for them, so the count must not claim any.
      o->reloc_count = 0;
      continue;
    }
    if (o->target_index <= 0 || static_cast<uint32_t>(o->target_index) >= state.section_info_count)
      continue;
    xcoff_output_section_info &info = state.section_info[o->target_index];
    if (o->reloc_count == 0) continue;
    for (uint32_t i = 0; i < o->reloc_count; ++i) {
      xcoff_link_symbol *h = info.patch_symbols[i];
      if (h == nullptr) continue;
      if (h->output_index < 0) {
        params->callbacks->on_unattached_reloc(params, xcoff_name_of(h), nullptr, o,
                                               info.relocs[i].r_vaddr);
        // A symbol that never got an index is reported once; its further relocations then use
        // index 0 without another message.
        h->output_index = 0;
      }
      info.relocs[i].r_symndx = h->output_index;
    }
    // TOC fixups name their relocation by its position in the array, and take the index from the
    // symbol's toc_offset rather than its output_index.
    for (xcoff_toc_reloc_fixup *f = info.toc_fixups; f != nullptr; f = f->next) {
      if (f->symbol->toc_offset < 0) {
        params->callbacks->on_unattached_reloc(params, xcoff_name_of(f->symbol), nullptr, o,
                                               info.relocs[f->reloc].r_vaddr);
        f->symbol->toc_offset = 0;
      }
      info.relocs[f->reloc].r_symndx = f->symbol->toc_offset;
    }
    // Sorting has to come after both patch loops: it moves the relocations but not patch_symbols
    // or the fixup positions, which would then point at the wrong entries. A stable sort keeps
    // relocations at the same address in the order they were added.
    std::stable_sort(info.relocs, info.relocs + o->reloc_count,
                     [](const xcoff_reloc_entry &a, const xcoff_reloc_entry &b) {
                       return a.r_vaddr < b.r_vaddr;
                     });
    std::vector<uint8_t> bytes(uint64_t{o->reloc_count} * backend->reloc_size);
    for (uint32_t i = 0; i < o->reloc_count; ++i)
      backend->encode_reloc(output, &info.relocs[i], bytes.data() + uint64_t{i} * backend->reloc_size);
    if (!write_at(output, o->reloc_file_position, bytes.data(), bytes.size())) return false;
  }
  return true;
}

}  // namespace

// Hands out the next zeroed relocation slot of an output section, with reloc_count as the cursor.
// Pass the symbol as patch when its index is not known yet, else null. The arrays never grow, so
// the returned pointer stays valid until write_relocations sorts them. Null means the error is
// already set.
xcoff_reloc_entry *xcoff_append_output_reloc(xcoff_final_link_state *state,
                                             zem_section_record *output_section,
                                             xcoff_link_symbol *patch) {
  const int32_t index = output_section->target_index;
  if (index <= 0 || static_cast<uint32_t>(index) >= state->section_info_count) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return nullptr;
  }
  xcoff_output_section_info &info = state->section_info[index];
  if (output_section->reloc_count >= info.capacity) {
    // More relocations than were counted before the layout: the file
    // positions already given out would be overrun.
    _zem_emit_message(zem_translate("%B: too many relocations in section %s"), state->output,
                      output_section->name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return nullptr;
  }
  const uint32_t at = output_section->reloc_count++;
  info.patch_symbols[at] = patch;
  info.relocs[at] = xcoff_reloc_entry{};
  return &info.relocs[at];
}

// Runs the whole link; the order of its steps is fixed, because each relies on positions, counts
// or symbol indices settled by the one before.
bool _zem_xcoff_zem_final_link(zem_file *output, zem_link_params *params) {
  xcoff_link_table *table = xcoff_table(params);
  xcoff_file_data *data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(output);
  if (params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED)
    output->file_flags |= ZEM_F_DYNAMIC;

  xcoff_final_link_state state{};
  // Declared after state, so it is destroyed first and still sees live members.
  state_guard guard{state};
  state.params = params;
  state.output = output;
  // Minus one stands for "none yet" in both indices.
  state.last_file_index = -1;
  state.toc_symbol_index = -1;
  if (zem_section_record *loader = table->loader_section) {
    if (loader->contents == nullptr) {
      // The sizing step lays the loader section out; without it there is
      // nowhere to put loader symbols and relocations.
      _zem_emit_message(zem_translate("%B: the loader section was not sized before the final link"),
                        output);
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return false;
    }
    // The loader section is filled in memory through these pointers. The relocation area ends
    // where l_impoff begins, and the end pointer is kept to check later that the area was filled
    // exactly.
    state.loader_symbols = loader->contents + table->loader_symbols_offset;
    state.loader_relocs = loader->contents + table->loader_relocs_offset;
    state.loader_relocs_end = loader->contents + table->loader_header.l_impoff;
  }
  state.strings = zem_strtab_create();
  if (state.strings == nullptr) return false;

  // Relocations and line numbers each output section will receive.
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    // These totals are upper limits: orders that turn out to need no relocation are counted too.
    o->reloc_count = 0;
    o->line_number_count = 0;
    for (auto *p = static_cast<zem_link_order *>(o->map_head); p != nullptr; p = p->next) {
      if (p->type == LINK_ORDER_INDIRECT) {
        p->input_section->linker_mark = 1;
        o->reloc_count += p->input_section->reloc_count;
        o->line_number_count += p->input_section->line_number_count;
      } else if (p->type == LINK_ORDER_SECTION_RELOC || p->type == LINK_ORDER_SYMBOL_RELOC) {
        ++o->reloc_count;
      }
    }
  }
  // Padding sections must exist before file positions are computed. Once output has begun the
  // positions are fixed, so a requested file alignment can no longer be met.
  if (!output->output_has_begun) {
    if (table->file_align != 0 && !xcoff_make_pad_sections(output, table->file_align))
      return false;
    if (!backend->compute_file_positions(output)) return false;
  } else if (table->file_align != 0) {
    ZEM_ABORT(kSource, "_zem_xcoff_zem_final_link");
  }

  // Taken only now because padding may have added sections. Section numbers start at 1, so the
  // extra entry lets target_index be used directly and leaves entry 0 unused.
  state.section_info_count = output->section_count + 1;
  state.section_info = static_cast<xcoff_output_section_info *>(
      calloc(state.section_info_count, sizeof(xcoff_output_section_info)));
  if (state.section_info == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  // Relocations come first, then line numbers, then symbols, then strings, with no gaps between
  // the reserved areas. With 10-byte relocations and a base of 0x400, sections holding 3 and 2 of
  // them start at 0x400 and 0x41e, and line numbers start at 0x432.
  int64_t position = data->reloc_base;
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    if (o->reloc_count == 0) {
      o->reloc_file_position = 0;
      continue;
    }
    if (o->target_index <= 0 || static_cast<uint32_t>(o->target_index) >= state.section_info_count)
      ZEM_ABORT(kSource, "_zem_xcoff_zem_final_link");
    if (params->strip == kStripAll) {
      o->reloc_file_position = 0;
    } else {
      o->flags |= ZEM_SEC_RELOC;
      o->reloc_file_position = position;
      position += int64_t{o->reloc_count} * backend->reloc_size;
    }
    xcoff_output_section_info &info = state.section_info[o->target_index];
    // Allocated even when everything is stripped, since the later steps still append relocations.
    info.capacity = o->reloc_count;
    info.relocs = static_cast<xcoff_reloc_entry *>(calloc(o->reloc_count, sizeof(xcoff_reloc_entry)));
    info.patch_symbols = static_cast<xcoff_link_symbol **>(calloc(o->reloc_count, sizeof(void *)));
    if (info.relocs == nullptr || info.patch_symbols == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return false;
    }
  }
  state.line_position = position;
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    if (o->line_number_count == 0) {
      o->line_file_position = 0;
      continue;
    }
    o->line_file_position = position;
    position += int64_t{o->line_number_count} * backend->line_size;
    if (o->target_index > 0 && static_cast<uint32_t>(o->target_index) < state.section_info_count)
      state.section_info[o->target_index].line_capacity = o->line_number_count;
  }
  // From here on the counters say how many entries have been added so far; the totals survive as
  // the capacities.
  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    o->reloc_count = 0;
    o->line_number_count = 0;
  }
  data->symbol_table_position = position;
  // Cleared so that the order loop can use the flag to link each input only once.
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    in->output_has_begun = false;
  data->raw_symbol_count = 0;

  if (!write_toc_anchor(state)) return false;

  for (zem_section_record *o = output->first_section; o != nullptr; o = o->next) {
    for (auto *p = static_cast<zem_link_order *>(o->map_head); p != nullptr; p = p->next) {
      bool ok = true;
      switch (p->type) {
        // The first order that names a csect of an input links that whole input; later orders for
        // the same file find the flag set and do nothing. Shared objects are only flagged. An
        // input of another target is copied section by section through the generic routine.
        case LINK_ORDER_INDIRECT: {
          zem_file *input = p->input_section->owner;
          if (input->target == output->target) {
            if (!input->output_has_begun && !xcoff_is_shared_object(input))
              ok = xcoff_link_one_input(&state, input);
            input->output_has_begun = true;
          } else {
            ok = _zem_default_link_order(output, params, o, p);
          }
          break;
        }
        case LINK_ORDER_SECTION_RELOC:
        case LINK_ORDER_SYMBOL_RELOC:
          ok = reloc_link_order(state, o, p);
          break;
        default:
          ok = _zem_default_link_order(output, params, o, p);
          break;
      }
      if (!ok) return false;
    }
  }

  // The last file symbol is encoded again over its own slot, this time with all ones as its value,
  // as no further file symbol follows it.
  if (state.last_file_index >= 0) {
    state.last_file.n_value = 0xffffffffu;
    uint8_t bytes[XCOFF_SYMBOL_SIZE];
    backend->encode_symbol(output, &state.last_file, bytes);
    if (!write_at(output, data->symbol_table_position +
                              int64_t{state.last_file_index} * backend->symbol_size,
                  bytes, backend->symbol_size))
      return false;
  }
  // The callback's result only tells the walk whether to go on, so a failure is carried out
  // through this separate flag.
  bool walk_ok = true;
  struct walk_data {
    xcoff_final_link_state *state;
    bool *ok;
  } walk{&state, &walk_ok};
  zem_link_hash_walk(params->hash, [](zem_link_hash_entry *e, void *d) {
    auto *w = static_cast<walk_data *>(d);
    if (!xcoff_write_global_symbol(e, w->state)) {
      *w->ok = false;
      return false;
    }
    return true;
  }, &walk);
  if (!walk_ok) return false;
  if (!write_relocations(state)) return false;

  if (zem_section_record *loader = table->loader_section) {
    // Checked after the orders and the global symbols, so that everything they add to the table is
    // counted.
    if (state.loader_relocs != state.loader_relocs_end) {
      // Fewer loader relocations than were reserved: the table would keep
      // zeroed entries that name .text at address 0.
      _zem_emit_message(zem_translate("%B: %u loader relocations reserved but %u written"), output,
                        table->loader_header.l_nreloc,
                        static_cast<unsigned>((state.loader_relocs - loader->contents -
                                               table->loader_relocs_offset) /
                                              backend->loader_reloc_size));
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    if (loader->output_section == nullptr) {
      zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
      return false;
    }
    if (!zem_write_section_contents(output, loader->output_section, loader->contents,
                                    loader->output_offset, loader->size))
      return false;
  }
  // Sections that were not created, are empty or have no output section are skipped.
  for (zem_section_record *s : {table->linkage_section, table->toc_section, table->descriptor_section}) {
    if (s == nullptr || s->size == 0 || s->output_section == nullptr) continue;
    if (!zem_write_section_contents(output, s->output_section, s->contents, s->output_offset, s->size))
      return false;
  }

  uint8_t length[4];
  const uint64_t string_size = zem_strtab_total_size(state.strings);
  // The length word counts its own four bytes: 10 bytes of strings give 14, and an empty table
  // gives 4. The strings are written at the position where this word ends, so nothing may move the
  // file position in between.
  zem_put_be32(static_cast<uint32_t>(string_size + 4), length);
  if (!write_at(output, data->symbol_table_position +
                            int64_t{data->raw_symbol_count} * backend->symbol_size,
                length, 4) ||
      !zem_strtab_write(output, state.strings))
    return false;

  if (zem_section_record *debug = table->debug_section;
      debug != nullptr && debug->output_section != nullptr && debug->size != 0) {
    // The debug strings are written straight into the file area of their output section, so they
    // must fit there or they would overwrite what follows.
    ZEM_ASSERT(kSource, debug->output_offset + zem_strtab_total_size(table->debug_strings) <=
                            debug->output_section->size);
    if (zem_set_position(output, debug->output_section->file_position + debug->output_offset, 0) != 0 ||
        !zem_strtab_write(output, table->debug_strings))
      return false;
  }
  // The symbol table is already in the file, with its size in raw_symbol_count; this separate
  // count is left at zero.
  output->symbol_count = 0;
  return true;
}

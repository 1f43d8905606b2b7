// The global symbols of an XCOFF final link: their remaining loader
// symbols, the linker-made global-linkage code, TOC entries and function
// descriptors with their relocations, and the symbol-table entries of the
// globals no input wrote; and loader relocations.
#include <cstddef>
#include <cstring>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/xcofflink.h"

namespace {

// Finishes one global symbol per call of xcoff_write_global_symbol, while xcoff_final_link_state
// carries the output, string table and loader buffers from call to call. The loader symbol comes
// first, then glue code, the TOC entry and the descriptor with their relocations, and last the
// symbol's own symbol-table entries. h->output_index ties these steps together: a negative value
// means no index yet, -2 that a relocation is waiting for one, and zero or more is the index
// itself. Loader symbols and relocations pass through two bounds-checked writers, which the other
// code can call as well.
constexpr const char *kSource = "zem/xcofflink-globals.cc";
// These are compared directly with params->strip, so they must keep the same numbering as that
// field.
enum : unsigned { kStripSome = 2, kStripAll = 3 };

bool fail(zem_error_code code) {
  zem_set_error(code);
  return false;
}

// Gives the width in bytes of a TOC entry or descriptor word, chosen by the backend's magic. An
// unlisted magic sets ZEM_ERR_BAD_VALUE and leaves *size untouched.
bool word_size(const zem_file *output, uint32_t *size) {
  switch (xcoff_backend(output)->magic) {
    case 0x1DF: *size = 4; return true;
    case 0x1EF: case 0x1F7: *size = 8; return true;
    default: return fail(ZEM_ERR_BAD_VALUE);
  }
}

// An output section at 0x1000 with an offset of 0x20 gives 0x1020. A section with no output
// section counts as address 0, so a symbol in it ends up with just its own value.
uint32_t output_address(const zem_section_record *s) {
  return s->output_section != nullptr ? s->output_section->address + s->output_offset : 0;
}

// Needs h->loader_symbol to be set and h to be undefined or defined; other types abort. A
// definition that is only dynamic makes an import, and one that is both dynamic and regular makes
// an export. XCOFF_IMPORT and XCOFF_EXPORT force the same results whatever the definition flags
// say.
bool finish_loader_symbol(xcoff_final_link_state &state, xcoff_link_symbol *h) {
  zem_file *output = state.output;
  xcoff_loader_symbol &ldsym = *h->loader_symbol;
  zem_file *provider = nullptr;
  if (xcoff_is_undefined(h)) {
    ldsym.l_value = 0;
    ldsym.l_scnum = 0;
    ldsym.l_smtype = XTY_ER;
    provider = h->root.undef_owner;
  } else if (xcoff_is_defined(h)) {
    zem_section_record *s = h->root.def_section;
    ldsym.l_value = output_address(s) + h->root.def_value;
    ldsym.l_scnum = s->output_section != nullptr ? static_cast<int16_t>(s->output_section->target_index)
                                                 : static_cast<int16_t>(-1);
    ldsym.l_smtype = XTY_SD;
    provider = s->owner;
  } else {
    ZEM_ABORT(kSource, "xcoff_write_global_symbol");
  }
  const bool regular = h->flags & XCOFF_DEF_REGULAR, dynamic = h->flags & XCOFF_DEF_DYNAMIC;
  const bool import = (dynamic && !regular) || (h->flags & XCOFF_IMPORT);
  if (import) ldsym.l_smtype |= L_IMPORT;
  if ((dynamic && regular) || (h->flags & XCOFF_EXPORT)) ldsym.l_smtype |= L_EXPORT;
  if (h->flags & XCOFF_ENTRY) ldsym.l_smtype |= L_ENTRY;
  ldsym.l_smclas = h->storage_class;
  // This assignment replaces the whole type, dropping the import, export and entry bits set above,
  // and the class stays the symbol's own.
  if (h->flags & XCOFF_RTINIT) {
    ldsym.l_smtype = XTY_SD;
  } else if (import) {
    // The order decides the class. A defined import with a nonzero value is XMC_XO whatever its
    // syscall bits, and the pair of bits must be tested before either one alone, or XMC_SV3264
    // could not be reached.
    if (xcoff_is_defined(h) && h->root.def_value != 0) {
      ldsym.l_smclas = XMC_XO;
    } else if ((h->flags & XCOFF_SYSCALL32) && (h->flags & XCOFF_SYSCALL64)) {
      ldsym.l_smclas = XMC_SV3264;
    } else if (h->flags & XCOFF_SYSCALL32) {
      ldsym.l_smclas = XMC_SV;
    } else if (h->flags & XCOFF_SYSCALL64) {
      ldsym.l_smclas = XMC_SV64;
    }
  }
  // On entry 0xffffffff means deliberately no import file and is stored as 0, while 0 means
  // undecided. An undecided import takes its provider's id, but only if the provider has the
  // output's target, because xcoff_data reads the format data as XCOFF. Any other value was
  // assigned earlier and stays.
  if (ldsym.l_ifile == 0xffffffffu) {
    ldsym.l_ifile = 0;
  } else if (ldsym.l_ifile == 0) {
    const auto *id = import && !(h->flags & XCOFF_RTINIT) && provider != nullptr &&
                             provider->target == output->target && provider->format_data != nullptr
                         ? static_cast<const uint32_t *>(xcoff_data(provider)->import_file_id)
                         : nullptr;
    ldsym.l_ifile = id != nullptr ? *id : 0;
  }
  ldsym.l_parm = 0;
  return xcoff_encode_loader_symbol(&state, h);
}

}  // namespace

// Loader indices 0 to 2 stand for .text, .data and .bss, as in xcoff_add_loader_reloc, so stored
// symbols start at 3. Index 5 goes to slot 2, at twice the backend's symbol size, and needs
// l_nsyms to be at least 3.
bool xcoff_encode_loader_symbol(xcoff_final_link_state *state, xcoff_link_symbol *h) {
  const xcoff_link_table *table = xcoff_table(state->params);
  const xcoff_backend_record *backend = xcoff_backend(state->output);
  if (state->loader_symbols == nullptr || h->loader_index < 3 ||
      static_cast<uint32_t>(h->loader_index - 3) >= table->loader_header.l_nsyms) {
    _zem_emit_message(zem_translate("%B: loader symbol %ld of `%s' lies outside the loader section"),
                      state->output, static_cast<long>(h->loader_index), xcoff_name_of(h));
    return fail(ZEM_ERR_BAD_VALUE);
  }
  backend->encode_loader_symbol(state->output, h->loader_symbol,
                                state->loader_symbols + uint64_t(h->loader_index - 3) * backend->loader_symbol_size);
  // Clearing the pointer keeps xcoff_write_global_symbol from finishing the same loader symbol
  // twice.
  h->loader_symbol = nullptr;
  return true;
}

// The target is the section if one is given, otherwise the symbol, otherwise the index 0xffffffff.
// state->loader_relocs is a cursor that moves on by one record only after success, so a refused
// relocation leaves no gap.
bool xcoff_add_loader_reloc(xcoff_final_link_state *state, zem_section_record *output_section,
                            zem_file *referrer, const xcoff_reloc_entry &reloc,
                            zem_section_record *symbol_section, xcoff_link_symbol *h) {
  xcoff_link_table *table = xcoff_table(state->params);
  const xcoff_backend_record *backend = xcoff_backend(state->output);
  xcoff_loader_reloc ldrel{};
  ldrel.l_vaddr = reloc.r_vaddr;
  if (symbol_section != nullptr) {
    // Sections of the output itself (the TOC's) stand for themselves.
    const zem_section_record *out = symbol_section->owner == state->output
                                        ? symbol_section
                                        : symbol_section->output_section;
    const char *name = out != nullptr ? out->name : "";
    if (zem_is_abs_section(symbol_section)) name = "*ABS*";
    // Only these three output sections have a loader index of their own. A target anywhere else,
    // absolute ones included, ends the call with an error.
    if (strcmp(name, ".text") == 0) {
      ldrel.l_symndx = 0;
    } else if (strcmp(name, ".data") == 0) {
      ldrel.l_symndx = 1;
    } else if (strcmp(name, ".bss") == 0) {
      ldrel.l_symndx = 2;
    } else {
      _zem_emit_message(zem_translate("%B: loader reloc in unrecognized section `%s'"), referrer,
                        name);
      return fail(ZEM_ERR_NONREPRESENTABLE_SECTION);
    }
  } else if (h != nullptr) {
    // A negative index means the symbol was given no loader entry, so the relocation would have
    // nothing to refer to.
    if (h->loader_index < 0) {
      _zem_emit_message(zem_translate("%B: `%s' in loader reloc but not loader sym"), referrer,
                        xcoff_name_of(h));
      return fail(ZEM_ERR_BAD_VALUE);
    }
    ldrel.l_symndx = static_cast<uint32_t>(h->loader_index);
  } else {
    ldrel.l_symndx = 0xffffffffu;
  }
  // The size field goes in the high byte and the type in the low one: r_rsize 31 with type 0 gives
  // 0x1F00.
  ldrel.l_rtype = static_cast<uint16_t>((reloc.r_rsize << 8) | (reloc.r_rtype & 0xff));
  ldrel.l_rsecnm = static_cast<int16_t>(output_section->target_index);
  // The system loader applies these relocations by writing into the section at load time, which
  // read-only text rules out.
  if (table->text_read_only && strcmp(output_section->name, ".text") == 0) {
    _zem_emit_message(zem_translate("%B: loader reloc in read-only section %A"), referrer,
                      output_section);
    return fail(ZEM_ERR_INVALID_OPERATION);
  }
  // The remaining room is compared with a whole record before encoding, so a count that was too
  // low when the buffer was sized ends in an error and not in a write past its end.
  if (state->loader_relocs == nullptr ||
      state->loader_relocs_end - state->loader_relocs < static_cast<ptrdiff_t>(backend->loader_reloc_size)) {
    _zem_emit_message(zem_translate("%B: more loader relocations than the loader section holds"),
                      referrer);
    return fail(ZEM_ERR_BAD_VALUE);
  }
  backend->encode_loader_reloc(state->output, &ldrel, state->loader_relocs);
  state->loader_relocs += backend->loader_reloc_size;
  return true;
}

// Here data is the xcoff_final_link_state. Returning true also covers symbols that need no output,
// and false means that the error stops the work on this symbol.
bool xcoff_write_global_symbol(zem_link_hash_entry *entry, void *data) {
  auto &state = *static_cast<xcoff_final_link_state *>(data);
  zem_link_params *params = state.params;
  zem_file *output = state.output;
  xcoff_file_data *out_data = xcoff_data(output);
  const xcoff_backend_record *backend = xcoff_backend(output);
  xcoff_link_table *table = xcoff_table(params);
  // A warning entry only wraps the real symbol, so work continues on the entry it links to.
  if (entry->type == ZEM_LINK_WARNING) {
    entry = entry->link;
    if (entry->type == ZEM_LINK_NEW) return true;
  }
  xcoff_link_symbol *h = xcoff_symbol_of(entry);
  // Unmarked symbols are dropped only once collection has run; before that, a missing mark says
  // nothing.
  if (table->collected && !(h->flags & XCOFF_MARK)) return true;
  if (h->root.type == ZEM_LINK_NEW || h->root.type == ZEM_LINK_INDIRECT) return true;

  if (h->loader_symbol != nullptr && !finish_loader_symbol(state, h)) return false;

  // Global-linkage code.
  if (h->root.type == ZEM_LINK_DEFINED && h->root.def_section == table->linkage_section &&
      h->root.def_section->contents != nullptr) {
    zem_section_record *gl = h->root.def_section;
    xcoff_link_symbol *descriptor = h->partner;
    // The glue reaches its target through the descriptor's TOC entry, so both must exist. The sum
    // is made in 64 bits so that a large offset cannot wrap round and pass the size check.
    if (descriptor == nullptr || descriptor->toc_section == nullptr ||
        uint64_t{h->root.def_value} + backend->glue_code_size > gl->size)
      return fail(ZEM_ERR_BAD_VALUE);
    // The displacement is relative to the TOC address and only its low 16 bits go into the first
    // instruction; the other words are copied unchanged. An entry at 0x20000400 with the TOC at
    // 0x20000480 gives 0xFFFFFF80, stored as 0xFF80, or -128 when read as signed.
    uint32_t toc_offset = output_address(descriptor->toc_section) - out_data->toc;
    if (descriptor->flags & XCOFF_SET_TOC) toc_offset += static_cast<uint32_t>(descriptor->toc_offset);
    uint8_t *p = gl->contents + h->root.def_value;
    for (uint32_t i = 0; i < backend->glue_code_size / 4; ++i) {
      uint32_t word = backend->glue_code[i];
      if (i == 0) word |= toc_offset & 0xffff;
      zem_put_be32(word, p + 4 * i);
    }
  }

  std::vector<uint8_t> buffer;
  // A symbol and its auxiliary entry fill two slots of equal size. They are not part of
  // raw_symbol_count until flush has written them.
  auto put_pair = [&](const xcoff_symbol_entry &sym, const xcoff_aux_entry &aux) {
    const size_t at = buffer.size();
    buffer.resize(at + 2 * backend->symbol_size);
    backend->encode_symbol(output, &sym, buffer.data() + at);
    backend->encode_aux_entry(output, &aux, sym.n_type, sym.n_sclass, 0, 1,
                              buffer.data() + at + backend->symbol_size);
  };
  // Writes the buffered entries behind those already in the file. The count rises only after a
  // complete write, so it keeps giving the position for the next entries.
  auto flush = [&]() {
    if (buffer.empty()) return true;
    const int64_t at = out_data->symbol_table_position + int64_t{out_data->raw_symbol_count} * backend->symbol_size;
    if (zem_set_position(output, at, 0) != 0 ||
        zem_write_bytes(buffer.data(), static_cast<int64_t>(buffer.size()), output) !=
            static_cast<int64_t>(buffer.size()))
      return false;
    out_data->raw_symbol_count += static_cast<uint32_t>(buffer.size() / backend->symbol_size);
    buffer.clear();
    return true;
  };

  // A TOC entry the linker made.
  if (h->flags & XCOFF_SET_TOC) {
    uint32_t size = 0;
    if (!word_size(output, &size)) return false;
    zem_section_record *tc = h->toc_section;
    zem_section_record *o = tc->output_section;
    if (o == nullptr) return fail(ZEM_ERR_BAD_VALUE);
    // Without an index the relocation gets 0 as a placeholder, and h is handed over with it so
    // that the index can be filled in later. Setting -2 then carries the symbol past the strip
    // tests below, unless everything is stripped.
    const bool patch = h->output_index < 0;
    xcoff_reloc_entry *reloc = xcoff_append_output_reloc(&state, o, patch ? h : nullptr);
    if (reloc == nullptr) return false;
    reloc->r_vaddr = o->address + tc->output_offset + static_cast<uint32_t>(h->toc_offset);
    reloc->r_symndx = patch ? 0 : h->output_index;
    if (patch) h->output_index = -2;
    reloc->r_rtype = R_POS;
    // The field holds the bit length minus one: 31 for a 4-byte word, 63 for an 8-byte one.
    reloc->r_rsize = static_cast<uint8_t>(size * 8 - 1);
    if (!xcoff_add_loader_reloc(&state, o, output, *reloc, nullptr, h)) return false;
    if (params->strip != kStripAll) {
      // The entry itself is a hidden csect one word long, bearing the name of the symbol whose
      // address it holds.
      xcoff_symbol_entry sym{};
      if (!xcoff_put_symbol_name(params, state.strings, &sym, xcoff_name_of(h))) return false;
      sym.n_value = reloc->r_vaddr;
      sym.n_scnum = o->target_index;
      sym.n_sclass = C_HIDEXT;
      sym.n_numaux = 1;
      xcoff_aux_entry aux{};
      aux.csect.x_smtyp = XTY_SD;
      aux.csect.x_smclas = XMC_TC;
      aux.csect.x_scnlen = size;
      put_pair(sym, aux);
      if (h->output_index >= 0 && !flush()) return false;
    }
  }

  // A function descriptor the linker made.
  if ((h->flags & XCOFF_DESCRIPTOR) && h->root.type == ZEM_LINK_DEFINED &&
      h->root.def_section == table->descriptor_section && h->root.def_section->contents != nullptr) {
    uint32_t size = 0;
    if (!word_size(output, &size)) return false;
    zem_section_record *ds = h->root.def_section;
    xcoff_link_symbol *code = h->partner;
    // A descriptor is three words, so with 4-byte words 12 bytes must fit behind its offset. The
    // code symbol must be defined, as its address is stored in the first word.
    if (code == nullptr || !xcoff_is_defined(code) ||
        uint64_t{h->root.def_value} + 3 * size > ds->size || ds->output_section == nullptr)
      return fail(ZEM_ERR_BAD_VALUE);
    zem_section_record *code_section = code->root.def_section;
    uint8_t *p = ds->contents + h->root.def_value;
    zem_put_be32(output_address(code_section) + code->root.def_value, p);
    zem_put_be32(out_data->toc, p + 4);
    zem_put_be32(0, p + 8);
    zem_section_record *o = ds->output_section;
    zem_section_record *toc = coff_section_by_index(output, out_data->toc_section_number);
    struct word {
      uint32_t offset;
      zem_section_record *section;
      int32_t symbol_index;
    };
    // The code and TOC addresses each need a relocation, at offsets 0 and 4 with 4-byte words. The
    // third word is a constant zero and needs none. The symbol index is taken from the target
    // index of the output section concerned.
    const word words[2] = {
        {0, code_section,
         code_section->output_section != nullptr ? code_section->output_section->target_index : 0},
        {size, toc, toc != nullptr ? toc->target_index : 0}};
    for (const word &w : words) {
      xcoff_reloc_entry *reloc = xcoff_append_output_reloc(&state, o, nullptr);
      if (reloc == nullptr) return false;
      reloc->r_vaddr = o->address + ds->output_offset + h->root.def_value + w.offset;
      reloc->r_symndx = w.symbol_index;
      reloc->r_rtype = R_POS;
      reloc->r_rsize = static_cast<uint8_t>(size * 8 - 1);
      zem_section_record *target = w.section;
      if (!xcoff_add_loader_reloc(&state, o, output, *reloc, target, nullptr)) return false;
    }
  }

  // A symbol that already has an index was written before, so only a TOC entry may still be in the
  // buffer.
  if (h->output_index >= 0 || params->strip == kStripAll) {
    if (!flush()) return false;
    return true;
  }
  // A value of -2 skips these tests because a relocation already depends on the symbol. Otherwise
  // a partial strip keeps only names found in keep_hash, and a symbol that no regular object
  // refers to or defines is left out.
  if (h->output_index != -2) {
    if (params->strip == kStripSome &&
        (params->keep_hash == nullptr ||
         zem_hash_lookup(params->keep_hash, xcoff_name_of(h), false, false) == nullptr))
      return flush();
    if (!(h->flags & (XCOFF_REF_REGULAR | XCOFF_DEF_REGULAR))) return flush();
  }
  // Buffered entries count too: with 40 entries in the file and a TOC pair waiting, the symbol
  // gets index 42.
  h->output_index = static_cast<int32_t>(out_data->raw_symbol_count + buffer.size() / backend->symbol_size);
  xcoff_symbol_entry sym{};
  if (!xcoff_put_symbol_name(params, state.strings, &sym, xcoff_name_of(h))) return false;
  sym.n_numaux = 1;
  xcoff_aux_entry aux{};
  aux.csect.x_smclas = h->storage_class;
  bool label = false;
  if (xcoff_is_undefined(h)) {
    sym.n_sclass = C_EXT;
    aux.csect.x_smtyp = XTY_ER;
  } else if (xcoff_is_defined(h) && h->storage_class == XMC_XO) {
    // The absolute value is kept, yet the symbol is written as an external reference with section
    // number 0, since no output section holds it.
    sym.n_value = h->root.def_value;
    sym.n_sclass = C_EXT;
    aux.csect.x_smtyp = XTY_ER;
  } else if (xcoff_is_defined(h)) {
    zem_section_record *s = h->root.def_section;
    sym.n_value = output_address(s) + h->root.def_value;
    // Section number -1 marks an absolute symbol, and one whose section has no place in the output
    // is treated alike.
    sym.n_scnum = s->output_section == nullptr || zem_is_abs_section(s->output_section)
                      ? -1 : s->output_section->target_index;
    sym.n_sclass = C_HIDEXT;
    aux.csect.x_smtyp = XTY_SD;
    // The flag spares symbols without a recorded size the walk through the list. The first match
    // is the latest size recorded, because new nodes go in front.
    if (h->flags & XCOFF_HAS_SIZE)
      for (const xcoff_symbol_size *z = table->sizes; z != nullptr; z = z->next)
        if (z->symbol == h) {
          aux.csect.x_scnlen = z->size;
          break;
        }
    label = true;
  } else if (h->root.type == ZEM_LINK_COMMON) {
    // A common symbol has its size in the csect length, and its value is the start of the section
    // reserved for it.
    zem_section_record *s = h->root.common_info->section;
    sym.n_value = output_address(s);
    sym.n_scnum = s->output_section != nullptr ? s->output_section->target_index : 0;
    sym.n_sclass = C_EXT;
    aux.csect.x_smtyp = XTY_CM;
    aux.csect.x_scnlen = h->root.common_size;
  } else {
    ZEM_ABORT(kSource, "xcoff_write_global_symbol");
  }
  put_pair(sym, aux);
  // A defined symbol takes two pairs: the hidden csect just buffered and an external label of the
  // same name and address. The label's length field holds the index of its csect, so it must be
  // read before output_index moves on. With the csect at 42 the label stores 42 and stands at 44,
  // which relocations then use.
  if (label) {
    xcoff_symbol_entry ext = sym;
    ext.n_sclass = C_EXT;
    xcoff_aux_entry ld{};
    ld.csect.x_smtyp = XTY_LD;
    ld.csect.x_smclas = h->storage_class;
    ld.csect.x_scnlen = static_cast<uint32_t>(h->output_index);
    put_pair(ext, ld);
    h->output_index += 2;
  }
  return flush();
}

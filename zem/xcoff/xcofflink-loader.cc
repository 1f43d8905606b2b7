// The step between the inputs and the XCOFF final link: module settings,
// the run-time initialisation symbol, collection (or marking everything),
// the choice of loader symbols, the layout of the .loader section without
// its symbols and relocations, the linker-made sections' contents and the
// input symbols that survive into the output.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zem/core/archive.h"

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/xcoff/xcofflink.h"

namespace {

constexpr const char *kSource = "zem/xcofflink-loader.cc";
enum : unsigned { kStripDebugger = 1, kStripSome = 2, kStripAll = 3 };
enum : unsigned { kDiscardLocals = 2, kDiscardAll = 3 };

struct loader_build_state {
  bool failed = false;
  zem_file *output;
  zem_link_params *params;
  unsigned auto_export;
  uint32_t symbol_count = 0;
  xcoff_loader_strings strings{};
};

bool archive_holds_shared_object(xcoff_link_table *table, zem_file *archive) {
  xcoff_archive_info *info = xcoff_get_archive_info(table, archive);
  if (info == nullptr) return false;
  if (!info->know_contains_shared) {
    info->know_contains_shared = true;
    for (zem_file *m = zem_archive_next_member(archive, nullptr); m != nullptr;
         m = zem_archive_next_member(archive, m))
      if (xcoff_is_shared_object(m)) {
        info->contains_shared = true;
        break;
      }
  }
  return info->contains_shared;
}

bool is_auto_exported(zem_link_params *params, xcoff_link_symbol *h, unsigned flags) {
  if ((h->flags & XCOFF_EXPORT) || !(h->flags & XCOFF_DEF_REGULAR) || xcoff_name_of(h)[0] == '.')
    return false;
  const bool defined = xcoff_is_defined(h);
  zem_file *owner = defined ? h->root.def_section->owner : nullptr;
  if (defined && owner != nullptr && owner->containing_archive != nullptr &&
      archive_holds_shared_object(xcoff_table(params), owner->containing_archive))
    return false;
  if (flags & XCOFF_EXPFULL) return true;
  if (!(flags & XCOFF_EXPALL)) return false;
  if (xcoff_name_of(h)[0] == '_') return false;
  if (h->flags & XCOFF_MARK) return true;
  if (!defined) return true;
  return owner == nullptr || owner->containing_archive == nullptr;
}

bool mark_exported(zem_link_hash_entry *entry, void *data) {
  auto *state = static_cast<loader_build_state *>(data);
  xcoff_link_symbol *h = xcoff_symbol_of(entry);
  if (is_auto_exported(state->params, h, state->auto_export) &&
      !xcoff_mark_link_symbol(state->params, h))
    state->failed = true;
  return true;
}

bool make_loader_symbol(zem_link_hash_entry *entry, void *data) {
  auto *state = static_cast<loader_build_state *>(data);
  xcoff_link_symbol *h = xcoff_symbol_of(entry);
  xcoff_link_table *table = xcoff_table(state->params);
  if (h->flags & XCOFF_RTINIT) return true;
  if (!table->collected || (h->flags & XCOFF_MARK)) {
    if (h->root.type == ZEM_LINK_COMMON && h->root.common_info->section->size == 0)
      h->root.common_info->section->size = h->root.common_size;
  } else {
    if (!(xcoff_is_defined(h) && (h->root.def_section->owner == nullptr ||
                                  h->root.def_section->owner->target != state->output->target)))
      return true;
    h->flags |= XCOFF_MARK;
  }
  if (table->loader_section == nullptr) return true;
  if (is_auto_exported(state->params, h, state->auto_export)) h->flags |= XCOFF_EXPORT;
  if ((h->flags & XCOFF_WAS_UNDEFINED) && (h->flags & XCOFF_EXPORT)) {
    _zem_emit_message(zem_translate("warning: attempt to export undefined symbol `%s'"),
                      xcoff_name_of(h));
    return true;
  }
  const bool needs = ((h->flags & XCOFF_LDREL) && !xcoff_is_defined(h) &&
                      h->root.type != ZEM_LINK_COMMON) ||
                     (h->flags & (XCOFF_EXPORT | XCOFF_ENTRY));
  if (!needs) return true;
  ZEM_ASSERT(kSource, h->loader_symbol == nullptr);
  h->loader_symbol = static_cast<xcoff_loader_symbol *>(
      zem_pool_zalloc(state->output, sizeof(xcoff_loader_symbol)));
  if (h->loader_symbol == nullptr) {
    state->failed = true;
    return false;
  }
  if (h->flags & XCOFF_IMPORT) {
    if (h->flags & XCOFF_DESCRIPTOR) h->storage_class = XMC_DS;
    h->loader_symbol->l_ifile = static_cast<uint32_t>(h->loader_index);
  }
  h->loader_index = static_cast<int32_t>(state->symbol_count + 3);
  ++state->symbol_count;
  if (!xcoff_put_loader_symbol_name(state->output, &state->strings, h->loader_symbol,
                                    xcoff_name_of(h))) {
    state->failed = true;
    return false;
  }
  h->flags |= XCOFF_BUILT_LDSYM;
  return true;
}

bool set_up_rtinit(zem_link_params *params, loader_build_state &state) {
  auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, "__rtinit", false, false, true));
  if (h == nullptr) {
    _zem_emit_message(zem_translate("error: undefined symbol __rtinit"));
    return false;
  }
  xcoff_mark_link_symbol(params, h);
  h->flags |= XCOFF_DEF_REGULAR | XCOFF_RTINIT;
  h->loader_symbol = static_cast<xcoff_loader_symbol *>(
      zem_pool_zalloc(params->output, sizeof(xcoff_loader_symbol)));
  if (h->loader_symbol == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  xcoff_loader_symbol *ldsym = h->loader_symbol;
  ldsym->l_scnum = 2;
  ldsym->l_smtype = XTY_SD;
  ldsym->l_smclas = XMC_RW;
  ZEM_ASSERT(kSource, state.symbol_count == 0);
  h->loader_index = 3;
  state.symbol_count = 1;
  if (!xcoff_put_loader_symbol_name(params->output, &state.strings, ldsym, "__rtinit"))
    return false;
  h->flags |= XCOFF_DEF_REGULAR | XCOFF_MARK;
  // A __rtinit that nothing defined yet gets a section all the same: the
  // absolute one, so that no later step meets a definition without one.
  if (!xcoff_is_defined(h)) h->root.def_section = &zem_abs_section;
  h->root.type = ZEM_LINK_DEFINED;
  h->root.def_value = 0;
  return true;
}

bool collect_or_mark_all(zem_link_params *params, const char *entry, bool collect,
                         loader_build_state &state) {
  xcoff_link_table *table = xcoff_table(params);
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE || !collect) {
    table->collected = false;
    // The entry point is flagged even when nothing is collected: without
    // it the output would name no entry section and no L_ENTRY symbol.
    if (entry != nullptr && params->output_kind != ZEM_OUTPUT_RELOCATABLE)
      if (auto *h = xcoff_symbol_of(zem_link_hash_lookup(params->hash, entry, false, false, true)))
        h->flags |= XCOFF_ENTRY;
    for (zem_file *in = params->input_files; in != nullptr;
         in = static_cast<zem_file *>(in->link_next_or_table))
      for (zem_section_record *s = in->first_section; s != nullptr; s = s->next)
        if (s != table->toc_section && !(s->flags & XCOFF_SEC_MARK) &&
            !xcoff_mark_section(params, s))
          return false;
    return true;
  }
  if (entry != nullptr && !xcoff_mark_named_symbol(params, entry, XCOFF_ENTRY)) return false;
  for (const char *name : {params->init_function, params->fini_function})
    if (name != nullptr && !xcoff_mark_named_symbol(params, name, 0)) return false;
  if (state.auto_export != 0) {
    zem_link_hash_walk(params->hash, mark_exported, &state);
    if (state.failed) return false;
  }
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    for (zem_section_record *s = in->first_section; s != nullptr; s = s->next) {
      if (s->flags & XCOFF_SEC_MARK) continue;
      if (in->target == params->output->target && s != table->debug_section &&
          s != table->loader_section && s != table->linkage_section &&
          s != table->descriptor_section && !(s->flags & ZEM_SEC_DEBUGGING) &&
          strcmp(s->name, ".debug") != 0) {
        s->size = 0;
        s->reloc_count = 0;
      } else {
        s->flags |= XCOFF_SEC_MARK;
      }
    }
  table->collected = true;
  return true;
}

bool lay_out_loader(zem_link_params *params, const char *library_path, loader_build_state &state) {
  zem_file *output = params->output;
  xcoff_link_table *table = xcoff_table(params);
  const xcoff_backend_record *backend = xcoff_backend(output);
  uint64_t import_size = strlen(library_path) + 3;
  uint32_t import_count = 1;
  for (const xcoff_import_file *f = table->imports; f != nullptr; f = f->next) {
    import_size += strlen(f->path) + strlen(f->file) + strlen(f->member) + 3;
    ++import_count;
  }
  xcoff_loader_header &h = table->loader_header;
  h.l_version = backend->loader_version;
  h.l_nsyms = state.symbol_count;
  h.l_nreloc = table->loader_reloc_count;
  h.l_istlen = static_cast<uint32_t>(import_size);
  h.l_nimpid = import_count;
  const uint64_t impoff = uint64_t{backend->loader_header_size} +
                          uint64_t{h.l_nsyms} * backend->loader_symbol_size +
                          uint64_t{h.l_nreloc} * backend->loader_reloc_size;
  const uint64_t total = impoff + import_size + state.strings.used;
  if (total > UINT32_MAX) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return false;
  }
  h.l_impoff = static_cast<uint32_t>(impoff);
  h.l_stlen = state.strings.used;
  h.l_stoff = state.strings.used != 0 ? static_cast<uint32_t>(impoff + import_size) : 0;
  table->loader_symbols_offset = backend->loader_header_size;
  table->loader_relocs_offset =
      backend->loader_header_size + h.l_nsyms * backend->loader_symbol_size;
  zem_section_record *loader = table->loader_section;
  loader->size = static_cast<uint32_t>(total);
  loader->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, total));
  if (loader->contents == nullptr) return false;
  backend->encode_loader_header(output, &h, loader->contents);
  char *at = reinterpret_cast<char *>(loader->contents) + h.l_impoff;
  auto put = [&at](const char *text) {
    const size_t length = strlen(text) + 1;
    memcpy(at, text, length);
    at += length;
  };
  put(library_path);
  put("");
  put("");
  for (const xcoff_import_file *f = table->imports; f != nullptr; f = f->next) {
    put(f->path);
    put(f->file);
    put(f->member);
  }
  ZEM_ASSERT(kSource, at == reinterpret_cast<char *>(loader->contents) + h.l_impoff + import_size);
  if (state.strings.used != 0) memcpy(at, state.strings.buffer, state.strings.used);
  return true;
}

// The input's own .debug section (the first input also holds the link's).
zem_section_record *input_debug_section(zem_link_params *params, zem_file *input) {
  zem_section_record *debug = zem_find_section(input, ".debug");
  return debug != xcoff_table(params)->debug_section ? debug : nullptr;
}

// The contents of an input's .debug section, NUL-terminated, read when its
// debug names are to be kept; empty otherwise.
bool read_debug_names(zem_link_params *params, zem_file *input, std::vector<char> *names) {
  zem_section_record *debug = input_debug_section(params, input);
  if (debug == nullptr || debug->size == 0 || zem_strips_debugging(params) ||
      params->discard == kDiscardAll)
    return true;
  names->assign(uint64_t{debug->size} + 1, '\0');
  if (!xcoff_range_in_file(input, debug->file_position, debug->size)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  return zem_read_section_contents(input, debug, names->data(), 0, debug->size);
}

// Which input symbol-table entries reach the output (debug index −2:
// dropped; an index of the link's debug strings: a kept debug name).
bool choose_surviving_symbols(zem_link_params *params, zem_file *input) {
  xcoff_link_table *table = xcoff_table(params);
  xcoff_file_data *data = xcoff_data(input);
  const xcoff_backend_record *backend = xcoff_backend(input);
  if (!coff_load_external_symbols(input)) return false;
  const uint32_t count = data->raw_symbol_count;
  auto *debug = static_cast<int32_t *>(zem_pool_zalloc_array(input, count + 1, sizeof(int32_t)));
  if (debug == nullptr) return false;
  data->debug_index_of_symbol = debug;
  xcoff_link_symbol **hashes = xcoff_link_symbols(input);
  zem_section_record **csects = xcoff_csects(input);
  const auto *lines = static_cast<const uint32_t *>(data->line_counts);
  const uint8_t *bytes = data->external_symbols;
  std::vector<char> debug_names;
  if (!read_debug_names(params, input, &debug_names)) return false;
  for (uint32_t i = 0; i < count;) {
    xcoff_symbol_entry sym{};
    backend->decode_symbol(input, bytes + uint64_t{i} * backend->symbol_size, &sym);
    const uint8_t sclass = sym.n_sclass;
    // Names of debugging classes live in .debug, not in the string table.
    const bool name_in_debug = sym.n_zeroes == 0 && sym.n_offset != 0 &&
                               backend->symbol_name_in_debug(input, &sym);
    const char *debug_name = nullptr;
    if (name_in_debug && !debug_names.empty())
      debug_name = sym.n_offset < debug_names.size() - 1 ? debug_names.data() + sym.n_offset
                                                         : zem_translate("<corrupt>");
    const bool csect_class = sclass == C_EXT || sclass == C_HIDEXT || sclass == C_WEAKEXT;
    xcoff_aux_entry aux{};
    if (csect_class && sym.n_numaux > 0 && i + sym.n_numaux < count)
      backend->decode_aux_entry(input, bytes + uint64_t{i + sym.n_numaux} * backend->symbol_size,
                                sym.n_type, sclass, sym.n_numaux - 1, sym.n_numaux, &aux);
    const uint8_t smtyp = aux.csect.x_smtyp & 7;
    zem_section_record *csect = csects != nullptr ? csects[i] : nullptr;
    xcoff_link_symbol *h = hashes != nullptr ? hashes[i] : nullptr;
    const bool external = sclass == C_EXT || sclass == C_WEAKEXT;
    bool drop = csect == nullptr ||
                (table->collected && !zem_is_abs_section(csect) && !zem_is_und_section(csect) &&
                 !(csect->flags & XCOFF_SEC_MARK)) ||
                sclass == C_STAT || (sclass == C_HIDEXT && aux.csect.x_smclas == XMC_TC0) ||
                params->strip == kStripAll;
    const bool losing_csect = external && xcoff_keeps_losing_csect(params, input, h, csect, smtyp);
    if (!drop && external && !losing_csect)
      drop = h == nullptr || (h->flags & XCOFF_ALLOCATED) || !xcoff_final_definition_p(input, h, csect);
    if (!drop && params->discard == kDiscardAll)
      drop = !(external || (sclass == C_HIDEXT && smtyp == XTY_SD));
    // Entries of the debugging classes are debugging symbols wherever they
    // point; their names are not kept without the debugging information.
    if (!drop && params->strip == kStripDebugger)
      drop = sym.n_scnum == -2 || backend->symbol_name_in_debug(input, &sym);
    if (!drop && params->strip == kStripSome) {
      char buffer[9];
      const char *name = debug_name != nullptr ? debug_name
                         : name_in_debug      ? ""
                                              : coff_internal_symbol_name(input, &sym, buffer);
      if (name == nullptr) return false;
      drop = params->keep_hash == nullptr ||
             zem_hash_lookup(params->keep_hash, name, false, false) == nullptr;
    }
    if (drop) {
      debug[i] = -2;
    } else {
      debug[i] = -1;
      if (debug_name != nullptr) {
        const int64_t index = zem_strtab_add_string(table->debug_strings, debug_name, true, true);
        if (index < 0) return false;
        debug[i] = static_cast<int32_t>(index);
      }
      if (h != nullptr && external && !losing_csect) h->flags |= XCOFF_ALLOCATED;
      // Csects are not in their output sections yet: the final link adds
      // their counts up as it meets them.
      if (lines != nullptr && lines[i] != 0 && csect != nullptr && csect->owner == input)
        csect->line_number_count += lines[i];
    }
    i += 1 + sym.n_numaux;
  }
  // The names now live in the link's debug strings: the input's .debug
  // contributes no bytes of its own.
  if (zem_section_record *input_debug = input_debug_section(params, input)) input_debug->size = 0;
  return params->keep_memory || coff_release_external_symbols(input);
}

}  // namespace

bool xcoff_size_dynamic_sections(zem_file *output, zem_link_params *params,
                                 const char *library_path, const char *entry,
                                 uint32_t file_align, uint32_t max_stack, uint32_t max_data,
                                 bool collect, uint16_t module_type, bool text_read_only,
                                 unsigned auto_export, zem_section_record *special[6],
                                 bool run_time_linking) {
  if (output->target->flavour != ZEM_FLAVOUR_XCOFF) {
    for (unsigned i = 0; i < 6; ++i) special[i] = nullptr;
    return true;
  }
  xcoff_link_table *table = xcoff_table(params);
  xcoff_file_data *data = xcoff_data(output);
  // Inputs of another format would reach the output unrelocated.
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    if (in->target->flavour != ZEM_FLAVOUR_XCOFF && in->first_section != nullptr) {
      _zem_emit_message(zem_translate("%B: %s input in a link to XCOFF output"), in,
                        in->target->name);
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      return false;
    }
  data->max_stack = max_stack;
  data->max_data = max_data;
  data->module_type = module_type;
  table->run_time_linking = run_time_linking;
  table->file_align = file_align;
  table->text_read_only = text_read_only;

  loader_build_state state;
  state.output = output;
  state.params = params;
  state.auto_export = auto_export;
  struct strings_guard {
    xcoff_loader_strings &s;
    ~strings_guard() { free(s.buffer); }
  } guard{state.strings};

  if (table->loader_section != nullptr &&
      (params->init_function != nullptr || params->fini_function != nullptr || run_time_linking) &&
      !set_up_rtinit(params, state))
    return false;
  if (!collect_or_mark_all(params, entry, collect, state)) return false;
  for (unsigned i = 0; i < 6; ++i) {
    zem_section_record *s = table->special_sections[i];
    special[i] = (table->collected && s != nullptr && !(s->flags & XCOFF_SEC_MARK)) ? nullptr : s;
  }
  if (params->input_files == nullptr) return true;
  zem_link_hash_walk(params->hash, make_loader_symbol, &state);
  if (state.failed) return false;
  if (table->loader_section != nullptr &&
      !lay_out_loader(params, library_path != nullptr ? library_path : "", state))
    return false;
  for (zem_section_record *s : {table->linkage_section, table->toc_section, table->descriptor_section}) {
    if (s == nullptr || s->size == 0) continue;
    s->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, s->size));
    if (s->contents == nullptr) return false;
  }
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table)) {
    if (in->target != output->target || xcoff_is_shared_object(in) || in->format_data == nullptr)
      continue;
    if (!choose_surviving_symbols(params, in)) return false;
  }
  if (params->strip != kStripAll && table->debug_section != nullptr)
    table->debug_section->size = static_cast<uint32_t>(zem_strtab_total_size(table->debug_strings));
  return true;
}

// The TLS optimisation of an executable: which general- and local-dynamic
// accesses become initial- or local-exec ones, and which initial-exec ones
// become local-exec, decided before the GOT is sized so that the slots and
// calls those accesses no longer need are not made. The relocation walk
// then rewrites the code as decided.
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";

bool is_pic(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

// What one pass looks at: the relocations of one section and how their
// symbols resolve.
struct tls_section_view {
  zem_file *input;
  zem_section_record *section;
  const zem_elf_reloc_record *relocs;
  uint32_t count;
  uint32_t locals;  // the input's count of local symbols
  bool calls_tls_get_addr;
};

// The global symbol of a relocation, followed; null for a local symbol or
// an index that names none.
zem_elf_link_symbol *global_of(const tls_section_view &view, uint32_t info) {
  const uint32_t index = zem_elf_r_sym(info);
  zem_elf_file_data *data = zem_elf_data(view.input);
  const uint32_t first = data->bad_symtab ? 0 : view.locals;
  const uint32_t symbols = data->symtab_header.sh_size / 16;
  if (index < first || index >= symbols || data->symbol_links == nullptr) return nullptr;
  zem_link_hash_entry *entry = data->symbol_links[index - first];
  return entry != nullptr ? zem_elf_follow_links(zem_elf_sym(entry)) : nullptr;
}

// A symbol of this module: a local one, or a global one that no shared
// library defines.
bool is_local(const zem_elf_link_symbol *h) { return h == nullptr || !h->defined_by_shared; }

// Whether the relocation sets up the argument of a __tls_get_addr call
// that must follow it.
bool expects_call(const tls_section_view &view, const zem_elf_reloc_record &rel) {
  switch (zem_elf_r_type(rel.r_info)) {
    case R_PPC_GOT_TLSGD16: case R_PPC_GOT_TLSGD16_LO:
      return view.calls_tls_get_addr;
    case R_PPC_GOT_TLSLD16: case R_PPC_GOT_TLSLD16_LO:
      return view.calls_tls_get_addr && is_local(global_of(view, rel.r_info));
    case R_PPC_TLSGD: case R_PPC_TLSLD:
      return true;
    default:
      return false;
  }
}

// Pass 1: every __tls_get_addr call must have its argument set up by the
// relocation before it, and every set-up must be followed by its call;
// otherwise the code is not what the rewrites expect. False (after a note
// in the link map) when the optimisation must not run.
bool calls_are_paired(zem_link_params *params, const tls_section_view &view,
                      zem_elf_link_symbol *tls_get_addr) {
  bool previous_expects = false;
  for (uint32_t i = 0; i < view.count; ++i) {
    const zem_elf_reloc_record &rel = view.relocs[i];
    const bool is_call =
        tls_get_addr != nullptr && ppc_branch_reloc_targets(view.input, rel.r_info, tls_get_addr);
    if (view.calls_tls_get_addr && is_call && !previous_expects) {
      params->callbacks->on_map_message("%H __tls_get_addr lost arg, TLS optimization disabled\n",
                                        view.input, view.section, rel.r_offset);
      return false;
    }
    previous_expects = expects_call(view, rel);
    if (previous_expects && !(i + 1 < view.count && tls_get_addr != nullptr &&
                              ppc_branch_reloc_targets(view.input, view.relocs[i + 1].r_info,
                                                       tls_get_addr))) {
      params->callbacks->on_map_message("%H arg lost __tls_get_addr, TLS optimization disabled\n",
                                        view.input, view.section, rel.r_offset);
      return false;
    }
  }
  return true;
}

// Pass 2: the decisions, written into the symbols' TLS masks, with the
// GOT and PLT counts that the rewritten accesses no longer need given back.
void decide(zem_link_params *params, const tls_section_view &view, ppc_elf_link_symbol *tls_get_addr) {
  const bool pic = is_pic(params);
  zem_section_record *got2 = zem_find_section(view.input, ".got2");
  for (uint32_t i = 0; i < view.count; ++i) {
    const zem_elf_reloc_record &rel = view.relocs[i];
    const uint32_t type = zem_elf_r_type(rel.r_info);
    if (expects_call(view, rel)) {
      // The call goes away with the rewrite.
      if (tls_get_addr != nullptr && i + 1 < view.count) {
        const zem_elf_reloc_record &call = view.relocs[i + 1];
        const bool keyed = pic && zem_elf_r_type(call.r_info) == R_PPC_PLTREL24;
        const uint32_t addend = keyed ? static_cast<uint32_t>(call.r_addend) : 0;
        if (ppc_plt_ref *ref =
                ppc_find_plt_ref(tls_get_addr->plt_refs, keyed ? got2 : nullptr, addend);
            ref != nullptr && ref->count > 0)
          --ref->count;
      }
      if (type == R_PPC_TLSGD || type == R_PPC_TLSLD) continue;
    }
    zem_elf_link_symbol *h = global_of(view, rel.r_info);
    const bool local = is_local(h);
    uint8_t clear = 0, set = 0;
    switch (type) {
      case R_PPC_GOT_TLSGD16: case R_PPC_GOT_TLSGD16_LO: case R_PPC_GOT_TLSGD16_HI:
      case R_PPC_GOT_TLSGD16_HA:
        clear = PPC_TLS_GD;
        if (!local) set = PPC_TLS_MARK | PPC_TLS_GDIE;  // initial exec
        break;
      case R_PPC_GOT_TLSLD16: case R_PPC_GOT_TLSLD16_LO: case R_PPC_GOT_TLSLD16_HI:
      case R_PPC_GOT_TLSLD16_HA:
        if (!local) continue;
        clear = PPC_TLS_LD;
        break;
      case R_PPC_GOT_TPREL16: case R_PPC_GOT_TPREL16_LO: case R_PPC_GOT_TPREL16_HI:
      case R_PPC_GOT_TPREL16_HA:
        if (!local) continue;
        clear = PPC_TLS_TPREL;
        break;
      default:
        continue;
    }
    uint8_t *mask;
    int32_t *got_count;
    if (h != nullptr) {
      mask = &ppc_sym(h)->tls_mask;
      got_count = &h->got_entry;
    } else {
      const uint32_t index = zem_elf_r_sym(rel.r_info);
      const ppc_local_arrays arrays = ppc_local_arrays_of(view.input, view.locals);
      if (arrays.tls_masks == nullptr || index >= view.locals)
        ZEM_ABORT(kSource, "ppc_elf_tls_optimize");
      mask = &arrays.tls_masks[index];
      got_count = &arrays.got[index];
    }
    *mask = static_cast<uint8_t>((*mask & ~clear) | set);
    // Only the initial-exec form still loads its offset from the GOT.
    if (set == 0 && *got_count > 0) --*got_count;
  }
}

bool section_has_tls_relocs(const zem_section_record *s) {
  return (s->format_flags & PPC_SEC_HAS_TLS_RELOC) != 0 && s->reloc_count != 0 &&
         !zem_elf_section_is_discarded(s) &&
         !(s->output_section != nullptr && zem_is_abs_section(s->output_section));
}

}  // namespace

bool ppc_elf_tls_optimize(zem_file *, zem_link_params *params) {
  if (params->output_kind != ZEM_OUTPUT_EXECUTABLE && params->output_kind != ZEM_OUTPUT_PIE)
    return true;
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) return false;
  ppc_elf_link_symbol *tls_get_addr = table->tls_get_addr;
  zem_elf_link_symbol *get_addr_entry = tls_get_addr != nullptr ? &tls_get_addr->elf : nullptr;

  for (int pass = 0; pass < 2; ++pass) {
    for (zem_file *input = params->input_files; input != nullptr;
         input = static_cast<zem_file *>(input->link_next_or_table)) {
      if (!ppc_elf_is_ppc_file(input) || (ppc_elf_data(input)->flags & PPC_FILE_TLS_RELOC_SEEN) == 0)
        continue;
      const uint32_t locals = zem_elf_data(input)->symtab_header.sh_info;
      for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
        if (!section_has_tls_relocs(s)) continue;
        zem_elf_reloc_record *relocs =
            _zem_elf_load_section_relocs(input, s, nullptr, nullptr, params->keep_memory);
        if (relocs == nullptr) return false;
        const tls_section_view view{input,  s,      relocs,
                                    s->reloc_count, locals,
                                    (s->format_flags & PPC_SEC_CALLS_TLS_GET_ADDR) != 0};
        bool paired = true;
        if (pass == 0)
          paired = calls_are_paired(params, view, get_addr_entry);
        else
          decide(params, view, tls_get_addr);
        zem_elf_release_section_relocs(s, relocs);
        // Code that does not pair its calls is left as written, everywhere.
        if (!paired) return true;
      }
    }
  }
  return true;
}

// The PowerPC link options record and the emulations' entry points into the
// PowerPC backend.
#include "zem/ppc/elf32-ppc-options.h"

#include <algorithm>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Holds the link options that apply to the whole run and settles with them what the PowerPC
// backend decides once per link. The emulation hands its record over first; until then the
// built-in record answers. The PLT layout is chosen next, and the TLS set-up must follow it,
// because it tests the chosen layout before keeping the optimised __tls_get_addr call. Decisions
// are stored in the link table or written back into the options record, where the PLT sizing and
// writing code reads them later.
constexpr const char *kSource = "zem/elf32-ppc-options.cc";

// Used when no emulation handed a record over.
constexpr ppc_link_options kBuiltinOptions{1, 0, 1, 0, 0, 12, 0, 0, 0, 0};

// The record behind `options` is not owned here, so it must outlive the link or be dropped with
// ppc_elf_options_reset.
struct PpcOptionsState {
  ppc_link_options builtin = kBuiltinOptions;
  ppc_link_options *options = nullptr;  // the emulation's record, once handed over
};
PpcOptionsState state;

// The reference is writable on purpose: ppc_elf_prepare_tls changes the record through it, so an
// emulation sees the change in its own copy.
ppc_link_options &current_options() { return state.options ? *state.options : state.builtin; }

// Null covers both a hash table of another format and a name that is not found, so callers need a
// single test.
zem_elf_link_symbol *find_symbol(zem_link_params *params, const char *name) {
  if (!zem_is_elf_link_table(params->hash)) return nullptr;
  zem_link_hash_entry *h = zem_link_hash_lookup(params->hash, name, false, false, true);
  return h ? zem_elf_sym(h) : nullptr;
}

// A symbol that may need a PLT entry: a function, or one a call referred
// to, that does not bind locally for calls and is not an undefined weak
// symbol of non-default visibility.
bool needs_plt_call(zem_elf_link_symbol *h, zem_link_params *params) {
  if (h->elf_type != ZEM_STT_FUNC && !h->needs_plt) return false;
  if (_zem_elf_symbol_binds_locally(h, params, true)) return false;
  return !(zem_elf_visibility(h->st_other) != ZEM_STV_DEFAULT &&
           h->root.type == ZEM_LINK_UNDEFWEAK);
}

// The generic TLS set-up: the first thread-local output section becomes the
// link's TLS section, aligned as strictly as the thread-local sections that
// directly follow it.
zem_section_record *set_up_tls_section(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  zem_section_record *first = output->first_section;
  while (first != nullptr && (first->flags & ZEM_SEC_THREAD_LOCAL) == 0) first = first->next;
  if (first != nullptr) {
    uint32_t power = first->alignment_power;
    // The walk stops at the first section that is not thread-local. With powers 2, 4, then an
    // ordinary section, then 5, the first section gets 4.
    for (zem_section_record *s = first->next; s && (s->flags & ZEM_SEC_THREAD_LOCAL); s = s->next)
      power = std::max(power, s->alignment_power);
    first->alignment_power = power;
  }
  // Stored even when null, so a link without thread-local sections leaves no stale section in the
  // table.
  if (table != nullptr) table->tls_section = first;
  return first;
}

// Whether the output's section list (not its name table, which keeps
// sections removed from the list) holds a section of this name.
bool in_section_list(const zem_file *output, const char *name) {
  for (const zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    if (std::strcmp(s->name, name) == 0) return true;
  return false;
}

}  // namespace

const ppc_link_options &ppc_elf_link_options() { return current_options(); }
ppc_link_options &ppc_elf_builtin_link_options() { return state.builtin; }

// Restores the built-in values too, since a link that ran without a handed-over record may have
// changed them.
void ppc_elf_options_reset() { state = PpcOptionsState{}; }

int ppc_elf_take_link_options(zem_link_params *params, ppc_link_options *options) {
  // Without a PowerPC link table the pointer is not kept, yet the log2 is still written into the
  // caller's record; a page size of 65536 gives 16.
  if (ppc_elf_table(params) != nullptr) state.options = options;
  options->pagesize_log2 = static_cast<int32_t>(zem_ceil_log2(static_cast<uint32_t>(options->pagesize)));
  return options->pagesize_log2;
}

int ppc_elf_choose_plt_kind(zem_file *, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  const ppc_link_options &options = current_options();
  // A layout that is already set is kept, so a repeated call goes straight to the message and the
  // section attributes below.
  if (table->plt_type == PPC_PLT_UNSET) {
    bool position_independent =
        params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
    zem_elf_link_symbol *mcount = nullptr;
    if (options.plt_style == PPC_PLT_STYLE_BSS) {
      table->plt_type = PPC_PLT_OLD;
    } else if (position_independent && table->elf.dynamic_sections_made &&
               (mcount = find_symbol(params, "_mcount")) != nullptr &&
               mcount->referenced_by_object && needs_plt_call(mcount, params)) {
      // Profiling calls need the old layout.
      table->plt_type = PPC_PLT_OLD;
      // A null file here is what selects the profiling text of the message below.
      table->old_plt_file = nullptr;
    } else {
      // Style 2 (secure) and PPC_PLT_NEW share the value 2, so the style can serve directly as the
      // layout. Style 1 was handled above and does not get here.
      int32_t choice = options.plt_style == PPC_PLT_STYLE_DEFAULT ? PPC_PLT_OLD : options.plt_style;
      for (zem_file *input = params->input_files; input != nullptr;
           input = static_cast<zem_file *>(input->link_next_or_table)) {
        // Files of other formats carry no PowerPC flags, so their data must not be read as such.
        if (!ppc_elf_is_ppc_file(input)) continue;
        uint32_t flags = ppc_elf_data(input)->flags;
        // A REL16 file asks for the new layout but the scan goes on, since a later file with PLT
        // calls and no REL16 overrides it and ends the loop. A file with both flags counts as new.
        if (flags & PPC_FILE_REL16_SEEN) {
          choice = PPC_PLT_NEW;
        } else if (flags & PPC_FILE_PLT_CALL_SEEN) {
          choice = PPC_PLT_OLD;
          table->old_plt_file = input;
          break;
        }
      }
      table->plt_type = choice;
    }
  }
  // The request for a secure PLT could not be met, so the user is told which input, or profiling,
  // decided it.
  if (table->plt_type == PPC_PLT_OLD && options.plt_style == PPC_PLT_STYLE_SECURE) {
    if (table->old_plt_file != nullptr)
      params->callbacks->on_error_message("%P: bss-plt forced due to %B\n", table->old_plt_file);
    else
      params->callbacks->on_error_message("%P: bss-plt forced by profiling\n");
  }
  ZEM_ASSERT(kSource, table->plt_type != PPC_PLT_VXWORKS);

  if (table->plt_type == PPC_PLT_NEW) {
    // A loaded, non-executable PLT and GOT.
    constexpr uint32_t kFlags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS |
                                ZEM_SEC_IN_MEMORY | ZEM_SEC_LINKER_CREATED;
    // Either section may be absent. The new flags replace the old set, which is how the code
    // attribute goes away.
    for (zem_section_record *s : {table->elf.plt_section, table->elf.got_section}) {
      if (s != nullptr && !zem_assign_section_flags(s->owner, s, kFlags)) return -1;
    }
    return 1;
  }
  // Power 0 means one-byte alignment, so glink asks for no padding where it is placed under the
  // old layout.
  if (table->glink != nullptr) table->glink->alignment_power = 0;
  return 0;
}

bool ppc_elf_prepare_tls(zem_file *output, zem_link_params *params,
                         zem_section_record **tls_section) {
  *tls_section = nullptr;
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  ppc_link_options &options = current_options();
  zem_elf_link_symbol *tls_get_addr = find_symbol(params, "__tls_get_addr");
  table->tls_get_addr = tls_get_addr ? ppc_sym(tls_get_addr) : nullptr;
  // The optimised call lives in a glink stub that the old layout lacks. Writing the option here
  // also makes uses_tls_get_addr_opt_stub answer false during sizing and writing.
  if (table->plt_type != PPC_PLT_NEW) options.no_tls_get_addr_opt = 1;
  if (!options.no_tls_get_addr_opt) {
    zem_elf_link_symbol *opt = find_symbol(params, "__tls_get_addr_opt");
    // A mere reference to __tls_get_addr_opt is not enough: without a definition in the link,
    // calls sent there would have no target.
    if (opt == nullptr || !zem_link_is_defined(&opt->root))
      options.no_tls_get_addr_opt = 1;
    else if (!ppc_elf_redirect_tls_get_addr(params, table, opt))
      return false;
  }
  zem_section_record *plt = table->elf.plt_section;
  // The section holds loaded words rather than code under the new layout, so the output header is
  // set to match, without the executable flag.
  if (table->plt_type == PPC_PLT_NEW && plt != nullptr && plt->output_section != nullptr) {
    if (zem_elf_section_extra *extra = zem_elf_section_data(plt->output_section)) {
      extra->header.sh_type = 1;   // SHT_PROGBITS
      extra->header.sh_flags = 3;  // SHF_ALLOC + SHF_WRITE
    }
  }
  *tls_section = set_up_tls_section(output, params);
  return true;
}

int ppc_elf_drop_unused_small_data_bases(zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) return 0;
  for (const sdata_descriptor &sdata : table->sdata) {
    // The table's own base entry is preferred; the lookup by name serves a descriptor whose base
    // was not recorded.
    zem_elf_link_symbol *h = sdata.base ? &sdata.base->elf : find_symbol(params, sdata.base_name);
    // A symbol that an object file refers to, or that already has a dynamic symbol index, must
    // stay as it is.
    if (h == nullptr || h->referenced_by_object || h->dynsym_index != -1) continue;
    // One of the two sections is enough to keep the base, so a link with just the bss half still
    // has it.
    if (in_section_list(params->output, sdata.name) ||
        in_section_list(params->output, sdata.bss_name))
      continue;
    // The hash entry itself stays; the three flags alone make it look like a symbol that no object
    // file defines.
    h->defined_by_object = 0;
    h->made_local = 0;
    h->referenced_by_shared = 1;
  }
  return 1;
}

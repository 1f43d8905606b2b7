// The PowerPC side of the dynamic sections: the sections the backend adds
// to the dynamic owner, its `.dynamic` entries, the words that only the
// final addresses settle (the PLT and GOT pointers of `.dynamic`, the GOT
// header, the glink resolver), and the small hooks that the ELF linker
// asks about dynamic symbols and relocations.
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr uint32_t kBlrl = 0x4e800021;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kRelaSize = 12;

// True when the section has no place in the output: it was never assigned one, was sent to the
// absolute section, or is excluded. Callers must have ruled out null.
bool discarded(const zem_section_record *s) {
  return s->output_section == nullptr || zem_is_abs_section(s->output_section) ||
         (s->flags & ZEM_SEC_EXCLUDE) != 0;
}

// The alignment is a power of two, so 2 means 4 bytes. Null is passed on for the caller to report.
zem_section_record *make_section(zem_file *owner, const char *name, uint32_t flags,
                                 uint32_t alignment_power) {
  zem_section_record *s = zem_add_duplicate_section_with_flags(owner, name, flags);
  if (s != nullptr) s->alignment_power = alignment_power;
  return s;
}

struct text_reloc_walk {
  zem_link_params *params;
};

// Looks for one symbol with dynamic relocations in read-only sections. A single one is enough to
// set DF_TEXTREL, so it then returns false to end the walk; true means keep looking.
bool mark_text_relocs(zem_link_hash_entry *entry, void *data) {
  auto *walk = static_cast<text_reloc_walk *>(data);
  if (entry->type == ZEM_LINK_INDIRECT || entry->type == ZEM_LINK_WARNING) return true;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->elf_type == ZEM_STT_VOK_IFUNC || !ppc_has_readonly_dyn_relocs(ppc_sym(h))) return true;
  walk->params->dt_flags |= DF_TEXTREL;
  return false;
}

// A count of -1 marks a reference that no longer matters; any other count, even zero, keeps the
// symbol live. A null symbol has no references.
bool plt_refs_live(const ppc_elf_link_symbol *h) {
  for (const ppc_plt_ref *ref = h != nullptr ? h->plt_refs : nullptr; ref != nullptr;
       ref = ref->next)
    if (ref->count != -1) return true;
  return false;
}

}  // namespace

// Creates what the dynamic owner still lacks. The GOT and glink sections are made only if the
// table has none yet, while `.dynsbss` is added on each call. Any failure stops the sequence and
// leaves the earlier sections in place.
bool ppc_elf_make_dynamic_sections(zem_file *owner, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  if (table->elf.got_section == nullptr && !ppc_elf_make_got(owner, params)) return false;
  if (!_zem_elf_make_dynamic_sections(owner, params)) return false;
  if (table->glink == nullptr && !ppc_elf_make_glink_sections(owner, params)) return false;
  table->dynsbss = make_section(owner, ".dynsbss", ZEM_SEC_ALLOC | ZEM_SEC_LINKER_CREATED, 0);
  if (table->dynsbss == nullptr) return false;
  // `.rela.sbss` is made only for output that is not position-independent; otherwise `rela_sbss`
  // is left as it was.
  if (!ppc_is_pic_output(params)) {
    table->rela_sbss = make_section(owner, ".rela.sbss", 0x10410b, 2);
    if (table->rela_sbss == nullptr) return false;
    zem_elf_section_data(table->rela_sbss)->header.sh_type = kShtRela;
  }
  // The PLT of the BSS layout is written by the dynamic linker: no contents
  // here. The secure layout gets its loaded, non-executable flags when the
  // PLT kind is chosen.
  if (table->elf.plt_section != nullptr &&
      !zem_assign_section_flags(owner, table->elf.plt_section,
                                table->plt_type == PPC_PLT_VXWORKS ? 0x10011b : 0x100011))
    return false;
  return !table->is_vxworks ||
         vxworks_make_dynamic_sections(owner, params, &table->rela_plt_unloaded);
}

// Reserves the `.dynamic` entries while sizes are still being settled. The zeros for DT_PLTGOT,
// DT_PLTRELSZ, DT_JMPREL and DT_PPC_GOT are placeholders that `ppc_elf_complete_dynamic_sections`
// overwrites once addresses are known; it can only fill entries that were added here.
bool ppc_append_dynamic_tags(zem_link_params *params, ppc_elf_link_table *table,
                             bool has_dynamic_relocs) {
  if (!table->elf.dynamic_sections_made) return true;
  auto add = [&](uint32_t tag, uint32_t value) {
    return _zem_elf_append_dynamic_tag(params, tag, value);
  };
  // DT_DEBUG is a slot the dynamic linker fills at run time for debuggers, which look for it in
  // the main program, so shared libraries get none.
  if (params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE) {
    if (!add(DT_DEBUG, 0)) return false;
  }
  const zem_section_record *plt = table->elf.plt_section;
  if (plt != nullptr && plt->size != 0 && (plt->flags & ZEM_SEC_EXCLUDE) == 0) {
    if (!add(DT_PLTGOT, 0) || !add(DT_PLTRELSZ, 0) || !add(DT_PLTREL, DT_RELA) ||
        !add(DT_JMPREL, 0))
      return false;
  }
  if (table->plt_type == PPC_PLT_NEW && table->glink != nullptr && table->glink->size != 0) {
    if (!add(DT_PPC_GOT, 0)) return false;
    // DT_PPC_OPT is announced only if the optimisation was not switched off and some PLT reference
    // to `tls_get_addr` is still live.
    if (ppc_elf_link_options().no_tls_get_addr_opt == 0 && plt_refs_live(table->tls_get_addr) &&
        !add(DT_PPC_OPT, 1))
      return false;
  }
  if (has_dynamic_relocs) {
    if (!add(DT_RELA, 0) || !add(DT_RELASZ, 0) || !add(DT_RELAENT, kRelaSize)) return false;
  }
  // The walk over all symbols is skipped when the flag is already set. It must come before the
  // test below, which adds DT_TEXTREL from the flag the walk may have just raised.
  if ((params->dt_flags & DF_TEXTREL) == 0) {
    text_reloc_walk walk{params};
    zem_link_hash_walk(&table->elf.root, mark_text_relocs, &walk);
  }
  if ((params->dt_flags & DF_TEXTREL) != 0 && !add(DT_TEXTREL, 0)) return false;
  return !table->is_vxworks || vxworks_add_dynamic_tags(params->output, params);
}

// Runs once output addresses are final: it patches `.dynamic`, then writes the GOT header, the
// VxWorks first PLT entry, the glink resolver and last the unwind data for glink. The GOT pointer
// is worked out first because both `.dynamic` and the resolver use it.
bool ppc_elf_complete_dynamic_sections(zem_file *output, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  const bool big = output->target->data_byte_order == ZEM_ENDIAN_BIG;
  zem_elf_link_symbol *anchor = table->elf.got_symbol;
  // The symbol's offset in its section plus that section's output address: offset 4 in a section
  // at 0x10020000 gives 0x10020004. Without a usable definition it is 0.
  const uint32_t got_pointer =
      anchor != nullptr && zem_link_is_defined(&anchor->root) && anchor->root.def_section != nullptr
          ? anchor->root.def_value + ppc_output_address(anchor->root.def_section)
          : 0;
  const bool dynamic_made = table->elf.dynamic_sections_made != 0;
  zem_section_record *dynamic =
      table->elf.dynamic_symbol != nullptr ? table->elf.dynamic_symbol->root.def_section : nullptr;

  // The `.dynamic` entries that only the final addresses settle.
  if (dynamic_made) {
    ZEM_ASSERT(kSource, table->elf.plt_section != nullptr && dynamic != nullptr);
    if (dynamic != nullptr && dynamic->contents != nullptr) {
      const zem_section_record *rela_plt = table->elf.plt_reloc_section;
      // An entry is a tag word and a value word, 8 bytes together. The bound leaves an incomplete
      // entry at the end alone.
      for (uint32_t at = 0; at + 8 <= dynamic->size; at += 8) {
        uint32_t value;
        switch (ppc_get_word(dynamic->contents + at, big)) {
          // On VxWorks this tag points at the GOT's PLT part; elsewhere it points at the PLT
          // itself.
          case DT_PLTGOT:
            value = ppc_output_address(table->is_vxworks ? table->elf.got_plt_section
                                                         : table->elf.plt_section);
            break;
          case DT_PLTRELSZ:
            value = rela_plt != nullptr ? rela_plt->size : 0;
            break;
          case DT_JMPREL:
            value = ppc_output_address(rela_plt);
            break;
          case DT_PPC_GOT:
            value = got_pointer;
            break;
          default:
            // Here `continue` belongs to the loop, so an entry nobody recognises skips the store
            // below and keeps its value. The VxWorks helper supplies `value` when it returns true.
            if (!table->is_vxworks ||
                !vxworks_fill_dynamic_tag(output, ppc_get_word(dynamic->contents + at, big), &value))
              continue;
            break;
        }
        ppc_put_word(dynamic->contents + at + 4, value, big);
      }
    }
  }

  // The GOT header.
  zem_section_record *got = table->elf.got_section;
  if (got != nullptr && !discarded(got)) {
    // The header is written relative to this symbol, so it must lie in one of the two GOT
    // sections. Past this check `anchor` is known to be non-null and defined.
    const bool in_got =
        anchor != nullptr && zem_link_is_defined(&anchor->root) &&
        (anchor->root.def_section == got || anchor->root.def_section == table->elf.got_plt_section);
    if (!in_got) {
      const zem_section_record *named =
          table->elf.got_plt_section != nullptr ? table->elf.got_plt_section : got;
      params->callbacks->on_error_message("%P: %s not defined in linker created %s\n",
                                          "_GLOBAL_OFFSET_TABLE_", named->name);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    zem_section_record *holder = anchor->root.def_section;
    const uint32_t at = anchor->root.def_value;
    if (table->plt_type == PPC_PLT_OLD) {
      // The word occupies the 4 bytes just before the symbol: with the symbol at 4 it fills bytes
      // 0 to 3. Hence the symbol must be at least 4 in and may sit at the very end.
      const bool fits = at >= 4 && holder->contents != nullptr && at <= holder->size;
      ZEM_ASSERT(kSource, fits);
      // Code can call this `blrl` to learn the GOT's address: the instruction returns at once and
      // leaves the address of the next word, the symbol itself, in the link register.
      if (fits) ppc_put_word(holder->contents + at - 4, kBlrl, big);
    }
    if (dynamic != nullptr && dynamic_made) {
      // Widened to 64 bits so that an offset near the top of the range cannot wrap and pass the
      // test. The word at the symbol holds the address of `.dynamic`.
      const bool fits = holder->contents != nullptr && uint64_t{at} + 4 <= holder->size;
      ZEM_ASSERT(kSource, fits);
      if (fits) ppc_put_word(holder->contents + at, ppc_output_address(dynamic), big);
    }
    zem_elf_section_data(got->output_section)->header.sh_entsize = 4;
  }

  if (table->is_vxworks) vxworks_write_first_plt_entry(output, params, table);

  // The branch table and lazy-binding resolver of the secure PLT.
  if (dynamic_made && table->glink != nullptr && table->glink->contents != nullptr &&
      table->glink->size != 0 && !discarded(table->glink) &&
      table->glink->size >= table->glink_resolver_offset + kGlinkResolverSize &&
      table->glink_resolver_offset != 0)
    ppc_write_glink_resolver(table, params, ppc_elf_link_options(), got_pointer, big);
  // Reached for static output too, and its result decides the whole call.
  return ppc_finish_glink_eh_frame(output, table, params, big);
}

// Tells whether a dynamic symbol belongs in the hash table, that is, whether a lookup by name may
// find it in this output.
bool ppc_elf_symbol_hash_filter(zem_elf_link_symbol *h) {
  const ppc_elf_link_symbol *ph = ppc_sym(h);
  // A function reached through the PLT but defined elsewhere is normally left out. It stays in
  // when its address is compared and an object refers to it strongly, because its PLT entry may
  // then serve as the function's address.
  if (ph->plt_refs != nullptr && !h->defined_by_object &&
      !(h->address_compared && h->strong_ref_by_object))
    return false;
  if (h->made_local || zem_link_is_undefined(&h->root)) return false;
  // A definition whose section did not reach the output has no address to offer.
  if (zem_link_is_defined(&h->root) &&
      (h->root.def_section == nullptr || h->root.def_section->output_section == nullptr))
    return false;
  return true;
}

int ppc_elf_dynamic_reloc_class(const zem_link_params *params, const zem_section_record *section,
                                const zem_elf_reloc_record *relocation) {
  // Everything in `.rela.iplt` runs an indirect-function resolver: those
  // entries go after the ordinary ones, whatever their type.
  const zem_elf_link_table *table = zem_elf_table(params);
  if (table != nullptr && section != nullptr && section == table->ifunc_plt_reloc_section)
    return 3;
  // The low byte of `r_info` is the type and the rest is the symbol index, so 0x16 is type 22,
  // R_PPC_RELATIVE, with symbol 0, and gives class 1. Types not listed share class 0.
  switch (relocation->r_info & 0xff) {
    case R_PPC_RELATIVE:
      return 1;
    case R_PPC_COPY:
      return 2;
    case R_PPC_JMP_SLOT:
      return 4;
    default:
      return 0;
  }
}

// The entry's index and the PLT section are ignored; the address is taken straight from the
// relocation.
uint32_t ppc_elf_plt_entry_address(uint32_t, const zem_section_record *,
                                   const zem_reloc_record *relocation) {
  return relocation->address;
}

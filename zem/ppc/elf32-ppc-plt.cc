// PLT entries of PowerPC links: which dynamic symbols get a PLT entry or a
// copy relocation, where the entries and their glink stubs go, and what the
// final link writes for them (PLT words, JMP_SLOT, IRELATIVE and COPY
// relocations, stubs). Calls and address references of indirect functions
// are sent through their stubs here as well.
#include "support/tentative_work.h"
#include "zem/ppc/elf32-ppc-plt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Takes each dynamic symbol through three stages: settling decides between PLT entry, copy
// relocation and dynamic relocations, sizing reserves the room, and completion writes the
// contents. The stages share the PLT reference list, whose `count` is a number of references until
// sizing turns it into a PLT offset, or -1 for no entry. Sizing and completion must therefore
// judge a symbol by the same conditions, or offsets and section sizes no longer agree. Local
// indirect functions have no completion stage; their relocation and stub are written when the
// first reference to them is relocated.
constexpr const char *kSource = "zem/elf32-ppc";
// Three 32-bit words: offset, info and addend.
constexpr uint32_t kRelaSize = 12;
// Old-layout entries beyond this index take double room; size_plt_refs applies the rule and
// ppc_elf_complete_dynamic_symbol undoes it to find the relocation index.
constexpr uint32_t kOldPltBigIndex = 8192;

// The fast path of `__tls_get_addr_opt` in front of its stub: load the
// module id and offset from the argument, and when the module id is 0
// (the variable is in the static TLS block) return its address at once.
constexpr uint32_t kTlsGetAddrOptWords[8] = {
    0x81630000,  // lwz 11,0(3)
    0x81830004,  // lwz 12,4(3)
    0x7c601b78,  // mr 0,3
    0x2c0b0000,  // cmpwi 11,0
    0x7c6c1214,  // add 3,12,2
    0x4d820020,  // beqlr
    0x7c030378,  // mr 3,0
    0x60000000,  // nop
};

bool is_ifunc(const zem_elf_link_symbol *h) { return h->elf_type == ZEM_STT_VOK_IFUNC; }

bool big_endian_output(const zem_file *output) {
  return output->target->data_byte_order == ZEM_ENDIAN_BIG;
}

// The options record that the emulation handed over; sizing settles its
// pic fix-up choice.
ppc_link_options &options_record() {
  // Casting const away is sound because both records that can be returned, the emulation's and the
  // built-in one, are writable objects.
  return const_cast<ppc_link_options &>(ppc_elf_link_options());
}

// Sizing and writing both ask this, so neither the option nor the table's symbol may change
// between them, or the reserved stub size would be wrong.
bool uses_tls_get_addr_opt_stub(const ppc_elf_link_table *table, const ppc_elf_link_symbol *h) {
  return h == table->tls_get_addr && ppc_elf_link_options().no_tls_get_addr_opt == 0;
}

// A missing section is skipped quietly; the append and put helpers report it later if something
// has to be written there.
void grow(zem_section_record *s, uint32_t bytes) {
  if (s != nullptr) s->size += bytes;
}

// Writes one relocation at entry `index` of `relocs`; false when the
// section is smaller than sizing promised.
bool put_reloc_at(zem_file *output, zem_section_record *relocs, uint32_t index,
                  const zem_elf_reloc_record &rel) {
  // The product is formed in 64 bits so that it cannot wrap. Entry 2, for example, needs a section
  // of at least 36 bytes.
  if (relocs == nullptr || relocs->contents == nullptr ||
      uint64_t{index + 1} * kRelaSize > relocs->size)
    return false;
  zem_elf32_swap_rela_out(output, &rel, relocs->contents + index * kRelaSize);
  return true;
}

// `reloc_count` serves as the write position and moves on success alone. JMP_SLOT relocations
// bypass it, because their place follows from the PLT index.
bool append_reloc(zem_file *output, zem_section_record *relocs, const zem_elf_reloc_record &rel) {
  if (relocs == nullptr || !put_reloc_at(output, relocs, relocs->reloc_count, rel)) return false;
  ++relocs->reloc_count;
  return true;
}

// Returns false in every case so that a caller can report and fail in one statement.
bool report_short_section(const zem_section_record *relocs) {
  _zem_emit_message("%s: more dynamic relocations than were sized",
                    relocs != nullptr ? relocs->name : ".rela");
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// Labels a glink stub: "<addend>[.<section>].plt_pic32.<symbol>" in
// position-independent output, "<addend>[.<section>].plt_call32.<symbol>"
// otherwise.
bool label_stub(ppc_elf_link_table *table, const ppc_plt_ref *ref, const zem_elf_link_symbol *h,
                bool pic) {
  // Eight hex digits and the terminator fit. Addend 0x8000 with section .got2 and symbol foo@@V1
  // gives 00008000.got2.plt_pic32.foo in position-independent output.
  char addend[16];
  snprintf(addend, sizeof addend, "%08x", ref->addend);
  std::string name = addend;
  if (ref->section != nullptr) {
    const char *section = ref->section->name;
    name += '.';
    // The separator was just added, so a leading dot of the section name is skipped to avoid two
    // in a row.
    name += section[0] == '.' ? section + 1 : section;
  }
  name += pic ? ".plt_pic32." : ".plt_call32.";
  // The label names the function, not the version it binds to.
  const char *symbol = h->root.root.string;
  const char *at = strchr(symbol, '@');
  name.append(symbol, at != nullptr ? static_cast<size_t>(at - symbol) : strlen(symbol));
  return ppc_define_glink_label(table, name.c_str(), static_cast<uint32_t>(ref->glink_offset));
}

// Gives the live PLT references of a global symbol their PLT word (or
// slot) and glink stub.
bool size_plt_refs(zem_link_params *params, ppc_elf_link_table *table, zem_elf_link_symbol *h) {
  // All live references of a symbol share one PLT word, made for the first of them. In
  // position-independent output each gets a stub of its own, because the stub depends on the
  // reference's section and addend; otherwise the first stub serves all.
  ppc_elf_link_symbol *ph = ppc_sym(h);
  // The ELF linker decided that the symbol needs no PLT entry (it was made
  // local, or binds locally without being called through the PLT).
  if (h->plt_entry != kPltRefsHeld) ph->plt_refs = nullptr;
  const bool pic = ppc_is_pic_output(params);
  const bool dynamic = table->elf.dynamic_sections_made != 0;
  int32_t plt_offset = -1, glink_offset = -1;
  bool first = true;
  for (ppc_plt_ref *ref = ph->plt_refs; ref != nullptr; ref = ref->next) {
    // References can have been counted down to zero. The value -1 tells the later stages to pass
    // over them.
    if (ref->count <= 0) {
      ref->count = -1;
      continue;
    }
    // Entering the symbol can give it a dynamic index, so this comes before the tests below that
    // read the index.
    if (h->dynsym_index == -1 && !h->made_local && !h->defined_by_object && dynamic &&
        !zem_elf_enter_dynamic_symbol(params, h))
      return false;
    // In a fixed-position program such a function is reached by a direct call, so neither word nor
    // stub is needed. Indirect functions are exempt, since their address is known only after the
    // resolver has run.
    if (!pic && !is_ifunc(h) && (!dynamic || h->made_local || h->dynsym_index == -1)) {
      ref->count = -1;
      continue;
    }
    // Symbols that the dynamic linker can name go in the regular PLT; the others, such as indirect
    // functions of a static program, use the separate ifunc section.
    const bool in_plt = dynamic && h->dynsym_index != -1;
    zem_section_record *plt = in_plt ? table->elf.plt_section : table->elf.ifunc_plt_section;
    if (plt == nullptr || table->glink == nullptr) {
      ref->count = -1;
      continue;
    }
    // A fixed-position program may have the address of a shared library's function built into its
    // code, so the symbol gets the address of its stub or slot as its definition.
    const bool defined_at_entry = !pic && h->defined_by_shared && !h->defined_by_object;
    const uint32_t stub_size =
        uses_tls_get_addr_opt_stub(table, ph) ? kTlsGetAddrOptStubSize : kGlinkStubSize;
    if (!in_plt || table->plt_type == PPC_PLT_NEW) {
      if (first) {
        // One 4-byte word per symbol: a section of 8 bytes gives offset 8 and grows to 12.
        plt_offset = static_cast<int32_t>(plt->size);
        plt->size += 4;
        glink_offset = static_cast<int32_t>(table->glink->size);
        table->glink->size += stub_size;
        if (defined_at_entry) {
          h->root.def_section = table->glink;
          h->root.def_value = static_cast<uint32_t>(glink_offset);
        }
      } else if (pic) {
        // The PLT word from the first reference is reused; only another stub is added.
        glink_offset = static_cast<int32_t>(table->glink->size);
        table->glink->size += stub_size;
      }
    } else if (first) {
      // The first entry also reserves the header at the section's start.
      if (plt->size == 0) plt->size = table->plt_initial_entry_size;
      // Room is reserved by entry size, but the slots that calls reach are spaced by slot size.
      // With a header of 72, entries of 12 and slots of 8, a section of 96 bytes gives index 2 and
      // offset 72 + 16 = 88.
      const uint32_t index = (plt->size - table->plt_initial_entry_size) / table->plt_entry_size;
      plt_offset =
          static_cast<int32_t>(table->plt_initial_entry_size + index * table->plt_slot_size);
      if (defined_at_entry) {
        // In this layout calls go to the PLT slot itself, so the slot and not a glink stub
        // provides the address.
        h->root.def_section = plt;
        h->root.def_value = static_cast<uint32_t>(plt_offset);
      }
      plt->size += table->plt_entry_size;
      if (table->is_vxworks) vxworks_size_plt_entry(table, params, static_cast<uint32_t>(plt_offset));
      // Past 8192 entries each later entry takes a second entry's room.
      if (table->plt_type == PPC_PLT_OLD &&
          (plt->size - table->plt_initial_entry_size) / table->plt_entry_size > kOldPltBigIndex)
        plt->size += table->plt_entry_size;
    }
    // The relocation belongs to the PLT word, so later references add none.
    if (first)
      grow(in_plt ? table->elf.plt_reloc_section : table->elf.ifunc_plt_reloc_section, kRelaSize);
    // From here on `count` is an offset and no longer a number of references. Sizing the same
    // symbol again would misread it and reserve room twice.
    ref->count = plt_offset;
    ref->glink_offset = glink_offset;
    // Only a stub made in this round gets a label; old-layout entries in the regular PLT have no
    // glink stub, and their offset is still -1.
    if (glink_offset != -1 && (first || pic) && ppc_elf_link_options().emit_stub_syms > 0 &&
        !label_stub(table, ref, h, pic))
      return false;
    first = false;
  }
  // No reference was live, so later stages must find neither a PLT need nor a list.
  if (first) {
    h->needs_plt = 0;
    ph->plt_refs = nullptr;
  }
  return true;
}

// The symbol's GOT slots; false when it could not be made dynamic.
// `*done` is set when nothing more is to be sized for it.
bool size_got(zem_link_params *params, ppc_elf_link_table *table, zem_elf_link_symbol *h,
              bool *done) {
  ppc_elf_link_symbol *ph = ppc_sym(h);
  const bool pic = ppc_is_pic_output(params);
  const bool dynamic = table->elf.dynamic_sections_made != 0;
  // These are the symbol conditions under which ppc_pic_fixup builds a stub, and that stub loads
  // the address from the GOT. A word is therefore needed even if no input used the GOT for this
  // symbol.
  const bool fixup_got = !h->defined_by_object && h->protected_in_writable && ph->has_addr16_ha &&
                         ph->has_addr16_lo && ppc_elf_link_options().pic_fixup > 0;
  // `got_entry` is a reference count on entry and a GOT offset, or -1 for none, on return.
  if (h->got_entry <= 0 && !fixup_got) {
    h->got_entry = -1;
    return true;
  }
  if (table->elf.got_section == nullptr) {
    h->got_entry = -1;
    return true;
  }
  if (h->dynsym_index == -1 && !h->made_local && !is_ifunc(h) && dynamic &&
      !zem_elf_enter_dynamic_symbol(params, h))
    return false;
  const bool own_pair = h->defined_by_shared != 0;
  // The TLS access forms recorded in the mask determine how many bytes are needed; zero means that
  // no slot is left to make.
  const uint32_t bytes = ppc_got_bytes(table, ph->tls_mask, own_pair);
  if (bytes == 0) {
    h->got_entry = -1;
    return true;
  }
  h->got_entry = static_cast<int32_t>(ppc_elf_allocate_got(table, bytes));
  // With no dynamic sections and a fixed load address every value is known at link time, so the
  // caller also skips the dynamic relocations.
  if (!pic && !dynamic) {
    *done = true;
    return true;
  }
  // The slot's value is known at link time in a fixed-position program when the symbol is not
  // dynamic, so the slot needs no relocation.
  if (!pic && (h->made_local || h->dynsym_index == -1)) return true;
  if (h->root.type == ZEM_LINK_UNDEFWEAK && zem_elf_visibility(h->st_other) != ZEM_STV_DEFAULT)
    return true;
  // A shared library's own module-id pair needs one relocation, not two.
  const uint32_t relocated =
      bytes -
      ((ph->tls_mask & PPC_TLS_MARK) != 0 && (ph->tls_mask & PPC_TLS_LD) != 0 && own_pair ? 4 : 0);
  // Each 4-byte slot takes one 12-byte relocation. For instance, 16 bytes of slots need 48 bytes,
  // or 36 when the module-id pair saves one. Relocations of indirect functions are collected in
  // the ifunc section.
  grow(is_ifunc(h) ? table->elf.ifunc_plt_reloc_section : table->elf.got_reloc_section,
       relocated / 4 * kRelaSize);
  return true;
}

// The dynamic relocations that the symbol's non-GOT references need.
bool size_dyn_relocs(zem_link_params *params, ppc_elf_link_table *table, zem_elf_link_symbol *h) {
  ppc_elf_link_symbol *ph = ppc_sym(h);
  if (ph->dyn_relocs == nullptr || !table->elf.dynamic_sections_made) return true;
  const uint8_t visibility = zem_elf_visibility(h->st_other);
  if (ppc_is_pic_output(params)) {
    // A symbol that binds locally needs no PC-relative relocations, and
    // the relocate step emits none for what the VxWorks loader relocates.
    const bool local = _zem_elf_symbol_binds_locally(h, params, true);
    // The pointer to the link field lets a node be removed in place. It moves on only when the
    // node stays, so neighbouring empty nodes are all removed.
    for (zem_elf_dyn_reloc_count **p = &ph->dyn_relocs; *p != nullptr;) {
      if (local) {
        (*p)->count -= (*p)->pc_count;
        (*p)->pc_count = 0;
      }
      if ((*p)->count == 0 || vxworks_is_tls_vars(table, (*p)->section))
        *p = (*p)->next;
      else
        p = &(*p)->next;
    }
    if (h->root.type == ZEM_LINK_UNDEFINED &&
        (visibility == ZEM_STV_HIDDEN || visibility == ZEM_STV_INTERNAL)) {
      // A hidden or internal symbol cannot be supplied by another module, so the dynamic linker
      // could do nothing with these relocations.
      ph->dyn_relocs = nullptr;
    } else if (h->root.type == ZEM_LINK_UNDEFWEAK) {
      // With default visibility a library loaded at run time may still define the weak symbol, so
      // it must be dynamic for its relocations to name it. Otherwise it resolves to zero here.
      if (visibility != ZEM_STV_DEFAULT)
        ph->dyn_relocs = nullptr;
      else if (h->dynsym_index == -1 && !h->made_local && !zem_elf_enter_dynamic_symbol(params, h))
        return false;
    }
  } else {
    // In a fixed-position program relocations are dropped when the address is settled at link
    // time. A `non_got_reference` flag that survived ppc_elf_settle_dynamic_symbol means that a
    // copy or PLT address stands in, and the pic fix-up uses the GOT instead.
    if (h->non_got_reference || h->defined_by_object ||
        (h->protected_in_writable && ph->has_addr16_ha && ph->has_addr16_lo &&
         ppc_elf_link_options().pic_fixup > 0)) {
      ph->dyn_relocs = nullptr;
    } else if (h->dynsym_index == -1) {
      if (!h->made_local && !zem_elf_enter_dynamic_symbol(params, h)) return false;
      // Tested again because the call above may have made the symbol dynamic; if it did not, no
      // relocation could name it.
      if (h->made_local || h->dynsym_index == -1) ph->dyn_relocs = nullptr;
    }
  }
  for (zem_elf_dyn_reloc_count *node = ph->dyn_relocs; node != nullptr; node = node->next) {
    // The space goes to the relocation section paired with the section that holds the reference,
    // except for indirect functions, which share the ifunc one.
    zem_section_record *relocs = is_ifunc(h)
                                     ? table->elf.ifunc_plt_reloc_section
                                     : zem_elf_section_data(node->section)->dynamic_reloc_section;
    grow(relocs, node->count * kRelaSize);
  }
  return true;
}

// The copy section of a symbol and the relocation section of its COPY.
struct copy_place {
  zem_section_record *section;
  zem_section_record *relocs;
};

copy_place copy_place_of(ppc_elf_link_table *table, const zem_elf_link_symbol *h) {
  // Small-data references come first: they reach their target by a 16-bit offset from a base
  // register, so the copy must lie in the small-data area whatever the library's section was.
  if (ppc_sym(const_cast<zem_elf_link_symbol *>(h))->has_sda_refs)
    return {table->dynsbss, table->rela_sbss};
  const zem_section_record *defining = h->root.def_section;
  // Data that was read-only in the library goes to the relro copy section if there is one, so it
  // can be write-protected again after relocation.
  if (defining != nullptr && (defining->flags & ZEM_SEC_READONLY) != 0 &&
      table->elf.relro_copy_section != nullptr)
    return {table->elf.relro_copy_section, table->elf.relro_copy_reloc_section};
  return {table->elf.dynbss_section, table->elf.bss_reloc_section};
}

}  // namespace

bool ppc_is_pic_output(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

// Zero stands for a missing or discarded section as well as for a real address 0, so callers
// cannot tell the two apart.
uint32_t ppc_output_address(const zem_section_record *s) {
  return s != nullptr && s->output_section != nullptr
             ? s->output_section->address + s->output_offset
             : 0;
}

uint32_t ppc_symbol_address(const zem_elf_link_symbol *h) {
  if (h == nullptr || !zem_link_is_defined(&h->root) || h->root.def_section == nullptr) return 0;
  return h->root.def_value + ppc_output_address(h->root.def_section);
}

void ppc_put_word(uint8_t *p, uint32_t word, bool big_endian) {
  if (big_endian)
    zem_put_be32(word, p);
  else
    zem_put_le32(word, p);
}

uint32_t ppc_get_word(const uint8_t *p, bool big_endian) {
  return big_endian ? zem_get_be32(p) : zem_get_le32(p);
}

// Tells whether keeping the dynamic relocations would make the dynamic linker write to a loaded
// read-only section. The flags are those of the output section, since that is what gets mapped.
bool ppc_has_readonly_dyn_relocs(const ppc_elf_link_symbol *h) {
  for (const zem_elf_dyn_reloc_count *node = h->dyn_relocs; node != nullptr; node = node->next) {
    const zem_section_record *out = node->section->output_section;
    if (out != nullptr &&
        (out->flags & (ZEM_SEC_ALLOC | ZEM_SEC_READONLY)) == (ZEM_SEC_ALLOC | ZEM_SEC_READONLY))
      return true;
  }
  return false;
}

// Functions are settled first and return early; what remains is data, which may end up with a copy
// relocation. The order of the data tests matters, since each one that returns rules out the copy
// for those below. False means that an error was set.
bool ppc_elf_settle_dynamic_symbol(zem_link_params *params, zem_elf_link_symbol *h) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  ppc_elf_link_symbol *ph = ppc_sym(h);
  ZEM_ASSERT(kSource, table->elf.dynamic_owner != nullptr);

  // Functions: a PLT entry, unless no call needs one.
  if (h->elf_type == ZEM_STT_FUNC || is_ifunc(h) || h->needs_plt) {
    bool live = false;
    for (const ppc_plt_ref *ref = ph->plt_refs; ref != nullptr; ref = ref->next)
      live = live || ref->count > 0;
    // The same test as in ppc_elf_redirect_tls_get_addr: the call is bound at link time, or goes
    // to a weak symbol that no other module can define.
    const bool local_call =
        _zem_elf_symbol_binds_locally(h, params, true) ||
        (zem_elf_visibility(h->st_other) != ZEM_STV_DEFAULT && h->root.type == ZEM_LINK_UNDEFWEAK);
    // An indirect function keeps its references even if it binds locally, because its target is
    // still picked at run time.
    if (!live || (!is_ifunc(h) && local_call)) {
      ph->plt_refs = nullptr;
      h->needs_plt = 0;
      h->address_compared = 0;
    } else if (!is_ifunc(h) && !table->is_vxworks && !ph->has_sda_refs) {
      // The PLT stub can stand for the function's address unless a text
      // relocation would be needed anyway.
      if (h->address_compared && !ppc_has_readonly_dyn_relocs(ph)) {
        // With no relocation in read-only output, dynamic relocations can supply the real address.
        // Clearing `non_got_reference` makes size_dyn_relocs keep them, and clearing
        // `address_compared` leaves the symbol's final value at 0.
        h->address_compared = 0;
        h->non_got_reference = 0;
      } else if (!h->strong_ref_by_object && h->non_got_reference &&
                 !ppc_has_readonly_dyn_relocs(ph)) {
        // A function that is only weakly referenced also keeps its dynamic relocations, so its
        // address is settled at run time.
        h->non_got_reference = 0;
      }
    }
    // The flag concerns data. Clearing it keeps the pic fix-up away from functions.
    h->protected_in_writable = 0;
    return true;
  }

  ph->plt_refs = nullptr;
  // A weak alias of a shared library's definition follows its strong alias.
  zem_elf_link_symbol *alias =
      h->defined_by_shared && zem_link_is_defined(&h->root) ? h->alias_or_hash.alias : nullptr;
  // Both names must end at the same address, so the alias takes over the strong symbol's place and
  // its copy decision. That symbol must have been settled before for these values to be final.
  if (alias != nullptr && alias != h) {
    ZEM_ASSERT(kSource, zem_link_is_defined(&alias->root));
    h->root.def_section = alias->root.def_section;
    h->root.def_value = alias->root.def_value;
    h->non_got_reference = alias->non_got_reference;
    return true;
  }
  // Position-independent output keeps dynamic relocations instead of copying, and a symbol reached
  // through the GOT alone has its address in its slot.
  if (ppc_is_pic_output(params) || !h->non_got_reference) {
    h->protected_in_writable = 0;
    return true;
  }
  // Protected data of a shared library is never copied: its non-PIC
  // accesses go through the GOT (pic fix-up) or keep dynamic relocations.
  if (h->protected_in_writable) {
    ppc_link_options &options = options_record();
    // Only the undecided value 0 becomes 1; an explicit -1 stays off. The record is shared, so the
    // choice holds for the whole link and must be made before any GOT space is sized.
    if (ph->has_addr16_ha && ph->has_addr16_lo && options.pic_fixup == 0) options.pic_fixup = 1;
    h->non_got_reference = 0;
    return true;
  }
  if (params->no_copy_relocs) {
    h->non_got_reference = 0;
    return true;
  }
  // Relocations in writable sections can be applied at load time, which makes the copy needless.
  // Small-data references and VxWorks output do not take this way out.
  if (!ph->has_sda_refs && !table->is_vxworks && !h->defined_by_object &&
      !ppc_has_readonly_dyn_relocs(ph)) {
    h->non_got_reference = 0;
    return true;
  }

  // A copy would give the program its own object, while the library keeps
  // using its protected one: the two would disagree on its address.
  if (h->protected_shared_definition) {
    params->callbacks->on_error_message("%P: copy reloc against protected `%T' is dangerous\n",
                                        h->root.root.string);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  const copy_place place = copy_place_of(table, h);
  ZEM_ASSERT(kSource, place.section != nullptr);
  if (place.section == nullptr) return true;
  const zem_section_record *defining = h->root.def_section;
  // With no loaded contents or a size of zero there is nothing to copy, so no COPY relocation is
  // reserved; the symbol is still placed in the section below.
  if (defining != nullptr && (defining->flags & ZEM_SEC_ALLOC) != 0 && h->size != 0) {
    ZEM_ASSERT(kSource, place.relocs != nullptr);
    grow(place.relocs, kRelaSize);
    // Pairs the room reserved just above with the relocation that ppc_elf_complete_dynamic_symbol
    // writes.
    h->needs_copy_reloc = 1;
  }
  return _zem_elf_settle_copy_reloc(params, h, place.section);
}

bool ppc_define_glink_label(ppc_elf_link_table *table, const char *name, uint32_t offset) {
  zem_link_hash_entry *entry = zem_link_hash_lookup(&table->elf.root, name, true, true, false);
  if (entry == nullptr) return false;
  // A symbol that already has this name is left as it is, and that counts as success.
  if (entry->type != ZEM_LINK_NEW) return true;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  entry->type = ZEM_LINK_DEFINED;
  entry->def_section = table->glink;
  entry->def_value = offset;
  entry->linker_defined = 1;
  h->referenced_by_object = 1;
  h->defined_by_object = 1;
  h->strong_ref_by_object = 1;
  // Being local keeps the label out of the dynamic symbol table.
  h->made_local = 1;
  h->not_seen_by_elf = 0;
  return true;
}

bool ppc_elf_redirect_tls_get_addr(zem_link_params *params, ppc_elf_link_table *table,
                                   zem_elf_link_symbol *opt) {
  zem_elf_link_symbol *tga = table->tls_get_addr != nullptr ? &table->tls_get_addr->elf : nullptr;
  // True here and below means that nothing had to be redirected; false is kept for a failure to
  // enter the symbol again.
  if (!table->elf.dynamic_sections_made || tga == nullptr || tga == opt) return true;
  if (tga->elf_type != ZEM_STT_FUNC && !tga->needs_plt) return true;
  if (_zem_elf_symbol_binds_locally(tga, params, true) ||
      (zem_elf_visibility(tga->st_other) != ZEM_STV_DEFAULT &&
       tga->root.type == ZEM_LINK_UNDEFWEAK))
    return true;
  bool called = false;
  for (const ppc_plt_ref *ref = ppc_sym(tga)->plt_refs; ref != nullptr; ref = ref->next)
    called = called || ref->count > 0;
  if (!called) return true;

  // The old name now forwards to the optimised one, which takes over its references.
  // ppc_elf_size_dynamic_symbol passes over indirect entries, so those references are not sized
  // twice.
  tga->root.type = ZEM_LINK_INDIRECT;
  tga->root.link = &opt->root;
  ppc_elf_merge_indirect_symbol(params, opt, tga);
  opt->made_local = 0;
  if (opt->dynsym_index != -1) {
    // Entered again under its own name.
    opt->dynsym_index = -1;
    // The reference to the old name string is given up first, so that re-entering does not leave
    // it counted twice.
    if (table->elf.dynstr != nullptr) zem_elf_strtab_unref(table->elf.dynstr, opt->dynstr_offset);
    if (!zem_elf_enter_dynamic_symbol(params, opt)) return false;
  }
  // uses_tls_get_addr_opt_stub compares against this pointer, so the longer stub now goes to the
  // redirected symbol.
  table->tls_get_addr = ppc_sym(opt);
  return true;
}

bool ppc_elf_size_dynamic_symbol(zem_link_params *params, ppc_elf_link_table *table,
                                 zem_elf_link_symbol *h) {
  // These entries only forward to another symbol, which is sized in its own right.
  if (h->root.type == ZEM_LINK_INDIRECT || h->root.type == ZEM_LINK_WARNING) return true;
  // Indirect functions need their PLT word and stub even in a static link. The PLT comes first
  // because it may make the symbol dynamic, which the GOT sizing then takes into account.
  if ((table->elf.dynamic_sections_made || is_ifunc(h)) && !size_plt_refs(params, table, h))
    return false;
  bool done = false;
  if (!size_got(params, table, h, &done)) return false;
  return done || size_dyn_relocs(params, table, h);
}

bool ppc_elf_complete_dynamic_symbol(zem_file *output, zem_link_params *params,
                                     zem_elf_link_symbol *h, zem_elf_raw_symbol *symbol) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  ZEM_ASSERT(kSource, table->elf.dynamic_owner != nullptr);
  ppc_elf_link_symbol *ph = ppc_sym(h);
  const ppc_link_options &options = ppc_elf_link_options();
  const bool pic = ppc_is_pic_output(params);
  const bool big = big_endian_output(output);
  // The same choice of section as in size_plt_refs; a difference would apply an offset to the
  // wrong section.
  const bool in_plt = table->elf.dynamic_sections_made && h->dynsym_index != -1;
  zem_section_record *plt = in_plt ? table->elf.plt_section : table->elf.ifunc_plt_section;

  bool first = true;
  for (ppc_plt_ref *ref = ph->plt_refs; ref != nullptr; ref = ref->next) {
    if (ref->count == -1) continue;
    // Offsets are multiples of 4, so bit 0 is free for the mark that ppc_ifunc_relocation uses; it
    // is masked off here.
    const uint32_t offset = static_cast<uint32_t>(ref->count) & ~1u;
    if (first) {
      zem_elf_reloc_record rel{};
      rel.r_offset = ppc_output_address(plt) + offset;
      if (in_plt && table->is_vxworks) {
        if (!vxworks_write_plt_entry(output, params, table, h, offset)) return false;
      } else if (in_plt) {
        uint32_t index;
        if (table->plt_type == PPC_PLT_NEW) {
          // One word per entry, so the word at offset 12 has relocation 3.
          index = offset / 4;
          // Until the dynamic linker binds it, the PLT word sends the call
          // to the branch-table slot that names this entry.
          if (plt->contents != nullptr && offset + 4 <= plt->size) {
            // The branch table also has 4 bytes per entry, so the PLT offset can be used in it
            // unchanged.
            const uint32_t slot =
                ppc_output_address(table->glink) + table->glink_resolver_offset + offset;
            if (big)
              zem_put_be32(slot, plt->contents + offset);
            else
              zem_put_le32(slot, plt->contents + offset);
          }
        } else {
          // With a header of 72 and slots of 8, offset 88 gives index 2. Beyond 8192 the double
          // room is taken out again: the entry after index 8192 was sized at index 8194, and 8194
          // - 2 / 2 = 8193 is its relocation.
          index = (offset - table->plt_initial_entry_size) / table->plt_slot_size;
          if (table->plt_type == PPC_PLT_OLD && index > kOldPltBigIndex)
            index -= (index - kOldPltBigIndex) / 2;
        }
        // ELF32 packs the symbol index above an 8-bit type, so dynamic symbol 5 contributes 0x500.
        rel.r_info = (static_cast<uint32_t>(h->dynsym_index) << 8) | R_PPC_JMP_SLOT;
        // Written by position and not appended, because a relocation's index has to match its PLT
        // entry.
        if (!put_reloc_at(output, table->elf.plt_reloc_section, index, rel))
          return report_short_section(table->elf.plt_reloc_section);
      } else {
        // An indirect function without a dynamic symbol: the resolver runs
        // when the program starts and its answer fills the `.iplt` word.
        ZEM_ASSERT(kSource, is_ifunc(h) && h->defined_by_object && zem_link_is_defined(&h->root));
        // No symbol index is set; the addend carries the resolver's address.
        rel.r_info = R_PPC_IRELATIVE;
        rel.r_addend = static_cast<int32_t>(ppc_symbol_address(h));
        if (!append_reloc(output, table->elf.ifunc_plt_reloc_section, rel))
          return report_short_section(table->elf.ifunc_plt_reloc_section);
      }
      const uint32_t stub =
          ppc_output_address(table->glink) + (static_cast<uint32_t>(ref->glink_offset) & ~1u);
      if (h->defined_by_object) {
        // The stub stands for the function wherever its address is taken.
        if (is_ifunc(h) && !pic && table->glink->output_section != nullptr) {
          symbol->st_shndx = zem_elf_section_index_of(output, table->glink->output_section);
          symbol->st_value = stub;
        }
      } else {
        // The definition made during sizing served this link only, so the dynamic symbol goes out
        // as undefined. A nonzero value is kept when the function's address is compared and
        // strongly referenced, so that all modules agree on the stub's address.
        symbol->st_shndx = ZEM_SHN_UNDEF;
        if (!(h->address_compared && h->strong_ref_by_object)) symbol->st_value = 0;
      }
    }
    // These are the cases in which size_plt_refs reserved a stub: none for old-layout entries in
    // the regular PLT, and one per symbol in fixed-position output.
    if ((table->plt_type == PPC_PLT_NEW || !in_plt) && (first || pic) &&
        table->glink->contents != nullptr) {
      uint32_t at = static_cast<uint32_t>(ref->glink_offset) & ~1u;
      const uint32_t need =
          uses_tls_get_addr_opt_stub(table, ph) ? kTlsGetAddrOptStubSize : kGlinkStubSize;
      if (uint64_t{at} + need > table->glink->size) return report_short_section(table->glink);
      // The eight words take 32 bytes, and the ordinary stub written next follows them at the
      // advanced position.
      if (need == kTlsGetAddrOptStubSize) {
        for (uint32_t word : kTlsGetAddrOptWords) {
          if (big)
            zem_put_be32(word, table->glink->contents + at);
          else
            zem_put_le32(word, table->glink->contents + at);
          at += 4;
        }
      }
      ppc_write_glink_stub(table, ref, plt, table->glink->contents + at, params, options, big);
    }
    first = false;
  }

  // Settling placed the symbol in a copy section, so its address is now the destination of the
  // copy. The relocation section must be the one in which copy_place_of had room reserved.
  if (h->needs_copy_reloc) {
    ZEM_ASSERT(kSource, h->dynsym_index != -1);
    // The symbol now lives in its copy section.
    zem_section_record *relocs = ph->has_sda_refs ? table->rela_sbss
                                 : h->root.def_section == table->elf.relro_copy_section
                                     ? table->elf.relro_copy_reloc_section
                                     : table->elf.bss_reloc_section;
    zem_elf_reloc_record rel{};
    rel.r_offset = ppc_symbol_address(h);
    rel.r_info = (static_cast<uint32_t>(h->dynsym_index) << 8) | R_PPC_COPY;
    if (!append_reloc(output, relocs, rel)) return report_short_section(relocs);
  }
  return true;
}

namespace {

// The PLT list of the item's symbol when it is an indirect function.
ppc_plt_ref **ifunc_list_of(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  if (!ppc_item_is_ifunc(item)) return nullptr;
  if (item.h != nullptr) return &ppc_sym(item.h)->plt_refs;
  // In an ELF symbol table `sh_info` is the index of the first global symbol, so it bounds the
  // per-file arrays for local ones.
  const uint32_t locals = zem_elf_data(walk.input)->symtab_header.sh_info;
  const ppc_local_arrays arrays = ppc_local_arrays_of(walk.input, locals);
  return arrays.plt != nullptr && item.symbol_index < locals ? &arrays.plt[item.symbol_index]
                                                             : nullptr;
}

}  // namespace

// Null tells the caller that the reference has no ifunc entry to go with, or that the target does
// not use this section.
zem_section_record *ppc_ifunc_reloc_section(const ppc_reloc_walk &walk,
                                            const ppc_reloc_item &item) {
  if (ifunc_list_of(walk, item) == nullptr) return nullptr;
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr || table->is_vxworks) return nullptr;
  return table->elf.ifunc_plt_reloc_section;
}

// Points a reference to an indirect function at its stub or PLT slot by replacing
// `item.relocation`. References it does not handle are left unchanged and answered with true;
// false means that a reserved section was too small.
bool ppc_ifunc_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  ppc_plt_ref **list = ifunc_list_of(walk, item);
  if (list == nullptr) return true;
  tentative_work_checkpoint();  // shared linker sections and symbol state
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr || table->is_vxworks) return true;
  const bool pic = ppc_is_pic_output(walk.params);
  // In position-independent output only branches go through the stub; address references are left
  // as they are.
  if (pic && !ppc_is_branch_reloc(item.type)) return true;
  const uint32_t entry_addend = static_cast<uint32_t>(item.rel->r_addend);
  // The key must match the one under which the reference was recorded. A PLTREL24 with addend
  // 0x8000 looks for (got2, 0x8000), while one with addend 0 uses the shared key (null, 0).
  const bool keyed = pic && item.type == R_PPC_PLTREL24 && entry_addend >= 0x8000;
  ppc_plt_ref *ref = ppc_find_plt_ref(*list, keyed ? walk.got2 : nullptr, keyed ? entry_addend : 0);
  if (ref == nullptr || ref->count == -1) return true;

  const bool dynamic = table->elf.dynamic_sections_made != 0;
  const bool without_dynsym = !dynamic || item.h == nullptr || item.h->dynsym_index == -1;
  if (pic && ref->section != walk.got2 && table->plt_type != PPC_PLT_NEW && without_dynsym)
    ppc_report_at(walk, item, "%X%P: %H: unsupported bss-plt -fPIC ifunc %s\n",
                  ppc_item_name(walk, item));

  zem_section_record *iplt = table->elf.ifunc_plt_section;
  if (item.h == nullptr) {
    // Bit 0 of `count` marks the relocation as written, so 8 becomes 9 and further references to
    // this entry add nothing.
    if ((ref->count & 1) == 0) {
      zem_elf_reloc_record rel{};
      rel.r_offset = ppc_output_address(iplt) + static_cast<uint32_t>(ref->count);
      rel.r_info = R_PPC_IRELATIVE;
      // `item.relocation` still holds the resolver's address here; it is replaced by the stub's
      // address further down, so this must come first.
      rel.r_addend = static_cast<int32_t>(item.relocation);
      if (!append_reloc(walk.output, table->elf.ifunc_plt_reloc_section, rel)) {
        report_short_section(table->elf.ifunc_plt_reloc_section);
        return false;
      }
      ref->count |= 1;
    }
    // The stub has a mark of its own in bit 0 of `glink_offset`, which is set only after the stub
    // has been written.
    if ((ref->glink_offset & 1) == 0) {
      const uint32_t at = static_cast<uint32_t>(ref->glink_offset);
      if (table->glink->contents == nullptr || uint64_t{at} + kGlinkStubSize > table->glink->size) {
        report_short_section(table->glink);
        return false;
      }
      ppc_write_glink_stub(table, ref, iplt, table->glink->contents + at, walk.params,
                           *walk.options, big_endian_output(walk.output));
      ref->glink_offset |= 1;
    }
  }
  item.unresolved = false;
  // The reference goes to the glink stub unless the symbol is dynamic under the old layout, where
  // the PLT slot itself is the call target. Both offsets are freed of their mark bit first.
  if (table->plt_type == PPC_PLT_NEW || without_dynsym)
    item.relocation =
        ppc_output_address(table->glink) + (static_cast<uint32_t>(ref->glink_offset) & ~1u);
  else
    item.relocation =
        ppc_output_address(table->elf.plt_section) + (static_cast<uint32_t>(ref->count) & ~1u);
  return true;
}

// The reference scan of a PowerPC input section: what every symbol will
// need (GOT slots by kind, PLT references, dynamic relocations, small-data
// pointers), and the linker-made sections that the scan brings into being.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-sections.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
// The ELF dynamic flag DF_STATIC_TLS. The scan sets it in a PIC link when code uses fixed
// thread-pointer offsets, because such a module needs its TLS block in the static area laid out at
// program start.
constexpr uint32_t kStaticTls = 0x10;
// The ELF common-symbol index with its upper 16 bits set, so it matches `st_shndx` only in that
// widened 32-bit form; the plain 16-bit 0xfff2 would not compare equal.
constexpr uint32_t kShnCommon = 0xfffffff2;

bool is_pic(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

// Types whose dynamic relocation may go away when the symbol binds locally.
bool must_be_dynamic(const zem_link_params *params, uint32_t type) {
  // False means the value is settled at link time once the symbol is known to bind inside the
  // output. A PC-relative distance qualifies because the place and the target move together when
  // the module is loaded.
  if (type == R_PPC_REL32 || (type >= R_PPC_REL24 && type <= R_PPC_REL14_BRNTAKEN)) return false;
  const bool executable = params->output_kind != ZEM_OUTPUT_SHARED;
  // An executable, which here includes a PIE, knows the thread-pointer offsets of its own TLS
  // symbols at link time; a shared library does not, so for it these types stay dynamic.
  if (executable && ((type >= R_PPC_TPREL16 && type <= R_PPC_TPREL32))) return false;
  return true;
}

// The first input that needs a linker-made section becomes the owner of all that are requested
// through here. Later calls return the same file, whatever input they pass.
zem_file *dynamic_owner(ppc_elf_link_table *table, zem_file *input) {
  if (table->elf.dynamic_owner == nullptr) table->elf.dynamic_owner = input;
  return table->elf.dynamic_owner;
}

// Callers pass the scan's `ph`, which is null for a local symbol; there is then nothing to mark.
void mark_small_data(ppc_elf_link_symbol *h) {
  if (h == nullptr) return;
  h->has_sda_refs = 1;
  h->elf.non_got_reference = 1;
}

void mark_base_referenced(const sdata_descriptor &d) {
  if (d.base != nullptr) d.base->elf.referenced_by_object = 1;
}

// What a scan of one section needs at hand.
struct scan_state {
  zem_file *input;
  zem_link_params *params;
  zem_section_record *section;
  ppc_elf_link_table *table;
  zem_section_record *got2;
  uint32_t local_count;
  bool pic;
};

// One dynamic relocation more for the relocation at hand.
bool count_dynamic(scan_state &st, uint32_t type, zem_elf_link_symbol *h,
                   const zem_elf_raw_symbol *local, zem_section_record *local_section) {
  // Decides whether this relocation may have to be left to the dynamic linker. In PIC output,
  // ADDR32 counts for every symbol, while REL24 counts only for a global that can be overridden,
  // is weak, or has no definition in an object so far. In other output only globals count, and
  // only weak or so far undefined ones. A relocation that does not count is still a success, so
  // the answer is true.
  bool counted;
  if (st.pic) {
    counted = must_be_dynamic(st.params, type) ||
              (h != nullptr && !(elf_binds_symbolically(h, st.params) && h->defined_by_object &&
                                 h->root.type != ZEM_LINK_DEFWEAK));
  } else {
    counted = h != nullptr && (h->root.type == ZEM_LINK_DEFWEAK || !h->defined_by_object);
  }
  if (!counted) return true;
  zem_file *owner = dynamic_owner(st.table, st.input);
  if (_zem_elf_dynamic_reloc_section_for(st.section, owner, 2, st.input, true) == nullptr)
    return false;
  if (h != nullptr) {
    ppc_elf_link_symbol *ph = ppc_sym(h);
    // Only the head of the list is compared. A section's relocations are scanned in one run and
    // new nodes go to the front, so a node for this section, if there is one, is already first.
    zem_elf_dyn_reloc_count *node = ph->dyn_relocs;
    if (node == nullptr || node->section != st.section) {
      node = static_cast<zem_elf_dyn_reloc_count *>(
          zem_pool_alloc(st.input, sizeof(zem_elf_dyn_reloc_count)));
      if (node == nullptr) return false;
      *node = {ph->dyn_relocs, st.section, 0, 0};
      ph->dyn_relocs = node;
    }
    // `count` covers all relocations from this section against the symbol, and `pc_count` the
    // subset that can be dropped if the symbol binds locally. With one ADDR32 and two REL32 in a
    // shared library they end as 3 and 2.
    ++node->count;
    if (!must_be_dynamic(st.params, type)) ++node->pc_count;
    return true;
  }
  const bool ifunc = local != nullptr && (local->st_info & 0xf) == ZEM_STT_VOK_IFUNC;
  // Counts against a local symbol hang on the section that defines the symbol, not on the one
  // being scanned; the scanned section stands in when the symbol has no ordinary section.
  // ppc_elf_gc_release_counts clears the list by the same ownership.
  zem_section_record *keeper = local_section != nullptr ? local_section : st.section;
  auto **head = reinterpret_cast<ppc_local_dyn_relocs **>(
      &zem_elf_section_data(keeper)->local_dynamic_relocs);
  ppc_local_dyn_relocs *node = *head;
  // A scanned section can own two nodes in a list, one for indirect functions and one for the
  // rest, and both sit at the front. Looking at the first two is therefore enough: if the list
  // begins with an ifunc node and then a plain node for this section, a further plain relocation
  // finds the second.
  if (node != nullptr && !(node->section == st.section && node->ifunc == ifunc)) {
    node = node->next;
    if (node != nullptr && !(node->section == st.section && node->ifunc == ifunc)) node = nullptr;
  }
  if (node == nullptr) {
    node = static_cast<ppc_local_dyn_relocs *>(
        zem_pool_alloc(st.input, sizeof(ppc_local_dyn_relocs)));
    if (node == nullptr) return false;
    *node = {*head, st.section, 0, ifunc};
    *head = node;
    st.table->has_local_dyn_relocs = 1;
  }
  ++node->count;
  return true;
}

// A section with TLS relocations, and its file: the TLS optimisation visits
// only the files marked here.
void mark_tls_reloc(zem_file *input, zem_section_record *section) {
  section->format_flags |= PPC_SEC_HAS_TLS_RELOC;
  ppc_elf_data(input)->flags |= PPC_FILE_TLS_RELOC_SEEN;
}

zem_section_record *local_section_of(zem_file *input, const zem_elf_raw_symbol *local) {
  if (local == nullptr) return nullptr;
  const uint32_t index = local->st_shndx;
  // Index 0 is undefined, and indices from 0xff00 up are reserved ones such as absolute and
  // common; none of them names a real section, so the answer is null. The 32-bit comparison also
  // covers the widened form of kShnCommon.
  if (index == 0 || index >= 0xff00u) return nullptr;
  return zem_elf_section_at_index(input, index);
}

}  // namespace

bool ppc_elf_make_got(zem_file *owner, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) return false;
  // The generic sections must exist before their flags can be changed. On VxWorks the GOT keeps
  // the flags that the generic code gave it.
  if (!_zem_elf_make_got_sections(owner, params)) return false;
  if (!table->is_vxworks &&
      !zem_assign_section_flags(owner, table->elf.got_section,
                                0x104113 /* the GOT holds an instruction */))
    return false;
  return true;
}

bool ppc_elf_make_small_data_section(zem_file *owner, zem_link_params *params, uint32_t extra_flags,
                                     sdata_descriptor *descriptor) {
  zem_section_record *s =
      zem_add_duplicate_section_with_flags(owner, descriptor->name, extra_flags | 0x104103);
  if (s == nullptr) return false;
  descriptor->pointer_section = s;
  // The owner may already have a section of this name, and the new one is added beside it. The
  // base symbol is anchored to the first section of that name, while the pointers go into the new
  // one.
  zem_section_record *first = zem_find_section(owner, descriptor->name);
  zem_elf_link_symbol *h =
      _zem_elf_define_dynamic_anchor(owner, params, first, descriptor->base_name);
  if (h == nullptr) return false;
  // Placing the base 32 KiB into the section lets a signed 16-bit offset reach a full 64 KiB: byte
  // 0 is at base - 0x8000 and byte 0xffff at base + 0x7fff.
  h->root.def_value = 0x8000;
  descriptor->base = ppc_sym(h);
  return true;
}

// Runs once per link, when the first scan that needs it finds `glink` null. It also creates both
// small-data descriptors' sections and base symbols, which the relocation loop relies on.
bool ppc_elf_make_glink_sections(zem_file *owner, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) return false;
  const ppc_link_options &options = ppc_elf_link_options();
  zem_section_record *s = zem_add_duplicate_section_with_flags(owner, ".glink", 0x10411b);
  if (s == nullptr) return false;
  // The power 6 gives 64-byte alignment when the ppc476 workaround is on; otherwise 4 gives 16
  // bytes.
  s->alignment_power = options.ppc476_workaround ? 6 : 4;
  table->glink = s;
  if (!params->no_generated_unwind_info) {
    s = zem_add_duplicate_section_with_flags(owner, ".eh_frame", 0x10410b);
    if (s == nullptr) return false;
    s->alignment_power = 2;
    table->glink_eh_frame = s;
  }
  s = zem_add_duplicate_section_with_flags(owner, ".iplt", 0x100001);
  if (s == nullptr) return false;
  s->alignment_power = 4;
  table->elf.ifunc_plt_section = s;
  s = zem_add_duplicate_section_with_flags(owner, ".rela.iplt", 0x10410b);
  if (s == nullptr) return false;
  s->alignment_power = 2;
  // Type 4 is SHT_RELA in the ELF standard, matching the addend-carrying entries that this section
  // holds.
  zem_elf_section_data(s)->header.sh_type = 4;
  table->elf.ifunc_plt_reloc_section = s;
  return ppc_elf_make_small_data_section(owner, params, 0, &table->sdata[0]) &&
         ppc_elf_make_small_data_section(owner, params, ZEM_SEC_READONLY, &table->sdata[1]);
}

// Reserves one four-byte pointer in the descriptor's section for each distinct pair of symbol and
// addend. Repeated references share a slot, so the function may be called for every relocation.
bool ppc_elf_make_linker_section_pointer(zem_file *input, sdata_descriptor *descriptor,
                                         zem_elf_link_symbol *h, uint32_t local_count,
                                         const zem_elf_reloc_record &rel) {
  ZEM_ASSERT(kSource, descriptor != nullptr && descriptor->pointer_section != nullptr);
  if (descriptor == nullptr || descriptor->pointer_section == nullptr) return false;
  void **head;
  if (h != nullptr) {
    head = &ppc_sym(h)->linker_section_pointers;
  } else {
    ZEM_ASSERT(kSource, ppc_elf_is_ppc_file(input));
    ppc_elf_file_data *data = ppc_elf_data(input);
    const uint32_t index = rel.r_info >> 8;
    if (index >= local_count) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    // The per-file array of list heads is made at the first local request, zeroed so that every
    // list starts empty. It has one element per local symbol, hence the index check before it.
    if (data->local_section_pointers == nullptr) {
      data->local_section_pointers =
          static_cast<void **>(zem_pool_zalloc_array(input, local_count, sizeof(void *)));
      if (data->local_section_pointers == nullptr) return false;
    }
    head = &data->local_section_pointers[index];
  }
  const uint32_t addend = static_cast<uint32_t>(rel.r_addend);
  for (auto *p = static_cast<ppc_section_pointer *>(*head); p != nullptr; p = p->next)
    if (p->addend == addend && p->descriptor == descriptor) return true;
  auto *node = static_cast<ppc_section_pointer *>(zem_pool_alloc(input, sizeof(ppc_section_pointer)));
  if (node == nullptr) return false;
  // The new slot's offset is the section size before it grows: with 8 bytes in use the pointer is
  // placed at 8 and the size becomes 12. Reading the size after the increment would point at the
  // next slot.
  zem_section_record *s = descriptor->pointer_section;
  *node = {static_cast<ppc_section_pointer *>(*head), s->size, addend, descriptor, false};
  *head = node;
  s->size += 4;
  s->alignment_power = 2;
  return true;
}

bool ppc_elf_adjust_added_symbol(zem_file *input, zem_link_params *params,
                                 zem_elf_raw_symbol *symbol, const char **, uint32_t *,
                                 zem_section_record **section, uint32_t *value) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  zem_file *output = params->output;
  const bool ppc_output = zem_elf_is_elf_handle(output) &&
                          zem_elf_hooks_of(output)->format_id == ZEM_ELF_POWERPC_ID;
  // A common symbol no larger than the input's small-data limit is moved to a linker-made .sbss so
  // that small-data addressing can reach it. With a limit of 8, an 8-byte common moves and a
  // 12-byte one stays. The value handed back is the size, as is usual for a common symbol.
  if (symbol->st_shndx == kShnCommon && params->output_kind != ZEM_OUTPUT_RELOCATABLE &&
      ppc_output && table != nullptr && symbol->st_size <= zem_elf_data(input)->gp_size) {
    if (table->sbss == nullptr) {
      zem_file *owner = dynamic_owner(table, input);
      table->sbss = zem_add_duplicate_section_with_flags(owner, ".sbss", 0x101000);
      if (table->sbss == nullptr) return false;
    }
    *section = table->sbss;
    *value = symbol->st_size;
  }
  // Only indirect functions from ordinary inputs mark the output; one that is merely seen in a
  // shared library does not.
  if ((symbol->st_info & 0xf) == ZEM_STT_VOK_IFUNC &&
      (input->file_flags & ZEM_F_DYNAMIC) == 0 && zem_elf_is_elf_handle(output))
    zem_elf_data(output)->osabi_symbols |= 3;
  return true;
}

bool ppc_elf_scan_relocs(zem_file *input, zem_link_params *params, zem_section_record *section,
                         const zem_elf_reloc_record *relocs) {
  // A relocatable link keeps its relocations for a later link, and a section that is not loaded
  // needs no run-time support, so neither contributes counts. ppc_elf_gc_release_counts leaves
  // early on the same test, which keeps the two in balance.
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE || (section->flags & ZEM_SEC_ALLOC) == 0)
    return true;
  ZEM_ASSERT(kSource, ppc_elf_is_ppc_file(input));
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) ZEM_ABORT(kSource, "ppc_elf_scan_relocs");
  // This must come before the loop: the small-data cases below use the base symbols and pointer
  // sections that it sets up.
  if (table->glink == nullptr && !ppc_elf_make_glink_sections(dynamic_owner(table, input), params))
    return false;

  zem_elf_file_data *data = zem_elf_data(input);
  scan_state st{input,
                params,
                section,
                table,
                zem_find_section(input, ".got2"),
                data->symtab_header.sh_info,
                is_pic(params)};
  // Looked up without creating an entry, so it stays null when nothing has mentioned the name.
  // Links are followed here as they are for `h`, which makes the later pointer comparison valid
  // for aliases.
  zem_elf_link_symbol *tls_get_addr = nullptr;
  if (zem_link_hash_entry *e =
          zem_link_hash_lookup(&table->elf.root, "__tls_get_addr", false, false, true))
    tls_get_addr = zem_elf_follow_links(zem_elf_sym(e));
  // A 32-bit ELF symbol takes 16 bytes, and `sh_info` is the number of locals that come first. A
  // table of 320 bytes with 12 locals has 20 - 12 = 8 globals. The comparison keeps the unsigned
  // subtraction from wrapping when `sh_info` exceeds the table.
  const uint32_t global_count =
      data->symtab_header.sh_size / 16 > st.local_count
          ? data->symtab_header.sh_size / 16 - st.local_count
          : 0;

  const zem_elf_reloc_record *end = relocs + section->reloc_count;
  for (const zem_elf_reloc_record *rel = relocs; rel < end; ++rel) {
    // `r_info` packs the type in its low 8 bits and the symbol index above them: 0x50a is symbol 5
    // with type 10.
    const uint32_t type = rel->r_info & 0xff;
    const uint32_t index = rel->r_info >> 8;
    zem_elf_link_symbol *h = nullptr;
    const zem_elf_raw_symbol *local = nullptr;
    ppc_plt_ref **ifunc_list = nullptr;

    // 1. The symbol.
    if (index < st.local_count) {
      if (!table->is_vxworks) {
        local = zem_elf_get_cached_local_sym(&table->local_sym_cache, input, index);
        if (local == nullptr) return false;
        if ((local->st_info & 0xf) == ZEM_STT_VOK_IFUNC) {
          ifunc_list = ppc_elf_note_local_symbol(input, st.local_count, index, PPC_TLS_LOCAL_IFUNC);
          if (ifunc_list == nullptr) return false;
          // In PIC output only branches to a local indirect function go through the PLT here; a
          // reference to its address is left to the dynamic relocation count instead.
          // ppc_elf_gc_release_counts repeats this test and the addend choice, so a change here
          // must be made there too.
          if (!st.pic || ppc_is_branch_reloc(type)) {
            const uint32_t addend =
                type == R_PPC_PLTREL24 && st.pic ? static_cast<uint32_t>(rel->r_addend) : 0;
            if (!ppc_elf_add_plt_ref(input, ifunc_list, st.got2, addend)) return false;
            if (type == R_PPC_PLTREL24) ppc_elf_data(input)->flags |= PPC_FILE_PLT_CALL_SEEN;
          }
        }
      }
    } else {
      const uint32_t g = index - st.local_count;
      if (g >= global_count || data->symbol_links == nullptr) {
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
      }
      zem_link_hash_entry *e = data->symbol_links[g];
      if (e != nullptr) {
        h = zem_elf_follow_links(zem_elf_sym(e));
        h->root.ref_outside_plugin = 1;
        // A mention of this name is enough to require a GOT, even without GOT relocations. It is
        // made at once because the cases below compare `h` with `got_symbol`.
        if (table->elf.got_section == nullptr &&
            strcmp(h->root.root.string, "_GLOBAL_OFFSET_TABLE_") == 0) {
          if (!ppc_elf_make_got(dynamic_owner(table, input), params)) return false;
          ZEM_ASSERT(kSource, h == table->elf.got_symbol);
        }
      }
    }
    ppc_elf_link_symbol *ph = h != nullptr ? ppc_sym(h) : nullptr;

    // 2. Calls of __tls_get_addr that no marker relocation announced.
    if (!table->is_vxworks && h != nullptr && h == tls_get_addr && ppc_is_branch_reloc(type)) {
      // A marker relocation stands directly before the call it belongs to, so looking one entry
      // back is enough. The first entry has no predecessor and counts as unmarked.
      const uint32_t previous = rel > relocs ? (rel[-1].r_info & 0xff) : 0;
      if (previous != R_PPC_TLSGD && previous != R_PPC_TLSLD)
        section->format_flags |= PPC_SEC_CALLS_TLS_GET_ADDR;
    }

    // 3. By type.
    uint8_t got_kind = 0xff;
    bool dynamic = false;
    switch (type) {
      case R_PPC_GOT_TLSLD16: case R_PPC_GOT_TLSLD16_LO: case R_PPC_GOT_TLSLD16_HI:
      case R_PPC_GOT_TLSLD16_HA:
        mark_tls_reloc(input, section);
        got_kind = PPC_TLS_MARK | PPC_TLS_LD;
        break;
      case R_PPC_GOT_TLSGD16: case R_PPC_GOT_TLSGD16_LO: case R_PPC_GOT_TLSGD16_HI:
      case R_PPC_GOT_TLSGD16_HA:
        mark_tls_reloc(input, section);
        got_kind = PPC_TLS_MARK | PPC_TLS_GD;
        break;
      case R_PPC_GOT_TPREL16: case R_PPC_GOT_TPREL16_LO: case R_PPC_GOT_TPREL16_HI:
      case R_PPC_GOT_TPREL16_HA:
        // This GOT slot holds a fixed thread-pointer offset, which works in a PIC module only if
        // its TLS block is in the static area.
        if (st.pic) params->dt_flags |= kStaticTls;
        mark_tls_reloc(input, section);
        got_kind = PPC_TLS_MARK | PPC_TLS_TPREL;
        break;
      case R_PPC_GOT_DTPREL16: case R_PPC_GOT_DTPREL16_LO: case R_PPC_GOT_DTPREL16_HI:
      case R_PPC_GOT_DTPREL16_HA:
        mark_tls_reloc(input, section);
        got_kind = PPC_TLS_MARK | PPC_TLS_DTPREL;
        break;
      case R_PPC_GOT16: case R_PPC_GOT16_LO: case R_PPC_GOT16_HI: case R_PPC_GOT16_HA:
        // Zero is a valid kind, a plain GOT slot without TLS bits, which is why 0xff and not 0
        // stands for no GOT reference.
        got_kind = 0;
        break;
      case R_PPC_SDAREL16:
        mark_base_referenced(table->sdata[0]);
        mark_small_data(ph);
        break;
      case R_PPC_EMB_SDAI16: case R_PPC_EMB_SDA2I16: {
        if (st.pic) {
          ppc_elf_bad_shared_reloc(input, type);
          return false;
        }
        // Index 0 is the writable small-data area and index 1 the read-only one, in the order in
        // which ppc_elf_make_glink_sections created them.
        sdata_descriptor &d = table->sdata[type == R_PPC_EMB_SDAI16 ? 0 : 1];
        mark_base_referenced(d);
        if (!ppc_elf_make_linker_section_pointer(input, &d, h, st.local_count, *rel)) return false;
        mark_small_data(ph);
        break;
      }
      case R_PPC_EMB_SDA2REL:
        if (st.pic) {
          ppc_elf_bad_shared_reloc(input, type);
          return false;
        }
        mark_base_referenced(table->sdata[1]);
        mark_small_data(ph);
        break;
      case R_PPC_EMB_SDA21: case R_PPC_EMB_RELSDA: case R_PPC_VLE_SDA21:
      case R_PPC_VLE_SDA21_LO:
        if (st.pic) {
          ppc_elf_bad_shared_reloc(input, type);
          return false;
        }
        // No base symbol is marked here, because the base for SDA21 depends on the output section
        // in which the symbol ends up.
        mark_small_data(ph);
        break;
      case R_PPC_VLE_SDAREL_LO16A: case R_PPC_VLE_SDAREL_LO16D: case R_PPC_VLE_SDAREL_HI16A:
      case R_PPC_VLE_SDAREL_HI16D: case R_PPC_VLE_SDAREL_HA16A: case R_PPC_VLE_SDAREL_HA16D:
        mark_small_data(ph);
        break;
      case R_PPC_EMB_NADDR32: case R_PPC_EMB_NADDR16: case R_PPC_EMB_ADDR16_LO:
      case R_PPC_EMB_NADDR16_HI: case R_PPC_EMB_NADDR16_HA:
        if (st.pic) {
          ppc_elf_bad_shared_reloc(input, type);
          return false;
        }
        if (h != nullptr) h->non_got_reference = 1;
        break;
      case R_PPC_PLT32: case R_PPC_PLTREL32: case R_PPC_PLT16_LO: case R_PPC_PLT16_HI:
      case R_PPC_PLT16_HA:
        if (h == nullptr) {
          // A local indirect function has a PLT list from step 1 and is accepted; any other local
          // symbol has no PLT entry that the relocation could name, and the scan fails.
          if (ifunc_list != nullptr) break;
          const zem_howto_record *howto = ppc_elf_howto_of_type(type);
          params->callbacks->on_error_message("%P: %H: %s reloc against local symbol\n", input,
                                              section, rel->r_offset,
                                              howto != nullptr ? howto->name : "?");
          zem_set_error(ZEM_ERR_BAD_VALUE);
          return false;
        }
        h->needs_plt = 1;
        if (!ppc_elf_add_symbol_plt_ref(input, h, st.got2, 0)) return false;
        break;
      case R_PPC_PLTREL24: case R_PPC_VLE_PLTREL24: {
        // A call to a local symbol can branch straight to it; a local indirect function was
        // already counted in step 1.
        if (h == nullptr) break;
        uint32_t addend = 0;
        if (type == R_PPC_PLTREL24) {
          ppc_elf_data(input)->flags |= PPC_FILE_PLT_CALL_SEEN;
          // In PIC code the addend tells which GOT pointer the caller has set up, so it is part of
          // the PLT reference's key: calls with addends 0 and 0x8000 to one function are separate
          // references.
          if (st.pic) addend = static_cast<uint32_t>(rel->r_addend);
        }
        h->needs_plt = 1;
        if (!ppc_elf_add_symbol_plt_ref(input, h, st.got2, addend)) return false;
        break;
      }
      case R_PPC_REL24: case R_PPC_REL14: case R_PPC_REL14_BRTAKEN: case R_PPC_REL14_BRNTAKEN:
        if (h != nullptr && h == table->elf.got_symbol) {
          // A branch to the GOT symbol itself relies on an instruction in the GOT, which goes with
          // the old PLT layout. The layout is set only while undecided, so the first such file is
          // the one recorded and an earlier choice stands.
          if (table->plt_type == PPC_PLT_UNSET) {
            table->plt_type = PPC_PLT_OLD;
            table->old_plt_file = input;
          }
          break;
        }
        [[fallthrough]];
      case R_PPC_ADDR24: case R_PPC_ADDR14: case R_PPC_ADDR14_BRTAKEN:
      case R_PPC_ADDR14_BRNTAKEN:
        if (h == nullptr) {
          // A relative branch to a local symbol is fixed at link time, but an absolute one
          // contains an address that changes with the load address of PIC output.
          dynamic = st.pic && (type == R_PPC_ADDR24 || (type >= R_PPC_ADDR14 &&
                                                        type <= R_PPC_ADDR14_BRNTAKEN));
        } else if (st.pic) {
          // No PLT reference is taken here; count_dynamic still drops a relative branch whose
          // symbol binds inside the output.
          dynamic = true;
        } else {
          // The function may turn out to live in a shared library, so a PLT reference is counted
          // in advance.
          h->needs_plt = 1;
          if (!ppc_elf_add_symbol_plt_ref(input, h, nullptr, 0)) return false;
        }
        break;
      case R_PPC_LOCAL24PC:
        if (h != nullptr && h == table->elf.got_symbol) {
          if (table->plt_type == PPC_PLT_UNSET) {
            table->plt_type = PPC_PLT_OLD;
            table->old_plt_file = input;
          }
        } else if (h != nullptr && h->elf_type == ZEM_STT_VOK_IFUNC) {
          h->needs_plt = 1;
          if (!ppc_elf_add_symbol_plt_ref(input, h, nullptr, 0)) return false;
        }
        break;
      case R_PPC_REL32:
        if (h == nullptr) {
          // In old PIC code a function finds its GOT pointer through a word in the code that
          // refers to the file's own .got2. Seeing one selects the old PLT layout, again only
          // while none is chosen.
          if (st.got2 != nullptr && (section->flags & ZEM_SEC_CODE) != 0 && st.pic &&
              table->plt_type == PPC_PLT_UNSET && local_section_of(input, local) == st.got2) {
            table->plt_type = PPC_PLT_OLD;
            table->old_plt_file = input;
          }
          break;
        }
        // The distance to the GOT is fixed within the output, so nothing is left for the dynamic
        // linker.
        if (h == table->elf.got_symbol) break;
        [[fallthrough]];
      case R_PPC_ADDR32: case R_PPC_ADDR16: case R_PPC_ADDR16_LO: case R_PPC_ADDR16_HI:
      case R_PPC_ADDR16_HA: case R_PPC_UADDR32: case R_PPC_UADDR16:
        if (h == nullptr) {
          dynamic = st.pic;
        } else if (st.pic) {
          dynamic = true;
        } else {
          // In case the symbol turns out to be an indirect function.
          if (!ppc_elf_add_symbol_plt_ref(input, h, nullptr, 0)) return false;
          h->non_got_reference = 1;
          h->address_compared = 1;
          if (type == R_PPC_ADDR16_HA) ph->has_addr16_ha = 1;
          if (type == R_PPC_ADDR16_LO) ph->has_addr16_lo = 1;
          // This only proposes a dynamic relocation: outside PIC, count_dynamic keeps it for a
          // weak symbol or one that no object has defined so far.
          dynamic = true;
        }
        break;
      case R_PPC_TPREL16: case R_PPC_TPREL16_LO: case R_PPC_TPREL16_HI: case R_PPC_TPREL16_HA:
      case R_PPC_TPREL32:
        if (st.pic) params->dt_flags |= kStaticTls;
        dynamic = true;
        break;
      case R_PPC_DTPMOD32: case R_PPC_DTPREL32:
        dynamic = true;
        break;
      case R_PPC_REL16: case R_PPC_REL16_LO: case R_PPC_REL16_HI: case R_PPC_REL16_HA:
      case R_PPC_REL16DX_HA:
        ppc_elf_data(input)->flags |= PPC_FILE_REL16_SEEN;
        break;
      case R_PPC_VOK_VTINHERIT:
        if (!zem_elf_gc_note_vtinherit(input, section, h, rel->r_offset)) return false;
        break;
      case R_PPC_VOK_VTENTRY:
        ZEM_ASSERT(kSource, h != nullptr);
        // For this type the addend is the position in the virtual table that is used, and it is
        // handed on as such.
        if (h != nullptr &&
            !zem_elf_gc_note_vtentry(input, section, h, static_cast<uint32_t>(rel->r_addend)))
          return false;
        break;
      default:
        break;
    }

    // The GOT is made only when the first relocation needs it. The kinds are combined with OR,
    // since one symbol may be reached through several TLS models and need a slot for each.
    if (got_kind != 0xff) {
      if (table->elf.got_section == nullptr &&
          !ppc_elf_make_got(dynamic_owner(table, input), params))
        return false;
      if (h != nullptr) {
        ++h->got_entry;
        ph->tls_mask |= got_kind;
        // Outside PIC a global may prove to be an indirect function, so a PLT reference
        // accompanies the GOT one; ppc_elf_gc_release_counts gives both back.
        if (!st.pic && !ppc_elf_add_symbol_plt_ref(input, h, nullptr, 0)) return false;
      } else if (ppc_elf_note_local_symbol(input, st.local_count, index, got_kind) == nullptr) {
        return false;
      }
    }

    // 4. The dynamic relocation count.
    if (dynamic && !count_dynamic(st, type, h, local, local_section_of(input, local))) return false;
  }
  return true;
}

zem_section_record *ppc_elf_gc_reloc_target(zem_section_record *section, zem_link_params *params,
                                            const zem_elf_reloc_record *relocation,
                                            zem_elf_link_symbol *h,
                                            const zem_elf_raw_symbol *local) {
  const uint32_t type = relocation->r_info & 0xff;
  // The virtual-table records only describe a class's table and are not uses of it, so they must
  // not keep the symbol's section alive.
  if (h != nullptr && (type == R_PPC_VOK_VTINHERIT || type == R_PPC_VOK_VTENTRY)) return nullptr;
  return _zem_elf_gc_reloc_target(section, params, relocation, h, local);
}

namespace {

// These ranges must cover the types for which the scan sets a GOT kind; a type missing here would
// keep its slot count after its section is discarded.
bool is_got_type(uint32_t type) {
  return (type >= R_PPC_GOT16 && type <= R_PPC_GOT16_HA) ||
         (type >= R_PPC_GOT_TLSGD16 && type <= R_PPC_GOT_DTPREL16_HA);
}

// One count less on the PLT reference (section, addend) of a list.
void release_plt_ref(ppc_plt_ref *list, zem_section_record *section, uint32_t addend) {
  // The section is part of the key only for addends from 0x8000 up: key 0 is looked up with no
  // section, key 0x8000 together with the input's .got2. A missing or already zero count is
  // accepted without an error.
  ppc_plt_ref *ref = ppc_find_plt_ref(list, addend < 0x8000 ? nullptr : section, addend);
  if (ref != nullptr && ref->count > 0) --ref->count;
}

void drop_dyn_relocs_of(ppc_elf_link_symbol *h, const zem_section_record *section) {
  // Unlinks the whole node for the section instead of lowering its count, because all of that
  // section's relocations go together. Further relocations against the same symbol then find
  // nothing to remove.
  for (zem_elf_dyn_reloc_count **p = &h->dyn_relocs; *p != nullptr; p = &(*p)->next) {
    if ((*p)->section == section) {
      *p = (*p)->next;
      return;
    }
  }
}

}  // namespace

// Takes back, for a section that garbage collection discards, what ppc_elf_scan_relocs counted for
// it. It derives types, keys and PIC conditions anew from the relocations, so the two functions
// have to change together.
bool ppc_elf_gc_release_counts(zem_file *input, zem_link_params *params,
                               zem_section_record *section, const zem_elf_reloc_record *relocs) {
  if (params->output_kind == ZEM_OUTPUT_RELOCATABLE || (section->flags & ZEM_SEC_ALLOC) == 0)
    return true;
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) ZEM_ABORT(kSource, "ppc_elf_gc_sweep_hook");
  // Drops the counts of relocations against local symbols that this section defines, since the
  // list is kept on the defining section.
  zem_elf_section_data(section)->local_dynamic_relocs = nullptr;
  zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t locals = data->symtab_header.sh_info;
  const uint32_t symbols = data->symtab_header.sh_size / 16;
  const bool pic = is_pic(params);
  zem_section_record *got2 = zem_find_section(input, ".got2");
  const ppc_local_arrays arrays = ppc_local_arrays_of(input, locals);
  const zem_elf_reloc_record *end = relocs + section->reloc_count;
  for (const zem_elf_reloc_record *rel = relocs; rel < end; ++rel) {
    const uint32_t type = rel->r_info & 0xff;
    const uint32_t index = rel->r_info >> 8;
    const uint32_t addend = static_cast<uint32_t>(rel->r_addend);
    if (index < locals) {
      // Without the arrays no local symbol of this file was noted by the scan, so there is nothing
      // to give back.
      if (table->is_vxworks || arrays.got == nullptr) continue;
      if ((arrays.tls_masks[index] & PPC_TLS_LOCAL_IFUNC) != 0 &&
          (!pic || ppc_is_branch_reloc(type))) {
        const uint32_t key = type == R_PPC_PLTREL24 && pic ? addend : 0;
        ppc_plt_ref *ref = ppc_find_plt_ref(arrays.plt[index], key >= 0x8000 ? got2 : nullptr, key);
        // The scan added this reference under the same condition and key, so its absence means
        // that the two have got out of step and the link is aborted.
        if (ref == nullptr) ZEM_ABORT(kSource, "ppc_elf_gc_sweep_hook");
        if (ref->count > 0) --ref->count;
      } else if (is_got_type(type) && arrays.got[index] > 0) {
        --arrays.got[index];
      }
      continue;
    }
    // `symbols` counts the locals as well, so it bounds the full index, while `symbol_links`
    // starts at the first global and is indexed with the locals subtracted.
    if (index >= symbols || data->symbol_links == nullptr) continue;
    zem_link_hash_entry *e = data->symbol_links[index - locals];
    if (e == nullptr) continue;
    zem_elf_link_symbol *h = zem_elf_follow_links(zem_elf_sym(e));
    ppc_elf_link_symbol *ph = ppc_sym(h);
    drop_dyn_relocs_of(ph, section);
    if (is_got_type(type)) {
      if (h->got_entry > 0) --h->got_entry;
      if (!pic) release_plt_ref(ph->plt_refs, nullptr, 0);
    } else if ((type >= R_PPC_REL24 && type <= R_PPC_REL14_BRNTAKEN) || type == R_PPC_REL32) {
      // The scan takes no PLT reference for the GOT symbol in these cases, nor for any global in
      // PIC output, so none is released then.
      if (h != table->elf.got_symbol && !pic) release_plt_ref(ph->plt_refs, nullptr, 0);
    } else if ((type >= R_PPC_ADDR32 && type <= R_PPC_ADDR14_BRNTAKEN) ||
               type == R_PPC_UADDR32 || type == R_PPC_UADDR16) {
      if (!pic) release_plt_ref(ph->plt_refs, nullptr, 0);
    } else if (type == R_PPC_PLTREL24 || (type >= R_PPC_PLT32 && type <= R_PPC_PLT16_HA)) {
      // The same key as in the scan: the addend matters only for PLTREL24 in PIC output and is 0
      // otherwise.
      const uint32_t key = type == R_PPC_PLTREL24 && pic ? addend : 0;
      release_plt_ref(ph->plt_refs, got2, key);
    }
  }
  return true;
}

// Sizing the linker-made sections of a PowerPC link: GOT slots are handed
// out on both sides of the GOT header, so that 16-bit signed offsets from
// `_GLOBAL_OFFSET_TABLE_` reach twice as far; then the PLT entries, glink
// stubs and dynamic relocations of every symbol, the resolver, and the
// backend's `.dynamic` entries.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-vxworks.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// Turns the reference counts that the scan left behind into offsets and section sizes.
// ppc_elf_lay_out_dynamic_sections sizes local symbols, then global ones, then the shared TLS
// slot, the GOT header, the glink resolver and its unwind data; memory is allocated only after
// that, when the sizes are final. Counts and offsets share the same fields, with -1 for no entry,
// so a second run would take offsets for counts. The link table carries the state between steps,
// above all the section sizes, got_gap and tlsld_got.
constexpr uint32_t kRelaSize = 12;
// DF_TEXTREL of the ELF dynamic flags: relocations will modify a read-only segment.
constexpr uint32_t kTextRelocs = 0x4;

bool is_pic(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

bool is_program(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_EXECUTABLE || params->output_kind == ZEM_OUTPUT_PIE;
}

void grow(zem_section_record *s, uint32_t bytes) {
  if (s != nullptr) s->size += bytes;
}

// Relocations in such a section have no place in the output, so no room is reserved for them.
bool discarded(const zem_section_record *s) {
  return s->output_section == nullptr || zem_is_abs_section(s->output_section) ||
         zem_elf_section_is_discarded(s);
}

// Gives the live references of a PLT list their `.iplt` word and glink stub.
void lay_out_iplt(ppc_elf_link_table *table, ppc_plt_ref *list, bool pic) {
  zem_section_record *iplt = table->elf.ifunc_plt_section;
  bool first = true;
  int32_t plt_offset = -1, glink_offset = -1;
  for (ppc_plt_ref *ref = list; ref != nullptr; ref = ref->next) {
    // A reference whose count fell to zero gets neither word nor stub; -1 marks it as unused.
    if (ref->count <= 0) {
      ref->count = -1;
      continue;
    }
    // All live references share one `.iplt` word and one relocation, both made for the first of
    // them.
    if (first) {
      plt_offset = static_cast<int32_t>(iplt->size);
      iplt->size += 4;
      glink_offset = static_cast<int32_t>(table->glink->size);
      table->glink->size += kGlinkStubSize;
      grow(table->elf.ifunc_plt_reloc_section, kRelaSize);
      first = false;
    } else if (pic) {
      // A position-independent stub addresses the word from the GOT pointer of its own reference,
      // so each reference needs a stub. An absolute stub is the same for all, and later references
      // reuse the first offset.
      glink_offset = static_cast<int32_t>(table->glink->size);
      table->glink->size += kGlinkStubSize;
    }
    // The count becomes the offset in `.iplt`. With `.iplt` at 8 bytes and two live references,
    // both get 8; in a PIC link their stub offsets differ by kGlinkStubSize.
    ref->count = plt_offset;
    ref->glink_offset = glink_offset;
  }
}

// Carries the arguments through the hash walk and brings back a failure, which the caller reads
// from `failed` and not from the walk's result.
struct size_walk {
  zem_link_params *params;
  ppc_elf_link_table *table;
  bool failed;
};

bool size_symbol(zem_link_hash_entry *entry, void *data) {
  auto *walk = static_cast<size_walk *>(data);
  if (ppc_elf_size_dynamic_symbol(walk->params, walk->table, zem_elf_sym(entry))) return true;
  walk->failed = true;
  return false;
}

// The counts that the scan kept for the local symbols of one input.
void size_locals(zem_link_params *params, ppc_elf_link_table *table, zem_file *input) {
  const bool pic = is_pic(params);
  for (zem_section_record *s = table->has_local_dyn_relocs ? input->first_section : nullptr;
       s != nullptr; s = s->next) {
    for (auto *node =
             static_cast<ppc_local_dyn_relocs *>(zem_elf_section_data(s)->local_dynamic_relocs);
         node != nullptr; node = node->next) {
      // This test must come first, because output_section is dereferenced below and may be null
      // for a discarded section.
      if (node->count == 0 || discarded(node->section)) continue;
      if (vxworks_is_tls_vars(table, node->section)) continue;
      zem_section_record *relocs = node->ifunc
                                       ? table->elf.ifunc_plt_reloc_section
                                       : zem_elf_section_data(node->section)->dynamic_reloc_section;
      grow(relocs, node->count * kRelaSize);
      const uint32_t out_flags = node->section->output_section->flags;
      // Dynamic relocations against a loaded, read-only output section oblige the dynamic linker
      // to write to it, which has to be announced.
      if ((out_flags & (ZEM_SEC_ALLOC | ZEM_SEC_READONLY)) == (ZEM_SEC_ALLOC | ZEM_SEC_READONLY))
        params->dt_flags |= kTextRelocs;
    }
  }
  // In an ELF symbol table header, sh_info is the index of the first non-local symbol, and so the
  // number of local ones.
  const uint32_t locals = zem_elf_data(input)->symtab_header.sh_info;
  const ppc_local_arrays arrays = ppc_local_arrays_of(input, locals);
  if (arrays.got == nullptr) return;
  for (uint32_t i = 0; i < locals; ++i) {
    const uint8_t mask = arrays.tls_masks[i];
    if (arrays.got[i] < 1) {
      arrays.got[i] = -1;
    } else {
      // A local symbol used only for local-dynamic TLS gets 0 bytes here: the call counts it
      // towards the link's shared slot instead, and the symbol keeps no GOT entry.
      const uint32_t bytes = ppc_got_bytes(table, mask, false);
      if (bytes == 0) {
        arrays.got[i] = -1;
      } else {
        arrays.got[i] = static_cast<int32_t>(ppc_elf_allocate_got(table, bytes));
        // Each 4-byte word needs a relocation in a PIC link, so an 8-byte general-dynamic pair
        // reserves 24 bytes.
        if (pic)
          grow((mask & PPC_TLS_LOCAL_IFUNC) != 0 ? table->elf.ifunc_plt_reloc_section
                                                 : table->elf.got_reloc_section,
               bytes / 4 * kRelaSize);
      }
    }
    if (!table->is_vxworks && table->elf.ifunc_plt_section != nullptr)
      lay_out_iplt(table, arrays.plt[i], pic);
  }
}

bool always_kept_when_empty(const ppc_elf_link_table *table, const zem_section_record *s) {
  return table->elf.plt_symbol != nullptr &&
         (s == table->elf.plt_section || s == table->elf.got_section);
}

// Also selects which sections settle_contents fills. Others, such as `.interp` with its static
// string, pass through it untouched.
bool removable_when_empty(const ppc_elf_link_table *table, const zem_section_record *s) {
  if (s == table->elf.plt_section || s == table->elf.got_section ||
      s == table->elf.ifunc_plt_section || s == table->glink || s == table->glink_eh_frame ||
      s == table->elf.got_plt_section || s == table->sbss || s == table->elf.dynbss_section ||
      s == table->elf.relro_copy_section || s == table->dynsbss)
    return true;
  if (s == table->sdata[0].pointer_section || s == table->sdata[1].pointer_section)
    return (s->flags & ZEM_SEC_KEEP) == 0;
  return strncmp(s->name, ".rela", 5) == 0;
}

// Drops the empty linker-made sections and gives the others zeroed
// contents; `*has_dynamic_relocs` tells whether any dynamic relocation
// section other than the PLT's stays.
bool settle_contents(ppc_elf_link_table *table, zem_file *owner, bool *has_dynamic_relocs) {
  for (zem_section_record *s = owner->first_section; s != nullptr; s = s->next) {
    if ((s->flags & ZEM_SEC_LINKER_CREATED) == 0 || !removable_when_empty(table, s)) continue;
    if (s->size == 0) {
      // Excluded sections stay in the owner's list; the flag alone keeps them out of the output.
      if (!always_kept_when_empty(table, s)) s->flags |= ZEM_SEC_EXCLUDE;
      continue;
    }
    if (strncmp(s->name, ".rela", 5) == 0) {
      s->reloc_count = 0;
      if (s != table->elf.plt_reloc_section) *has_dynamic_relocs = true;
    }
    if ((s->flags & ZEM_SEC_HAS_CONTENTS) == 0) continue;
    // Zeroed memory makes a relocation entry that is never filled in read as R_PPC_NONE.
    s->contents = static_cast<uint8_t *>(zem_pool_zalloc(owner, s->size));
    if (s->contents == nullptr) return false;
  }
  return true;
}

}  // namespace

// Adds up the words one symbol needs: a mask with GD and TPREL gives 8 + 4 = 12, and TPREL and
// GDIE together share one word. Unless shared_module is set, LD adds no bytes but raises
// tlsld_got, so the call changes the table.
uint32_t ppc_got_bytes(ppc_elf_link_table *table, uint8_t mask, bool shared_module) {
  if ((mask & PPC_TLS_MARK) == 0) return 4;
  uint32_t bytes = 0;
  if ((mask & PPC_TLS_LD) != 0) {
    if (shared_module)
      bytes += 8;
    else
      ++table->tlsld_got;
  }
  if ((mask & PPC_TLS_GD) != 0) bytes += 8;
  if ((mask & (PPC_TLS_TPREL | PPC_TLS_GDIE)) != 0) bytes += 4;
  if ((mask & PPC_TLS_DTPREL) != 0) bytes += 4;
  return bytes;
}

// Hands out slots below the GOT header until the limit is reached, then leaves room for the header
// and continues above it. got_header_size must already be set. VxWorks, whose header lies
// elsewhere, simply appends.
uint32_t ppc_elf_allocate_got(ppc_elf_link_table *table, uint32_t bytes) {
  zem_section_record *got = table->elf.got_section;
  if (table->is_vxworks) {
    const uint32_t offset = got->size;
    got->size += bytes;
    return offset;
  }
  const uint32_t limit = table->plt_type == PPC_PLT_NEW ? 32768 : 32764;
  // Small requests fill the hole left below the header first, so its space is not wasted.
  if (bytes <= table->got_gap) {
    const uint32_t offset = limit - table->got_gap;
    table->got_gap -= bytes;
    return offset;
  }
  // With the new PLT, size 32764 and a request of 8, the gap becomes 4 and the size 32768 + 12 =
  // 32780, which is the offset returned. A later request of 4 gets 32764, from the gap.
  if (got->size + bytes > limit && got->size <= limit) {
    table->got_gap = limit - got->size;
    got->size = limit + table->got_header_size;
  }
  const uint32_t offset = got->size;
  got->size += bytes;
  return offset;
}

bool ppc_elf_lay_out_dynamic_sections(zem_file *, zem_link_params *params) {
  ppc_elf_link_table *table = ppc_elf_table(params);
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  zem_file *owner = table->elf.dynamic_owner;
  if (owner == nullptr) return true;  // nothing was scanned that needs a linker section
  const bool pic = is_pic(params);
  const bool dynamic = table->elf.dynamic_sections_made != 0;
  const ppc_link_options &options = ppc_elf_link_options();

  // The program interpreter of the PowerPC System V ABI, unless the
  // command line names another one.
  if (dynamic && is_program(params) && !params->no_interpreter) {
    static char interpreter[] = "/usr/lib/ld.so.1";
    zem_section_record *interp = zem_find_linker_created_section(owner, ".interp");
    ZEM_ASSERT("zem/elf32-ppc", interp != nullptr);
    if (interp != nullptr) {
      interp->contents = reinterpret_cast<uint8_t *>(interpreter);
      interp->size = sizeof interpreter;
    }
  }
  // Must precede the first GOT allocation, which may have to skip the header.
  table->got_header_size = table->plt_type == PPC_PLT_OLD ? 16 : 12;

  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table))
    if (ppc_elf_is_ppc_file(input)) size_locals(params, table, input);
  size_walk walk{params, table, false};
  zem_link_hash_walk(&table->elf.root, size_symbol, &walk);
  if (walk.failed) return false;

  if (table->elf.got_section != nullptr) {
    // Comes after both symbol passes, since each may count uses. One 8-byte pair serves all
    // local-dynamic accesses, with a single relocation for the pair in a PIC link.
    if (table->tlsld_got < 1) {
      table->tlsld_got = -1;
    } else {
      table->tlsld_got = static_cast<int32_t>(ppc_elf_allocate_got(table, 8));
      if (pic) grow(table->elf.got_reloc_section, kRelaSize);
    }
  }
  // The GOT header, and the symbol that points at it (a VxWorks GOT has
  // its header in `.got.plt`).
  if (table->elf.got_section != nullptr && !table->is_vxworks) {
    zem_section_record *got = table->elf.got_section;
    const uint32_t size = got->size;
    uint32_t value = 0x8000;
    // A larger GOT already has its header in the middle, and the symbol stays at 0x8000. Otherwise
    // the header goes at the end: a size of 100 gives value 100 with the new PLT and 104 with the
    // old one, whose symbol points one word into the header.
    if (size <= 32768) {
      got->size += table->got_header_size;
      value = size + (table->plt_type == PPC_PLT_OLD ? 4 : 0);
    }
    if (table->elf.got_symbol != nullptr) table->elf.got_symbol->root.def_value = value;
    if (pic && table->sdata[0].base != nullptr && table->elf.got_symbol != nullptr) {
      zem_link_hash_entry &sda = table->sdata[0].base->elf.root;
      sda.def_section = table->elf.got_symbol->root.def_section;
      sda.def_value = value;
    }
  }

  // Relocations kept in the output may refer to the small-data bases.
  if (params->emit_relocs) {
    // Has to happen before settle_contents, where the keep flag stops an empty small-data pointer
    // section from being excluded.
    for (const sdata_descriptor &sdata : table->sdata) {
      if (sdata.base == nullptr || !zem_link_is_defined(&sdata.base->elf.root)) continue;
      if (zem_section_record *s = sdata.base->elf.root.def_section) s->flags |= ZEM_SEC_KEEP;
    }
  }

  // Every stub must be laid out by now, because the branch table is sized from the glink size at
  // this point and placed right after the stubs.
  if (dynamic && table->glink != nullptr && table->glink->size != 0) {
    ppc_lay_out_glink_resolver(table, options);
    if (options.emit_stub_syms > 0 &&
        (!ppc_define_glink_label(table, "__glink", table->glink_resolver_offset) ||
         !ppc_define_glink_label(table, "__glink_PLTresolve",
                                 table->glink->size - kGlinkResolverSize)))
      return false;
  }

  // The unwind size depends on the final glink size, resolver included, and must be known before
  // contents are allocated; the bytes are filled in afterwards.
  ppc_size_glink_eh_frame(table, params);

  bool has_dynamic_relocs = false;
  if (!settle_contents(table, owner, &has_dynamic_relocs)) return false;
  ppc_fill_glink_eh_frame(table, params, params->output->target->data_byte_order == ZEM_ENDIAN_BIG);
  return ppc_append_dynamic_tags(params, table, has_dynamic_relocs);
}

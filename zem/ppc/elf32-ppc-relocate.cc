// Relocating a PowerPC input section: the walk over the section's
// relocations, symbol resolution, removed sections and relocatable output,
// the ordinary types, dynamic relocations, the application with its
// overflow rules, and the closing work on the section.
#include "support/tentative_work.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-plt.h"
#include "zem/ppc/elf32-ppc-relocate.h"
#include "zem/ppc/elf32-ppc-vxworks.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr uint32_t kInsnPredictBit = 0x200000;

bool is_relocatable(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_RELOCATABLE;
}
bool is_pic(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

uint32_t opcode_of(uint32_t insn) { return insn >> 26; }

bool is_stub(uint32_t type) { return type >= R_PPC_STUB_BRANCH && type <= R_PPC_STUB_VLE; }

// Whether the walk turns the relocation into the pair of a written stub.
bool makes_stub_pair(const zem_link_params *params, uint32_t type) {
  return is_stub(type) && (!is_relocatable(params) || type != R_PPC_STUB_VLE);
}

// The entry that the trampoline pass appends for each relocation that
// becomes two in the walk.
constexpr zem_elf_reloc_record kSpareRelocation{0, R_PPC_NONE, 0};

bool is_spare(const zem_elf_reloc_record &rel) {
  return rel.r_offset == kSpareRelocation.r_offset && rel.r_info == kSpareRelocation.r_info &&
         rel.r_addend == kSpareRelocation.r_addend;
}

// Each stub relocation becomes a pair in the walk, the rest of the array
// moving up by one into a spare entry at its end. A section with many far
// calls has many stubs, and moving the rest at each would move the array
// once per stub. Instead, a pass from the end opens a free entry after
// every stub, taking as many spares, and moves each entry once: once the
// stubs are written the array is as the moves would have left it. The walk
// moves at each stub as before when the array's last entries are not as
// many spares, or when there is one stub only.
bool open_stub_holes(const zem_link_params *params, zem_elf_reloc_record *relocs, uint32_t count) {
  // Only the trampoline pass leaves a spare last: most sections stop here.
  if (count < 4 || !is_spare(relocs[count - 1])) return false;
  uint32_t stubs = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (makes_stub_pair(params, zem_elf_r_type(relocs[i].r_info))) ++stubs;
  if (stubs < 2 || stubs > count / 2) return false;
  for (uint32_t i = count - stubs; i < count; ++i)
    if (!is_spare(relocs[i])) return false;
  uint32_t to = count;
  for (uint32_t from = count - stubs; from-- > 0 && to != from + 1;) {
    if (makes_stub_pair(params, zem_elf_r_type(relocs[from].r_info))) relocs[--to] = kSpareRelocation;
    relocs[--to] = relocs[from];
  }
  return true;
}

// A stub relocation that did not become a pair gives its free entry back
// to the array's end, where the moves would have left the spare.
void close_stub_hole(zem_elf_reloc_record *relocs, uint32_t index, uint32_t count) {
  std::copy(relocs + index + 2, relocs + count, relocs + index + 1);
  relocs[count - 1] = kSpareRelocation;
}

// Types whose description exists but whose use in an input this backend
// does not accept.
bool not_yet_supported(uint32_t type) {
  return (type >= 19 && type <= 22) || (type >= 27 && type <= 31) || type == 37 ||
         (type >= 111 && type <= 115) || type == 248;
}

// The 16-bit high-adjusted types take the carry of the low half.
bool adds_ha_carry_with_section(uint32_t type) {
  switch (type) {
    case 6: case 36: case 72: case 77: case 105: case 114: case 246: case 252: return true;
    default: return false;
  }
}
bool adds_ha_carry_always(uint32_t type) {
  switch (type) {
    case 17: case 31: case 82: case 86: case 90: case 94: return true;
    default: return false;
  }
}
// Low-half types that may sit in DS- or DQ-form instructions.
bool may_be_ds_form(uint32_t type) {
  switch (type) {
    case 3: case 4: case 14: case 15: case 32: case 33: case 34: case 69: case 70: case 74:
    case 75: case 79: case 80: case 83: case 84: case 87: case 88: case 91: case 92:
      return true;
    default:
      return false;
  }
}

const char *symbol_name_of(const zem_elf_link_symbol *h) { return h->root.root.string; }

bool binds_locally(ppc_reloc_walk &walk, zem_elf_link_symbol *h) {
  return h == nullptr || _zem_elf_symbol_binds_locally(h, walk.params, true);
}

bool is_got_symbol(const ppc_reloc_walk &walk, const zem_elf_link_symbol *h) {
  return h != nullptr && walk.table != nullptr && walk.table->got_symbol == h;
}

// The symbol of the relocation and its output address.
void resolve_symbol(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  zem_elf_file_data *data = zem_elf_data(walk.input);
  const bool unsorted = data->bad_symtab;
  const uint32_t local_count = unsorted ? data->symtab_header.sh_size / 16 : data->symtab_header.sh_info;
  const uint32_t index = item.symbol_index;
  item.h = nullptr;
  item.local = nullptr;
  item.sec = nullptr;
  item.relocation = 0;
  item.unresolved = false;
  item.warned = false;
  if (index == 0 && (local_count == 0 || walk.local_symbols == nullptr)) {
    // Symbol 0 is accepted in every input, even one without symbols: the
    // absolute zero of the undefined section.
    item.sec = &zem_und_section;
    item.name = "";
    return;
  }
  if (index < local_count && !(unsorted && walk.local_sections[index] == nullptr)) {
    item.local = &walk.local_symbols[index];
    item.sec = walk.local_sections[index];
    item.name = nullptr;  // looked up only when a message needs it
    if (item.sec != nullptr && item.sec->output_section != nullptr) {
      item.relocation = zem_elf_local_sym_reloc_value(walk.output, item.local, &item.sec, item.rel);
      item.addend = static_cast<uint32_t>(item.rel->r_addend);
    }
    return;
  }
  zem_link_hash_entry **links = data->symbol_links;
  const uint32_t first = unsorted ? 0 : local_count;
  const uint32_t symbol_count = data->symtab_header.sh_size / 16;
  zem_link_hash_entry *entry =
      links != nullptr && index >= first && index < symbol_count ? links[index - first] : nullptr;
  if (entry == nullptr) {
    // An index past the symbol table names nothing.
    item.name = "";
    item.unresolved = true;
    return;
  }
  if (walk.params->wrap_hash != nullptr && (walk.section->flags & ZEM_SEC_DEBUGGING) != 0)
    entry = zem_link_hash_lookup_unwrapped(walk.params, walk.input, entry);
  item.h = zem_elf_follow_links(zem_elf_sym(entry));
  item.name = symbol_name_of(item.h);
  zem_link_hash_entry &root = item.h->root;
  if (zem_link_is_defined(&root)) {
    item.sec = root.def_section;
    if (item.sec->output_section != nullptr)
      item.relocation = root.def_value + item.sec->output_offset + item.sec->output_section->address;
    else
      item.unresolved = true;
    return;
  }
  if (root.type == ZEM_LINK_UNDEFWEAK) return;
  if (is_relocatable(walk.params)) return;
  const bool default_visibility = zem_elf_visibility(item.h->st_other) == ZEM_STV_DEFAULT;
  if (walk.params->unresolved_in_objects == ZEM_UNRESOLVED_IGNORE && default_visibility) return;
  const bool error =
      walk.params->unresolved_in_objects == ZEM_UNRESOLVED_ERROR || !default_visibility;
  walk.params->callbacks->on_undefined_symbol(walk.params, ppc_item_name(walk, item), walk.input,
                                              walk.section,
                                              item.rel->r_offset, error);
  item.warned = true;
}

// The symbol's section was removed from the output.
bool in_removed_section(const ppc_reloc_item &item) {
  const zem_section_record *sec = item.sec;
  return sec != nullptr && !zem_is_abs_section(sec) && sec->output_section != nullptr &&
         zem_is_abs_section(sec->output_section) &&
         !((sec->flags & ZEM_SEC_MERGE) != 0 && sec->info_type == ZEM_INFO_MERGED);
}

// The static prediction bit of a conditional branch.
void set_branch_prediction(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  const uint32_t offset = item.rel->r_offset;
  const uint32_t bit =
      item.type == R_PPC_ADDR14_BRTAKEN || item.type == R_PPC_REL14_BRTAKEN ? kInsnPredictBit : 0;
  uint32_t insn = (ppc_read_word(walk, offset) & ~kInsnPredictBit) | bit;
  const uint32_t distance =
      item.relocation + static_cast<uint32_t>(item.rel->r_addend) - ppc_place_of(walk, offset);
  if (static_cast<int32_t>(distance) < 0) insn ^= kInsnPredictBit;
  ppc_write_word(walk, offset, insn);
}

// The dynamic relocation rule: answers false when the section that must
// receive the relocation is missing; `apply` tells whether the field is
// then applied.
bool dynamic_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item, bool *apply) {
  *apply = true;
  if ((walk.section->flags & ZEM_SEC_ALLOC) == 0) return true;
  // The VxWorks loader relocates its TLS variables of a position-independent
  // output itself.
  if (is_pic(walk.params) && vxworks_is_tls_vars(ppc_elf_table(walk.params), walk.section))
    return true;
  zem_elf_link_symbol *h = item.h;
  bool emit;
  if (is_pic(walk.params)) {
    const bool hidden_undefined =
        h != nullptr && ((h->root.type == ZEM_LINK_UNDEFINED &&
                          (zem_elf_visibility(h->st_other) == ZEM_STV_HIDDEN ||
                           zem_elf_visibility(h->st_other) == ZEM_STV_INTERNAL)) ||
                         (h->root.type == ZEM_LINK_UNDEFWEAK &&
                          zem_elf_visibility(h->st_other) != ZEM_STV_DEFAULT));
    const bool optional = (item.type >= 10 && item.type <= 13) || item.type == 26 ||
                          (item.type >= 69 && item.type <= 73 &&
                           walk.params->output_kind == ZEM_OUTPUT_PIE);
    emit = !hidden_undefined && (!optional || !binds_locally(walk, h));
  } else {
    emit = h != nullptr && h->dynsym_index != -1 && !h->non_got_reference &&
           !h->defined_by_object &&
           !(h->protected_in_writable && walk.options->pic_fixup > 0);
  }
  if (!emit) return true;
  tentative_work_checkpoint();  // the dynamic relocation sections fill in link order

  zem_elf_section_extra *extra = zem_elf_section_data(walk.section);
  zem_section_record *ifunc_relocs = ppc_ifunc_reloc_section(walk, item);
  zem_section_record *sreloc = ifunc_relocs != nullptr ? ifunc_relocs
                               : extra != nullptr      ? extra->dynamic_reloc_section
                                                       : nullptr;
  if (sreloc == nullptr || sreloc->contents == nullptr) return false;

  zem_elf_reloc_record out{};
  const uint32_t mapped =
      zem_elf_map_section_offset(walk.output, walk.params, walk.section, item.rel->r_offset);
  const bool skip = mapped == static_cast<uint32_t>(-1) || mapped == static_cast<uint32_t>(-2);
  if (!skip) {
    out.r_offset = ppc_place_of(walk, mapped);
    const bool symbolic = h != nullptr && (zem_link_is_undefined(&h->root) || !binds_locally(walk, h));
    // An undefined symbol that never became dynamic has had its undefined
    // reference reported already: there is nothing to bind at run time.
    if (symbolic && h->dynsym_index == -1 && zem_link_is_undefined(&h->root)) return true;
    if (symbolic) {
      ZEM_ASSERT(kSource, h->dynsym_index != -1);
      out.r_info = (static_cast<uint32_t>(h->dynsym_index) << 8) | item.type;
      out.r_addend = item.rel->r_addend;
      item.unresolved = false;
    } else {
      out.r_addend = static_cast<int32_t>(item.relocation + static_cast<uint32_t>(item.rel->r_addend));
      if (item.type == R_PPC_ADDR32) {
        out.r_info = ifunc_relocs != nullptr ? R_PPC_IRELATIVE : R_PPC_RELATIVE;
      } else if (ifunc_relocs != nullptr) {
        ppc_report_at(walk, item, "%P: %H: relocation %s for indirect function %s unsupported\n",
                      item.howto->name, ppc_item_name(walk, item));
        walk.result = false;
      } else {
        uint32_t index = 0;
        if (item.symbol_index != 0 && item.sec != nullptr && !zem_is_abs_section(item.sec)) {
          if (item.sec->owner == nullptr || item.sec->output_section == nullptr) {
            zem_set_error(ZEM_ERR_BAD_VALUE);
            walk.result = false;
            return true;
          }
          zem_elf_section_extra *out_extra = zem_elf_section_data(item.sec->output_section);
          int dynamic_index = out_extra != nullptr ? out_extra->dynamic_index : 0;
          if (dynamic_index == 0 && walk.table != nullptr && walk.table->text_symbol_section)
            if (zem_elf_section_extra *text = zem_elf_section_data(walk.table->text_symbol_section))
              dynamic_index = text->dynamic_index;
          ZEM_ASSERT(kSource, dynamic_index != 0);
          index = static_cast<uint32_t>(dynamic_index);
        }
        out.r_info = (index << 8) | item.type;
      }
    }
  }
  const uint32_t slot = sreloc->reloc_count;
  if ((slot + 1) * 12 > sreloc->size) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  sreloc->reloc_count = slot + 1;
  zem_elf32_swap_rela_out(walk.output, &out, sreloc->contents + slot * 12);
  if (skip) {
    // A place that does not reach the output keeps the field as it is; a
    // place of a removed entry gets the plain value.
    *apply = mapped != static_cast<uint32_t>(-1);
    return true;
  }
  item.relocation = item.howto->pc_relative ? out.r_offset : 0;
  item.addend = 0;
  return true;
}

// 16-bit fields of code take the overflow kind of the instruction.
zem_overflow_kind field_overflow_kind(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  const zem_howto_record *howto = item.howto;
  if (howto->overflow == OVERFLOW_NONE || howto->dst_mask != 0xffff ||
      (walk.section->flags & ZEM_SEC_CODE) == 0)
    return howto->overflow;
  if ((walk.section->flags & ZEM_SEC_PPC_VLE) != 0) return OVERFLOW_SIGNED;
  if (!ppc_word_in_section(walk, item.rel->r_offset & ~3u)) return OVERFLOW_SIGNED;
  const uint32_t op = opcode_of(ppc_read_word(walk, item.rel->r_offset & ~3u));
  if (op == 10) return OVERFLOW_BITFIELD;
  if (op == 24 || op == 26 || op == 28) return OVERFLOW_UNSIGNED;
  return OVERFLOW_SIGNED;
}

// The value of a low-half relocation in a DS- or DQ-form
// instruction keeps the instruction's low bits.
void adjust_ds_form(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  if (!ppc_word_in_section(walk, item.rel->r_offset - walk.d_offset)) return;
  const uint32_t insn = ppc_read_word(walk, item.rel->r_offset - walk.d_offset);
  const uint32_t op = opcode_of(insn);
  uint32_t mask;
  if (op == 57 || op == 58 || op == 61 || op == 62)
    mask = 3;
  else if (op == 56)
    mask = 15;
  else
    return;
  item.relocation += item.addend;
  item.addend = insn & mask;
  if ((item.relocation & mask) != 0) {
    item.relocation &= ~mask;
    ppc_report_at(walk, item, "%P: %H: error: %s against `%s' not a multiple of %u\n",
                  item.howto->name, ppc_item_name(walk, item), mask + 1);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    walk.result = false;
  }
}

// The split high-adjusted field of addpcis.
zem_reloc_status apply_rel16dx_ha(ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  const uint32_t offset = item.rel->r_offset;
  if (!ppc_word_in_section(walk, offset)) return RELOC_OUT_OF_RANGE;
  const uint32_t v = (item.relocation + item.addend - ppc_place_of(walk, offset)) >> 16;
  const uint32_t insn = ppc_read_word(walk, offset);
  ppc_write_word(walk, offset, (insn & 0xffe0003e) | (v & 0xffc1) | ((v & 0x3e) << 15));
  return RELOC_OK;
}

// The value of the types of this file and of the families; false when
// the type is not known.
bool ordinary_value(ppc_reloc_walk &walk, ppc_reloc_item &item, ppc_reloc_next *next) {
  const uint32_t type = item.type;
  switch (type) {
    case R_PPC_NONE: case R_PPC_TLS: case R_PPC_TLSGD: case R_PPC_TLSLD: case R_PPC_EMB_MRKREF:
    case R_PPC_VOK_VTINHERIT: case R_PPC_VOK_VTENTRY:
      *next = ppc_reloc_next::done;
      return true;
    case R_PPC_ADDR32: case R_PPC_ADDR16: case R_PPC_ADDR16_LO: case R_PPC_ADDR16_HI:
    case R_PPC_ADDR16_HA: case R_PPC_UADDR32: case R_PPC_UADDR16:
      *next = ppc_reloc_next::dynamic_apply;
      return true;
    case R_PPC_REL24: case R_PPC_REL14: case R_PPC_REL14_BRTAKEN: case R_PPC_REL14_BRNTAKEN:
    case R_PPC_VLE_REL8: case R_PPC_VLE_REL15: case R_PPC_VLE_REL24:
      if (binds_locally(walk, item.h) || is_got_symbol(walk, item.h)) {
        *next = ppc_reloc_next::apply;
        return true;
      }
      [[fallthrough]];
    case R_PPC_ADDR24: case R_PPC_ADDR14: case R_PPC_ADDR14_BRTAKEN: case R_PPC_ADDR14_BRNTAKEN:
      *next = item.h != nullptr && !is_pic(walk.params) ? ppc_reloc_next::apply
                                                         : ppc_reloc_next::dynamic_apply;
      return true;
    case R_PPC_PLTREL24: case R_PPC_VLE_PLTREL24:
      if (item.h != nullptr && item.h->elf_type != ZEM_STT_VOK_IFUNC) {
        // A position-independent call names its .got2 through the addend
        // (the VLE call's reference is always keyed by none and 0).
        const bool pic = is_pic(walk.params) && item.type == R_PPC_PLTREL24;
        const uint32_t addend = pic ? static_cast<uint32_t>(item.rel->r_addend) : 0;
        zem_section_record *got2 = pic && addend >= 0x8000 ? walk.got2 : nullptr;
        const ppc_plt_ref *ref = ppc_find_plt_ref(ppc_sym(item.h)->plt_refs, got2, addend);
        const auto *table = reinterpret_cast<const ppc_elf_link_table *>(walk.table);
        if (ref != nullptr && ppc_plt_call_address(table, ref, &item.relocation))
          item.unresolved = false;
      }
      item.addend = 0;  // the .got2 offset never reaches the field
      *next = ppc_reloc_next::apply;
      return true;
    case R_PPC_LOCAL24PC:
      if (item.unresolved) {
        walk.params->callbacks->on_undefined_symbol(walk.params, ppc_item_name(walk, item),
                                                    walk.input,
                                                    walk.section, item.rel->r_offset, true);
        *next = ppc_reloc_next::done;
        return true;
      }
      if (item.h != nullptr && item.h->elf_type == ZEM_STT_VOK_IFUNC && is_pic(walk.params))
        ppc_report_at(walk, item, "%X%P: %H: @local call to ifunc %s\n", ppc_item_name(walk, item));
      *next = ppc_reloc_next::apply;
      return true;
    case R_PPC_REL32:
      *next = item.h != nullptr && !is_got_symbol(walk, item.h) ? ppc_reloc_next::dynamic_apply
                                                                 : ppc_reloc_next::apply;
      return true;
    case R_PPC_SECTOFF: case R_PPC_SECTOFF_LO: case R_PPC_SECTOFF_HI: case R_PPC_SECTOFF_HA:
      if (item.sec == nullptr || item.sec->output_section == nullptr)
        item.unresolved = true;
      else
        item.addend -= item.sec->output_section->address;
      *next = ppc_reloc_next::apply;
      return true;
    case R_PPC_REL16DX_HA: case R_PPC_REL16: case R_PPC_REL16_LO: case R_PPC_REL16_HI:
    case R_PPC_REL16_HA:
      *next = ppc_reloc_next::apply;
      return true;
    default:
      break;
  }
  if (type >= R_PPC_VLE_LO16A && type <= R_PPC_VLE_HA16D) {
    *next = ppc_vle_relocation(walk, item);
    return true;
  }
  if (type == R_PPC_VLE_ADDR20) {
    *next = ppc_vle_relocation(walk, item);
    return true;
  }
  if (ppc_is_tls_offset_reloc(type)) {
    *next = ppc_tls_offset_relocation(walk, item);
    return true;
  }
  if (ppc_is_got_reloc(type)) {
    *next = ppc_got_relocation(walk, item);
    return true;
  }
  if (ppc_is_sdata_reloc(type)) {
    *next = ppc_sdata_relocation(walk, item);
    return true;
  }
  return false;
}

// Adjusts, applies and reports a relocation whose value is known.
void finish_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  const uint32_t type = item.type;
  if ((adds_ha_carry_with_section(type) && item.sec != nullptr) || adds_ha_carry_always(type))
    item.addend += 0x8000;
  if (may_be_ds_form(type)) adjust_ds_form(walk, item);

  if (item.unresolved &&
      !((walk.section->flags & ZEM_SEC_DEBUGGING) != 0 && item.h != nullptr &&
        item.h->defined_by_shared) &&
      zem_elf_map_section_offset(walk.output, walk.params, walk.section, item.rel->r_offset) !=
          static_cast<uint32_t>(-1)) {
    ppc_report_at(walk, item, "%P: %H: unresolvable %s relocation against symbol `%s'\n",
                  item.howto->name, ppc_item_name(walk, item));
    walk.result = false;
  }

  zem_howto_record adjusted;
  const zem_overflow_kind kind = field_overflow_kind(walk, item);
  if (kind != item.howto->overflow) {
    adjusted = *item.howto;
    adjusted.overflow = kind;
    item.howto = &adjusted;
  }

  zem_reloc_status status;
  if (type == R_PPC_REL16DX_HA) {
    status = apply_rel16dx_ha(walk, item);
  } else if ((status = ppc_j700m913_check(walk, item)) != RELOC_OK) {
    if (status == RELOC_DANGEROUS) {
      ppc_report_j700m913(walk, item);
      walk.result = false;
      return;
    }
  } else {
    const zem_howto_record *howto = item.howto;
    if (((walk.section->flags & ZEM_SEC_PPC_VLE) != 0 &&
         (type == R_PPC_PLTREL24 || type == R_PPC_LOCAL24PC)) ||
        type == R_PPC_VLE_PLTREL24)
      howto = ppc_elf_howto_of_type(R_PPC_VLE_REL24);
    status = _zem_apply_final_relocation(howto, walk.input, walk.section, walk.contents,
                                         item.rel->r_offset, item.relocation, item.addend);
  }

  if (status == RELOC_OK) return;
  if (status == RELOC_OVERFLOW) {
    const bool undefined_branch = item.h != nullptr && zem_link_is_undefined(&item.h->root) &&
                                  ppc_is_branch_reloc(type);
    if (!item.warned && !undefined_branch &&
        !walk.params->callbacks->on_reloc_overflow(
            walk.params, item.h != nullptr ? &item.h->root : nullptr, ppc_item_name(walk, item), item.howto->name,
            static_cast<uint32_t>(item.rel->r_addend), walk.input, walk.section,
            item.rel->r_offset))
      walk.result = false;
    return;
  }
  ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                ppc_item_name(walk, item), static_cast<int>(status));
  walk.result = false;
}

// The unknown and unsupported types.
void refuse_type(ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  if (item.howto != nullptr && not_yet_supported(item.type)) {
    walk.params->callbacks->on_error_message(
        "%P: %B: relocation %s is not yet supported for symbol %s\n", walk.input,
        item.howto->name, ppc_item_name(walk, item));
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
  } else {
    walk.params->callbacks->on_error_message("%P: %B: unknown relocation type %d for symbol %s\n",
                                             walk.input, static_cast<int>(item.type), ppc_item_name(walk, item));
    zem_set_error(ZEM_ERR_BAD_VALUE);
  }
  walk.result = false;
}

// One relocation in place, from its value to its report.
void relocate_one(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  if (item.type == R_PPC_ADDR14_BRTAKEN || item.type == R_PPC_REL14_BRTAKEN ||
      item.type == R_PPC_ADDR14_BRNTAKEN || item.type == R_PPC_REL14_BRNTAKEN)
    set_branch_prediction(walk, item);
  if (item.howto == nullptr) {  // a transition to a type without description
    refuse_type(walk, item);
    return;
  }
  if (ppc_item_is_ifunc(item) && !ppc_ifunc_relocation(walk, item)) walk.result = false;
  ppc_reloc_next next;
  if (!ordinary_value(walk, item, &next)) {
    refuse_type(walk, item);
    return;
  }
  bool apply = true;
  if (next == ppc_reloc_next::dynamic_apply && !dynamic_relocation(walk, item, &apply)) {
    // Scanning counted no dynamic relocation here: only a damaged input
    // (relocations that contradict each other) gets this far.
    ppc_report_at(walk, item, "%P: %H: no room for a dynamic %s reloc against `%s'\n",
                  item.howto->name, ppc_item_name(walk, item));
    zem_set_error(ZEM_ERR_BAD_VALUE);
    walk.dynamic_sections_ok = false;
    return;
  }
  if (next == ppc_reloc_next::failed) walk.result = false;
  if ((next == ppc_reloc_next::apply || next == ppc_reloc_next::dynamic_apply) && apply)
    finish_relocation(walk, item);
}

// The closing work: entries dropped from the array shrink the relocation
// headers of the output section (never to zero entries: one null entry
// remains) and of the input section.
void shrink_relocations(ppc_reloc_walk &walk, uint32_t dropped) {
  tentative_work_checkpoint();  // the headers belong to the input and output sections
  const uint32_t bytes = dropped * 12;
  zem_section_record *out_section = walk.section->output_section;
  if (out_section != nullptr && zem_elf_section_data(out_section) != nullptr)
    if (zem_elf_section_header *out = zem_elf_single_reloc_header(out_section))
      out->sh_size = out->sh_size > bytes ? out->sh_size - bytes : 12;
  if (zem_elf_section_data(walk.section) != nullptr)
    if (zem_elf_section_header *in = zem_elf_single_reloc_header(walk.section))
      in->sh_size = in->sh_size > bytes ? in->sh_size - bytes : 0;
  walk.section->reloc_count -= dropped;
}

}  // namespace

const char *ppc_item_name(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  if (item.name != nullptr) return item.name;
  if (item.local == nullptr) return "";
  // Only a message wants the name, and tentative work gives up at any
  // message: it gives up before the lookup, which may load the input's
  // string table.
  tentative_work_checkpoint();
  return zem_elf_name_of_symbol(walk.input, &zem_elf_data(walk.input)->symtab_header, item.local,
                                item.sec);
}

uint32_t ppc_read_word(const ppc_reloc_walk &walk, uint32_t offset) {
  const uint8_t *p = walk.contents + offset;
  return walk.big_endian ? zem_get_be32(p) : zem_get_le32(p);
}

void ppc_write_word(const ppc_reloc_walk &walk, uint32_t offset, uint32_t word) {
  uint8_t *p = walk.contents + offset;
  if (walk.big_endian)
    zem_put_be32(word, p);
  else
    zem_put_le32(word, p);
}

uint32_t ppc_place_of(const ppc_reloc_walk &walk, uint32_t offset) {
  const zem_section_record *out = walk.section->output_section;
  return offset + walk.section->output_offset + (out != nullptr ? out->address : 0);
}

bool ppc_word_in_section(const ppc_reloc_walk &walk, uint32_t offset) {
  return uint64_t{offset} + 4 <= zem_reloc_section_limit(walk.input, walk.section);
}

bool ppc_is_branch_reloc(uint32_t type) {
  return type == R_PPC_ADDR24 || (type >= R_PPC_ADDR14 && type <= R_PPC_REL14_BRNTAKEN) ||
         type == R_PPC_PLTREL24 || type == R_PPC_LOCAL24PC || type == R_PPC_VLE_REL24 ||
         type == R_PPC_VLE_PLTREL24;
}

bool ppc_branch_reloc_targets(zem_file *input, uint32_t info, zem_elf_link_symbol *h) {
  if (!ppc_is_branch_reloc(zem_elf_r_type(info))) return false;
  zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t index = zem_elf_r_sym(info);
  const uint32_t first = data->bad_symtab ? 0 : data->symtab_header.sh_info;
  if (index < first || data->symbol_links == nullptr) return false;
  zem_link_hash_entry *entry = data->symbol_links[index - first];
  return entry != nullptr && zem_elf_follow_links(zem_elf_sym(entry)) == h;
}

int ppc_elf_relocate_section(zem_file *output, zem_link_params *params, zem_file *input,
                             zem_section_record *section, uint8_t *contents,
                             zem_elf_reloc_record *relocs, zem_elf_raw_symbol *local_symbols,
                             zem_section_record **local_sections) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || table->format_id != ZEM_ELF_POWERPC_ID) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return 0;
  }
  ppc_reloc_walk walk{};
  walk.output = output;
  walk.params = params;
  walk.input = input;
  walk.section = section;
  walk.contents = contents;
  walk.table = table;
  walk.options = &ppc_elf_link_options();
  walk.local_symbols = local_symbols;
  walk.local_sections = local_sections;
  walk.big_endian = input->target->data_byte_order == ZEM_ENDIAN_BIG;
  walk.d_offset = walk.big_endian ? 2 : 0;
  walk.result = true;
  walk.dynamic_sections_ok = true;
  zem_section_record *got2 = zem_find_section(input, ".got2");
  walk.got2 = got2;

  const uint32_t count = section->reloc_count;
  walk.stub_holes = open_stub_holes(params, relocs, count);
  // Offsets are those of the input bytes, before any edit shrank the section.
  const uint64_t limit = zem_reloc_section_limit(input, section);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf_reloc_record *rel = &relocs[i];
    const bool hole_after = walk.stub_holes && makes_stub_pair(params, zem_elf_r_type(rel->r_info));
    bool drop = false;
    bool pair = false;
    // A TLS transition that changes the symbol sends the relocation back here.
    for (bool again = true; again;) {
      again = false;
      ppc_reloc_item item{};
      item.rel = rel;
      item.type = zem_elf_r_type(rel->r_info);
      item.symbol_index = zem_elf_r_sym(rel->r_info);
      item.addend = static_cast<uint32_t>(rel->r_addend);
      resolve_symbol(walk, item);
      item.howto = ppc_elf_howto_of_type(item.type);

      if (in_removed_section(item)) {
        if (item.howto != nullptr &&
            uint64_t{rel->r_offset} + zem_get_reloc_size(item.howto) <= limit)
          _zem_clear_contents(item.howto, input, section, contents + rel->r_offset);
        rel->r_info = 0;
        rel->r_addend = 0;
        drop = is_relocatable(params) && (section->flags & ZEM_SEC_DEBUGGING) != 0;
      } else if (is_stub(item.type) &&
                 (!is_relocatable(params) || item.type != R_PPC_STUB_VLE)) {
        // The pair that replaces the stub relocation is final: skip both.
        if (ppc_write_branch_stub(walk, relocs, i, count, item)) pair = true;
      } else if (is_relocatable(params)) {
        if (got2 != nullptr && item.type == R_PPC_PLTREL24 && rel->r_addend != 0)
          rel->r_addend =
              static_cast<int32_t>(static_cast<uint32_t>(rel->r_addend) + got2->output_offset);
      } else if (item.howto == nullptr) {
        // No description: the number is all there is to print.
        refuse_type(walk, item);
      } else if (item.howto->size != 3 && item.howto->size != 0 &&
                 uint64_t{rel->r_offset} + zem_get_reloc_size(item.howto) > limit) {
        ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                      ppc_item_name(walk, item), static_cast<int>(RELOC_OUT_OF_RANGE));
        walk.result = false;
      } else if (ppc_tls_has_transition(item.type) &&
                 ppc_tls_transition(walk, relocs, i, count, item)) {
        again = true;
      } else if (item.h != nullptr && ppc_pic_fixup(walk, relocs, i, count, item)) {
        // Only global symbols have fix-ups; the stub's words are written:
        // skip the pair.
        pair = true;
      } else {
        relocate_one(walk, item);
        if (!walk.dynamic_sections_ok) return 0;
      }
    }

    if (hole_after && !pair) close_stub_hole(relocs, i, count);
    if (drop) continue;
    if (kept != i) relocs[kept] = *rel;
    ++kept;
    if (pair) {
      ++i;
      if (kept != i) relocs[kept] = relocs[i];
      ++kept;
    }
  }

  if (kept != count) shrink_relocations(walk, count - kept);
  ppc_finish_relaxed_section(walk, relocs, kept);
  return walk.result ? 1 : 0;
}

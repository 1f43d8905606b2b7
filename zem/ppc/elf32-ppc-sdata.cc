// Small-data and embedded relocations of the walk: offsets from the
// small-data bases, the SDA21 family that also picks the base register,
// the VLE small-data split fields, negated addresses and TOC16.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "support/tentative_work.h"
#include "zem/core/endian.h"
#include "zem/core/file.h"

#include "zem/core/errors.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr const char *kWrongSection =
    "%P: %B: the target (%s) of a %s relocation is in the wrong output section (%s)\n";

// The base of a small-data area: false when it cannot be used.
struct sdata_base {
  bool exists;  // the area has a base symbol at all
  bool usable;
  uint32_t value;
};

sdata_base base_of(const ppc_reloc_walk &walk, int which) {
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr) return {false, false, 0};
  sdata_descriptor &d = table->sdata[which];
  zem_link_hash_entry *h = d.base != nullptr ? &d.base->elf.root
                                             : zem_link_hash_lookup(&table->elf.root, d.base_name,
                                                                    false, false, true);
  if (h == nullptr) return {false, false, 0};
  if (!zem_link_is_defined(h) || h->def_section->output_section == nullptr) return {true, false, 0};
  return {true, true,
          h->def_value + h->def_section->output_offset + h->def_section->output_section->address};
}

const char *target_section_name(const ppc_reloc_item &item) {
  if (item.sec == nullptr || item.sec->output_section == nullptr) return nullptr;
  return item.sec->output_section->name;
}

bool named(const char *name, const char *a, const char *b) {
  return name != nullptr && (strcmp(name, a) == 0 || strcmp(name, b) == 0);
}

// Which small-data area an output section belongs to: 0, 1, or -1.
int area_of(const char *name) {
  if (named(name, ".sdata", ".sbss")) return 0;
  if (named(name, ".sdata2", ".sbss2")) return 1;
  return -1;
}

void wrong_section(ppc_reloc_walk &walk, const ppc_reloc_item &item, const char *target) {
  walk.params->callbacks->on_error_message(kWrongSection, walk.input, ppc_item_name(walk, item),
                                           item.howto->name,
                                           target != nullptr ? target : "*ABS*");
}

// R_PPC_SDAREL16 and R_PPC_EMB_SDA2REL: an offset from one base.
ppc_reloc_next base_relative(ppc_reloc_walk &walk, ppc_reloc_item &item, int which) {
  const char *target = target_section_name(item);
  if (target == nullptr) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const sdata_base base = base_of(walk, which);
  if (!base.usable) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  item.addend -= base.value;
  if (area_of(target) != which) wrong_section(walk, item, target);
  return ppc_reloc_next::apply;
}

// The SDA21 family: the area decides the base register.
ppc_reloc_next sda21(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  const char *target = target_section_name(item);
  if (target == nullptr) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const uint32_t offset = item.rel->r_offset;
  uint32_t reg;
  const int area = area_of(target);
  if (area >= 0) {
    reg = area == 0 ? 13 : 2;
    const sdata_base base = base_of(walk, area);
    if (base.exists) {
      if (!base.usable) {
        item.unresolved = true;
        return ppc_reloc_next::apply;
      }
      item.addend -= base.value;
    }
  } else if (named(target, ".PPC.EMB.sdata0", ".PPC.EMB.sbss0")) {
    reg = 0;
    if (item.type == R_PPC_VLE_SDA21 || item.type == R_PPC_VLE_SDA21_LO) {
      // An e_li of the 20-bit value into the same register.
      const uint32_t v = item.relocation + item.addend;
      const uint32_t insn = ppc_read_word(walk, offset);
      ppc_write_word(walk, offset,
                     (insn & 0x3e00000) | 0x70000000 | (v & 0x7ff) | ((v & 0xf0000) >> 5) |
                         ((v & 0xf800) << 5));
      if (item.type == R_PPC_VLE_SDA21 && v + 0x80000 >= 0x100000 &&
          !item.warned &&
          !walk.params->callbacks->on_reloc_overflow(
              walk.params, item.h != nullptr ? &item.h->root : nullptr, ppc_item_name(walk, item),
              item.howto->name, static_cast<uint32_t>(item.rel->r_addend), walk.input,
              walk.section, offset))
        walk.result = false;
      return ppc_reloc_next::done;
    }
  } else {
    wrong_section(walk, item, target);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return ppc_reloc_next::failed;
  }
  if (item.type != R_PPC_EMB_RELSDA && (reg != 0 || item.type == R_PPC_EMB_SDA21)) {
    const uint32_t insn = ppc_read_word(walk, offset);
    ppc_write_word(walk, offset, (insn & 0xffe0ffff) | (reg << 16));
  }
  return ppc_reloc_next::apply;
}

// R_PPC_VLE_SDAREL_*: split fields relative to a base.
ppc_reloc_next vle_sdarel(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  const char *target = target_section_name(item);
  if (target == nullptr) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const int area = area_of(target);
  if (area < 0) {
    _zem_emit_message("%B: the target (%s) of a %s relocation is in the wrong output section (%s)",
                      walk.input, ppc_item_name(walk, item), item.howto->name, target);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return ppc_reloc_next::failed;
  }
  const sdata_base base = base_of(walk, area);
  if (!base.usable) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const uint32_t v = item.relocation + item.addend - base.value;
  const uint32_t form = item.type - R_PPC_VLE_SDAREL_LO16A;
  const uint32_t value = form < 2 ? v : form < 4 ? v >> 16 : (v + 0x8000) >> 16;
  ppc_elf_vle_split16(walk.input, walk.section, item.rel->r_offset,
                      walk.contents + item.rel->r_offset, static_cast<uint16_t>(value),
                      static_cast<int>(form & 1), walk.options->vle_reloc_fixup != 0);
  return ppc_reloc_next::done;
}

// A relocation through a pointer word that the reference scan did not
// reserve (a damaged input) fails at its place.
bool no_pointer_word(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  ppc_report_at(walk, item, "%P: %H: %s reloc against `%s' has no pointer word\n",
                item.howto->name, ppc_item_name(walk, item));
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// The pointer word that the reference scan reserved for the relocation's
// (symbol, addend) in the area's pointer section: written once with the
// symbol's address; answers the word's offset from the area's base.
// False (after a message) when the word cannot be found or written.
bool ppc_elf_finish_linker_section_pointer(ppc_reloc_walk &walk, ppc_reloc_item &item,
                                   sdata_descriptor &descriptor, uint32_t base,
                                   uint32_t *offset_from_base) {
  void *head = nullptr;
  if (item.h != nullptr) {
    ZEM_ASSERT(kSource, item.h->defined_by_object);
    head = ppc_sym(item.h)->linker_section_pointers;
  } else {
    ZEM_ASSERT(kSource, ppc_elf_is_ppc_file(walk.input));
    void **locals = ppc_elf_is_ppc_file(walk.input) ? ppc_elf_data(walk.input)->local_section_pointers
                                                    : nullptr;
    if (locals != nullptr && item.symbol_index < zem_elf_data(walk.input)->symtab_header.sh_info)
      head = locals[item.symbol_index];
  }
  const uint32_t addend = static_cast<uint32_t>(item.rel->r_addend);
  ppc_section_pointer *node = static_cast<ppc_section_pointer *>(head);
  while (node != nullptr && !(node->descriptor == &descriptor && node->addend == addend))
    node = node->next;
  if (node == nullptr) {
    // The scan reserves a word for every such relocation it meets: only a
    // damaged input (such a relocation in a section that is not scanned,
    // say) gets here.
    return no_pointer_word(walk, item);
  }
  zem_section_record *pointers = descriptor.pointer_section;
  if (pointers->output_section == nullptr || pointers->contents == nullptr ||
      node->offset > pointers->size || pointers->size - node->offset < 4) {
    ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                  ppc_item_name(walk, item), static_cast<int>(RELOC_OUT_OF_RANGE));
    return false;
  }
  if (!node->written) {
    const uint32_t value = item.relocation + addend;
    uint8_t *p = pointers->contents + node->offset;
    if (walk.output->target->data_byte_order == ZEM_ENDIAN_BIG)
      zem_put_be32(value, p);
    else
      zem_put_le32(value, p);
    node->written = true;
  }
  *offset_from_base =
      pointers->output_section->address + pointers->output_offset + node->offset - base;
  return true;
}

// R_PPC_EMB_SDAI16 and R_PPC_EMB_SDA2I16 load the address of a pointer word
// in a linker-made section; those words are reserved by the reference scan.
ppc_reloc_next indirect_pointer(ppc_reloc_walk &walk, ppc_reloc_item &item, int which) {
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr || table->sdata[which].pointer_section == nullptr) {
    no_pointer_word(walk, item);
    return ppc_reloc_next::failed;
  }
  const sdata_base base = base_of(walk, which);
  if (!base.usable) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  if (!ppc_elf_finish_linker_section_pointer(walk, item, table->sdata[which], base.value,
                                     &item.relocation))
    return ppc_reloc_next::failed;
  item.addend = 0;
  return ppc_reloc_next::apply;
}

}  // namespace

bool ppc_is_sdata_reloc(uint32_t type) {
  return type == R_PPC_SDAREL16 || (type >= R_PPC_EMB_NADDR32 && type <= R_PPC_EMB_SDA21) ||
         type == R_PPC_EMB_RELSDA || (type >= R_PPC_VLE_SDA21 && type <= R_PPC_VLE_SDAREL_HA16D) ||
         type == R_PPC_TOC16;
}

ppc_reloc_next ppc_sdata_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  tentative_work_checkpoint();  // shared linker sections and symbol state
  switch (item.type) {
    case R_PPC_SDAREL16:
      return base_relative(walk, item, 0);
    case R_PPC_EMB_SDA2REL:
      return base_relative(walk, item, 1);
    case R_PPC_EMB_SDAI16:
      return indirect_pointer(walk, item, 0);
    case R_PPC_EMB_SDA2I16:
      return indirect_pointer(walk, item, 1);
    case R_PPC_EMB_SDA21: case R_PPC_EMB_RELSDA: case R_PPC_VLE_SDA21: case R_PPC_VLE_SDA21_LO:
      return sda21(walk, item);
    case R_PPC_EMB_NADDR32: case R_PPC_EMB_NADDR16: case R_PPC_EMB_ADDR16_LO:
    case R_PPC_EMB_NADDR16_HI: case R_PPC_EMB_NADDR16_HA:
      item.addend -= 2 * item.relocation;
      return ppc_reloc_next::apply;
    case R_PPC_TOC16: {
      const char *target = target_section_name(item);
      if (target == nullptr) {
        item.unresolved = true;
        return ppc_reloc_next::apply;
      }
      ZEM_ASSERT(kSource, named(target, ".got", ".cgot"));
      item.addend -= 0x8000 + item.sec->output_section->address + item.sec->output_offset;
      return ppc_reloc_next::apply;
    }
    default:
      return vle_sdarel(walk, item);
  }
}

bool ppc_write_branch_stub(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                           uint32_t count, ppc_reloc_item &item) {
  tentative_work_checkpoint();  // shared linker sections and symbol state
  zem_elf_reloc_record *rel = &relocs[index];
  const uint32_t offset = rel->r_offset;
  const zem_link_params *params = walk.params;
  const bool relocatable = params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  const bool pic = !relocatable && (params->output_kind == ZEM_OUTPUT_PIE ||
                                    params->output_kind == ZEM_OUTPUT_SHARED);
  // Calls through the PLT go to the symbol's PLT entry or glink stub.
  if ((item.type == R_PPC_STUB_PLT || item.type == R_PPC_STUB_PLTREL24) && item.h != nullptr) {
    uint32_t addend = 0;
    zem_section_record *got2 = nullptr;
    if (item.type == R_PPC_STUB_PLTREL24 && pic) {
      addend = static_cast<uint32_t>(rel->r_addend);
      if (addend >= 0x8000) got2 = walk.got2;
    }
    if (item.type == R_PPC_STUB_PLTREL24) item.addend = 0;
    const ppc_plt_ref *ref = ppc_find_plt_ref(ppc_sym(item.h)->plt_refs, got2, addend);
    const auto *table = reinterpret_cast<const ppc_elf_link_table *>(walk.table);
    if (ref != nullptr) ppc_plt_call_address(table, ref, &item.relocation);
  }
  const uint32_t target = item.relocation + item.addend;

  const uint32_t first = pic ? offset - 12 : offset;
  const uint32_t words = pic ? 8 : 4;
  const bool room = index + 1 < count &&
                    (walk.stub_holes || zem_elf_r_type(relocs[count - 1].r_info) == R_PPC_NONE);
  if (first > walk.section->size || walk.section->size - first < words * 4 || !room) {
    ZEM_ASSERT(kSource, room);
    walk.params->callbacks->on_error_message("%P: %H: %s reloc against `%s': error %d\n",
                                             walk.input, walk.section, offset, "R_PPC_STUB",
                                             ppc_item_name(walk, item), static_cast<int>(RELOC_OUT_OF_RANGE));
    walk.result = false;
    return false;
  }
  const auto ha = [](uint32_t v) { return ((v + 0x8000) >> 16) & 0xffff; };
  uint32_t stub[8];
  if (pic) {
    const uint32_t d = target - ppc_place_of(walk, offset - 4);
    const uint32_t words_pic[8] = {0x7c0802a6, 0x429f0005, 0x7d8802a6, 0x3d8c0000 | ha(d),
                                   0x398c0000 | (d & 0xffff), 0x7c0803a6, 0x7d8903a6, 0x4e800420};
    std::copy(std::begin(words_pic), std::end(words_pic), stub);
  } else if (item.type == R_PPC_STUB_VLE) {
    const uint32_t h = relocatable ? 0 : ha(target);
    const uint32_t lo = relocatable ? 0 : target & 0xffff;
    const uint32_t words_vle[4] = {0x7180e000 | (h & 0x7ff) | ((h & 0xf800) << 5), 0x1d8c0000 | lo,
                                   0x7d8903a6, 0x00064400};
    std::copy(std::begin(words_vle), std::end(words_vle), stub);
  } else {
    const uint32_t h = relocatable ? 0 : ha(target);
    const uint32_t lo = relocatable ? 0 : target & 0xffff;
    const uint32_t words_abs[4] = {0x3d800000 | h, 0x398c0000 | lo, 0x7d8903a6, 0x4e800420};
    std::copy(std::begin(words_abs), std::end(words_abs), stub);
  }
  // The first computed word (the one with the high part) in the output's
  // byte order, the rest in the input's.
  const uint32_t computed = pic ? 3 : 0;
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t at = first + 4 * w;
    if (w == computed && walk.output->target->data_byte_order != walk.input->target->data_byte_order) {
      uint8_t *p = walk.contents + at;
      if (walk.output->target->data_byte_order == ZEM_ENDIAN_BIG)
        zem_put_be32(stub[w], p);
      else
        zem_put_le32(stub[w], p);
    } else {
      ppc_write_word(walk, at, stub[w]);
    }
  }

  // The pair that carries the target replaces the stub relocation; the
  // spare entry at the array's end makes room for the second.
  const uint32_t symbol = zem_elf_r_sym(rel->r_info);
  const int32_t addend = rel->r_addend;
  if (!walk.stub_holes) std::copy_backward(relocs + index + 1, relocs + count - 1, relocs + count);
  rel->r_offset = offset + walk.d_offset;
  rel->r_info = (symbol << 8) | R_PPC_ADDR16_HA;
  relocs[index + 1] = {offset + walk.d_offset + 4, (symbol << 8) | R_PPC_ADDR16_LO, addend};
  return true;
}

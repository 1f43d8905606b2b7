// Small-data and embedded relocations of the walk: offsets from the
// small-data bases, the SDA21 family that also picks the base register,
// the VLE small-data split fields, negated addresses and TOC16.
#include <cstring>

#include "zem/elf32-ppc-linktable.h"
#include "zem/elf32-ppc-options.h"
#include "zem/elf32-ppc-relocate.h"
#include "zem/errors.h"
#include "zem/linker.h"
#include "zem/section.h"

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

// Takes the symbol cached in the descriptor, or looks it up by name. A symbol at 0x10 in a section
// placed 0x200 into an output section at 0x10000 gives 0x10210.
sdata_base base_of(const ppc_reloc_walk &walk, int which) {
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  if (table == nullptr) return {false, false, 0};
  sdata_descriptor &d = table->sdata[which];
  zem_link_hash_entry *h = d.base != nullptr ? &d.base->elf.root
                                             : zem_link_hash_lookup(&table->elf.root, d.base_name,
                                                                    false, false, true);
  if (h == nullptr) return {false, false, 0};
  // The symbol is there but has no address, because it is undefined or its section is not in the
  // output. sda21 treats this differently from having no symbol at all.
  if (!zem_link_is_defined(h) || h->def_section->output_section == nullptr) return {true, false, 0};
  return {true, true,
          h->def_value + h->def_section->output_offset + h->def_section->output_section->address};
}

// Gives null for a target without a section or with one that has no place in the output; the
// callers turn that into an unresolved item.
const char *target_section_name(const ppc_reloc_item &item) {
  if (item.sec == nullptr || item.sec->output_section == nullptr) return nullptr;
  return item.sec->output_section->name;
}

// A null name matches neither, so callers need no check of their own.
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
  walk.params->callbacks->on_error_message(kWrongSection, walk.input, item.name, item.howto->name,
                                           target != nullptr ? target : "*ABS*");
}

// R_PPC_SDAREL16 and R_PPC_EMB_SDA2REL: an offset from one base.
ppc_reloc_next base_relative(ppc_reloc_walk &walk, ppc_reloc_item &item, int which) {
  const char *target = target_section_name(item);
  if (target == nullptr) {
    // The item still goes on as apply, with this flag telling the caller that the value could not
    // be worked out.
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const sdata_base base = base_of(walk, which);
  if (!base.usable) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  // The sum of relocation and addend becomes the distance from the base: a target at 0x10010 with
  // a base of 0x18000 gives -0x7ff0.
  item.addend -= base.value;
  // A target in the other area, or in none, is reported but the offset is still applied, whereas
  // sda21 fails on a target it cannot place.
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
    // Register 13 addresses .sdata and .sbss, register 2 addresses .sdata2 and .sbss2.
    reg = area == 0 ? 13 : 2;
    const sdata_base base = base_of(walk, area);
    // Without a base symbol the addend stays as it is and the register is still written below;
    // only a symbol that exists but has no address makes the item unresolved.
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
      // The mask keeps the target register of the old instruction. The value is scattered over
      // three fields: bits 0-10 stay, bits 16-19 move down by 5 and bits 11-15 move up by 5. For
      // 0x12345 that is 0x345, 0x800 and 0x40000, together 0x40b45.
      ppc_write_word(walk, offset,
                     (insn & 0x3e00000) | 0x70000000 | (v & 0x7ff) | ((v & 0xf0000) >> 5) |
                         ((v & 0xf800) << 5));
      // One unsigned comparison tests for a signed 20-bit value: 0x7ffff becomes 0xfffff and
      // passes, 0xfff80000 wraps to 0 and passes, 0x80000 becomes 0x100000 and is reported. The
      // _LO form is exempt, and an item already warned about is not reported twice.
      if (item.type == R_PPC_VLE_SDA21 && v + 0x80000 >= 0x100000 &&
          !item.warned &&
          !walk.params->callbacks->on_reloc_overflow(
              walk.params, item.h != nullptr ? &item.h->root : nullptr, item.name,
              item.howto->name, static_cast<uint32_t>(item.rel->r_addend), walk.input,
              walk.section, offset))
        walk.result = false;
      // The instruction is complete, so the caller must not insert the value a second time.
      return ppc_reloc_next::done;
    }
  } else {
    wrong_section(walk, item, target);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return ppc_reloc_next::failed;
  }
  // R_PPC_EMB_RELSDA wants only the offset, so its instruction word is left alone here.
  if (item.type != R_PPC_EMB_RELSDA && (reg != 0 || item.type == R_PPC_EMB_SDA21)) {
    const uint32_t insn = ppc_read_word(walk, offset);
    // Replaces the five bits of the base register field; register 13 puts 0xd0000 there.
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
  // Stricter than sda21: the .PPC.EMB.sdata0 and .PPC.EMB.sbss0 sections have no base to measure
  // from, so they fail here as well.
  if (area < 0) {
    _zem_emit_message("%B: the target (%s) of a %s relocation is in the wrong output section (%s)",
                      walk.input, item.name, item.howto->name, target);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return ppc_reloc_next::failed;
  }
  const sdata_base base = base_of(walk, area);
  // A missing base symbol also makes the item unresolved here, since the value means nothing
  // without a base.
  if (!base.usable) {
    item.unresolved = true;
    return ppc_reloc_next::apply;
  }
  const uint32_t v = item.relocation + item.addend - base.value;
  const uint32_t step = item.type - R_PPC_VLE_SDAREL_LO16A;
  // The six types are consecutive and come in pairs: low half, high half, and high half adjusted
  // for a sign-extended low half. For 0x12348000 they give 0x8000, 0x1234 and 0x1235. The low bit
  // of step picks the A or D field layout.
  const uint32_t value = step < 2 ? v : step < 4 ? v >> 16 : (v + 0x8000) >> 16;
  ppc_elf_vle_split16(walk.input, walk.section, item.rel->r_offset,
                      walk.contents + item.rel->r_offset, static_cast<uint16_t>(value),
                      static_cast<int>(step & 1), walk.options->vle_reloc_fixup != 0);
  return ppc_reloc_next::done;
}

// R_PPC_EMB_SDAI16 and R_PPC_EMB_SDA2I16 load the address of a pointer word
// in a linker-made section; those sections are made with the reference scan.
ppc_reloc_next indirect_pointer(ppc_reloc_walk &walk, ppc_reloc_item &item, int which) {
  ppc_elf_link_table *table = ppc_elf_table(walk.params);
  ZEM_ASSERT(kSource, table != nullptr && table->sdata[which].pointer_section != nullptr);
  if (!base_of(walk, which).usable) item.unresolved = true;
  ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                item.name, static_cast<int>(RELOC_NOT_SUPPORTED));
  return ppc_reloc_next::failed;
}

}  // namespace

// Must accept just the types that ppc_sdata_relocation can handle, because its default case checks
// nothing; the range tests rely on the numbering of the types.
bool ppc_is_sdata_reloc(uint32_t type) {
  return type == R_PPC_SDAREL16 || (type >= R_PPC_EMB_NADDR32 && type <= R_PPC_EMB_SDA21) ||
         type == R_PPC_EMB_RELSDA || (type >= R_PPC_VLE_SDA21 && type <= R_PPC_VLE_SDAREL_HA16D) ||
         type == R_PPC_TOC16;
}

// Call this only for types that ppc_is_sdata_reloc accepts. Whatever has no case of its own goes
// to vle_sdarel, which subtracts the first SDAREL type from it.
ppc_reloc_next ppc_sdata_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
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
      // Taking the relocation away twice leaves addend minus symbol once the caller adds it:
      // 0x1000 with an addend of 0x10 ends as 0x10 - 0x1000 = -0xff0.
      item.addend -= 2 * item.relocation;
      return ppc_reloc_next::apply;
    case R_PPC_TOC16: {
      const char *target = target_section_name(item);
      if (target == nullptr) {
        item.unresolved = true;
        return ppc_reloc_next::apply;
      }
      ZEM_ASSERT(kSource, named(target, ".got", ".cgot"));
      // The value is measured from 0x8000 past the start of the target's section, so a signed
      // 16-bit field reaches 64 KiB of it. A target 0x20 bytes in gives -0x7fe0.
      item.addend -= 0x8000 + item.sec->output_section->address + item.sec->output_offset;
      return ppc_reloc_next::apply;
    }
    default:
      return vle_sdarel(walk, item);
  }
}

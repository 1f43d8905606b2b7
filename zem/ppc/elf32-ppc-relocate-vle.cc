// VLE relocations of the walk: the split 16-bit immediates of the e_*16
// instruction forms, the 20-bit address of e_li, and the branch check that
// keeps the j700m913 core away from a fetch hazard at 16 KB boundaries.
#include "zem/ppc/elf32-ppc-relocate.h"

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/ppc/elf32-ppc-options.h"

namespace {

// Primary opcode 28 is shared, and bits 11 to 15 tell the forms apart: 0xc000, 0xc800, 0xd000,
// 0xe000 and 0xe800 count as form A.
bool is_form_a(uint32_t insn) {
  return (insn & 0xfc00d000) == 0x7000c000 || (insn & 0xfc00f800) == 0x7000d000;
}
// Form D covers 0x8800 to 0xb800 in the same bits, so no instruction matches both forms.
bool is_form_d(uint32_t insn) {
  return (insn & 0xfc00d800) == 0x70009000 || (insn & 0xfc00e800) == 0x70008800 ||
         (insn & 0xfc00f000) == 0x7000a000 || (insn & 0xfc00f800) == 0x7000b800;
}

// Whether the instruction at a place may precede the branch without a hazard.
bool harmless_opcode(uint32_t op) {
  if (op >= 32) return true;
  switch (op) {
    case 4: case 6: case 7: case 12: case 13: case 14: case 20: case 21: case 23: case 28:
    case 29: case 30: case 31:
      return false;
    default:
      return true;
  }
}

}  // namespace

// When the instruction is of the other form than form_d asks for, fixup makes the instruction win;
// without it a message is emitted and the field is still written as asked. An instruction matching
// neither form is written as asked, with no message.
void ppc_elf_vle_split16(zem_file *input, zem_section_record *section, uint32_t offset,
                         uint8_t *location, uint16_t value, int form_d, bool fixup) {
  const bool big = input->target->data_byte_order == ZEM_ENDIAN_BIG;
  uint32_t insn = big ? zem_get_be32(location) : zem_get_le32(location);
  bool use_d = form_d != 0;
  if (is_form_a(insn) && use_d) {
    if (fixup)
      use_d = false;
    else
      _zem_emit_message("%B(%A+0x%lx): expected 16A style relocation on 0x%08x insn", input,
                        section, static_cast<unsigned long>(offset), insn & 0xfc00f800);
  } else if (is_form_d(insn) && !use_d) {
    if (fixup)
      use_d = true;
    else
      _zem_emit_message("%B(%A+0x%lx): expected 16D style relocation on 0x%08x insn", input,
                        section, static_cast<unsigned long>(offset), insn & 0xfc00f800);
  }
  // The low eleven bits stay in place; the top five go to bits 21 to 25 in form D and 16 to 20 in
  // form A. Value 0x1234 gives 0x400234 or 0x20234.
  if (use_d)
    insn = (insn & 0xfc1ff800) | ((value & 0xf800u) << 10) | (value & 0x7ffu);
  else
    insn = (insn & 0xffe0f800) | ((value & 0xf800u) << 5) | (value & 0x7ffu);
  if (big)
    zem_put_be32(insn, location);
  else
    zem_put_le32(insn, location);
}

// Writes the field itself, so finish_relocation is not run for these types; a failed answer makes
// relocate_one clear walk.result.
ppc_reloc_next ppc_vle_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  const uint32_t offset = item.rel->r_offset;
  if (!ppc_word_in_section(walk, offset)) {
    ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                  ppc_item_name(walk, item), static_cast<int>(RELOC_OUT_OF_RANGE));
    return ppc_reloc_next::failed;
  }
  const uint32_t v = item.relocation + item.addend;
  if (item.type == R_PPC_VLE_ADDR20) {
    // The byte order of the output, as the instruction is rewritten for it.
    const bool big = walk.output->target->data_byte_order == ZEM_ENDIAN_BIG;
    uint8_t *p = walk.contents + offset;
    uint32_t insn = big ? zem_get_be32(p) : zem_get_le32(p);
    // The bits are ORed in without clearing, so the field must hold zero beforehand. For v =
    // 0x12345 the parts are 0x800, 0x40000 and 0x345.
    insn |= ((v & 0xf0000) >> 5) | ((v & 0xf800) << 5) | (v & 0x7ff);
    if (big)
      zem_put_be32(insn, p);
    else
      zem_put_le32(insn, p);
    return ppc_reloc_next::done;
  }
  uint32_t value;
  switch (item.type) {
    case R_PPC_VLE_LO16A: case R_PPC_VLE_LO16D: value = v; break;
    case R_PPC_VLE_HI16A: case R_PPC_VLE_HI16D: value = v >> 16; break;
    // The HA types make up for a low half that is sign-extended when added: 0x12348000 gives
    // 0x1235, where HI gives 0x1234.
    default: value = (v + 0x8000) >> 16; break;
  }
  // Relies on the type numbers alternating between A and D from R_PPC_VLE_LO16A on.
  const int form_d = (item.type - R_PPC_VLE_LO16A) & 1;
  ppc_elf_vle_split16(walk.input, walk.section, offset, walk.contents + offset,
                      static_cast<uint16_t>(value), form_d, walk.options->vle_reloc_fixup != 0);
  return ppc_reloc_next::done;
}

zem_reloc_status ppc_j700m913_branch_check(const ppc_reloc_walk &walk,
                                           const ppc_reloc_item &item) {
  if (walk.options->no_j700m913_rel_error != 0) return RELOC_OK;
  const uint32_t offset = item.rel->r_offset;
  // The real place of the instruction: the input section's own offset in
  // its output section counts.
  if ((ppc_place_of(walk, offset) & 0x3fff) != 2 || offset <= 3) return RELOC_OK;
  const auto opcode_at = [&](uint32_t at) {
    const uint8_t *p = walk.contents + at;
    return static_cast<uint32_t>(walk.big_endian ? p[0] : p[3]) >> 2;
  };
  // The word before the branch starts two bytes below the 16 KB boundary and crosses it. The word
  // six bytes back is looked at only if the section reaches that far.
  const bool fires = !harmless_opcode(opcode_at(offset - 4)) &&
                     (offset <= 5 || harmless_opcode(opcode_at(offset - 6)));
  if (!fires) return RELOC_OK;
  uint32_t size = walk.section->size;
  if (walk.section->size_before_relax != 0 && !zem_open_for_writing(walk.input))
    size = walk.section->size_before_relax;
  if (offset >= size) return RELOC_OUT_OF_RANGE;
  uint32_t v = item.relocation + item.addend;
  if (item.howto->pc_relative) {
    v -= walk.section->output_offset + walk.section->output_section->address;
    if (item.howto->pcrel_offset) v -= offset;
  }
  // With the place two bytes past a boundary, a displacement ending in 0x3ffe leads to a boundary:
  // from 0x10002 to 0x10000 it is 0xfffffffe, which is dangerous; to 0x10010 it is 0xe, which
  // passes.
  return (v & 0x3ffe) == 0x3ffe ? RELOC_DANGEROUS : RELOC_OK;
}

// Only prints; finish_relocation clears walk.result and leaves the branch field unwritten.
void ppc_report_j700m913(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  const char *name = ppc_item_name(walk, item);
  ppc_report_at(walk, item,
                "%P: %H: %s reloc against '%s': error %d.\nIllegal branch to '%s' for j700m913 "
                "core was detected.\nPlease change address of '%s' or use "
                "'no-j700m913-rel-error' option to disable this error.\n",
                item.howto->name, name, 7, name, name);
}

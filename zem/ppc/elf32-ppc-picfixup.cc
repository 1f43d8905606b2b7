// Non-PIC code that reaches protected data of a shared library: such data
// cannot be copied into the executable, so the `lis rT,x@ha` of the access
// becomes a branch to a stub at the section's end that loads x's address
// from the GOT into rT, and the `x@l` of the load or store that uses rT
// keeps only its addend.
#include <algorithm>

#include "support/tentative_work.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"

namespace {

constexpr uint32_t kBranch = 0x48000000;
constexpr uint32_t kStubSize = 12;
constexpr const char *kUnexpected = "%X%P: %H: error: %s with unexpected instruction %x\n";

bool is_lis(uint32_t insn) { return (insn & 0xfc1f0000) == 0x3c000000; }

// A D-form load or store whose displacement may take the low half.
bool takes_low_half(uint32_t insn) {
  const uint32_t op = insn >> 26;
  switch (op) {
    case 14: case 32: case 34: case 36: case 38: case 40: case 42: case 44: case 46: case 47:
    case 48: case 50: case 52: case 54:
      return true;
    case 58: return (insn & 3) != 1;
    case 62: return (insn & 3) == 0 || (insn & 3) == 3;
    default: return false;
  }
}

// The `lis`: a branch to a stub that loads the GOT word instead. False
// when the access is left as written (after a message that fails the
// link).
bool fix_high_half(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                   uint32_t count, ppc_reloc_item &item) {
  zem_elf_reloc_record *rel = &relocs[index];
  const uint32_t at = rel->r_offset - walk.d_offset;
  if (!ppc_word_in_section(walk, at)) return false;
  const uint32_t lis = ppc_read_word(walk, at);
  if (!is_lis(lis)) {
    ppc_report_at(walk, item, kUnexpected, "R_PPC_ADDR16_HA", lis);
    return false;
  }
  const ppc_relax_info *relax = ppc_relax_info_of(walk.section);
  const uint32_t size = walk.section->size;
  const uint32_t area = relax != nullptr ? relax->workaround_size + relax->picfixup_size : 0;
  const auto *table = reinterpret_cast<const ppc_elf_link_table *>(walk.table);
  const zem_section_record *got = table->elf.got_section;
  const bool room = relax != nullptr && walk.picfixup_used + kStubSize <= relax->picfixup_size &&
                    area <= size && index + 1 < count &&
                    zem_elf_r_type(relocs[count - 1].r_info) == R_PPC_NONE;
  const bool has_got_word = got != nullptr && got->output_section != nullptr &&
                            item.h->got_entry != -1;
  const uint32_t stub = size - area + walk.picfixup_used;
  const uint32_t distance = stub - at;
  if (!room || !has_got_word || distance > 0x1fffffc || (distance & 3) != 0) {
    // No stub can be reached (or none was reserved): a program written
    // regardless would load the wrong address, so the link fails.
    ppc_report_at(walk, item, "%X%P: %H: fixup branch overflow\n");
    return false;
  }
  const uint32_t g = got->output_section->address + got->output_offset +
                     (static_cast<uint32_t>(item.h->got_entry) & ~1u);
  ppc_write_word(walk, at, kBranch | distance);
  const uint32_t high = (lis & 0xffff0000) | (((g + 0x8000) >> 16) & 0xffff);
  ppc_write_word(walk, stub, high);
  // lwz rT,lo(G)(rT)
  ppc_write_word(walk, stub + 4,
                 ((high & 0xffff0000) ^ 0xbc000000) | (g & 0xffff) | ((lis & 0x3e00000) >> 5));
  ppc_write_word(walk, stub + 8, kBranch | ((-4 - distance) & 0x3fffffc));
  walk.picfixup_used += kStubSize;

  // The pair that describes the stub's words replaces the relocation; the
  // spare entry at the array's end makes room for the second.
  std::copy_backward(relocs + index + 1, relocs + count - 1, relocs + count);
  *rel = {stub + walk.d_offset, R_PPC_ADDR16_HA, static_cast<int32_t>(g)};
  relocs[index + 1] = {stub + walk.d_offset + 4, R_PPC_ADDR16_LO, static_cast<int32_t>(g)};

  // The GOT word and its dynamic relocation are made as for a GOT load.
  item.type = R_PPC_GOT16_LO;
  item.howto = ppc_elf_howto_of_type(R_PPC_GOT16_LO);
  item.addend = 0;
  if (ppc_got_relocation(walk, item) == ppc_reloc_next::failed) walk.result = false;
  return true;
}

}  // namespace

bool ppc_pic_fixup(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                   uint32_t count, ppc_reloc_item &item) {
  zem_elf_link_symbol *h = item.h;
  if (h == nullptr || h->defined_by_object || !h->protected_in_writable ||
      walk.options->pic_fixup <= 0)
    return false;
  const ppc_elf_link_symbol *ph = ppc_sym(h);
  if (!ph->has_addr16_ha || !ph->has_addr16_lo) return false;
  tentative_work_checkpoint();  // the fix-up stubs and GOT words are shared
  if (item.type == R_PPC_ADDR16_HA) return fix_high_half(walk, relocs, index, count, item);
  if (item.type != R_PPC_ADDR16_LO) return false;
  zem_elf_reloc_record *rel = &relocs[index];
  const uint32_t at = rel->r_offset - walk.d_offset;
  if (!ppc_word_in_section(walk, at)) return false;
  const uint32_t insn = ppc_read_word(walk, at);
  if (!takes_low_half(insn)) {
    ppc_report_at(walk, item, kUnexpected, "R_PPC_ADDR16_LO", insn);
    return false;
  }
  // The base register now holds the symbol's address: only the addend is left.
  rel->r_info = R_PPC_ADDR16_LO;
  item.symbol_index = 0;
  item.h = nullptr;
  item.relocation = 0;
  item.unresolved = false;
  return false;
}

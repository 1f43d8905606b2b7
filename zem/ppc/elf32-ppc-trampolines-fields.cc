// The branch displacement fields that trampolines serve: which relocation
// types use which field, how far each reaches, and how a new displacement
// goes into the instruction.
#include "zem/ppc/elf32-ppc-trampolines.h"

#include <algorithm>

#include "zem/core/reloc.h"
#include "zem/ppc/elf32-ppc.h"

// Maps a relocation type to a branch field, which the relaxation pass then hands to the other
// functions here: first to test whether the branch fits, then to measure its spare reach or to
// write a displacement to a trampoline. Nothing is kept between calls. Displacements are unsigned
// 32-bit differences, so a backward branch arrives as a large wrapped value.
ppc_branch_field ppc_branch_field_of(uint32_t type, bool vle_section) {
  switch (type) {
    case R_PPC_REL24:
      return ppc_branch_field::classic24;
    // These types occur with both encodings, so the section decides.
    case R_PPC_LOCAL24PC:
    case R_PPC_PLTREL24:
      return vle_section ? ppc_branch_field::vle24 : ppc_branch_field::classic24;
    case R_PPC_VLE_PLTREL24:
    case R_PPC_VLE_REL24:
      return ppc_branch_field::vle24;
    case R_PPC_REL14:
    case R_PPC_REL14_BRTAKEN:
    case R_PPC_REL14_BRNTAKEN:
      return ppc_branch_field::classic14;
    case R_PPC_VLE_REL8:
      return ppc_branch_field::vle8;
    case R_PPC_VLE_REL15:
      return ppc_branch_field::vle15;
    default:
      return ppc_branch_field::none;
  }
}

// The first forward displacement that is too far; backward, exactly this distance still fits.
uint32_t ppc_branch_reach(ppc_branch_field field) {
  switch (field) {
    case ppc_branch_field::classic24: return 0x2000000;
    case ppc_branch_field::classic14: return 0x8000;
    case ppc_branch_field::vle8: return 0x100;
    case ppc_branch_field::vle15: return 0x8000;
    case ppc_branch_field::vle24: return 0x1000000;
    case ppc_branch_field::none: break;
  }
  return 0;
}

bool ppc_branch_fits(ppc_branch_field field, uint32_t distance) {
  switch (field) {
    case ppc_branch_field::classic24:
    case ppc_branch_field::classic14: {
      const uint32_t reach = ppc_branch_reach(field);
      // The sum wraps for backward branches, so one comparison checks both ends: with reach
      // 0x8000, 0xffff8000 gives 0 and fits, while 0x8000 gives 0x10000 and does not.
      return distance + reach < 2 * reach;
    }
    case ppc_branch_field::vle8:
    case ppc_branch_field::vle15:
    case ppc_branch_field::vle24: {
      // The VLE fields are tested as their descriptions say.
      const uint32_t type = field == ppc_branch_field::vle8    ? R_PPC_VLE_REL8
                            : field == ppc_branch_field::vle15 ? R_PPC_VLE_REL15
                                                               : R_PPC_VLE_REL24;
      const zem_howto_record *howto = ppc_elf_howto_of_type(type);
      return zem_check_overflow(howto->overflow, howto->bitsize, howto->rightshift, 32, distance) ==
             RELOC_OK;
    }
    case ppc_branch_field::none: break;
  }
  return false;
}

uint32_t ppc_branch_spare_reach(ppc_branch_field field, uint32_t distance) {
  // Zero claims no slack, so a section with such a branch that fits is scanned again.
  if (field != ppc_branch_field::classic24 && field != ppc_branch_field::classic14) return 0;
  // Fitting is `from_lowest` below twice the reach.
  const uint32_t reach = ppc_branch_reach(field);
  const uint32_t from_lowest = distance + reach;
  if (from_lowest >= 2 * reach) return 0;
  // The nearer end counts: for classic14, distance 0x7ff0 gives min(0xfff0, 0xf), so 15 bytes are
  // left.
  return std::min(from_lowest, 2 * reach - 1 - from_lowest);
}

// Range is not checked here: excess high bits are silently dropped, so callers must compare with
// the reach first.
uint32_t ppc_branch_retarget(ppc_branch_field field, uint32_t insn, uint32_t distance) {
  switch (field) {
    case ppc_branch_field::classic24: return (insn & 0xfc000003) | (distance & 0x3fffffc);
    case ppc_branch_field::classic14: return (insn & 0xffff0003) | (distance & 0xfffc);
    case ppc_branch_field::vle24: return (insn & 0xfe000001) | (distance & 0x1fffffe);
    case ppc_branch_field::vle15: return (insn & 0xffff0001) | (distance & 0xfffe);
    // Here `insn` is a halfword and the field counts halfwords: distance 0x20 is stored as 0x10.
    case ppc_branch_field::vle8: return (insn & 0xff00) | ((distance >> 1) & 0xff);
    case ppc_branch_field::none: break;
  }
  return insn;
}

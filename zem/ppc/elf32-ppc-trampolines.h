// Branch trampolines: during relaxation a branch whose target lies beyond
// the reach of its displacement field is pointed at a long-branch stub
// appended to its own input section. The pass only sizes the section,
// rewrites the branch and turns its relocation into a stub relocation; the
// relocation walk writes the stub words later.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_link_params;

// The displacement fields a trampoline can stand in for.
enum class ppc_branch_field : uint8_t {
  none,        // not a branch the pass handles
  classic24,   // b/bl: 26-bit field, 32 MiB each way
  classic14,   // bc: 16-bit field, 32 KiB each way
  vle8,        // se_b/se_bc: 8 bits of half-words, 256 bytes each way
  vle15,       // e_bc: 15 bits of half-words, 32 KiB each way
  vle24,       // e_b/e_bl: 24 bits of half-words, 16 MiB each way
};

// The field of a relocation type in a section of the given kind. In VLE
// code the 24-bit call types that name a PLT or a local call are applied
// with the VLE layout, so they have the VLE field's reach too.
ppc_branch_field ppc_branch_field_of(uint32_t type, bool vle_section);
inline bool ppc_is_vle_field(ppc_branch_field field) {
  return field == ppc_branch_field::vle8 || field == ppc_branch_field::vle15 ||
         field == ppc_branch_field::vle24;
}
// The reach R of a field: a forward distance below R fits.
uint32_t ppc_branch_reach(ppc_branch_field field);
// Whether a branch over `distance` (target minus place, 32-bit wrapping)
// fits its field.
bool ppc_branch_fits(ppc_branch_field field, uint32_t distance);
// How far `distance` may change either way and still fit: 0 when it does
// not fit, and for the VLE fields, whose limits are left to their overflow
// checks.
uint32_t ppc_branch_spare_reach(ppc_branch_field field, uint32_t distance);
// The instruction with its displacement replaced by `distance`. The 8-bit
// VLE form is a half-word: only the low 16 bits of `insn` are used.
uint32_t ppc_branch_retarget(ppc_branch_field field, uint32_t insn, uint32_t distance);

// Bytes of one trampoline and the offset of its relocation within it.
inline constexpr uint32_t kPpcStubSize = 16;
inline constexpr uint32_t kPpcPicStubSize = 32;
inline constexpr uint32_t kPpcPicStubRelocOffset = 12;

// The relax_one_section slot of the PowerPC records. False only when
// memory or a read fails; `again` tells whether the section's size changed
// (stubs added, or an area at its end resized), so that layout runs again.
bool ppc_elf_relax_section(zem_file *input, zem_section_record *section, zem_link_params *params,
                           bool *again);
// After the last relaxation pass: each section that the pass scanned and
// left as it was, with no area at its end, loses its relaxation record and
// its size before relaxation. The final link then takes it as it takes any
// section no edit touched (on a worker, ahead of the serial walk).
void ppc_elf_end_relaxation(zem_link_params *params);

// The closing work on a code section that the relaxation pass grew: the
// branch over the stubs appended to `.init` and `.fini` pieces, and the
// ppc476 patch. The ppc476 core may fetch wrongly an instruction in the
// last word of a page; each such word moves to the patch area at the
// section's end, followed by a branch back to the next page.
#include <algorithm>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-options.h"
#include "zem/ppc/elf32-ppc-relocate.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr uint32_t kBranch = 0x48000000;
constexpr uint32_t kPredictBit = 0x200000;
constexpr uint32_t kPadding = 0x48000002;  // a branch to 0: never reached
constexpr uint32_t kRelaSize = 12;
constexpr uint32_t kAddr30 = 37;  // R_PPC_ADDR30, a word of data

uint32_t branch_to(uint32_t from, uint32_t to) { return kBranch | ((to - from) & 0x3fffffc); }

bool is_data_reloc(uint32_t type) {
  return type == R_PPC_ADDR32 || type == R_PPC_UADDR32 || type == R_PPC_REL32 ||
         type == kAddr30;
}

// Branches that the core fetches safely from the last word of a page:
// b/bl, branch-always bc, and branch-always bclr.
bool left_in_place(uint32_t insn) {
  return (insn >> 26) == 18 || (insn & 0xfe800000) == 0x42800000 ||
         (insn & 0xfe8007fe) == 0x4e800020;
}

// The relocations of the section, in offset order as the walk left them.
struct reloc_list {
  zem_elf_reloc_record *relocs;
  uint32_t count;
  bool sorted;

  // The relocation whose offset lies in o ... o + 3, or the count.
  uint32_t find(uint32_t o) const {
    const auto at = [&](const zem_elf_reloc_record &r) { return r.r_offset; };
    uint32_t i;
    if (sorted) {
      i = static_cast<uint32_t>(
          std::lower_bound(relocs, relocs + count, o,
                           [&](const zem_elf_reloc_record &r, uint32_t v) { return at(r) < v; }) -
          relocs);
    } else {
      i = 0;
      while (i < count && !(relocs[i].r_offset >= o && relocs[i].r_offset - o < 4)) ++i;
    }
    return i < count && relocs[i].r_offset - o < 4 ? i : count;
  }
  // Moves entry i to the end, the others down, and answers it.
  zem_elf_reloc_record *move_to_end(uint32_t i) {
    std::rotate(relocs + i, relocs + i + 1, relocs + count);
    return &relocs[count - 1];
  }
};

// The dynamic relocation made for the word at output address `place`
// moves with it to the end of the section's dynamic relocations.
void move_dynamic_reloc(ppc_reloc_walk &walk, uint32_t place, uint32_t shift) {
  zem_elf_section_extra *extra = zem_elf_section_data(walk.section);
  zem_section_record *sreloc = extra != nullptr ? extra->dynamic_reloc_section : nullptr;
  if (sreloc == nullptr || sreloc->contents == nullptr || sreloc->reloc_count == 0) return;
  const uint32_t count = std::min(sreloc->reloc_count, sreloc->size / kRelaSize);
  for (uint32_t i = 0; i < count; ++i) {
    zem_elf_reloc_record r;
    zem_elf32_swap_rela_in(walk.output, sreloc->contents + i * kRelaSize, &r);
    if (r.r_offset != place) continue;
    uint8_t entry[kRelaSize];
    std::memcpy(entry, sreloc->contents + i * kRelaSize, kRelaSize);
    std::memmove(sreloc->contents + i * kRelaSize, sreloc->contents + (i + 1) * kRelaSize,
                 (count - i - 1) * kRelaSize);
    r.r_offset += shift;
    zem_elf32_swap_rela_out(walk.output, &r, entry);
    std::memcpy(sreloc->contents + (count - 1) * kRelaSize, entry, kRelaSize);
    return;
  }
}

// Moves the instruction at section offset `o` to the patch area at `q`;
// answers the bytes the patch took.
uint32_t patch_word(ppc_reloc_walk &walk, reloc_list &list, uint32_t o, uint32_t q) {
  const bool relocatable = walk.params->output_kind == ZEM_OUTPUT_RELOCATABLE;
  uint32_t insn = ppc_read_word(walk, o);
  ppc_write_word(walk, o, branch_to(o, q));
  const uint32_t shift = q - o;
  zem_elf_reloc_record *moved = nullptr;
  if (const uint32_t i = list.find(o); i < list.count) {
    moved = list.move_to_end(i);
    moved->r_offset += shift;
    const uint32_t type = zem_elf_r_type(moved->r_info);
    if (type >= R_PPC_REL16 && type <= R_PPC_REL16_HA) moved->r_addend += static_cast<int32_t>(shift);
  }
  move_dynamic_reloc(walk, ppc_place_of(walk, o), shift);

  if ((insn >> 26) != 16 || (insn & 2) != 0) {
    ppc_write_word(walk, q, insn);
    ppc_write_word(walk, q + 4, branch_to(q + 4, o + 4));
    return 8;
  }
  // A relative conditional branch: its displacement is now from q.
  uint32_t delta = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn & 0xfffc))) +
                   o - q;
  if (relocatable && moved != nullptr) delta = 0;
  const bool fits = delta + 0x8000 < 0x10000;
  if (!relocatable && moved != nullptr) {
    const uint32_t type = zem_elf_r_type(moved->r_info);
    if (type == R_PPC_REL14_BRTAKEN)
      insn |= kPredictBit;
    else if (type == R_PPC_REL14_BRNTAKEN)
      insn &= ~kPredictBit;
    else
      ZEM_ASSERT(kSource, type == R_PPC_REL14);
    if ((type == R_PPC_REL14_BRTAKEN || type == R_PPC_REL14_BRNTAKEN) && fits &&
        static_cast<int32_t>(delta) < 0)
      insn ^= kPredictBit;
  }
  if (fits) {
    ppc_write_word(walk, q, (insn & ~0xfffcu) | (delta & 0xfffc));
    ppc_write_word(walk, q + 4, branch_to(q + 4, o + 4));
    return 8;
  }
  // Out of the conditional branch's reach: it skips over a `b` back and
  // falls into a `b` to its target.
  if (moved != nullptr) {
    moved->r_offset += 8;
    moved->r_info = (moved->r_info & ~0xffu) | R_PPC_REL24;
  }
  ppc_write_word(walk, q, (insn & ~0xfffcu) | 8);
  ppc_write_word(walk, q + 4, branch_to(q + 4, o + 4));
  ppc_write_word(walk, q + 8, kBranch | ((delta - 8) & 0x3fffffc));
  return 12;
}

void ppc476_patch(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t count,
                  const ppc_relax_info &relax) {
  const zem_section_record *out = walk.section->output_section;
  const int32_t log2 = walk.options->pagesize_log2;
  if (out == nullptr || log2 <= 2 || log2 >= 32) return;
  if (walk.params->output_kind == ZEM_OUTPUT_RELOCATABLE &&
      out->alignment_power < static_cast<uint32_t>(log2))
    return;
  const uint32_t page = uint32_t{1} << log2;
  const uint32_t start = ppc_place_of(walk, 0);
  const uint32_t size = walk.section->size;
  uint32_t area = relax.workaround_size;
  if (area > size || (area & 3) != 0) return;
  for (uint32_t o = size - area; o < size; o += 4) ppc_write_word(walk, o, kPadding);

  reloc_list list{relocs, count,
                  std::is_sorted(relocs, relocs + count,
                                 [](const zem_elf_reloc_record &a, const zem_elf_reloc_record &b) {
                                   return a.r_offset < b.r_offset;
                                 })};
  // The last word of every page the section's code covers.
  const uint64_t end = uint64_t{start} + size - area;
  for (uint64_t a = uint64_t{start & -page} + page - 4; a < end; a += page) {
    if (a < start) continue;
    const uint32_t o = static_cast<uint32_t>(a - start);
    if (const uint32_t i = list.find(o);
        i < list.count && is_data_reloc(zem_elf_r_type(relocs[i].r_info)))
      continue;
    if (left_in_place(ppc_read_word(walk, o))) continue;
    const uint32_t q = static_cast<uint32_t>(((uint64_t{start} + size - area + 15) & ~15ull) - start);
    // The pass reserved 16 bytes for each page end; a conditional branch
    // needs at most 12 of them.
    ZEM_ASSERT(kSource, uint64_t{q} + 12 <= size);
    if (uint64_t{q} + 12 > size) return;
    const uint32_t used = patch_word(walk, list, o, q);
    area = size - (q + used);
  }
}

}  // namespace

void ppc_finish_relaxed_section(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs,
                                uint32_t count) {
  zem_section_record *section = walk.section;
  if (section->info_type != PPC_EDIT_TARGET) return;
  // Stubs appended to a piece of `.init` or `.fini` must not be run by the
  // code that falls through the piece: the word reserved at the old end
  // branches over them. (Every relaxed piece needs it, with or without a
  // relaxation record.)
  const zem_section_record *out = section->output_section;
  const uint32_t old_size = section->size_before_relax;
  if (out != nullptr && out->name != nullptr &&
      (std::strcmp(out->name, ".init") == 0 || std::strcmp(out->name, ".fini") == 0) &&
      old_size != 0 && (old_size & 3) == 0 && section->size > old_size &&
      section->size - old_size >= 4)
    ppc_write_word(walk, old_size, kBranch + (section->size - old_size));
  const ppc_relax_info *relax = ppc_relax_info_of(section);
  if (relax != nullptr && walk.options->ppc476_workaround) ppc476_patch(walk, relocs, count, *relax);
}

// The PowerPC relocation walk: the state that its steps share, the
// resolved form of one relocation, and the families of relocation types
// that live in their own files (VLE split fields and the VLE branch check,
// small-data and embedded types, thread-local-storage offsets and GOT
// references).
#pragma once

#include <cstdint>

#include "zem/core/link_params.h"
#include "zem/elf/elfcode.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc.h"

struct zem_elf_link_table;
struct zem_elf_link_symbol;
struct ppc_link_options;

// What a walk knows of one call: the link, the section and its contents.
struct ppc_reloc_walk {
  zem_file *output;
  zem_link_params *params;
  zem_file *input;
  zem_section_record *section;
  uint8_t *contents;
  zem_elf_link_table *table;
  const ppc_link_options *options;
  zem_elf_raw_symbol *local_symbols;
  zem_section_record **local_sections;
  zem_section_record *got2;  // the input's .got2, or none
  uint32_t d_offset;  // byte offset of the low half of an instruction word
  bool big_endian;    // the input's data byte order
  bool result;        // false once any relocation failed
  bool dynamic_sections_ok;  // false when a dynamic relocation had nowhere to go
  uint32_t picfixup_used;    // bytes of the section's pic fix-up area used so far
  bool stub_holes;           // each stub relocation is followed by an entry kept free for it
};

// One relocation as the walk resolved it.
struct ppc_reloc_item {
  zem_elf_reloc_record *rel;
  uint32_t type;
  uint32_t symbol_index;
  zem_elf_link_symbol *h;           // null for a local symbol
  const zem_elf_raw_symbol *local;  // null for a global symbol
  zem_section_record *sec;          // the symbol's section, or null
  uint32_t relocation;              // the symbol's output address
  uint32_t addend;
  const char *name;  // null for a named local: see ppc_item_name
  bool unresolved;
  bool warned;
  const zem_howto_record *howto;
};

// Whether the item's symbol is an indirect function (inline: every
// relocation is asked).
inline bool ppc_item_is_ifunc(const ppc_reloc_item &item) {
  if (item.h != nullptr) return item.h->elf_type == ZEM_STT_VOK_IFUNC;
  return item.local != nullptr && (item.local->st_info & 0xf) == ZEM_STT_VOK_IFUNC;
}

// How a family's value step leaves a relocation.
enum class ppc_reloc_next {
  apply,          // go on to the adjustments and the application
  dynamic_apply,  // the dynamic relocation rule, then the application
  done,           // fields already written (or nothing to write): stop
  failed,         // a message was printed and the walk's result is 0
};

// Section-relative words of the contents in the input's byte order.
uint32_t ppc_read_word(const ppc_reloc_walk &walk, uint32_t offset);
void ppc_write_word(const ppc_reloc_walk &walk, uint32_t offset, uint32_t word);
// The output address of an offset of the walk's section.
uint32_t ppc_place_of(const ppc_reloc_walk &walk, uint32_t offset);
// Whether a whole instruction word at `offset` lies inside the section.
bool ppc_word_in_section(const ppc_reloc_walk &walk, uint32_t offset);
// The name of the relocation's symbol for messages; a local symbol's name
// is looked up only here, since most relocations never need it.
const char *ppc_item_name(const ppc_reloc_walk &walk, const ppc_reloc_item &item);
// A "%P: %H: ..." message about the item's place; the report takes its
// arguments in directive order, the place (input, section, offset) first.
template <typename... Args>
void ppc_report_at(const ppc_reloc_walk &walk, const ppc_reloc_item &item, const char *format,
                   Args... args) {
  walk.params->callbacks->on_error_message(format, walk.input, walk.section, item.rel->r_offset,
                                           args...);
}

bool ppc_is_branch_reloc(uint32_t type);
// Whether the relocation is a branch whose global symbol, followed, is `h`.
bool ppc_branch_reloc_targets(zem_file *input, uint32_t info, zem_elf_link_symbol *h);

// VLE: the split 16-bit immediates, the 20-bit address, and the branch
// check of the j700m913 core.
void ppc_elf_vle_split16(zem_file *input, zem_section_record *section, uint32_t offset,
                         uint8_t *location, uint16_t value, int form_d, bool fixup);
ppc_reloc_next ppc_vle_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item);
// The branch check of the j700m913 core: ok, out of range (the place is
// outside the section) or dangerous (the branch must not be placed there).
// Only the VLE branches are looked at; every relocation asks, so the type
// test is inline.
zem_reloc_status ppc_j700m913_branch_check(const ppc_reloc_walk &walk, const ppc_reloc_item &item);
inline zem_reloc_status ppc_j700m913_check(const ppc_reloc_walk &walk, const ppc_reloc_item &item) {
  if (item.type != R_PPC_VLE_REL15 && item.type != R_PPC_VLE_REL24) return RELOC_OK;
  return ppc_j700m913_branch_check(walk, item);
}
void ppc_report_j700m913(const ppc_reloc_walk &walk, const ppc_reloc_item &item);

// The internal relocations that the trampoline pass puts on the branch
// stubs it appends to a section.
inline constexpr uint32_t R_PPC_STUB_BRANCH = 48;
inline constexpr uint32_t R_PPC_STUB_PLT = 49;
inline constexpr uint32_t R_PPC_STUB_PLTREL24 = 50;
inline constexpr uint32_t R_PPC_STUB_VLE = 51;
// Writes the stub of the relocation at `index` and turns the relocation
// and the spare entry at the array's end (or the free entry after it, when
// the walk keeps one there) into the ADDR16_HA/LO pair that carries the
// target; answers false (after a message) when it cannot.
bool ppc_write_branch_stub(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                           uint32_t count, ppc_reloc_item &item);

// The relaxation record that the trampoline pass hangs on a code section
// (its edit information, kind "edited by the target"): the sizes of the
// two areas at the section's end that the walk fills.
inline constexpr unsigned PPC_EDIT_TARGET = 5;
struct ppc_relax_info {
  uint32_t workaround_size;  // the ppc476 patch area, last in the section
  uint32_t picfixup_size;    // the pic fix-up area, just before it
  // After a scan that changed nothing while the sizing walk bounded moves:
  // the least reach the section's branches had to spare, and the bound on
  // moves (`relax_moves_done`) when the walk that scanned began. Zero spare:
  // the next pass scans again.
  uint32_t spare_reach;
  uint64_t moves_before_scan;
  // The link's records form a list, newest first.
  zem_section_record *section;
  ppc_relax_info *made_before;
};
// The record of a section, or null when the pass made none.
ppc_relax_info *ppc_relax_info_of(zem_section_record *section);

// Non-PIC accesses to protected data of a shared library (the high half
// branches to a GOT-loading stub, the low half keeps its addend). True when
// the relocation and the entry inserted after it are final.
bool ppc_pic_fixup(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                   uint32_t count, ppc_reloc_item &item);
// The closing work on a relaxed section: the branch over the stubs of
// `.init`/`.fini` pieces and the ppc476 patch (`count` relocations left).
void ppc_finish_relaxed_section(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs,
                                uint32_t count);

// Small-data, embedded, VLE small-data and TOC-relative types.
bool ppc_is_sdata_reloc(uint32_t type);
ppc_reloc_next ppc_sdata_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item);

// Thread-local-storage offsets and GOT references.
bool ppc_is_tls_offset_reloc(uint32_t type);
bool ppc_is_got_reloc(uint32_t type);
ppc_reloc_next ppc_tls_offset_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item);
ppc_reloc_next ppc_got_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item);

// The types that a TLS transition may rewrite (inline: every relocation
// is asked).
inline bool ppc_tls_has_transition(uint32_t type) {
  switch (type) {
    case R_PPC_GOT_TLSGD16: case R_PPC_GOT_TLSGD16_LO: case R_PPC_GOT_TLSGD16_HI:
    case R_PPC_GOT_TLSGD16_HA: case R_PPC_GOT_TLSLD16: case R_PPC_GOT_TLSLD16_LO:
    case R_PPC_GOT_TLSLD16_HI: case R_PPC_GOT_TLSLD16_HA: case R_PPC_GOT_TPREL16:
    case R_PPC_GOT_TPREL16_LO: case R_PPC_TLS: case R_PPC_TLSGD: case R_PPC_TLSLD:
      return true;
    default:
      return false;
  }
}
// The TLS transitions that the optimisation chose for the symbol of the
// relocation at `index` of `relocs` (`count` entries), a type with
// transitions: instructions are rewritten and the relocation (and the call
// relocation after it) retyped in place. True when the relocation must be
// resolved again from its symbol.
bool ppc_tls_transition(ppc_reloc_walk &walk, zem_elf_reloc_record *relocs, uint32_t index,
                        uint32_t count, ppc_reloc_item &item);
// The D-form of an indexed load, store or add whose base (or index)
// register is `reg`; 0 when there is none.
uint32_t ppc_tls_indexed_to_dform(uint32_t insn, uint32_t reg);

// The relocate_section hook: 1 when every relocation was applied, else 0.
int ppc_elf_relocate_section(zem_file *output, zem_link_params *params, zem_file *input,
                             zem_section_record *section, uint8_t *contents,
                             zem_elf_reloc_record *relocs, zem_elf_raw_symbol *local_symbols,
                             zem_section_record **local_sections);

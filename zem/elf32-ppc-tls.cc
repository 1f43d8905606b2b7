// Thread-local-storage offsets and GOT references of the walk.
#include "zem/elf32-ppc-linktable.h"
#include "zem/elf32-ppc-relocate.h"
#include "zem/errors.h"
#include "zem/section.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
// Thread-pointer offsets are biased by 0x7000 and module offsets by 0x8000, so that signed 16-bit
// fields cover more of the block. A variable 0x10 into the TLS segment gets -0x6ff0 and -0x7ff0.
constexpr uint32_t kTpOffset = 0x7000;
constexpr uint32_t kDtpOffset = 0x8000;

// The output address of the link's TLS segment section, or none.
bool tls_base(const ppc_reloc_walk &walk, uint32_t *base) {
  // A link without a table counts as one without a TLS segment, and the caller's base is then left
  // untouched.
  const zem_section_record *tls = walk.table != nullptr ? walk.table->tls_section : nullptr;
  if (tls == nullptr) return false;
  *base = tls->address;
  return true;
}

// R_PPC_TPREL16 against an undefined weak symbol: the access becomes one
// relative to address zero by dropping the thread-pointer register.
uint32_t tprel_drop_register(uint32_t insn, uint32_t reg) {
  // Returns 0 for an instruction that is not recognised, which the caller takes as leaving the
  // word alone.
  const uint32_t op = insn >> 26;
  const uint32_t ra = (insn >> 16) & 0x1f;
  const uint32_t rt = (insn >> 21) & 0x1f;
  const bool d_form = op == 14 || op == 15 || op == 32 || op == 34 || op == 36 || op == 38 ||
                      op == 40 || op == 42 || op == 44 || op == 46 || op == 47 || op == 48 ||
                      op == 50 || op == 52 || op == 54 || (op == 58 && (insn & 3) != 1) ||
                      (op == 62 && ((insn & 3) == 0 || (insn & 3) == 3));
  // In these forms a base register field of 0 means the constant zero, not register 0. For
  // register 2, lwz r3,8(r2) goes from 0x80620008 to 0x80600008.
  if (ra == reg && d_form) return insn & ~0x1f0000u;
  // These logical immediates keep their source in the upper register field and their destination
  // in the lower one; the destination number is copied over the source.
  if (rt == reg && op >= 24 && op <= 29) return (insn & 0xfc1fffff) | ((insn & 0x1f0000) << 5);
  return 0;
}

}  // namespace

bool ppc_is_tls_offset_reloc(uint32_t type) {
  return type >= R_PPC_DTPMOD32 && type <= R_PPC_DTPREL32;
}

// Both predicates test ranges, so they hold only as long as the relocation numbers in each group
// stay consecutive.
bool ppc_is_got_reloc(uint32_t type) {
  return (type >= R_PPC_GOT16 && type <= R_PPC_GOT16_HA) ||
         (type >= R_PPC_GOT_TLSGD16 && type <= R_PPC_GOT_DTPREL16_HA);
}

ppc_reloc_next ppc_tls_offset_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  uint32_t base = 0;
  const bool has_tls = tls_base(walk, &base);
  switch (item.type) {
    case R_PPC_DTPMOD32:
      // Module 1 is the executable itself. The addend is cleared so that the stored word is
      // exactly 1.
      item.relocation = 1;
      item.addend = 0;
      return ppc_reloc_next::dynamic_apply;
    case R_PPC_TPREL16: case R_PPC_TPREL16_LO: case R_PPC_TPREL16_HI: case R_PPC_TPREL16_HA:
      // With no dynamic symbol index, nothing at run time can supply a definition, so the access
      // can be settled here.
      if (item.h != nullptr && item.h->root.type == ZEM_LINK_UNDEFWEAK &&
          item.h->dynsym_index == -1) {
        // The relocation points at the 16-bit field; taking off d_offset gets back to the start of
        // the instruction word.
        const uint32_t at = item.rel->r_offset - walk.d_offset;
        if (ppc_word_in_section(walk, at))
          if (const uint32_t insn = tprel_drop_register(ppc_read_word(walk, at), 2))
            ppc_write_word(walk, at, insn);
        // Returns before the TLS base is subtracted, so the weak symbol's value is not shifted by
        // the segment address.
        return ppc_reloc_next::apply;
      }
      if (has_tls) item.addend -= base + kTpOffset;
      return ppc_reloc_next::dynamic_apply;
    case R_PPC_TPREL32:
      if (has_tls) item.addend -= base + kTpOffset;
      // Only a reference through a symbol other than the GOT symbol may need a dynamic relocation;
      // a local one is applied directly.
      return item.h != nullptr && (walk.table == nullptr || walk.table->got_symbol != item.h)
                 ? ppc_reloc_next::dynamic_apply
                 : ppc_reloc_next::apply;
    case R_PPC_DTPREL32:
      if (has_tls) item.addend -= base + kDtpOffset;
      return ppc_reloc_next::dynamic_apply;
    default:  // R_PPC_DTPREL16*
      if (has_tls) item.addend -= base + kDtpOffset;
      // An offset within the module's own block is known at link time, so no dynamic relocation is
      // considered.
      return ppc_reloc_next::apply;
  }
}

ppc_reloc_next ppc_got_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item) {
  // GOT entries are allocated when the dynamic sections are sized; a link
  // that has none cannot resolve a GOT reference.
  if (walk.table == nullptr || walk.table->got_section == nullptr)
    ZEM_ABORT(kSource, "ppc_elf_relocate_section");
  ppc_report_at(walk, item, "%P: %H: %s reloc against `%s': error %d\n", item.howto->name,
                item.name, static_cast<int>(RELOC_NOT_SUPPORTED));
  return ppc_reloc_next::failed;
}

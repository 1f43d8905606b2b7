// Applying XCOFF relocations in a final link: the description each entry's
// size byte gives, the calculation routine of each type, the four overflow
// checks and the patch of the field. The TOC reload after a call through
// global-linkage code is fixed up on the way.
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Computes for one relocation entry a correction r that is added to what the field already holds.
// The entry's size byte first yields a private description, which the branch and mask helpers may
// then change; the type selects how r is formed; the overflow check sees the field as it was
// before the patch. Branch handling also edits instructions in the contents, so it has to run
// before the field is read. An overflow is reported after the field has been patched, whereas a
// failure leaves the field unpatched.
constexpr uint32_t kTocReload = 0x80410014;  // lwz r2,20(r1)
constexpr uint32_t kNop = 0x60000000;

// Both masks lose their two low bits (a branch's AA and LK bits stay).
void keep_low_bits(zem_howto_record *howto) {
  // The two masks must stay equal: bits read as the old addend are the bits replaced, and the two
  // low bits pass through unchanged.
  howto->src_mask &= ~3u;
  howto->dst_mask = howto->src_mask;
}

bool unsupported(const xcoff_reloc_place &place, uint32_t type) {
  _zem_emit_message(zem_translate("%s: unsupported relocation type 0x%02x"),
                    place.input->file_name, type);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// The branch fix-ups: the instruction after a call, an absolute branch to
// an absolute symbol, and the distance from the field otherwise.
bool branch_value(const xcoff_reloc_place &place, const xcoff_reloc_entry &entry,
                  const xcoff_reloc_symbol &facts, uint32_t value, uint32_t addend,
                  zem_howto_record *howto, uint8_t *contents, uint32_t *r) {
  if (entry.r_symndx < 0) return false;
  const uint32_t size = place.section->size;
  const uint32_t offset = entry.r_vaddr - place.section->address;
  // The following instruction occupies offset + 4 to offset + 8 and must lie inside the section.
  // The 64-bit sum keeps a large offset from wrapping past the test.
  if (facts.defined && uint64_t{offset} + 8 <= size) {
    uint8_t *next = contents + offset + 4;
    const uint32_t word = zem_get_be32(next);
    if (facts.global_linkage) {
      // Glue code saves r2 at 20(r1), so the caller must reload it after the call. The reload
      // replaces one of three known filler words; any other instruction is left alone.
      if (word == 0x4def7b82 || word == 0x4ffffb82 || word == kNop) zem_put_be32(kTocReload, next);
    } else if (word == kTocReload) {
      // A call that does not go through glue has not saved r2 in that slot, so a reload there
      // would fetch a stale value.
      zem_put_be32(kNop, next);
    }
  }
  // An undefined symbol has no meaningful distance, so the range check is switched off for it.
  if (facts.undefined) howto->overflow = OVERFLOW_NONE;
  *r = value + addend + entry.r_vaddr;
  keep_low_bits(howto);
  if (facts.defined && facts.absolute && uint64_t{offset} + 4 <= size) {
    uint8_t *insn = contents + offset;
    // Sets the AA bit, which makes the branch absolute. The masks exclude this bit, so it survives
    // the later patch, and r keeps the full address because no distance is subtracted.
    zem_put_be32(zem_get_be32(insn) | 0x2, insn);
    howto->overflow = OVERFLOW_BITFIELD;
    return true;
  }
  *r -= place.output_address + offset;
  // The field held a distance from the input place, so r adds that place and removes the output
  // one. With a field at 0x100 holding 0x100, a symbol moving from 0x200 to 0x10000500 and the
  // section placed at 0x10000000, r is 0x300 and the field becomes 0x400.
  return true;
}

bool toc_value(const xcoff_reloc_place &place, const xcoff_reloc_entry &entry,
               const xcoff_symbol_entry *symbol, const xcoff_reloc_symbol &facts,
               uint32_t value, uint32_t *r) {
  if (entry.r_symndx < 0 || symbol == nullptr) return false;
  // A linked symbol that is not itself TOC data is reached through its TOC entry, so the entry's
  // address replaces the symbol's value.
  if (facts.linked && !facts.toc_data) {
    if (!facts.has_toc_entry) {
      _zem_emit_message(zem_translate("%s: TOC reloc at 0x%x to symbol `%s' with no TOC entry"),
                        place.input->file_name, entry.r_vaddr,
                        facts.name != nullptr ? facts.name : "");
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    ZEM_ASSERT("zem/coff-rs6000-relocate.cc", !facts.set_toc);
    value = facts.toc_entry_address;
  }
  *r = (value - symbol->n_value) - place.output_toc + place.input_toc;
  // The field holds the symbol's old distance from the input TOC. With a symbol at 0x2010, input
  // TOC 0x2000, new address 0x20000840 and output TOC 0x20000800, r is 0x30 and turns 0x10 into
  // 0x40.
  return true;
}

}  // namespace

zem_howto_record xcoff_entry_howto(const xcoff_reloc_entry &entry) {
  zem_howto_record howto{};
  howto.type = entry.r_rtype;
  // Size byte 0x8f gives 16 bits with a signed check; 0x19 gives 26 bits with a bitfield check.
  // Shift and bit position stay 0 from the initialisation.
  howto.bitsize = (entry.r_rsize & 0x1f) + 1u;
  howto.size = howto.bitsize > 16 ? 2 : 1;
  howto.overflow = (entry.r_rsize & 0x80) ? OVERFLOW_SIGNED : OVERFLOW_BITFIELD;
  howto.src_mask = howto.dst_mask = zem_ones(howto.bitsize);
  howto.partial_inplace = true;
  howto.name = "internal";
  return howto;
}

// Tests whether the correction r plus the addend already in x fits the field. F covers the field,
// and A limits the operands to the address width but never to less than the field.
bool xcoff_reloc_overflows(zem_overflow_kind kind, uint32_t x, uint32_t r,
                           const zem_howto_record &howto, uint32_t address_bits) {
  const uint32_t F = zem_ones(howto.bitsize);
  const uint32_t A = F | zem_ones(address_bits);
  const uint32_t s = howto.rightshift, p = howto.bitpos, M = howto.src_mask;
  switch (kind) {
    case OVERFLOW_NONE:
      return false;
    case OVERFLOW_UNSIGNED: {
      const uint32_t a = (r & A) >> s;
      const uint32_t b = (x & M & A) >> p;
      return ((a | b | ((a + b) & A)) & ~F) != 0;
    }
    case OVERFLOW_SIGNED: {
      const uint32_t a = (r & A) >> s;
      const uint32_t S = ~(F >> 1);
      // From the field's sign bit upwards, r must be all zeros or all ones. For 16 bits 0x7fff and
      // 0xffff8000 pass, while 0x8000 overflows.
      if ((a & S) != 0 && (a & S) != ((A >> s) & S)) return true;
      uint32_t b = x & M;
      const uint32_t top = M & ~(M >> 1);
      // Sign-extends the old addend from the top bit of the mask: for 0x3fffffc that bit is
      // 0x2000000, so 0x4000000 is subtracted.
      if (b & top) b -= top << 1;
      b = (b & A) >> p;
      const uint32_t sum = a + b;
      const uint32_t sign = (F >> 1) + 1;
      // Adding overflows when both operands have the same sign and the sum has the other, as with
      // 0x7000 + 0x1000 in 16 bits.
      return ((a ^ b) & sign) == 0 && ((a ^ sum) & sign) != 0;
    }
    case OVERFLOW_BITFIELD: {
      uint32_t a = r >> s;
      const uint32_t H = (F >> 1) + 1;
      if (a & ~F) {
        // Bits above the field are accepted when they are a sign extension. In 16 bits 0xffff8000
        // passes and 0x12345 overflows.
        if ((((H << s) - 1) | r) != 0xffffffffu) return true;
        a &= F;
      }
      // A field as wide as an address simply wraps around.
      if (howto.bitsize + s == address_bits) return false;
      const uint32_t b = (x & M) >> p;
      const uint32_t sum = a + b;
      // A carry out of the field counts when both operands have the same top bit and the sum
      // differs: 0x8000 + 0x8000 overflows, 0xfff0 + 0x20 does not.
      if (sum < a || (sum & ~F) != 0) return ((a ^ b) & H) == 0 && ((a ^ sum) & H) != 0;
      return false;
    }
  }
  return false;
}

xcoff_reloc_result xcoff_ppc_relocate_entry(const xcoff_reloc_place &place,
                                            const xcoff_reloc_entry &entry,
                                            const xcoff_symbol_entry *symbol,
                                            const xcoff_reloc_symbol &facts, uint32_t value,
                                            uint8_t *contents) {
  if (entry.r_rtype == R_REF) return xcoff_reloc_result::ok;
  if (entry.r_rtype > 27) {
    unsupported(place, entry.r_rtype);
    return xcoff_reloc_result::failed;
  }
  zem_howto_record howto = xcoff_entry_howto(entry);
  // The field already includes the symbol's input value, so adding value minus n_value moves it:
  // 0x1234 for a symbol moving from 0x1200 to 0x10000200 becomes 0x10000234.
  const uint32_t addend = symbol != nullptr ? 0u - symbol->n_value : 0u;
  // An r_vaddr below the section's address wraps to a large offset, which the range test below
  // refuses.
  const uint32_t offset = entry.r_vaddr - place.section->address;
  const unsigned width = howto.size == 2 ? 4 : 2;
  // A field outside the contents is refused before anything is touched.
  if (offset > place.section->size || place.section->size - offset < width) {
    _zem_emit_message(zem_translate("%B: relocation at 0x%x lies outside the contents of section %s"),
                      place.input, entry.r_vaddr, place.section->name);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return xcoff_reloc_result::failed;
  }
  uint32_t r = 0;
  bool ok = true;
  switch (entry.r_rtype) {
    case 0: case 12: case 13:  // R_POS, R_RL, R_RLA
      r = value + addend;
      break;
    case 1:  // R_NEG
      r = addend - value;
      break;
    case 2:  // R_REL
      // A relative field changes by the distance the symbol moved less the distance its section
      // moved.
      r = value + addend + place.section->address - place.output_address;
      break;
    case 3: case 5: case 6: case 18: case 19:  // R_TOC, R_GL, R_TCL, R_TRL, R_TRLA
      ok = toc_value(place, entry, symbol, facts, value, &r);
      break;
    case 8: case 22: case 24: case 25: case 27:  // R_BA, R_CAI, R_RBA, R_RBAC, R_RBRC
      r = value + addend;
      keep_low_bits(&howto);
      break;
    case 10: case 26:  // R_BR, R_RBR
      ok = branch_value(place, entry, facts, value, addend, &howto, contents, &r);
      break;
    case 23:  // R_CREL
      r = value + addend + place.section->address - place.output_address;
      keep_low_bits(&howto);
      break;
    default:  // R_RTB, R_RRTBI, R_RRTBA and the unnamed types
      ok = unsupported(place, entry.r_rtype);
      break;
  }
  if (!ok) return xcoff_reloc_result::failed;

  const uint32_t known_bits = zem_bits_per_address_of(place.input);
  const uint32_t address_bits = known_bits != 0 ? known_bits : 32;
  uint8_t *field = contents + offset;
  const uint32_t x = width == 4 ? zem_get_be32(field) : zem_get_be16(field);
  const bool overflow =
      xcoff_reloc_overflows(howto.overflow, x, r, howto, address_bits);
  // Bits outside the mask are kept. With mask 0x3fffffc and r 0x300, the instruction 0x48000001
  // becomes 0x48000301.
  const uint32_t patched = (x & ~howto.dst_mask) | (((x & howto.src_mask) + r) & howto.dst_mask);
  if (width == 4)
    zem_put_be32(patched, field);
  else
    zem_put_be16(static_cast<uint16_t>(patched), field);
  return overflow ? xcoff_reloc_result::overflow : xcoff_reloc_result::ok;
}

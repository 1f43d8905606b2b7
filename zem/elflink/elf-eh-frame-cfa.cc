// Pointer encodings, LEB128 and call-frame instruction skipping of `.eh_frame`.
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/elflink/elf-eh-frame.h"

// Low-level readers and skippers for the byte forms used in `.eh_frame`: encoded pointers, LEB128
// numbers and call-frame instructions. The LEB128 readers and the skippers take a cursor by
// address together with an `end`, and return false when the input ends early or an opcode is
// unknown. `elf_skip_non_nops` walks an instruction stream by calling `elf_skip_cfa_op`, which
// steps over operands with the small helpers. A width of 0 from `elf_eh_encoding_width` marks an
// encoding without a usable fixed width; the fixed-width read and write functions assert when
// given it.
unsigned elf_eh_encoding_width(uint8_t encoding, unsigned address_size) {
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case 0:
      return address_size;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    default:
      return 0;
  }
}

// A plain absolute pointer first gets an explicit signed width, since its size was only implied by
// the address size: 0x00 with 4-byte addresses becomes 0x0b, then 0x1b. Other encodings keep their
// width.
uint8_t elf_make_pc_relative(uint8_t encoding, unsigned address_size) {
  if ((encoding & 0x7f) == 0) {
    switch (address_size) {
      case 2:
        encoding |= 0x0a;
        break;
      case 4:
        encoding |= 0x0b;
        break;
      case 8:
        encoding |= 0x0c;
        break;
      default:
        break;
    }
  }
  return encoding | ELF_EH_PE_PCREL;
}

// Each byte adds seven bits, lowest first: e5 8e 26 gives 101 + 14*128 + 38*16384 = 624485. Cursor
// and value are stored only on success.
bool elf_read_uleb128(const uint8_t **p, const uint8_t *end, uint32_t *value) {
  uint32_t result = 0;
  unsigned shift = 0;
  for (const uint8_t *q = *p; q < end; ++q) {
    // Shifting a 32-bit value by 32 or more is undefined, so bits beyond the result are dropped
    // while their bytes are still consumed.
    if (shift < 32) result |= uint32_t{*q & 0x7fu} << shift;
    shift += 7;
    if ((*q & 0x80) == 0) {
      *p = q + 1;
      *value = result;
      return true;
    }
  }
  return false;
}

bool elf_read_sleb128(const uint8_t **p, const uint8_t *end, int32_t *value) {
  uint32_t result = 0;
  unsigned shift = 0;
  for (const uint8_t *q = *p; q < end; ++q) {
    if (shift < 32) result |= uint32_t{*q & 0x7fu} << shift;
    shift += 7;
    if ((*q & 0x80) == 0) {
      // Bit 0x40 of the last byte is the sign: 7f gives 127 with shift 7, and filling the bits
      // above makes it -1.
      if (shift < 32 && (*q & 0x40) != 0) result |= ~uint32_t{0} << shift;
      *p = q + 1;
      *value = static_cast<int32_t>(result);
      return true;
    }
  }
  return false;
}

namespace {

bool skip_leb(const uint8_t **p, const uint8_t *end) {
  uint32_t ignored;
  return elf_read_uleb128(p, end, &ignored);
}

// The count is checked against what remains before the cursor moves, so a huge length cannot carry
// it past `end`.
bool skip_bytes(const uint8_t **p, const uint8_t *end, uint64_t count) {
  if (count > static_cast<uint64_t>(end - *p)) return false;
  *p += count;
  return true;
}

bool skip_block(const uint8_t **p, const uint8_t *end) {
  uint32_t length;
  return elf_read_uleb128(p, end, &length) && skip_bytes(p, end, length);
}

}  // namespace

bool elf_skip_cfa_op(const uint8_t **p, const uint8_t *end, unsigned encoded_ptr_width) {
  if (*p >= end) return false;
  uint8_t op = *(*p)++;
  // When either top bit is set, the low six bits are an operand packed into the opcode byte and
  // are masked off: 0x41 is handled as 0x40.
  if ((op & 0xc0) != 0) op &= 0xc0;
  switch (op) {
    case 0x00:
    case 0x0a:
    case 0x0b:
    case 0x2d:
    case 0x40:
    case 0xc0:
      return true;
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0d:
    case 0x0e:
    case 0x13:
    case 0x2e:
    case 0x80:
      return skip_leb(p, end);
    case 0x05:
    case 0x09:
    case 0x0c:
    case 0x11:
    case 0x12:
    case 0x14:
    case 0x15:
    case 0x2f:
      return skip_leb(p, end) && skip_leb(p, end);
    case 0x0f:
      return skip_block(p, end);
    case 0x10:
    case 0x16:
      return skip_leb(p, end) && skip_block(p, end);
    case 0x01:
      return skip_bytes(p, end, encoded_ptr_width);
    case 0x02:
      return skip_bytes(p, end, 1);
    case 0x03:
      return skip_bytes(p, end, 2);
    case 0x04:
      return skip_bytes(p, end, 4);
    case 0x1d:
      return skip_bytes(p, end, 8);
    default:
      return false;
  }
}

// Returns the end of the last instruction that is not a nop, so the caller can tell trailing
// padding from nops in between: 41 00 0e 10 00 00 gives `p + 4`. A stream of nops gives `p`
// itself, a malformed one null.
const uint8_t *elf_skip_non_nops(const uint8_t *p, const uint8_t *end, unsigned encoded_ptr_width,
                                 uint32_t *set_loc_count) {
  const uint8_t *last = p;
  *set_loc_count = 0;
  while (p < end) {
    if (*p == 0) {
      ++p;
      continue;
    }
    if (*p == 0x01) ++*set_loc_count;
    if (!elf_skip_cfa_op(&p, end, encoded_ptr_width)) return nullptr;
    last = p;
  }
  return last;
}

// Signed values are extended to 64 bits, so a 4-byte fffffffc reads as -4. For width 8 the sign
// flag makes no difference.
uint64_t elf_read_eh_value(const uint8_t *p, unsigned width, bool is_signed, bool big_endian) {
  switch (width) {
    case 2: {
      const uint16_t v = big_endian ? zem_get_be16(p) : zem_get_le16(p);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v))) : v;
    }
    case 4: {
      const uint32_t v = big_endian ? zem_get_be32(p) : zem_get_le32(p);
      return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) : v;
    }
    case 8:
      return big_endian ? zem_get_be64(p) : zem_get_le64(p);
    default:
      ZEM_ASSERT("zem/elf-eh-frame", false);
      return 0;
  }
}

void elf_write_eh_value(uint8_t *p, uint64_t value, unsigned width, bool big_endian) {
  switch (width) {
    case 2:
      big_endian ? zem_put_be16(static_cast<uint16_t>(value), p)
                 : zem_put_le16(static_cast<uint16_t>(value), p);
      break;
    case 4:
      big_endian ? zem_put_be32(static_cast<uint32_t>(value), p)
                 : zem_put_le32(static_cast<uint32_t>(value), p);
      break;
    case 8:
      big_endian ? zem_put_be64(value, p) : zem_put_le64(value, p);
      break;
    default:
      ZEM_ASSERT("zem/elf-eh-frame", false);
  }
}

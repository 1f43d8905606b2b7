// The relocation engine: field sizes, overflow tests, applying canonical
// relocations and final-link relocations to contents in memory, and the
// names of the relocation codes.
#include "zem/core/reloc.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"

namespace {

// Patches section contents along two routes. The record-driven functions resolve a symbol through
// a relocation record and, for relocatable output, rewrite that record's address and addend; the
// final-link ones take a value already worked out by the caller. Fields of up to four bytes go
// through read_field, merge_field and write_field, so the howto's masks decide which bits change.
// Nothing is remembered between calls: results live in the record, the contents and the returned
// status.
constexpr const char *kSource = "zem/reloc";

// Values here are held in 32 bits, so an unknown (zero) or wider address size is treated as 32.
uint32_t address_bits_of(const zem_file *file) {
  const uint32_t bits = zem_bits_per_address_of(file);
  return bits == 0 || bits > 32 ? 32 : bits;
}

// True when a field of `field_size` bytes at `octets` does not fit below
// `limit`; computed in 64 bits so that offsets near 4 GiB cannot wrap.
bool field_outside(uint64_t octets, uint64_t field_size, uint64_t limit) {
  // A field that ends exactly at the limit fits: octets 12 and size 4 against limit 16 gives 16 >
  // 16, which is false.
  return octets + field_size > limit;
}

// The bits under src_mask are an addend stored in the field; bits outside dst_mask survive, and a
// carry out of dst_mask is dropped. With both masks 0xffff, old field 0x12340010 and value 0x20,
// the part is 0x10, the sum 0x30 and the result 0x12340030. A zero src_mask ignores the old
// contents.
uint32_t merge_field(const zem_howto_record *howto, uint32_t old_field, uint32_t value,
                     bool subtract) {
  const uint32_t part = old_field & howto->src_mask;
  const uint32_t sum = subtract ? part - value : part + value;
  return (old_field & ~howto->dst_mask) | (sum & howto->dst_mask);
}

// The old field of a 1, 2 or 4 byte relocation; other sizes are the caller's.
// The record's slots decide the byte order; the two usual accessors are
// called directly so that they are inlined in this per-relocation path.
inline uint32_t read_field(const zem_file *file, unsigned size, const uint8_t *field) {
  const zem_target_record *t = file->target;
  switch (size) {
    case 1: return field[0];
    case 2:
      if (t->read_data_u16 == zem_get_be16) return zem_get_be16(field);
      return t->read_data_u16(field);
    // Any size but 1 and 2 lands here and reads four bytes, so callers must first rule out sizes
    // such as 0 and 8.
    default:
      if (t->read_data_u32 == zem_get_be32) return zem_get_be32(field);
      if (t->read_data_u32 == zem_get_le32) return zem_get_le32(field);
      return t->read_data_u32(field);
  }
}

// Takes the whole merged field, not just the changed bits. The casts drop what lies above the
// field's width, so a wide dst_mask cannot spill into neighbouring bytes.
inline void write_field(const zem_file *file, unsigned size, uint32_t value, uint8_t *field) {
  const zem_target_record *t = file->target;
  switch (size) {
    case 1: field[0] = static_cast<uint8_t>(value); break;
    case 2:
      if (t->write_data_16 == zem_put_be16) zem_put_be16(static_cast<uint16_t>(value), field);
      else t->write_data_16(static_cast<uint16_t>(value), field);
      break;
    default:
      if (t->write_data_32 == zem_put_be32) zem_put_be32(value, field);
      else if (t->write_data_32 == zem_put_le32) zem_put_le32(value, field);
      else t->write_data_32(value, field);
      break;
  }
}

// The name blocks, with the first code of each.
#define ZEM_RELOC_NAME(suffix) "ZEM_RELOC_" #suffix,
// The lookup indexes these arrays by code minus the block's first code, so each list must name its
// codes in numeric order without gaps.
constexpr const char *kGenericNames[] = {ZEM_RELOC_GENERIC_CODES(ZEM_RELOC_NAME)};
constexpr const char *kGeneric2Names[] = {ZEM_RELOC_GENERIC2_CODES(ZEM_RELOC_NAME)};
constexpr const char *kHalf16Names[] = {ZEM_RELOC_HALF16_CODES(ZEM_RELOC_NAME)};
constexpr const char *kPpcNames[] = {ZEM_RELOC_PPC_CODES(ZEM_RELOC_NAME)};
#undef ZEM_RELOC_NAME
// Written by hand, so the order matters: the second name answers for the code right after
// ZEM_RELOC_I370_D12.
constexpr const char *kMiscNames550[] = {"ZEM_RELOC_I370_D12", "ZEM_RELOC_CTOR"};
constexpr const char *kVtableNames[] = {"ZEM_RELOC_VTABLE_INHERIT", "ZEM_RELOC_VTABLE_ENTRY"};
constexpr const char *kRelcNames[] = {"ZEM_RELOC_RELC"};
constexpr const char *kUninitialized[] = {"@@uninitialized@@"};
constexpr const char *kOverflow[] = {"@@overflow: ZEM_RELOC_UNUSED@@"};

struct NameBlock {
  int first;
  const char *const *names;
  int count;
};
// Deducing N from the array keeps the count in step with the names when a list grows.
template <size_t N>
constexpr NameBlock block(int first, const char *const (&names)[N]) {
  return {first, names, static_cast<int>(N)};
}
// Blocks must not overlap, because the lookup stops at the first one that holds the code.
constexpr std::array kNameBlocks = {
    block(0, kUninitialized),
    block(ZEM_RELOC_64, kGenericNames),
    block(ZEM_RELOC_32_BASEREL, kGeneric2Names),
    block(ZEM_RELOC_HI16, kHalf16Names),
    block(ZEM_RELOC_PPC_B26, kPpcNames),
    block(ZEM_RELOC_I370_D12, kMiscNames550),
    block(ZEM_RELOC_VTABLE_INHERIT, kVtableNames),
    block(ZEM_RELOC_RELC, kRelcNames),
    block(ZEM_RELOC_UNUSED, kOverflow),
};
// Pins a few code numbers at compile time, so that a change in the lists that shifts them stops
// the build.
static_assert(ZEM_RELOC_SIZE64 == 37 && ZEM_RELOC_NONE == 72);
static_assert(ZEM_RELOC_PPC64_DTPREL16_HIGHA == 549 && ZEM_RELOC_PPC_TLS == 504);

// The built-in description of constructor-set entries.
constexpr zem_howto_record kVrt32 = {0,       0,     2,    32,         false,      0,   OVERFLOW_NONE,
                                     nullptr, "VRT32", false, 0xffffffff, 0xffffffff, true};

}  // namespace

// The howto's size is a code, not a byte count: 3 means no field at all. Codes other than 3, 4 and
// 8 abort, so they must be dealt with before this call.
unsigned zem_reloc_size_other(const zem_howto_record *howto) {
  switch (howto->size) {
    case 3: return 0;
    case 4: return 8;
    case 8: return 16;
    default: ZEM_ABORT(kSource, "zem_get_reloc_size");
  }
}

// Judges the relocation value alone, after the right shift; an addend already stored in the field
// is not counted, unlike in relocate_contents.
zem_reloc_status zem_check_overflow(zem_overflow_kind kind, uint32_t bitsize, uint32_t rightshift,
                                    uint32_t address_bits, uint32_t value) {
  const uint32_t fieldmask = zem_ones(bitsize);
  uint32_t signmask = ~fieldmask;
  // Bits above the address width are ignored so that address arithmetic may wrap, except where the
  // shifted field itself reaches that high.
  const uint32_t addrmask = zem_ones(address_bits) | (fieldmask << rightshift);
  const uint32_t a = (value & addrmask) >> rightshift;
  switch (kind) {
    case OVERFLOW_NONE: return RELOC_OK;
    // The field's top bit joins the sign bits. For 16 bits the mask is 0xffff8000: 0xffff8000
    // (-32768) has all of them set and passes, while 0x8000 has only one and overflows.
    case OVERFLOW_SIGNED: signmask = ~(fieldmask >> 1); [[fallthrough]];
    case OVERFLOW_BITFIELD: {
      // The bits above the field must be all clear or all set. The right shift brought in zeros at
      // the top, so "all set" is measured against addrmask shifted the same way.
      const uint32_t ss = a & signmask;
      return ss != 0 && ss != ((addrmask >> rightshift) & signmask) ? RELOC_OVERFLOW : RELOC_OK;
    }
    case OVERFLOW_UNSIGNED: return (a & signmask) != 0 ? RELOC_OVERFLOW : RELOC_OK;
  }
  ZEM_ABORT(kSource, "zem_check_overflow");
}

// With a null output the contents get their final value. Otherwise the record is rewritten for the
// output, and the contents change only for a partial_inplace howto.
zem_reloc_status zem_perform_relocation(zem_file *input, zem_reloc_record *reloc, void *data,
                                        zem_section_record *input_section, zem_file *output,
                                        const char **error_text) {
  zem_symbol_record *symbol = *reloc->symbol_slot;
  const zem_howto_record *howto = reloc->howto;
  zem_reloc_status status = RELOC_OK;
  // Undefined is noted, not returned: the field is still patched below, and the caller learns of
  // it from the status.
  if (zem_is_und_section(symbol->section) && (symbol->flags & ZEM_SYM_WEAK) == 0 &&
      output == nullptr)
    status = RELOC_UNDEFINED;

  // The special function runs before the range check, so it sees an unchecked address. Any answer
  // but RELOC_CONTINUE is final and replaces the undefined status noted above.
  if (howto != nullptr && howto->special_function != nullptr) {
    const zem_reloc_status special =
        howto->special_function(input, reloc, symbol, data, input_section, output, error_text);
    if (special != RELOC_CONTINUE) return special;
  }
  // An absolute symbol does not move with any section, so only the record's place shifts and its
  // addend stays.
  if (zem_is_abs_section(symbol->section) && output != nullptr) {
    reloc->address += input_section->output_offset;
    return RELOC_OK;
  }
  if (howto == nullptr) return RELOC_UNDEFINED;

  const uint64_t octets = uint64_t{reloc->address} * zem_octets_per_byte_of(input);
  if (field_outside(octets, zem_get_reloc_size(howto), zem_reloc_section_limit(input, input_section)))
    return RELOC_OUT_OF_RANGE;

  uint32_t relocation = zem_is_com_section(symbol->section) ? 0 : symbol->value;
  const zem_section_record *symbol_output = symbol->section->output_section;
  // When the record carries the whole value, the output section's address is left out and the
  // addend stays relative to that section.
  const uint32_t output_base =
      (output != nullptr && !howto->partial_inplace) || symbol_output == nullptr
          ? 0
          : symbol_output->address;
  // In a final link, value 0x10, output section 0x1000, offset 0x200 and addend 4 give 0x1214.
  relocation += output_base + symbol->section->output_offset + reloc->addend;

  if (howto->pc_relative) {
    // Makes the value relative to the input section's start, and with pcrel_offset to the field
    // itself. For 0x1214, a section placed at 0x1100 and address 8, the results are 0x114 and then
    // 0x10c.
    relocation -= input_section->output_section->address + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= reloc->address;
  }

  if (output != nullptr) {
    // Moving the address must come after the pc-relative step and the computation of octets, which
    // both need the offset within the input section.
    reloc->address += input_section->output_offset;
    reloc->addend = relocation;
    if (!howto->partial_inplace) return status;
  }

  if (howto->overflow != OVERFLOW_NONE && status == RELOC_OK)
    status = zem_check_overflow(howto->overflow, howto->bitsize, howto->rightshift,
                                address_bits_of(input), relocation);

  // Bits below rightshift are lost here without affecting the status.
  const uint32_t shifted = (relocation >> howto->rightshift) << howto->bitpos;
  unsigned bytes;
  // The sign of the size code selects subtraction in merge_field, not another width: -2 is four
  // bytes, like 2.
  switch (howto->size) {
    case 0: bytes = 1; break;
    case 1:
    case -1: bytes = 2; break;
    case 2:
    case -2: bytes = 4; break;
    case 3: return status;
    case 4: ZEM_ABORT(kSource, "zem_perform_relocation");
    default: return RELOC_OTHER;
  }
  uint8_t *field = static_cast<uint8_t *>(data) + octets;
  write_field(input, bytes,
              merge_field(howto, read_field(input, bytes, field), shifted, howto->size < 0), field);
  return status;
}

// Always works as for relocatable output, passing the file as both input and output. data_start
// points at octet data_offset of the section, so the buffer must hold the field: the range check
// covers only the section.
zem_reloc_status zem_apply_relocation_in_place(zem_file *file, zem_reloc_record *reloc,
                                              uint8_t *data_start, uint32_t data_offset,
                                              zem_section_record *input_section,
                                              const char **error_text) {
  zem_symbol_record *symbol = *reloc->symbol_slot;
  const zem_howto_record *howto = reloc->howto;
  if (howto != nullptr && howto->special_function != nullptr) {
    const zem_reloc_status special = howto->special_function(
        file, reloc, symbol, data_start - data_offset, input_section, file, error_text);
    if (special != RELOC_CONTINUE) return special;
  }
  if (zem_is_abs_section(symbol->section)) {
    reloc->address += input_section->output_offset;
    return RELOC_OK;
  }
  if (howto == nullptr) return RELOC_UNDEFINED;

  const uint64_t octets = uint64_t{reloc->address} * zem_octets_per_byte_of(file);
  if (field_outside(octets, zem_get_reloc_size(howto), zem_reloc_section_limit(file, input_section)))
    return RELOC_OUT_OF_RANGE;

  uint32_t relocation = zem_is_com_section(symbol->section) ? 0 : symbol->value;
  const zem_section_record *symbol_output = symbol->section->output_section;
  if (howto->partial_inplace && symbol_output != nullptr) relocation += symbol_output->address;
  relocation += symbol->section->output_offset + reloc->addend;
  if (howto->pc_relative) {
    relocation -= input_section->output_section->address + input_section->output_offset;
    // For howtos that are not partial_inplace the addend stays relative to the section's start,
    // even with pcrel_offset.
    if (howto->partial_inplace && howto->pcrel_offset) relocation -= reloc->address;
  }
  reloc->address += input_section->output_offset;
  reloc->addend = relocation;
  // The record now holds the whole value, so the contents stay untouched.
  if (!howto->partial_inplace) return RELOC_OK;

  zem_reloc_status status = RELOC_OK;
  if (howto->overflow != OVERFLOW_NONE)
    status = zem_check_overflow(howto->overflow, howto->bitsize, howto->rightshift,
                                address_bits_of(file), relocation);
  const uint32_t shifted = (relocation >> howto->rightshift) << howto->bitpos;
  uint8_t *field = data_start - data_offset + octets;
  const unsigned size = zem_get_reloc_size(howto);
  if (size == 8) {
    const uint64_t x = file->target->read_data_u64(field);
    const uint64_t sum = (x & howto->src_mask) + shifted;
    // The mask is widened before it is inverted; otherwise the upper half of the field could be
    // cleared.
    file->target->write_data_64((x & ~uint64_t{howto->dst_mask}) | (sum & howto->dst_mask), field);
  } else if (size == 1 || size == 2 || size == 4) {
    write_field(file, size, merge_field(howto, read_field(file, size, field), shifted, howto->size < 0),
                field);
  } else if (size != 0) {
    return RELOC_OTHER;
  }
  return status;
}

void zem_print_reloc(FILE *stream, const zem_reloc_record *reloc) {
  const zem_symbol_record *symbol = reloc->symbol_slot != nullptr ? *reloc->symbol_slot : nullptr;
  // A missing symbol, howto or name prints as an empty string.
  fprintf(stream, "%s+0x%lx (type %s)", symbol != nullptr && symbol->name ? symbol->name : "",
          static_cast<unsigned long>(reloc->addend),
          reloc->howto != nullptr && reloc->howto->name ? reloc->howto->name : "");
}

namespace {

// Shared by the two entry points below; inline so that the final link's
// per-relocation path makes no call for it.
inline zem_reloc_status relocate_contents(const zem_howto_record *howto, const zem_file *input,
                                          uint32_t relocation, uint8_t *field) {
  // Negating first lets the overflow test see the value really added, and the merge below can then
  // always add.
  if (howto->size < 0) relocation = 0u - relocation;
  const unsigned size = zem_get_reloc_size(howto);
  if (size == 0) return RELOC_OK;
  if (size != 1 && size != 2 && size != 4) ZEM_ABORT(kSource, "_zem_relocate_contents");
  const uint32_t x = read_field(input, size, field);

  zem_reloc_status status = RELOC_OK;
  if (howto->overflow != OVERFLOW_NONE) {
    const uint32_t fieldmask = zem_ones(howto->bitsize);
    uint32_t signmask = ~fieldmask;
    uint32_t addrmask = zem_ones(address_bits_of(input)) | (fieldmask << howto->rightshift);
    const uint32_t a = (relocation & addrmask) >> howto->rightshift;
    // The stored addend is moved down by bitpos and the value by rightshift, so both count in the
    // field's own units.
    uint32_t b = (x & howto->src_mask & addrmask) >> howto->bitpos;
    addrmask >>= howto->rightshift;
    switch (howto->overflow) {
      case OVERFLOW_SIGNED: signmask = ~(fieldmask >> 1); [[fallthrough]];
      case OVERFLOW_BITFIELD: {
        const uint32_t ss = a & signmask;
        if (ss != 0 && ss != (addrmask & signmask)) status = RELOC_OVERFLOW;
        // s is the top bit of a contiguous src_mask, used to sign-extend the stored addend. For
        // mask 0xffff s is 0x8000, and 0xfffc becomes 0x7ffc, then 0xfffffffc (-4). A mask that
        // reaches bit 31 gives s = 0 and needs no extension.
        const uint32_t s = (((~howto->src_mask) >> 1) & howto->src_mask) >> howto->bitpos;
        b = (b ^ s) - s;
        const uint32_t sum = a + b;
        // Overflow means that operands of equal sign gave a sum of the other sign. For a signed
        // 16-bit field, 0x7ffe + 4 = 0x8002 flips bit 15. Masking with addrmask leaves wrapping
        // past the address width unreported.
        if (((~(a ^ b)) & (a ^ sum) & signmask & addrmask) != 0) status = RELOC_OVERFLOW;
        break;
      }
      case OVERFLOW_UNSIGNED: {
        const uint32_t sum = (a + b) & addrmask;
        // The operands are tested too, because a sum can wrap to a small number: 0xffffffff + 1 is
        // 0.
        if (((a | b | sum) & signmask) != 0) status = RELOC_OVERFLOW;
        break;
      }
      default: ZEM_ABORT(kSource, "_zem_relocate_contents");
    }
  }
  const uint32_t shifted = (relocation >> howto->rightshift) << howto->bitpos;
  // The field is written even on overflow; only the status tells.
  write_field(input, size, merge_field(howto, x, shifted, false), field);
  return status;
}

}  // namespace

// Here contents is the section's start and address an offset into it. For a pc-relative howto with
// pcrel_offset, value 0x2000, addend -4, a section at 0x1000 and address 0x10 give 0xfec.
zem_reloc_status _zem_apply_final_relocation(const zem_howto_record *howto, zem_file *input,
                                             zem_section_record *input_section, uint8_t *contents,
                                             uint32_t address, uint32_t value, uint32_t addend) {
  const uint64_t octets = uint64_t{address} * zem_octets_per_byte_of(input);
  if (field_outside(octets, zem_get_reloc_size(howto), zem_reloc_section_limit(input, input_section)))
    return RELOC_OUT_OF_RANGE;
  uint32_t relocation = value + addend;
  if (howto->pc_relative) {
    relocation -= input_section->output_section->address + input_section->output_offset;
    if (howto->pcrel_offset) relocation -= address;
  }
  return relocate_contents(howto, input, relocation, contents + octets);
}

// Makes no range check: the caller vouches that the whole field lies within its buffer.
zem_reloc_status _zem_relocate_contents(const zem_howto_record *howto, zem_file *input,
                                        uint32_t relocation, uint8_t *field) {
  return relocate_contents(howto, input, relocation, field);
}

void _zem_clear_contents(const zem_howto_record *howto, zem_file *input,
                         zem_section_record *input_section, uint8_t *field) {
  const unsigned size = zem_get_reloc_size(howto);
  if (size == 0) return;
  if (size != 1 && size != 2 && size != 4) ZEM_ABORT(kSource, "_zem_clear_contents");
  // Clears only the bits a relocation would set, so other bits sharing the field survive: with
  // dst_mask 0xffff, 0x12345678 becomes 0x12340000.
  uint32_t x = read_field(input, size, field) & ~howto->dst_mask;
  // Range lists end at a pair of zeros: keep a cleared entry from ending one.
  if (strcmp(input_section->name, ".debug_ranges") == 0 && (howto->dst_mask & 1) != 0) x |= 1;
  write_field(input, size, x, field);
}

const zem_howto_record *zem_lookup_reloc_howto(zem_file *file, zem_reloc_code code) {
  return file->target->howto_for_code(file, code);
}

const zem_howto_record *zem_lookup_reloc_howto_by_name(zem_file *file, const char *name) {
  return file->target->howto_for_name(file, name);
}

// Knows just the constructor entry on 32-bit targets; any other request trips the assertion.
const zem_howto_record *_zem_default_howto_for_code(zem_file *file, zem_reloc_code code) {
  if (code == ZEM_RELOC_CTOR && zem_bits_per_address_of(file) == 32) return &kVrt32;
  ZEM_ASSERT(kSource, false);
  return nullptr;
}

// Codes in no block, negative ones included, give null; code 0 gives the uninitialized marker.
const char *zem_reloc_code_to_name(int code) {
  for (const NameBlock &b : kNameBlocks)
    if (code >= b.first && code < b.first + b.count) return b.names[code - b.first];
  return nullptr;
}

// Unless the file is being written, an edited section is bounded by its size before the edit. With
// 0x100 before and 0xf0 now, a four-byte field at 0xf8 is still in range.
uint64_t zem_reloc_section_limit(const zem_file *file, const zem_section_record *section) {
  // The handle's flags are looked at only for an edited section: workers
  // relocating unedited sections of an input leave the word that holds
  // them to the final link, which marks the input as it finishes it.
  return section->size_before_relax != 0 && file->direction != ZEM_DIR_WRITE
             ? section->size_before_relax
             : section->size;
}

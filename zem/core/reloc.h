// Relocation descriptions, canonical relocations, the library's
// target-independent relocation codes and the engine that applies a
// relocation to section contents. All arithmetic is unsigned 32-bit.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/target.h"

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;
struct zem_link_params;
struct zem_link_order;

// The blocks of relocation codes whose names this library carries. Each list
// gives the suffixes after "ZEM_RELOC_", in code order; the first code of a
// block is given where the enumeration below anchors it.
#define ZEM_RELOC_GENERIC_CODES(X)                                                               \
  X(64) X(32) X(26) X(24) X(16) X(14) X(8) X(64_PCREL) X(32_PCREL) X(24_PCREL) X(16_PCREL)       \
  X(12_PCREL) X(8_PCREL) X(32_SECREL) X(32_GOT_PCREL) X(16_GOT_PCREL) X(8_GOT_PCREL)             \
  X(32_GOTOFF) X(16_GOTOFF) X(LO16_GOTOFF) X(HI16_GOTOFF) X(HI16_S_GOTOFF) X(8_GOTOFF)           \
  X(64_PLT_PCREL) X(32_PLT_PCREL) X(24_PLT_PCREL) X(16_PLT_PCREL) X(8_PLT_PCREL) X(64_PLTOFF)    \
  X(32_PLTOFF) X(16_PLTOFF) X(LO16_PLTOFF) X(HI16_PLTOFF) X(HI16_S_PLTOFF) X(8_PLTOFF)           \
  X(SIZE32) X(SIZE64)

#define ZEM_RELOC_GENERIC2_CODES(X)                                                              \
  X(32_BASEREL) X(16_BASEREL) X(LO16_BASEREL) X(HI16_BASEREL) X(HI16_S_BASEREL) X(8_BASEREL)     \
  X(RVA) X(8_FFnn) X(32_PCREL_S2) X(16_PCREL_S2) X(23_PCREL_S2) X(HI22) X(LO10) X(GPREL16)       \
  X(GPREL32) X(I960_CALLJ) X(NONE)

// The 16-bit halves of an address, absolute and pc-relative; they sit among
// the codes of another family's block.
#define ZEM_RELOC_HALF16_CODES(X) \
  X(HI16) X(HI16_S) X(LO16) X(HI16_PCREL) X(HI16_S_PCREL) X(LO16_PCREL)

#define ZEM_RELOC_PPC_CODES(X)                                                                   \
  X(PPC_B26) X(PPC_BA26) X(PPC_TOC16) X(PPC_B16) X(PPC_B16_BRTAKEN) X(PPC_B16_BRNTAKEN)          \
  X(PPC_BA16) X(PPC_BA16_BRTAKEN) X(PPC_BA16_BRNTAKEN) X(PPC_COPY) X(PPC_GLOB_DAT)               \
  X(PPC_JMP_SLOT) X(PPC_RELATIVE) X(PPC_LOCAL24PC) X(PPC_EMB_NADDR32) X(PPC_EMB_NADDR16)         \
  X(PPC_EMB_NADDR16_LO) X(PPC_EMB_NADDR16_HI) X(PPC_EMB_NADDR16_HA) X(PPC_EMB_SDAI16)            \
  X(PPC_EMB_SDA2I16) X(PPC_EMB_SDA2REL) X(PPC_EMB_SDA21) X(PPC_EMB_MRKREF)                       \
  X(PPC_EMB_RELSEC16) X(PPC_EMB_RELST_LO) X(PPC_EMB_RELST_HI) X(PPC_EMB_RELST_HA)                \
  X(PPC_EMB_BIT_FLD) X(PPC_EMB_RELSDA) X(PPC_VLE_REL8) X(PPC_VLE_REL15) X(PPC_VLE_REL24)         \
  X(PPC_VLE_LO16A) X(PPC_VLE_LO16D) X(PPC_VLE_HI16A) X(PPC_VLE_HI16D) X(PPC_VLE_HA16A)           \
  X(PPC_VLE_HA16D) X(PPC_VLE_SDA21) X(PPC_VLE_SDA21_LO) X(PPC_VLE_SDAREL_LO16A)                  \
  X(PPC_VLE_SDAREL_LO16D) X(PPC_VLE_SDAREL_HI16A) X(PPC_VLE_SDAREL_HI16D)                        \
  X(PPC_VLE_SDAREL_HA16A) X(PPC_VLE_SDAREL_HA16D) X(PPC_16DX_HA) X(PPC_REL16DX_HA)               \
  X(PPC64_HIGHER) X(PPC64_HIGHER_S) X(PPC64_HIGHEST) X(PPC64_HIGHEST_S) X(PPC64_TOC16_LO)        \
  X(PPC64_TOC16_HI) X(PPC64_TOC16_HA) X(PPC64_TOC) X(PPC64_PLTGOT16) X(PPC64_PLTGOT16_LO)        \
  X(PPC64_PLTGOT16_HI) X(PPC64_PLTGOT16_HA) X(PPC64_ADDR16_DS) X(PPC64_ADDR16_LO_DS)             \
  X(PPC64_GOT16_DS) X(PPC64_GOT16_LO_DS) X(PPC64_PLT16_LO_DS) X(PPC64_SECTOFF_DS)                \
  X(PPC64_SECTOFF_LO_DS) X(PPC64_TOC16_DS) X(PPC64_TOC16_LO_DS) X(PPC64_PLTGOT16_DS)             \
  X(PPC64_PLTGOT16_LO_DS) X(PPC64_ADDR16_HIGH) X(PPC64_ADDR16_HIGHA) X(PPC64_ADDR64_LOCAL)       \
  X(PPC64_ENTRY) X(PPC_TLS) X(PPC_TLSGD) X(PPC_TLSLD) X(PPC_DTPMOD) X(PPC_TPREL16)               \
  X(PPC_TPREL16_LO) X(PPC_TPREL16_HI) X(PPC_TPREL16_HA) X(PPC_TPREL) X(PPC_DTPREL16)             \
  X(PPC_DTPREL16_LO) X(PPC_DTPREL16_HI) X(PPC_DTPREL16_HA) X(PPC_DTPREL) X(PPC_GOT_TLSGD16)      \
  X(PPC_GOT_TLSGD16_LO) X(PPC_GOT_TLSGD16_HI) X(PPC_GOT_TLSGD16_HA) X(PPC_GOT_TLSLD16)           \
  X(PPC_GOT_TLSLD16_LO) X(PPC_GOT_TLSLD16_HI) X(PPC_GOT_TLSLD16_HA) X(PPC_GOT_TPREL16)           \
  X(PPC_GOT_TPREL16_LO) X(PPC_GOT_TPREL16_HI) X(PPC_GOT_TPREL16_HA) X(PPC_GOT_DTPREL16)          \
  X(PPC_GOT_DTPREL16_LO) X(PPC_GOT_DTPREL16_HI) X(PPC_GOT_DTPREL16_HA) X(PPC64_TPREL16_DS)       \
  X(PPC64_TPREL16_LO_DS) X(PPC64_TPREL16_HIGHER) X(PPC64_TPREL16_HIGHERA)                        \
  X(PPC64_TPREL16_HIGHEST) X(PPC64_TPREL16_HIGHESTA) X(PPC64_DTPREL16_DS)                        \
  X(PPC64_DTPREL16_LO_DS) X(PPC64_DTPREL16_HIGHER) X(PPC64_DTPREL16_HIGHERA)                     \
  X(PPC64_DTPREL16_HIGHEST) X(PPC64_DTPREL16_HIGHESTA) X(PPC64_TPREL16_HIGH)                     \
  X(PPC64_TPREL16_HIGHA) X(PPC64_DTPREL16_HIGH) X(PPC64_DTPREL16_HIGHA)

#define ZEM_RELOC_ENUMERATOR(suffix) ZEM_RELOC_##suffix,

// The codes keep the numbers of the full enumeration; the blocks of other
// processor families are not named here (their numbers stay reserved).
enum zem_reloc_code : int {
  ZEM_RELOC_UNINITIALIZED = 0,
  ZEM_RELOC_GENERIC_CODES(ZEM_RELOC_ENUMERATOR)
  zem_reloc_generic2_anchor_ = 55,
  ZEM_RELOC_GENERIC2_CODES(ZEM_RELOC_ENUMERATOR)
  zem_reloc_half16_anchor_ = 149,
  ZEM_RELOC_HALF16_CODES(ZEM_RELOC_ENUMERATOR)
  zem_reloc_ppc_anchor_ = 427,
  ZEM_RELOC_PPC_CODES(ZEM_RELOC_ENUMERATOR)
  ZEM_RELOC_I370_D12 = 550,
  ZEM_RELOC_CTOR = 551,
  ZEM_RELOC_VTABLE_INHERIT = 1430,
  ZEM_RELOC_VTABLE_ENTRY = 1431,
  ZEM_RELOC_RELC = 1730,
  ZEM_RELOC_UNUSED = 2230,
};

#undef ZEM_RELOC_ENUMERATOR

enum zem_overflow_kind : uint8_t {
  OVERFLOW_NONE = 0,
  OVERFLOW_BITFIELD = 1,
  OVERFLOW_SIGNED = 2,
  OVERFLOW_UNSIGNED = 3,
};

enum zem_reloc_status : int {
  RELOC_OK = 0,
  RELOC_OVERFLOW = 1,
  RELOC_OUT_OF_RANGE = 2,
  RELOC_CONTINUE = 3,
  RELOC_NOT_SUPPORTED = 4,
  RELOC_OTHER = 5,
  RELOC_UNDEFINED = 6,
  RELOC_DANGEROUS = 7,
};

struct zem_reloc_record;

// Called first by zem_perform_relocation: (file, relocation, symbol, data,
// input section, output file or null, out error text).
using zem_reloc_special_fn = zem_reloc_status (*)(zem_file *file, zem_reloc_record *reloc,
                                                  zem_symbol_record *symbol, void *data,
                                                  zem_section_record *input_section,
                                                  zem_file *output, const char **error_text);

// How many bytes of an input section relocations may address: its size as
// read, which an edit (stabs, .eh_frame) may since have made smaller.
uint64_t zem_reloc_section_limit(const zem_file *file, const zem_section_record *section);

struct zem_howto_record {
  uint32_t type;
  uint32_t rightshift;
  int32_t size;  // 0 1 2 4 8 bytes by code 0 1 2 4 8; 3 none; -1 -2 subtract 2 and 4 bytes
  uint32_t bitsize;
  bool pc_relative;
  uint32_t bitpos;
  zem_overflow_kind overflow;
  zem_reloc_special_fn special_function;
  const char *name;
  bool partial_inplace;
  uint32_t src_mask;
  uint32_t dst_mask;
  bool pcrel_offset;
};

struct zem_reloc_record {
  zem_symbol_record **symbol_slot;
  uint32_t address;
  uint32_t addend;  // signed, stored as unsigned 32
  const zem_howto_record *howto;
};

// n ones, without a shift by 32 when n is 32; all 32 bits for a wider n
// (the address width of a 64-bit machine).
constexpr uint32_t zem_ones(uint32_t n) {
  return n == 0 ? 0 : n >= 32 ? 0xffffffffu : (uint32_t{1} << n) - 1;
}

// The field size in bytes of the sizes other than 1, 2 and 4 bytes.
unsigned zem_reloc_size_other(const zem_howto_record *howto);
// The field size in bytes; inline, as every relocation asks for it.
inline unsigned zem_get_reloc_size(const zem_howto_record *howto) {
  switch (howto->size) {
    case -2:
    case 2: return 4;
    case -1:
    case 1: return 2;
    case 0: return 1;
    default: return zem_reloc_size_other(howto);
  }
}
zem_reloc_status zem_check_overflow(zem_overflow_kind kind, uint32_t bitsize, uint32_t rightshift,
                                    uint32_t address_bits, uint32_t value);
zem_reloc_status zem_perform_relocation(zem_file *input, zem_reloc_record *reloc, void *data,
                                        zem_section_record *input_section, zem_file *output,
                                        const char **error_text);
// Installs a relocation's value into contents while a file is written
// (relocatable output keeps partial-in-place addends in the contents).
zem_reloc_status zem_apply_relocation_in_place(zem_file *file, zem_reloc_record *reloc,
                                              uint8_t *data_start, uint32_t data_offset,
                                              zem_section_record *input_section,
                                              const char **error_text);
// "SYMBOL+0xADDEND (type NAME)": the text of a relocation in messages.
void zem_print_reloc(FILE *stream, const zem_reloc_record *reloc);
zem_reloc_status _zem_apply_final_relocation(const zem_howto_record *howto, zem_file *input,
                                             zem_section_record *input_section, uint8_t *contents,
                                             uint32_t address, uint32_t value, uint32_t addend);
zem_reloc_status _zem_relocate_contents(const zem_howto_record *howto, zem_file *input,
                                        uint32_t relocation, uint8_t *field);
void _zem_clear_contents(const zem_howto_record *howto, zem_file *input,
                         zem_section_record *input_section, uint8_t *field);

const zem_howto_record *zem_lookup_reloc_howto(zem_file *file, zem_reloc_code code);
const zem_howto_record *zem_lookup_reloc_howto_by_name(zem_file *file, const char *name);
const zem_howto_record *_zem_default_howto_for_code(zem_file *file, zem_reloc_code code);
// Null for codes above ZEM_RELOC_UNUSED and for the numbers of families
// whose names the library does not carry.
const char *zem_reloc_code_to_name(int code);

// The generic slot fillers of relocation, relaxation, collection and merging.
// The canonical relocations of an input section of the link, in a heap
// array the caller frees, and their count; -1 (and a null array) after
// reporting, naming the file and the section, why they cannot be read.
int64_t _zem_read_input_relocs(zem_link_params *params, zem_section_record *section,
                               zem_symbol_record **symbols, zem_reloc_record ***array);
uint8_t *_zem_generic_relocated_section_contents(zem_file *output, zem_link_params *params,
                                                 zem_link_order *order, uint8_t *buffer,
                                                 bool relocatable, zem_symbol_record **symbols);
bool _zem_generic_relax_one_section(zem_file *file, zem_section_record *section,
                                    zem_link_params *params, bool *again);
bool _zem_generic_collect_garbage(zem_file *file, zem_link_params *params);
bool _zem_generic_match_section_flags(zem_link_params *params,
                                      lang_section_flag_filter *requirements,
                                      zem_section_record *section);
bool _zem_generic_skip_merge(zem_file *file, zem_link_params *params);

// The PowerPC ELF backend's shared header: the machine's header values and
// relocation types, the per-file data of a PowerPC input, the hooks records
// and target records, and the operations that the records' slots hold.
#pragma once

#include <cstdint>

#include "zem/core/reloc.h"
#include "zem/core/target.h"
#include "zem/elf/elf.h"

struct zem_file;
struct zem_section_record;
struct zem_link_params;
struct zem_elf_section_header;
struct zem_elf_special_section_row;

// Section, program and file header values of the PowerPC ELF ABI.
inline constexpr uint32_t SHF_PPC_VLE = 0x10000000;
inline constexpr uint32_t PF_PPC_VLE = 0x10000000;
inline constexpr uint32_t SHT_ORDERED = 0x7fffffff;
inline constexpr uint32_t SHF_EXCLUDE = 0x80000000;
inline constexpr uint32_t EF_PPC_EMB = 0x80000000;
inline constexpr uint32_t EF_PPC_RELOCATABLE = 0x10000;
inline constexpr uint32_t EF_PPC_RELOCATABLE_LIB = 0x8000;

// The library's section flags that stand for the headers' PowerPC bits. VLE
// code takes the machine-specific flag, which the ELF reader also uses on
// debugging sections of inputs that are copied rather than linked: it means
// VLE only on code sections.
inline constexpr uint32_t ZEM_SEC_PPC_VLE = 0x10000000;
inline constexpr uint32_t ZEM_SEC_SORT_ENTRIES = 0x10000;

// Machine numbers of the "powerpc" family that the APUinfo units select.
inline constexpr uint32_t ZEM_MACH_PPC_E500 = 500;
inline constexpr uint32_t ZEM_MACH_PPC_5001 = 5001;
inline constexpr uint32_t ZEM_MACH_PPC_83 = 83;

inline constexpr const char *kApuinfoSectionName = ".PPC.EMB.apuinfo";

enum ppc_reloc_type : uint32_t {
  R_PPC_NONE = 0,
  R_PPC_ADDR32 = 1,
  R_PPC_ADDR24 = 2,
  R_PPC_ADDR16 = 3,
  R_PPC_ADDR16_LO = 4,
  R_PPC_ADDR16_HI = 5,
  R_PPC_ADDR16_HA = 6,
  R_PPC_ADDR14 = 7,
  R_PPC_ADDR14_BRTAKEN = 8,
  R_PPC_ADDR14_BRNTAKEN = 9,
  R_PPC_REL24 = 10,
  R_PPC_REL14 = 11,
  R_PPC_REL14_BRTAKEN = 12,
  R_PPC_REL14_BRNTAKEN = 13,
  R_PPC_GOT16 = 14,
  R_PPC_GOT16_LO = 15,
  R_PPC_GOT16_HI = 16,
  R_PPC_GOT16_HA = 17,
  R_PPC_PLTREL24 = 18,
  R_PPC_COPY = 19,
  R_PPC_GLOB_DAT = 20,
  R_PPC_JMP_SLOT = 21,
  R_PPC_RELATIVE = 22,
  R_PPC_LOCAL24PC = 23,
  R_PPC_UADDR32 = 24,
  R_PPC_UADDR16 = 25,
  R_PPC_REL32 = 26,
  R_PPC_PLT32 = 27,
  R_PPC_PLTREL32 = 28,
  R_PPC_PLT16_LO = 29,
  R_PPC_PLT16_HI = 30,
  R_PPC_PLT16_HA = 31,
  R_PPC_SDAREL16 = 32,
  R_PPC_SECTOFF = 33,
  R_PPC_SECTOFF_LO = 34,
  R_PPC_SECTOFF_HI = 35,
  R_PPC_SECTOFF_HA = 36,
  R_PPC_16DX_HA = 52,
  R_PPC_VLE_PLTREL24 = 53,
  R_PPC_TLS = 67,
  R_PPC_DTPMOD32 = 68,
  R_PPC_TPREL16 = 69,
  R_PPC_TPREL16_LO = 70,
  R_PPC_TPREL16_HI = 71,
  R_PPC_TPREL16_HA = 72,
  R_PPC_TPREL32 = 73,
  R_PPC_DTPREL16 = 74,
  R_PPC_DTPREL16_LO = 75,
  R_PPC_DTPREL16_HI = 76,
  R_PPC_DTPREL16_HA = 77,
  R_PPC_DTPREL32 = 78,
  R_PPC_GOT_TLSGD16 = 79,
  R_PPC_GOT_TLSGD16_LO = 80,
  R_PPC_GOT_TLSGD16_HI = 81,
  R_PPC_GOT_TLSGD16_HA = 82,
  R_PPC_GOT_TLSLD16 = 83,
  R_PPC_GOT_TLSLD16_LO = 84,
  R_PPC_GOT_TLSLD16_HI = 85,
  R_PPC_GOT_TLSLD16_HA = 86,
  R_PPC_GOT_TPREL16 = 87,
  R_PPC_GOT_TPREL16_LO = 88,
  R_PPC_GOT_TPREL16_HI = 89,
  R_PPC_GOT_TPREL16_HA = 90,
  R_PPC_GOT_DTPREL16 = 91,
  R_PPC_GOT_DTPREL16_LO = 92,
  R_PPC_GOT_DTPREL16_HI = 93,
  R_PPC_GOT_DTPREL16_HA = 94,
  R_PPC_TLSGD = 95,
  R_PPC_TLSLD = 96,
  R_PPC_EMB_NADDR32 = 101,
  R_PPC_EMB_NADDR16 = 102,
  R_PPC_EMB_ADDR16_LO = 103,
  R_PPC_EMB_NADDR16_HI = 104,
  R_PPC_EMB_NADDR16_HA = 105,
  R_PPC_EMB_SDAI16 = 106,
  R_PPC_EMB_SDA2I16 = 107,
  R_PPC_EMB_SDA2REL = 108,
  R_PPC_EMB_SDA21 = 109,
  R_PPC_EMB_MRKREF = 110,
  R_PPC_EMB_RELSEC16 = 111,
  R_PPC_EMB_RELST_LO = 112,
  R_PPC_EMB_RELST_HI = 113,
  R_PPC_EMB_RELST_HA = 114,
  R_PPC_EMB_BIT_FLD = 115,
  R_PPC_EMB_RELSDA = 116,
  R_PPC_VLE_REL8 = 216,
  R_PPC_VLE_REL15 = 217,
  R_PPC_VLE_REL24 = 218,
  R_PPC_VLE_LO16A = 219,
  R_PPC_VLE_LO16D = 220,
  R_PPC_VLE_HI16A = 221,
  R_PPC_VLE_HI16D = 222,
  R_PPC_VLE_HA16A = 223,
  R_PPC_VLE_HA16D = 224,
  R_PPC_VLE_SDA21 = 225,
  R_PPC_VLE_SDA21_LO = 226,
  R_PPC_VLE_SDAREL_LO16A = 227,
  R_PPC_VLE_SDAREL_LO16D = 228,
  R_PPC_VLE_SDAREL_HI16A = 229,
  R_PPC_VLE_SDAREL_HI16D = 230,
  R_PPC_VLE_SDAREL_HA16A = 231,
  R_PPC_VLE_SDAREL_HA16D = 232,
  R_PPC_VLE_ADDR20 = 233,
  R_PPC_REL16DX_HA = 246,
  R_PPC_IRELATIVE = 248,
  R_PPC_REL16 = 249,
  R_PPC_REL16_LO = 250,
  R_PPC_REL16_HI = 251,
  R_PPC_REL16_HA = 252,
  R_PPC_VOK_VTINHERIT = 253,
  R_PPC_VOK_VTENTRY = 254,
  R_PPC_TOC16 = 255,
};

// Per-file data of a PowerPC input: the ELF data, then the linker-section
// pointer lists of its local symbols (one head per local symbol, made on
// first use) and a word of facts the relocation scan records.
struct ppc_elf_file_data {
  zem_elf_file_data elf;
  void **local_section_pointers;
  uint32_t flags;
};
inline constexpr uint32_t PPC_FILE_PLT_CALL_SEEN = 0x1;  // an R_PPC_PLTREL24 was seen
inline constexpr uint32_t PPC_FILE_REL16_SEEN = 0x2;     // types 246, 249-252 were seen
inline constexpr uint32_t PPC_FILE_TLS_RELOC_SEEN = 0x4;  // a section has TLS GOT relocations

inline ppc_elf_file_data *ppc_elf_data(const zem_file *handle) {
  return static_cast<ppc_elf_file_data *>(handle->format_data);
}
// True for an ELF handle whose per-file data is the PowerPC extension.
bool ppc_elf_is_ppc_file(const zem_file *handle);

// Hooks records and target records.
// Not const: the page sizes can be set from the command line.
extern zem_elf_target_hooks ppc_elf_hooks;
extern zem_elf_target_hooks ppc_elf_freebsd_hooks;
extern zem_elf_target_hooks ppc_elf_vxworks_hooks;
extern const zem_target_record zem_elf32_powerpc_target;
extern const zem_target_record zem_elf32_powerpcle_target;
extern const zem_target_record ppc_elf32_powerpc_vxworks_target;
extern const zem_target_record ppc_elf32_powerpc_freebsd_target;

// Relocation descriptions.
inline constexpr unsigned kPpcHowtoCount = 106;
// The table in its own row order (not type order).
extern const zem_howto_record ppc_elf_howto_table[kPpcHowtoCount];
// The description of a type, or null when no row has that type.
const zem_howto_record *ppc_elf_howto_of_type(uint32_t type);
const zem_howto_record *ppc_elf_howto_for_code(zem_file *handle, zem_reloc_code code);
const zem_howto_record *ppc_elf_howto_for_name(zem_file *handle, const char *name);
bool ppc_elf_rela_to_howto(zem_file *handle, zem_reloc_record *reloc,
                           zem_elf_reloc_record *elf_reloc);
zem_reloc_status ppc_elf_unhandled_reloc(zem_file *input, zem_reloc_record *reloc,
                                         zem_symbol_record *symbol, void *data,
                                         zem_section_record *input_section, zem_file *output,
                                         const char **error_text);
zem_reloc_status ppc_elf_addr16_ha_reloc(zem_file *input, zem_reloc_record *reloc,
                                         zem_symbol_record *symbol, void *data,
                                         zem_section_record *input_section, zem_file *output,
                                         const char **error_text);

// Recognition and per-file data.
bool ppc_elf_prepare_object(zem_file *handle);
bool ppc_elf_object_accepted(zem_file *handle);
bool ppc_elf_set_arch(zem_file *handle);

// Section hooks.
bool ppc_elf_section_from_header(zem_file *handle, zem_elf_section_header *header, const char *name,
                                 uint32_t index);
bool ppc_elf_section_flags_from_header(uint32_t *flags, const zem_elf_section_header *header);
const zem_elf_special_section_row *ppc_elf_special_section_of(zem_file *handle,
                                                              zem_section_record *section);
bool ppc_elf_fake_section_header(zem_file *handle, zem_elf_section_header *header,
                                 zem_section_record *section);
uint32_t ppc_elf_section_flag_keyword(const char *keyword);
// Action bits for relocations against discarded sections (0: neither
// complain nor pretend), or the generic policy's bits.
unsigned ppc_elf_discarded_action(zem_section_record *section);
int ppc_elf_extra_program_headers(zem_file *output, zem_link_params *params);
// Splits loadable segments where their code changes between VLE and classic.
bool ppc_elf_adjust_segment_map(zem_file *output, zem_link_params *params);

// Flags and attributes.
bool ppc_elf_set_file_private_flags(zem_file *handle, uint32_t flags);
bool ppc_elf_merge_file_private_data(zem_file *input, zem_link_params *params);
void ppc_elf_merge_float_attributes(zem_file *input, zem_link_params *params);

// The APUinfo note.
bool ppc_elf_begin_write(zem_file *output, zem_link_params *params);
bool ppc_elf_finish_write(zem_file *output, bool made_by_linker);

// Core-file notes: process status and information read from a core, and
// written as "CORE" notes (type 1: pid, signal, 192 register bytes; type 3:
// program name and argument string).
bool ppc_elf_read_core_status_note(zem_file *handle, zem_elf_note *note);
bool ppc_elf_read_core_process_note(zem_file *handle, zem_elf_note *note);
uint8_t *ppc_elf_write_core_note(zem_file *handle, uint8_t *buffer, uint32_t *size, int type,
                                 ...);
struct zem_elf_process_info;
// The full process-information descriptor from a record; nothing in the
// linker writes one.
uint8_t *ppc_write_process_info_note(zem_file *handle, uint8_t *buffer, uint32_t *size,
                                     const zem_elf_process_info &info);
bool ppc_elf_section_written_by_backend(zem_file *output, zem_link_params *params,
                                        zem_section_record *section, uint8_t *contents);
// The machine a run of APUinfo records selects: 0 none, -1 unknown unit,
// else a machine number of the "powerpc" family.
int32_t ppc_apuinfo_machine(const uint32_t *records, uint32_t count);

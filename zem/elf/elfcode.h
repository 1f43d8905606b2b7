// ELF32 records: the in-memory form of every ELF structure the library reads
// or writes, the class layout record through which generic ELF code reaches
// the 32-bit class (entry sizes and the table operations), and the routines
// that convert between the in-memory records and the packed file records.
// Every field goes through the header accessors of the handle's format
// record, so a file record has the byte order of that record.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_symbol_record;

// Section-index values in memory (the file's reserved range widened).
inline constexpr uint32_t ZEM_SHN_UNDEF = 0;
inline constexpr uint32_t ZEM_SHN_LORESERVE = 0xffffff00u;
inline constexpr uint32_t ZEM_SHN_ABS = 0xfffffff1u;
inline constexpr uint32_t ZEM_SHN_COMMON = 0xfffffff2u;
inline constexpr uint32_t ZEM_SHN_XINDEX = 0xffffffffu;
inline constexpr uint32_t ZEM_SHN_BAD = 0xfffffeffu;
// The 16-bit file values.
inline constexpr uint16_t ZEM_SHN_FILE_LORESERVE = 0xff00;
inline constexpr uint16_t ZEM_SHN_FILE_XINDEX = 0xffff;

// Section types.
enum : uint32_t {
  ZEM_SHT_NULL = 0,
  ZEM_SHT_PROGBITS = 1,
  ZEM_SHT_SYMTAB = 2,
  ZEM_SHT_STRTAB = 3,
  ZEM_SHT_RELA = 4,
  ZEM_SHT_HASH = 5,
  ZEM_SHT_DYNAMIC = 6,
  ZEM_SHT_NOTE = 7,
  ZEM_SHT_NOBITS = 8,
  ZEM_SHT_REL = 9,
  ZEM_SHT_SHLIB = 10,
  ZEM_SHT_DYNSYM = 11,
  ZEM_SHT_INIT_ARRAY = 14,
  ZEM_SHT_FINI_ARRAY = 15,
  ZEM_SHT_PREINIT_ARRAY = 16,
  ZEM_SHT_GROUP = 17,
  ZEM_SHT_SYMTAB_SHNDX = 18,
  ZEM_SHT_LOOS = 0x60000000,
  ZEM_SHT_OBJ_ATTRIBUTES = 0x6ffffff5,
  ZEM_SHT_VOK_HASH = 0x6ffffff6,
  ZEM_SHT_VOK_LIBLIST = 0x6ffffff7,
  ZEM_SHT_VERDEF = 0x6ffffffd,
  ZEM_SHT_VERNEED = 0x6ffffffe,
  ZEM_SHT_VERSYM = 0x6fffffff,
  ZEM_SHT_LOPROC = 0x70000000,
  ZEM_SHT_LOUSER = 0x80000000,
};

// Section flags.
enum : uint32_t {
  ZEM_SHF_WRITE = 0x1,
  ZEM_SHF_ALLOC = 0x2,
  ZEM_SHF_EXECINSTR = 0x4,
  ZEM_SHF_MERGE = 0x10,
  ZEM_SHF_STRINGS = 0x20,
  ZEM_SHF_INFO_LINK = 0x40,
  ZEM_SHF_LINK_ORDER = 0x80,
  ZEM_SHF_OS_NONCONFORMING = 0x100,
  ZEM_SHF_GROUP = 0x200,
  ZEM_SHF_TLS = 0x400,
  ZEM_SHF_COMPRESSED = 0x800,
  ZEM_SHF_EXCLUDE = 0x80000000,
};

// Program-header types.
enum : uint32_t {
  ZEM_PT_NULL = 0,
  ZEM_PT_LOAD = 1,
  ZEM_PT_DYNAMIC = 2,
  ZEM_PT_INTERP = 3,
  ZEM_PT_NOTE = 4,
  ZEM_PT_SHLIB = 5,
  ZEM_PT_PHDR = 6,
  ZEM_PT_TLS = 7,
};

// File types (e_type).
enum : uint16_t {
  ZEM_ET_NONE = 0,
  ZEM_ET_REL = 1,
  ZEM_ET_EXEC = 2,
  ZEM_ET_DYN = 3,
  ZEM_ET_CORE = 4,
};

// e_ident positions.
enum : unsigned {
  ZEM_EI_CLASS = 4,
  ZEM_EI_DATA = 5,
  ZEM_EI_VERSION = 6,
  ZEM_EI_OSABI = 7,
  ZEM_EI_ABIVERSION = 8,
  ZEM_EI_NIDENT = 16,
};

// Group flag word.
inline constexpr uint32_t ZEM_GRP_COMDAT = 1;

struct zem_elf_file_header {
  uint8_t e_ident[ZEM_EI_NIDENT];
  uint32_t e_entry;
  uint32_t e_phoff;
  uint32_t e_shoff;
  uint32_t e_version;
  uint32_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  // Widened so that counts above 0xffff and indexes at or above 0xff00 fit.
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
};

struct zem_elf_section_header {
  uint32_t sh_name;
  uint32_t sh_type;
  uint32_t sh_flags;
  uint32_t sh_addr;
  int64_t sh_offset;
  uint32_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint32_t sh_addralign;
  uint32_t sh_entsize;
  // The section made from this header, and the header's contents when
  // they are held in memory (string tables, group member lists, ...).
  zem_section_record *made_section;
  uint8_t *contents;
};

struct zem_elf_program_header {
  uint32_t p_type;
  uint32_t p_flags;  // second here; seventh in the file
  uint32_t p_offset;
  uint32_t p_vaddr;
  uint32_t p_paddr;
  uint32_t p_filesz;
  uint32_t p_memsz;
  uint32_t p_align;
};

struct zem_elf_raw_symbol {
  uint32_t st_value;
  uint32_t st_size;
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t backend_byte;  // no file field feeds it
  uint32_t st_shndx;     // widened section index
};

struct zem_elf_reloc_record {
  uint32_t r_offset;
  uint32_t r_info;
  int32_t r_addend;  // 0 for entries of REL sections
};

struct zem_elf_dyn_record {
  uint32_t d_tag;
  uint32_t d_val;
};

inline constexpr unsigned zem_elf_st_bind(uint8_t info) { return info >> 4; }
inline constexpr unsigned zem_elf_st_type(uint8_t info) { return info & 0xf; }

// The class layout: sizes and table operations of the 32-bit class.
using zem_elf_checksum_feed = void (*)(const void *bytes, uint64_t length, void *argument);

struct zem_elf_class_layout {
  uint8_t ehdr_size;
  uint8_t phdr_size;
  uint8_t shdr_size;
  uint8_t rel_size;
  uint8_t rela_size;
  uint8_t sym_size;
  uint8_t dyn_size;
  uint8_t note_header_size;
  uint8_t hash_entry_size;
  uint8_t relocs_per_external;
  uint8_t arch_size;
  uint8_t log2_file_align;
  uint8_t elf_class;
  uint8_t elf_version;

  int (*write_program_headers)(zem_file *, const zem_elf_program_header *table, uint32_t count);
  bool (*write_headers)(zem_file *);
  bool (*checksum_contents)(zem_file *, zem_elf_checksum_feed feed, void *argument);
  void (*write_section_relocs)(zem_file *, zem_section_record *, bool *failed);
  bool (*swap_symbol_in)(zem_file *, const void *external, const void *shndx_word,
                         zem_elf_raw_symbol *);
  void (*swap_symbol_out)(zem_file *, const zem_elf_raw_symbol *, void *external,
                          void *shndx_word);
  bool (*load_reloc_table)(zem_file *, zem_section_record *, zem_symbol_record **symbols,
                           bool dynamic);
  int64_t (*load_symbol_table)(zem_file *, zem_symbol_record **out, bool dynamic);
  void (*swap_dyn_in)(zem_file *, const void *external, zem_elf_dyn_record *);
  void (*swap_dyn_out)(zem_file *, const zem_elf_dyn_record *, void *external);
  void (*swap_reloc_in)(zem_file *, const void *external, zem_elf_reloc_record *);
  void (*swap_reloc_out)(zem_file *, const zem_elf_reloc_record *, void *external);
  void (*swap_rela_in)(zem_file *, const void *external, zem_elf_reloc_record *);
  void (*swap_rela_out)(zem_file *, const zem_elf_reloc_record *, void *external);
  // A whole REL or RELA table (entry_size tells which) of count entries;
  // returns the highest symbol index in it (0 for none).
  uint32_t (*swap_reloc_table_in)(zem_file *, const void *external, uint32_t entry_size,
                                  uint32_t count, zem_elf_reloc_record *);
};

extern const zem_elf_class_layout zem_elf32_class_layout;

void zem_elf32_swap_file_header_in(zem_file *handle, const void *external,
                                   zem_elf_file_header *header);
void zem_elf32_swap_file_header_out(zem_file *handle, const zem_elf_file_header *header,
                                    void *external);
void zem_elf32_swap_section_header_in(zem_file *handle, const void *external,
                                      zem_elf_section_header *header);
void zem_elf32_swap_section_header_out(zem_file *handle, const zem_elf_section_header *header,
                                       void *external);
void zem_elf32_swap_program_header_in(zem_file *handle, const void *external,
                                      zem_elf_program_header *header);
void zem_elf32_swap_program_header_out(zem_file *handle, const zem_elf_program_header *header,
                                       void *external);
// False when st_shndx is SHN_XINDEX and no extended index word is given.
bool zem_elf32_swap_sym_in(zem_file *handle, const void *external, const void *shndx_word,
                           zem_elf_raw_symbol *symbol);
void zem_elf32_swap_symbol_out(zem_file *handle, const zem_elf_raw_symbol *symbol,
                               void *external, void *shndx_word);
void zem_elf32_swap_reloc_in(zem_file *handle, const void *external, zem_elf_reloc_record *rel);
void zem_elf32_swap_reloc_out(zem_file *handle, const zem_elf_reloc_record *rel, void *external);
void zem_elf32_swap_rela_in(zem_file *handle, const void *external, zem_elf_reloc_record *rela);
uint32_t zem_elf32_swap_reloc_table_in(zem_file *handle, const void *external,
                                       uint32_t entry_size, uint32_t count,
                                       zem_elf_reloc_record *records);
// The same for a table in the given byte order, read without a handle.
uint32_t zem_elf32_swap_reloc_table_in_order(bool big_endian, const void *external,
                                             uint32_t entry_size, uint32_t count,
                                             zem_elf_reloc_record *records);
void zem_elf32_swap_rela_out(zem_file *handle, const zem_elf_reloc_record *rela, void *external);
void zem_elf32_swap_dyn_in(zem_file *handle, const void *external, zem_elf_dyn_record *dyn);
void zem_elf32_swap_dyn_out(zem_file *handle, const zem_elf_dyn_record *dyn, void *external);

// Writes the ELF header at 0 and the section header table at e_shoff.
bool zem_elf32_write_headers(zem_file *handle);
// Writes `count` program headers at the current position; 0 or -1.
int zem_elf32_write_program_headers(zem_file *handle, const zem_elf_program_header *table,
                                    uint32_t count);
// Feeds the bytes that define the file's identity (headers without file
// offsets, and the contents of every section with bytes) to a digest.
bool zem_elf32_feed_checksum(zem_file *handle, zem_elf_checksum_feed feed, void *argument);


// The XCOFF backend: XCOFF objects of the RS/6000 and PowerPC kind and AIX
// small and big archives. This header holds the external-form constants,
// the decoded in-memory records, the backend's constant record through which
// the generic COFF code reaches every XCOFF specific, the per-file private
// data, and the operations shared by the files of the backend.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "zem/core/archures.h"
#include "zem/core/file.h"
#include "zem/core/linker.h"
#include "zem/core/reloc.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"

// File header flags.
inline constexpr uint16_t F_RELFLG = 0x1;
inline constexpr uint16_t F_EXEC = 0x2;
inline constexpr uint16_t F_LNNO = 0x4;
inline constexpr uint16_t F_LSYMS = 0x8;
inline constexpr uint16_t F_DYNLOAD = 0x1000;
inline constexpr uint16_t F_SHROBJ = 0x2000;

// Section types.
inline constexpr uint32_t STYP_NOLOAD = 0x2;
inline constexpr uint32_t STYP_PAD = 0x8;
inline constexpr uint32_t STYP_DWARF = 0x10;
inline constexpr uint32_t STYP_TEXT = 0x20;
inline constexpr uint32_t STYP_DATA = 0x40;
inline constexpr uint32_t STYP_BSS = 0x80;
inline constexpr uint32_t STYP_EXCEPT = 0x100;
inline constexpr uint32_t STYP_INFO = 0x200;
inline constexpr uint32_t STYP_LOADER = 0x1000;
inline constexpr uint32_t STYP_DEBUG = 0x2000;
inline constexpr uint32_t STYP_TYPCHK = 0x4000;
inline constexpr uint32_t STYP_OVRFLO = 0x8000;

// Storage classes.
inline constexpr uint8_t C_NULL = 0;
inline constexpr uint8_t C_EXT = 2;
inline constexpr uint8_t C_STAT = 3;
inline constexpr uint8_t C_STRTAG = 10;
inline constexpr uint8_t C_UNTAG = 12;
inline constexpr uint8_t C_ENTAG = 15;
inline constexpr uint8_t C_BLOCK = 100;
inline constexpr uint8_t C_FCN = 101;
inline constexpr uint8_t C_EOS = 102;
inline constexpr uint8_t C_FILE = 103;
inline constexpr uint8_t C_HIDEXT = 107;
inline constexpr uint8_t C_BINCL = 108;
inline constexpr uint8_t C_EINCL = 109;
inline constexpr uint8_t C_WEAKEXT = 111;
inline constexpr uint8_t C_DWARF = 112;
inline constexpr uint8_t C_NT_WEAK = 127;

// Csect symbol types and storage-mapping classes.
inline constexpr uint8_t XTY_ER = 0;
inline constexpr uint8_t XTY_SD = 1;
inline constexpr uint8_t XTY_LD = 2;
inline constexpr uint8_t XTY_CM = 3;
inline constexpr uint8_t XMC_PR = 0;
inline constexpr uint8_t XMC_RO = 1;
inline constexpr uint8_t XMC_TC = 3;
inline constexpr uint8_t XMC_RW = 5;
inline constexpr uint8_t XMC_GL = 6;
inline constexpr uint8_t XMC_BS = 9;
inline constexpr uint8_t XMC_DS = 10;
inline constexpr uint8_t XMC_TC0 = 15;
inline constexpr uint8_t XMC_TD = 16;

// Relocation types that the backend names.
inline constexpr uint8_t R_POS = 0;
inline constexpr uint8_t R_NEG = 1;
inline constexpr uint8_t R_REL = 2;
inline constexpr uint8_t R_TOC = 3;
inline constexpr uint8_t R_BA = 8;
inline constexpr uint8_t R_BR = 10;
inline constexpr uint8_t R_REF = 15;
inline constexpr uint8_t R_RBA = 24;
inline constexpr uint8_t R_RBR = 26;

inline constexpr unsigned XCOFF_FILE_HEADER_SIZE = 20;
inline constexpr unsigned XCOFF_AUX_HEADER_SIZE = 72;
inline constexpr unsigned XCOFF_SMALL_AUX_HEADER_SIZE = 28;
inline constexpr unsigned XCOFF_SECTION_HEADER_SIZE = 40;
inline constexpr unsigned XCOFF_SYMBOL_SIZE = 18;
inline constexpr unsigned XCOFF_RELOC_SIZE = 10;
inline constexpr unsigned XCOFF_LINE_SIZE = 6;
inline constexpr unsigned XCOFF_FILE_NAME_LENGTH = 14;

// A derived type that makes a symbol a function.
inline bool xcoff_is_function_type(uint16_t type) { return (type & 0x30) == 0x20; }
// Storage classes whose names live in the .debug section.
inline bool xcoff_is_debug_class(uint8_t sclass) { return (sclass & 0x80) != 0; }

struct xcoff_file_header {
  uint16_t f_magic;
  uint16_t f_opthdr;
  uint16_t f_flags;
  uint32_t f_nscns;
  uint32_t f_timdat;
  uint32_t f_symptr;
  uint32_t f_nsyms;
};

struct xcoff_aux_header {
  uint16_t o_mflag;
  uint16_t o_vstamp;
  uint32_t o_tsize;
  uint32_t o_dsize;
  uint32_t o_bsize;
  uint32_t o_entry;
  uint32_t o_text_start;
  uint32_t o_data_start;
  uint32_t o_toc;
  int16_t o_snentry;
  int16_t o_sntext;
  int16_t o_sndata;
  int16_t o_sntoc;
  int16_t o_snloader;
  int16_t o_snbss;
  int16_t o_algntext;
  int16_t o_algndata;
  uint16_t o_modtype;
  uint16_t o_cputype;
  uint32_t o_maxstack;
  uint32_t o_maxdata;
};

struct xcoff_section_header {
  char s_name[8];
  uint32_t s_paddr;
  uint32_t s_vaddr;
  uint32_t s_size;
  uint32_t s_scnptr;
  uint32_t s_relptr;
  uint32_t s_lnnoptr;
  uint32_t s_nreloc;
  uint32_t s_nlnno;
  uint32_t s_flags;
};

struct xcoff_symbol_entry {
  char n_name[8];     // inline form
  uint32_t n_zeroes;  // offset form: 0 ...
  uint32_t n_offset;  // ... and the name's offset
  uint32_t n_value;
  int32_t n_scnum;
  uint16_t private_flags;
  uint16_t n_type;
  uint8_t n_sclass;
  uint8_t n_numaux;
};

struct coff_native_symbol;

// One record for every form of an auxiliary entry.
struct xcoff_aux_entry {
  struct {  // file name form
    char x_fname[XCOFF_FILE_NAME_LENGTH];
    uint32_t x_zeroes;
    uint32_t x_offset;
    uint8_t x_ftype;    // kind of the entry (file name, compiler version ...)
    const char *name;   // once normalized: the name a later entry holds
  } file;
  struct {  // section form
    uint32_t x_scnlen;
    uint16_t x_nreloc;
    uint16_t x_nlinno;
    uint32_t checksum;
    uint16_t associated;
    uint8_t selection;
  } section;
  struct {  // csect form
    uint32_t x_scnlen;
    uint32_t x_parmhash;
    uint16_t x_snhash;
    uint8_t x_smtyp;
    uint8_t x_smclas;
    uint32_t x_stab;
    uint16_t x_snstab;
  } csect;
  struct {  // general form
    uint32_t x_tagndx;
    uint32_t x_fsize;  // x_lnno in the high half and x_size in the low one when not a function
    uint32_t x_lnnoptr;
    uint32_t x_endndx;
    uint16_t x_dimen[4];
    uint16_t x_tvndx;
  } general;
  // Pointers that replace indexes once the table is normalized.
  coff_native_symbol *scnlen_ptr;
  coff_native_symbol *tagndx_ptr;
  coff_native_symbol *endndx_ptr;

  uint16_t x_lnno() const { return static_cast<uint16_t>(general.x_fsize >> 16); }
};

struct xcoff_reloc_entry {
  uint32_t r_vaddr;
  int32_t r_symndx;
  uint16_t r_rtype;
  uint8_t r_rsize;
};

struct xcoff_line_entry {
  uint32_t l_symndx;  // l_paddr when l_lnno is not 0
  uint32_t l_lnno;
};

struct xcoff_loader_header {
  uint32_t l_version, l_nsyms, l_nreloc, l_istlen, l_nimpid, l_impoff, l_stlen, l_stoff;
};

struct xcoff_loader_symbol {
  char l_name[8];
  uint32_t l_zeroes;
  uint32_t l_offset;
  uint32_t l_value;
  int16_t l_scnum;
  uint8_t l_smtype;
  uint8_t l_smclas;
  uint32_t l_ifile;
  uint32_t l_parm;
};

struct xcoff_loader_reloc {
  uint32_t l_vaddr;
  uint32_t l_symndx;
  uint16_t l_rtype;
  int16_t l_rsecnm;
};

// Fix-up flags of a native symbol slot.
inline constexpr uint8_t COFF_FIX_VALUE = 0x1;
inline constexpr uint8_t COFF_FIX_TAG = 0x2;
inline constexpr uint8_t COFF_FIX_END = 0x4;
inline constexpr uint8_t COFF_FIX_LENGTH = 0x8;
inline constexpr uint8_t COFF_FIX_LINE = 0x10;

struct coff_symbol;

// One slot of the normalized symbol table: a symbol entry or an auxiliary one.
struct coff_native_symbol {
  uint32_t offset;  // index in a written table
  uint8_t fix_flags;
  bool is_symbol;
  xcoff_symbol_entry sym;
  xcoff_aux_entry aux;
  // Once normalized: the canonical symbol and the NUL-terminated name of a
  // symbol slot, and the slot that a fixed value points to.
  coff_symbol *canonical;
  const char *name;
  coff_native_symbol *value_ptr;
};

// A section's line-number entry: line 0 starts a function (with its symbol),
// any other line has an offset from the section's address.
struct zem_line_number {
  uint32_t line_number;
  union {
    coff_symbol *symbol;
    uint32_t offset;
  } u;
};

struct coff_symbol {
  zem_symbol_record symbol;
  coff_native_symbol *native;
  zem_line_number *lines;
  bool lines_done;
};

// A debugging symbol whose value is relocated like an address.
inline constexpr uint32_t ZEM_SYM_DEBUGGING_RELOC = 0x20000;

struct xcoff_backend_record;

struct xcoff_file_data {
  coff_symbol *symbols;
  uint32_t *conversion_table;
  uint32_t conversion_count;
  int64_t symbol_table_position;
  coff_native_symbol *raw_symbols;
  uint32_t raw_symbol_count;
  uint32_t reloc_base;
  uint32_t basic_type_mask, basic_type_shift, derived_type_mask, derived_type_shift;
  uint32_t symbol_size, aux_size, line_size;
  uint8_t *external_symbols;
  bool keep_symbols;
  char *strings;
  uint32_t strings_length;
  bool keep_strings;
  bool strings_written;
  void *link_symbols;
  void *line_cache;
  void *dwarf_state;
  uint32_t timestamp;
  bool full_aux_header;
  uint32_t toc;
  int16_t toc_section_number;
  int16_t entry_section_number;
  int16_t text_alignment;
  int16_t data_alignment;
  uint16_t module_type;
  int32_t cpu_type;  // -1: not set
  uint32_t max_data;
  uint32_t max_stack;
  bool is_64bit;
  // Linker arrays (filled by the XCOFF linker).
  void *csect_of_symbol;
  void *debug_index_of_symbol;
  void *line_counts;
  void *import_file_id;
  // The .debug section's contents, read once for debug-class names.
  uint8_t *debug_strings;
  uint32_t debug_strings_size;
  // A shared object's .loader contents, kept once read (names point into them).
  uint8_t *loader_contents;
  uint32_t loader_size;
};

inline xcoff_file_data *xcoff_data(const zem_file *handle) {
  return static_cast<xcoff_file_data *>(handle->format_data);
}
const xcoff_backend_record *xcoff_backend(const zem_file *handle);

// Per-section COFF data: cached decoded relocations and the nearest-line cache.
struct xcoff_csect_data;
struct coff_section_data {
  xcoff_reloc_entry *relocs;
  // Linker data: the csect's origin, and contents held in memory (heap).
  xcoff_csect_data *csect;
  uint8_t *contents;
  uint32_t last_offset;
  uint32_t line_index;
  const char *function;
  uint32_t line_base;
};

struct xcoff_backend_record {
  void (*decode_aux_entry)(zem_file *, const void *, uint16_t type, uint8_t sclass, int index,
                           int count, xcoff_aux_entry *);
  void (*decode_symbol)(zem_file *, const void *, xcoff_symbol_entry *);
  void (*decode_line_entry)(zem_file *, const void *, xcoff_line_entry *);
  unsigned (*encode_aux_entry)(zem_file *, const xcoff_aux_entry *, uint16_t type,
                               uint8_t sclass, int index, int count, void *);
  unsigned (*encode_symbol)(zem_file *, const xcoff_symbol_entry *, void *);
  unsigned (*encode_line_entry)(zem_file *, const xcoff_line_entry *, void *);
  unsigned (*encode_reloc)(zem_file *, const xcoff_reloc_entry *, void *);
  unsigned (*encode_file_header)(zem_file *, const xcoff_file_header *, void *);
  unsigned (*encode_aux_header)(zem_file *, const xcoff_aux_header *, void *);
  unsigned (*encode_section_header)(zem_file *, const xcoff_section_header *, void *);
  uint32_t file_header_size;
  uint32_t aux_header_size;
  uint32_t section_header_size;
  uint32_t symbol_size;
  uint32_t aux_size;
  uint32_t reloc_size;
  uint32_t line_size;
  uint32_t file_name_length;
  bool long_file_names;
  bool long_section_names;
  bool (*set_long_section_names)(zem_file *, int);
  uint32_t default_section_alignment;
  bool force_names_in_strings;
  uint32_t debug_string_prefix_length;
  uint32_t max_sections;
  void (*decode_file_header)(zem_file *, const void *, xcoff_file_header *);
  void (*decode_aux_header)(zem_file *, const void *, xcoff_aux_header *);
  void (*decode_section_header)(zem_file *, const void *, xcoff_section_header *);
  void (*decode_reloc)(zem_file *, const void *, xcoff_reloc_entry *);
  bool (*magic_ok)(zem_file *, const xcoff_file_header *);
  bool (*choose_architecture)(zem_file *, const xcoff_file_header *);
  xcoff_file_data *(*setup_file_data)(zem_file *, const xcoff_file_header *,
                                      const xcoff_aux_header *);
  bool (*section_flags_from_type)(zem_file *, const xcoff_section_header *, const char *name,
                                  zem_section_record *, uint32_t *flags);
  void (*apply_overflow_header)(zem_file *, zem_section_record *, const xcoff_section_header *);
  bool (*read_symbols)(zem_file *);
  bool (*symbol_name_in_debug)(zem_file *, const xcoff_symbol_entry *);
  bool (*pointerize_aux)(zem_file *, coff_native_symbol *table, coff_native_symbol *symbol,
                         int index, coff_native_symbol *aux);
  bool (*print_aux)(zem_file *, FILE *, coff_native_symbol *table, coff_native_symbol *symbol,
                    coff_native_symbol *aux, int index);
  bool (*compute_file_positions)(zem_file *);
  const zem_howto_record *(*reloc_type_to_howto)(const xcoff_reloc_entry *);
  bool (*output_has_begun)(zem_file *);
  bool (*link_finish)(zem_file *, zem_link_params *);
  uint16_t magic;
  zem_arch_family architecture;
  uint32_t machine;
  void (*decode_loader_header)(zem_file *, const void *, xcoff_loader_header *);
  void (*encode_loader_header)(zem_file *, const xcoff_loader_header *, void *);
  void (*decode_loader_symbol)(zem_file *, const void *, xcoff_loader_symbol *);
  void (*encode_loader_symbol)(zem_file *, const xcoff_loader_symbol *, void *);
  void (*decode_loader_reloc)(zem_file *, const void *, xcoff_loader_reloc *);
  void (*encode_loader_reloc)(zem_file *, const xcoff_loader_reloc *, void *);
  uint32_t loader_header_size;
  uint32_t loader_symbol_size;
  uint32_t loader_reloc_size;
  uint32_t function_descriptor_size;
  uint32_t small_aux_header_size;
  uint32_t loader_version;
  const zem_howto_record *dynamic_reloc_howto;
  zem_section_record *(*section_for_storage_class)(zem_file *, const xcoff_aux_entry *csect,
                                                   const char *symbol_name);
  bool (*line_count_overflows)(zem_file *, uint32_t count);
  bool (*reloc_count_overflows)(zem_file *, uint32_t count);
  uint32_t (*loader_symbols_offset)(zem_file *, const xcoff_loader_header *);
  uint32_t (*loader_relocs_offset)(zem_file *, const xcoff_loader_header *);
  const uint32_t *glue_code;
  uint32_t glue_code_size;
  uint32_t rtinit_size;
  bool (*generate_rtinit)(zem_file *, const char *init, const char *fini, bool rtld);
};

extern const xcoff_backend_record xcoff_rs6000_backend;
extern const xcoff_backend_record xcoff_powerpc_backend;
extern const zem_target_record zem_aixcoff_rs6000_target;
extern const zem_target_record zem_xcoff_powermac_target;

// External forms.
void xcoff_decode_file_header(zem_file *, const void *, xcoff_file_header *);
unsigned xcoff_encode_file_header(zem_file *, const xcoff_file_header *, void *);
void xcoff_decode_aux_header(zem_file *, const void *, xcoff_aux_header *);
unsigned xcoff_encode_aux_header(zem_file *, const xcoff_aux_header *, void *);
void xcoff_decode_section_header(zem_file *, const void *, xcoff_section_header *);
unsigned xcoff_encode_section_header(zem_file *, const xcoff_section_header *, void *);
void xcoff_decode_symbol(zem_file *, const void *, xcoff_symbol_entry *);
unsigned xcoff_encode_symbol(zem_file *, const xcoff_symbol_entry *, void *);
void xcoff_decode_aux_entry(zem_file *, const void *, uint16_t type, uint8_t sclass, int index,
                            int count, xcoff_aux_entry *);
unsigned xcoff_encode_aux_entry(zem_file *, const xcoff_aux_entry *, uint16_t type,
                                uint8_t sclass, int index, int count, void *);
void xcoff_decode_reloc(zem_file *, const void *, xcoff_reloc_entry *);
unsigned xcoff_encode_reloc(zem_file *, const xcoff_reloc_entry *, void *);
void xcoff_decode_line_entry(zem_file *, const void *, xcoff_line_entry *);
unsigned xcoff_encode_line_entry(zem_file *, const xcoff_line_entry *, void *);
void xcoff_decode_loader_header(zem_file *, const void *, xcoff_loader_header *);
void xcoff_encode_loader_header(zem_file *, const xcoff_loader_header *, void *);
void xcoff_decode_loader_symbol(zem_file *, const void *, xcoff_loader_symbol *);
void xcoff_encode_loader_symbol(zem_file *, const xcoff_loader_symbol *, void *);
void xcoff_decode_loader_reloc(zem_file *, const void *, xcoff_loader_reloc *);
void xcoff_encode_loader_reloc(zem_file *, const xcoff_loader_reloc *, void *);
// Names of a link's output symbols: inline up to 8 characters, else in the
// link's string table.
struct zem_string_table;
bool xcoff_put_symbol_name(zem_link_params *params, zem_string_table *strings,
                           xcoff_symbol_entry *entry, const char *name);
// The loader string table being built: each string with a 2-byte length.
struct xcoff_loader_strings {
  char *buffer;  // heap
  uint32_t used;
  uint32_t capacity;
  bool failed;
};
bool xcoff_put_loader_symbol_name(zem_file *output, xcoff_loader_strings *strings,
                                  xcoff_loader_symbol *symbol, const char *name);
// Which form an auxiliary entry has.
enum class xcoff_aux_form { file, section, csect, general };
xcoff_aux_form xcoff_aux_form_of(uint16_t type, uint8_t sclass, int index, int count);

// Recognition and sections.
const zem_target_record *coff_identify_object(zem_file *);
const zem_target_record *coff_make_sections_from_headers(zem_file *, uint32_t section_count,
                                                         const xcoff_file_header *,
                                                         const xcoff_aux_header *);
bool xcoff_magic_ok(zem_file *, const xcoff_file_header *);
bool xcoff_make_object(zem_file *);
xcoff_file_data *xcoff_setup_file_data(zem_file *, const xcoff_file_header *,
                                       const xcoff_aux_header *);
bool xcoff_choose_architecture(zem_file *, const xcoff_file_header *);
bool xcoff_section_flags_from_type(zem_file *, const xcoff_section_header *, const char *name,
                                   zem_section_record *, uint32_t *flags);
void xcoff_apply_overflow_header(zem_file *, zem_section_record *, const xcoff_section_header *);
bool xcoff_init_new_section(zem_file *, zem_section_record *);
bool xcoff_set_architecture(zem_file *, zem_arch_family, uint32_t machine);
bool xcoff_output_magic(zem_file *, uint16_t *magic);
bool xcoff_copy_file_data(zem_file *in, zem_file *out);
zem_section_record *xcoff_section_for_storage_class(zem_file *, const xcoff_aux_entry *csect,
                                                    const char *symbol_name);
zem_section_record *coff_section_by_index(zem_file *, int32_t number);
extern const char *const xcoff_storage_class_names[23];
struct xcoff_dwarf_subsection {
  uint32_t subtype;
  const char *name;
  bool has_size;
};
extern const xcoff_dwarf_subsection xcoff_dwarf_subsections[11];

// False when `count` bytes at `position` cannot lie inside the file: a
// corrupt count is refused before anything is allocated for it.
bool xcoff_range_in_file(zem_file *, int64_t position, uint64_t count);

// Symbol tables.
bool coff_load_external_symbols(zem_file *);
bool coff_release_external_symbols(zem_file *);
const char *coff_read_string_table(zem_file *);
const char *coff_internal_symbol_name(zem_file *, const xcoff_symbol_entry *, char buffer[9]);
coff_native_symbol *coff_normalized_symbols(zem_file *);
bool coff_read_symbols(zem_file *);
bool xcoff_pointerize_aux(zem_file *, coff_native_symbol *table, coff_native_symbol *symbol,
                          int index, coff_native_symbol *aux);
int64_t coff_symbol_table_size(zem_file *);
int64_t coff_canonical_symbols(zem_file *, zem_symbol_record **);
zem_symbol_record *coff_new_symbol(zem_file *);
zem_symbol_record *coff_new_debug_symbol(zem_file *, void *, uint64_t);
zem_line_number *coff_symbol_line_numbers(zem_file *, zem_symbol_record *);
// The native slot of a symbol from a COFF-family handle, or null.
coff_native_symbol *coff_native_of(const zem_symbol_record *);

// Relocations.
extern const zem_howto_record xcoff_howto_table[31];
extern const zem_howto_record xcoff_dynamic_reloc_howto;
void xcoff_rtype2howto(zem_reloc_record *, const xcoff_reloc_entry *);
const zem_howto_record *xcoff_howto_of_entry(const xcoff_reloc_entry *);
int64_t coff_relocs_size(zem_file *, zem_section_record *);
int64_t xcoff_read_section_relocs(zem_file *, zem_section_record *, zem_reloc_record **,
                                  zem_symbol_record **);
const zem_howto_record *xcoff_howto_for_code(zem_file *, zem_reloc_code);
const zem_howto_record *xcoff_howto_for_name(zem_file *, const char *);
xcoff_reloc_entry *coff_read_internal_relocs(zem_file *, zem_section_record *, bool cache,
                                             uint8_t *external, bool require_internal,
                                             xcoff_reloc_entry *internal);

// AIX archives.
const zem_target_record *xcoff_identify_archive(zem_file *);
bool xcoff_load_archive_symbol_map(zem_file *);
zem_member_data *xcoff_read_member_header(zem_file *);
zem_file *xcoff_next_archive_member(zem_file *, zem_file *previous);
int xcoff_member_status(zem_file *, struct stat *);
bool xcoff_write_archive(zem_file *);
bool xcoff_write_archive_symbol_map(zem_file *, uint32_t, zem_archive_map_entry *, uint32_t count,
                                    int string_size);

// Writing objects and symbol tables.
// Where the headers of an output end: file header, auxiliary header and one
// section header per section and per overflow header.
uint32_t xcoff_headers_end(const zem_file *output);
bool coff_compute_section_file_positions(zem_file *);
bool coff_write_object_contents(zem_file *);
bool xcoff_write_section_bytes(zem_file *, zem_section_record *, const void *, int64_t offset,
                               uint64_t count);
int xcoff_headers_size(zem_file *, zem_link_params *);
uint32_t xcoff_section_type_of(const zem_section_record *);
uint32_t coff_count_line_numbers(zem_file *);
bool coff_renumber_symbols(zem_file *, uint32_t *first_undefined);
void coff_fix_symbols(zem_file *);
// The section number, value and storage class that a symbol without a
// native entry is written with; false for a debugging symbol, which is
// not written.
bool coff_synthetic_entry(const zem_symbol_record *, xcoff_symbol_entry *);
bool coff_write_symbols(zem_file *);
bool coff_write_line_numbers(zem_file *);
bool xcoff_make_rtinit_object(zem_file *, const char *init, const char *fini, bool rtld);

// A shared object's loader symbols and relocations.
int64_t xcoff_dynamic_symtab_size(zem_file *);
int64_t xcoff_read_dynamic_symtab(zem_file *, zem_symbol_record **);
int64_t xcoff_dynamic_relocs_size(zem_file *);
int64_t xcoff_read_dynamic_relocs(zem_file *, zem_reloc_record **, zem_symbol_record **);

// Queries.
bool coff_locate_source_line(zem_file *, zem_symbol_record **, zem_section_record *,
                             uint32_t offset, const char **file, const char **function,
                             uint32_t *line, uint32_t *discriminator);
bool coff_find_inlining_caller(zem_file *, const char **file, const char **function,
                               uint32_t *line);
void coff_symbol_summary(zem_file *, zem_symbol_record *, zem_symbol_brief *);
void coff_print_symbol(zem_file *, FILE *, zem_symbol_record *, int how);
bool xcoff_print_aux(zem_file *, FILE *, coff_native_symbol *table, coff_native_symbol *symbol,
                     coff_native_symbol *aux, int index);

// The DWARF reader sits above this backend: the layer that holds both
// registers these so that source lookups can use it.
struct xcoff_dwarf_hooks {
  bool (*locate)(zem_file *, zem_symbol_record **, zem_section_record *, uint32_t offset,
                 const char **file, const char **function, uint32_t *line,
                 uint32_t *discriminator, void **state);
  int64_t (*address_shift)(zem_symbol_record **, void **state);
  bool (*next_inliner)(zem_file *, const char **file, const char **function, uint32_t *line,
                       void **state);
  void (*release)(zem_file *, void **state);
  // The stabs line finder, which the debug-information readers hold too.
  bool (*stabs_locate)(zem_file *, zem_symbol_record **, zem_section_record *, uint32_t offset,
                       bool *found, const char **file, const char **function, uint32_t *line,
                       void **cache);
  void (*stabs_release)(void **cache);
};
void xcoff_register_dwarf_hooks(const xcoff_dwarf_hooks *hooks);
// Frees what the source lookups of a handle keep (stabs and DWARF state).
void coff_release_line_info(zem_file *);

// Applying one XCOFF relocation in a final link. The XCOFF linker resolves
// the relocation's symbol and hands its facts over in this record.
struct xcoff_reloc_symbol {
  bool linked = false;          // a symbol of the link table (else local or none)
  bool defined = false;         // defined or weak-defined
  bool undefined = false;       // undefined or weak undefined
  bool absolute = false;        // defined in the absolute section
  bool global_linkage = false;  // storage-mapping class XMC_GL or the name "._ptrgl"
  bool toc_data = false;        // storage-mapping class XMC_TD
  bool has_toc_entry = false;
  bool set_toc = false;
  uint32_t toc_entry_address = 0;  // output address of the symbol's TOC entry
  const char *name = nullptr;
};

// Where the relocated section goes and the two TOC anchors.
struct xcoff_reloc_place {
  zem_file *input;
  zem_section_record *section;  // the input section
  uint32_t output_address;      // its output section's address + its output offset
  uint32_t input_toc;
  uint32_t output_toc;
};

enum class xcoff_reloc_result { ok, overflow, failed };

// The description a relocation entry's size byte gives: field width, sign
// and masks ("internal").
zem_howto_record xcoff_entry_howto(const xcoff_reloc_entry &entry);
// Checks whether relocation value `r` fits the field `x` (overflow kinds
// none, bitfield, signed, unsigned); `address_bits` of the input.
bool xcoff_reloc_overflows(zem_overflow_kind kind, uint32_t x, uint32_t r,
                           const zem_howto_record &howto, uint32_t address_bits);
// Computes and patches one relocation: `value` is the symbol's value V,
// `symbol` its decoded entry (none for index -1). A type the backend does
// not support, a TOC relocation without a TOC entry or a field outside the
// section's contents fails.
xcoff_reloc_result xcoff_ppc_relocate_entry(const xcoff_reloc_place &place,
                                            const xcoff_reloc_entry &entry,
                                            const xcoff_symbol_entry *symbol,
                                            const xcoff_reloc_symbol &facts, uint32_t value,
                                            uint8_t *contents);

// The dynamic sections of an ELF link: making them in the dynamic owner,
// the `.dynamic` entry list, sizing `.dynsym`, `.dynstr`, `.hash` and
// `.vok.hash`, and the generic hook fillers that the backends fall back
// on. The global-symbol writer and the final link fill their contents.
#pragma once

#include <cstdint>

#include "zem/elflink/elflink.h"

// Dynamic tags written or read by the ELF linker.
enum : uint32_t {
  DT_NULL = 0,
  DT_NEEDED = 1,
  DT_PLTRELSZ = 2,
  DT_PLTGOT = 3,
  DT_HASH = 4,
  DT_STRTAB = 5,
  DT_SYMTAB = 6,
  DT_RELA = 7,
  DT_RELASZ = 8,
  DT_RELAENT = 9,
  DT_STRSZ = 10,
  DT_SYMENT = 11,
  DT_INIT = 12,
  DT_FINI = 13,
  DT_SONAME = 14,
  DT_RPATH = 15,
  DT_SYMBOLIC = 16,
  DT_REL = 17,
  DT_RELSZ = 18,
  DT_RELENT = 19,
  DT_PLTREL = 20,
  DT_DEBUG = 21,
  DT_TEXTREL = 22,
  DT_JMPREL = 23,
  DT_BIND_NOW = 24,
  DT_INIT_ARRAY = 25,
  DT_FINI_ARRAY = 26,
  DT_INIT_ARRAYSZ = 27,
  DT_FINI_ARRAYSZ = 28,
  DT_RUNPATH = 29,
  DT_FLAGS = 30,
  DT_PREINIT_ARRAY = 32,
  DT_PREINIT_ARRAYSZ = 33,
  DT_VOK_HASH = 0x6ffffef5,
  DT_DEPAUDIT = 0x6ffffefb,
  DT_AUDIT = 0x6ffffefc,
  DT_VERSYM = 0x6ffffff0,
  DT_RELACOUNT = 0x6ffffff9,
  DT_RELCOUNT = 0x6ffffffa,
  DT_FLAGS_1 = 0x6ffffffb,
  DT_VERDEF = 0x6ffffffc,
  DT_VERDEFNUM = 0x6ffffffd,
  DT_VERNEED = 0x6ffffffe,
  DT_VERNEEDNUM = 0x6fffffff,
  DT_AUXILIARY = 0x7ffffffd,
  DT_FILTER = 0x7fffffff,
};

// Bits of the DT_FLAGS and DT_FLAGS_1 words of the link parameters.
inline constexpr uint32_t DF_SYMBOLIC = 0x2;
inline constexpr uint32_t DF_TEXTREL = 0x4;
inline constexpr uint32_t DF_BIND_NOW = 0x8;
inline constexpr uint32_t DF_STATIC_TLS = 0x10;
inline constexpr uint32_t DF_1_NODELETE = 0x8;
inline constexpr uint32_t DF_1_INITFIRST = 0x20;
inline constexpr uint32_t DF_1_NOOPEN = 0x40;

// ---- making the sections ----

// Chooses the dynamic owner when there is none yet and makes `dynstr`.
bool _zem_elf_make_dynstr(zem_file *file, zem_elf_link_table *table, zem_file *inputs);
// The building block of a backend's `make_dynamic_sections` hook: `.plt`,
// its relocations, the GOT, `.dynbss` and the copy-relocation sections.
bool _zem_elf_make_dynamic_sections(zem_file *file, zem_link_params *params);
// Appends {tag, value} to the dynamic owner's `.dynamic`.
bool _zem_elf_append_dynamic_tag(zem_link_params *params, uint32_t tag, uint32_t value);

// ---- sizing before layout ----

// Called for each symbol that the linker script assigns.
bool zem_elf_note_script_assignment(zem_file *output, zem_link_params *params, const char *name,
                                    bool provide, bool hidden);
// Sizes the dynamic sections and appends the generic `.dynamic` entries;
// `interp` receives the dynamic owner's `.interp` section.
bool zem_elf_lay_out_dynamic(zem_file *output, const char *soname, const char *run_path,
                             const char *filter, const char *audit, const char *depaudit,
                             const char *const *auxiliary_filters, zem_link_params *params,
                             zem_section_record **interp);
// The first thread-local output section, with the largest alignment of the
// run of thread-local sections that starts there.
zem_section_record *_zem_elf_prepare_tls_section(zem_file *output, zem_link_params *params);
// Places a copy-relocated symbol at the end of `section`.
bool _zem_elf_settle_copy_reloc(zem_link_params *params, zem_elf_link_symbol *h,
                                zem_section_record *section);
bool _zem_elf_size_group_sections(zem_link_params *params);
// The generic `skip_section_dynsym` and `init_section_indexes` hooks.
bool _zem_elf_skip_section_dynsym(zem_file *output, zem_link_params *params,
                                  zem_section_record *section);
void _zem_elf_choose_text_symbol_section(zem_file *output, zem_link_params *params);
// The other filler of `init_section_indexes`: the first kept writable
// section stands for data, the first kept read-only one (else the data one)
// for text.
void _zem_elf_choose_symbol_sections(zem_file *output, zem_link_params *params);
// The stack segment's size from a legacy symbol (L, which is defined as an
// absolute symbol of that size when only referenced) or a default; false
// when L is both given and conflicting.
bool zem_elf_stack_segment_size(zem_file *output, zem_link_params *params,
                                const char *legacy_symbol, int32_t default_size);
// For a PIE, a weak undefined symbol without a dynamic index is entered
// into `.dynsym`; true otherwise.
bool _zem_elf_keep_weak_undefined_dynamic(zem_link_params *params, zem_elf_link_symbol *h);
// A local symbol of an input entered into `.dynsym`: 1 entered or there
// already, 2 its section is discarded (nothing entered), 0 failure; and its
// dynamic index once numbered (-1 when not entered).
int zem_elf_enter_local_dynamic_symbol(zem_link_params *params, zem_file *input, uint32_t index);
int64_t zem_elf_local_dynsym_index(zem_link_params *params, zem_file *input, uint32_t index);

// ---- the dynamic symbol table and the hash sections ----

// Numbers the dynamic symbols; returns `dynsym_count`.
uint32_t elf_number_dynamic_symbols(zem_file *output, zem_link_params *params,
                                    uint32_t *section_symbol_count);
// The bucket count of a hash section for `count` hash codes; 0 when memory
// runs out.
uint32_t elf_choose_bucket_count(zem_link_params *params, const uint32_t *codes, uint32_t count,
                                 bool vok_style);
// Final indexes, `.dynsym`, `.vok.version`, `.hash` and `.vok.hash` sizes
// and headers, the finished `.dynstr` and the closing DT_NULL entries.
bool zem_elf_size_dynsym_hash_dynstr(zem_file *output, zem_link_params *params);
// The generic `symbol_hash_filter`: whether `.vok.hash` hashes the symbol.
bool _zem_elf_hash_symbol_filter(zem_elf_link_symbol *h);

// Typed forms of the hook words used here.
using zem_elf_skip_section_dynsym_fn = bool (*)(zem_file *, zem_link_params *,
                                                zem_section_record *);
using zem_elf_init_section_indexes_fn = void (*)(zem_file *, zem_link_params *);
using zem_elf_symbol_hash_filter_fn = bool (*)(zem_elf_link_symbol *);
using zem_elf_size_dynamic_fn = bool (*)(zem_file *, zem_link_params *);

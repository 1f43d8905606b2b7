// The PowerPC link options record and the entry points through which the
// PowerPC emulations reach the backend outside the hooks record: handing
// over the options, choosing the PLT layout, preparing and optimising
// thread-local storage, and dropping unused small-data base symbols.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_link_params;

// Filled by the emulation from its command line; the backend keeps a
// reference, so changes made after the hand-over are seen.
struct ppc_link_options {
  int32_t plt_style;             // 0 default, 1 BSS PLT, 2 secure PLT
  int32_t emit_stub_syms;        // -1 undecided, 0, 1
  int32_t no_tls_get_addr_opt;   // 0, 1
  int32_t branch_trampolines;    // 0, 1
  int32_t ppc476_workaround;     // 0, 1
  int32_t pagesize_log2;         // computed at the hand-over
  int32_t pic_fixup;             // -1 off, 0 undecided, 1 on
  int32_t vle_reloc_fixup;       // 0, 1
  int32_t pagesize;              // page size of the ppc476 workaround
  int32_t no_j700m913_rel_error;  // 0, 1
};

inline constexpr int32_t PPC_PLT_STYLE_DEFAULT = 0;
inline constexpr int32_t PPC_PLT_STYLE_BSS = 1;
inline constexpr int32_t PPC_PLT_STYLE_SECURE = 2;

// PLT layouts of the link (the PowerPC link table's `plt_type`).
inline constexpr int32_t PPC_PLT_UNSET = 0;
inline constexpr int32_t PPC_PLT_OLD = 1;
inline constexpr int32_t PPC_PLT_NEW = 2;
inline constexpr int32_t PPC_PLT_VXWORKS = 3;

// The record the backend reads: the one handed over by the emulation, or
// the backend's built-in record when none was.
const ppc_link_options &ppc_elf_link_options();
ppc_link_options &ppc_elf_builtin_link_options();

// Keeps a reference to the record for a PowerPC link and derives
// `pagesize_log2` from `pagesize` (in every case); answers that log2.
int ppc_elf_take_link_options(zem_link_params *params, ppc_link_options *options);

// The entry points below need the PowerPC link table; without one the PLT
// choice and the TLS set-up fail, and the other two answer quietly.
// -1 on failure, 1 when the secure PLT is used, 0 otherwise.
int ppc_elf_choose_plt_kind(zem_file *output, zem_link_params *params);

// Prepares thread-local storage; `*tls_section` receives the link's TLS
// section (null when the link has none). False when the set-up failed, so
// that a failure is never taken for a link without TLS.
bool ppc_elf_prepare_tls(zem_file *output, zem_link_params *params,
                         zem_section_record **tls_section);

// Decides, for an executable, which TLS accesses become cheaper forms
// (zem/elf32-ppc-tls-optimize.cc); false only when relocations cannot be read.
bool ppc_elf_tls_optimize(zem_file *output, zem_link_params *params);

// Makes the small-data base symbols whose sections are absent from the
// output undefined again, so that they are not written.
int ppc_elf_drop_unused_small_data_bases(zem_link_params *params);

// Back to the start of a run (tests).
void ppc_elf_options_reset();

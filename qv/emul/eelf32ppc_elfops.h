// The ELF linker's dynamic-linking and unwind services that the PowerPC
// emulations call around the layout. A static link needs none of them; an
// empty slot skips its step, and the slots are filled as the ELF linker
// provides the services.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_link_params;
struct ppc_emul;

struct ppc_emul_elf_ops {
  // Tells the ELF linker about a symbol that the script assigns.
  bool (*note_script_assignment)(zem_file *output, zem_link_params *params, const char *name,
                                 bool provide, bool hidden);
  // The generic TLS set-up: the first thread-local output section, or null.
  zem_section_record *(*prepare_tls_section)(zem_file *output, zem_link_params *params);
  // Sizes the dynamic sections; `interp` receives the `.interp` section.
  bool (*lay_out_dynamic)(zem_file *output, const char *soname, const char *run_path,
                          const char *filter, const char *audit, const char *depaudit,
                          const char *const *auxiliary_filters, zem_link_params *params,
                          zem_section_record **interp);
  bool (*size_dynsym_hash_dynstr)(zem_file *output, zem_link_params *params);
  // Starts on workers the parse that drop_discarded_info needs first.
  void (*start_discarded_info_parse)(zem_file *output, zem_link_params *params);
  // 1 something changed, 0 nothing, -1 failure.
  int (*drop_discarded_info)(zem_file *output, zem_link_params *params);
  bool (*scan_eh_frame_entries)(zem_file *input, zem_link_params *params);
  // The DT_NEEDED search of the emulation after all inputs are loaded.
  void (*search_needed_libraries)(const ppc_emul &e);
};

extern ppc_emul_elf_ops ppc_emul_elf;

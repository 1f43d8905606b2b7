// The PowerPC backend's state of a link: an extension of the ELF link hash
// table and of its link symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

struct ppc_elf_link_symbol;
struct ppc_relax_info;

// Bits of a symbol's TLS mask.
inline constexpr uint8_t PPC_TLS_GD = 0x01;
inline constexpr uint8_t PPC_TLS_LD = 0x02;
inline constexpr uint8_t PPC_TLS_TPREL = 0x04;
inline constexpr uint8_t PPC_TLS_DTPREL = 0x08;
inline constexpr uint8_t PPC_TLS_MARK = 0x10;
inline constexpr uint8_t PPC_TLS_GDIE = 0x20;
inline constexpr uint8_t PPC_TLS_LOCAL_IFUNC = 0x40;

// One small-data area: the linker-made section of indirect pointers, the
// names of its sections and of its base symbol, and that symbol's entry.
struct sdata_descriptor {
  zem_section_record *pointer_section;
  const char *name;
  const char *bss_name;
  const char *base_name;
  ppc_elf_link_symbol *base;
};

// Dynamic relocations that a symbol needs in one input section.
struct zem_elf_dyn_reloc_count {
  zem_elf_dyn_reloc_count *next;
  zem_section_record *section;
  uint32_t count;
  uint32_t pc_count;
};

// Dynamic relocations that the relocations against local symbols of one
// section need in input section `section` (kept in the ELF data of the
// local symbols' section).
struct ppc_local_dyn_relocs {
  ppc_local_dyn_relocs *next;
  zem_section_record *section;
  uint32_t count;
  bool ifunc;
};

// One pointer word reserved in a small-data area's pointer section for a
// (symbol, addend).
struct ppc_section_pointer {
  ppc_section_pointer *next;
  uint32_t offset;
  uint32_t addend;
  sdata_descriptor *descriptor;
  bool written;
};

// One PLT reference: calls of a symbol keyed by (section, addend).
struct ppc_plt_ref {
  ppc_plt_ref *next;
  uint32_t addend;
  zem_section_record *section;  // the input's .got2, or none
  int32_t count;                // later the PLT offset, bit 0 = written
  int32_t glink_offset;         // bit 0 = written
};

// Marks of an input section set by the reference scan (in the section's
// format flags).
inline constexpr unsigned PPC_SEC_HAS_TLS_RELOC = 0x1;
inline constexpr unsigned PPC_SEC_CALLS_TLS_GET_ADDR = 0x2;

// The local symbol arrays of an input (its ELF local GOT table): per local
// symbol a GOT count (later offset), then a PLT reference list head, then
// a TLS mask byte.
struct ppc_local_arrays {
  int32_t *got;
  ppc_plt_ref **plt;
  uint8_t *tls_masks;
};
// The arrays of an input with `count` local symbols; all null when the
// input has none yet.
ppc_local_arrays ppc_local_arrays_of(zem_file *input, uint32_t count);
// Bytes of the zeroed block that holds the arrays of `count` local symbols.
size_t ppc_local_arrays_bytes(uint32_t count);

struct ppc_elf_link_symbol {
  zem_elf_link_symbol elf;
  // The symbol's PLT references. (The ELF entry's 32-bit PLT word cannot
  // hold a pointer on a 64-bit host: it holds `kPltRefsHeld` while this
  // list is in use, and the ELF linker's reset of the word to its "no PLT"
  // value empties the list when the dynamic sections are sized.)
  ppc_plt_ref *plt_refs;
  void *linker_section_pointers;
  zem_elf_dyn_reloc_count *dyn_relocs;
  uint8_t tls_mask;
  unsigned has_sda_refs : 1;
  unsigned has_addr16_ha : 1;
  unsigned has_addr16_lo : 1;
};

struct ppc_elf_link_table {
  zem_elf_link_table elf;
  zem_section_record *glink;
  zem_section_record *dynsbss;
  zem_section_record *rela_sbss;
  sdata_descriptor sdata[2];
  zem_section_record *sbss;
  zem_section_record *glink_eh_frame;
  zem_section_record *rela_plt_unloaded;
  ppc_elf_link_symbol *tls_get_addr;
  zem_file *old_plt_file;
  int32_t tlsld_got;
  uint32_t glink_resolver_offset;
  uint32_t got_header_size;
  uint32_t got_gap;
  int32_t plt_type;
  unsigned is_vxworks : 1;
  uint32_t plt_entry_size;
  uint32_t plt_slot_size;
  uint32_t plt_initial_entry_size;
  // Set once the scan counts a dynamic relocation against a local symbol:
  // only then must the sizing look at every input section for the counts.
  unsigned has_local_dyn_relocs : 1;
  zem_elf_local_sym_cache local_sym_cache;
  // Every record the relaxation pass made, newest first.
  ppc_relax_info *relax_records;
};

inline ppc_elf_link_symbol *ppc_sym(zem_elf_link_symbol *h) {
  return reinterpret_cast<ppc_elf_link_symbol *>(h);
}
// The PowerPC table of a link, or null when the link's table is another one.
ppc_elf_link_table *ppc_elf_table(const zem_link_params *params);

// The PLT reference of a list with the key (section, addend); an addend
// below 0x8000 always goes with no section. Null when there is none.
ppc_plt_ref *ppc_find_plt_ref(ppc_plt_ref *list, zem_section_record *section, uint32_t addend);
// Where a call through the reference goes: the glink stub with the secure
// PLT, else the PLT entry. False when the PLT does not exist.
bool ppc_plt_call_address(const ppc_elf_link_table *table, const ppc_plt_ref *ref,
                          uint32_t *address);

// Counts one more call keyed by (section, addend) in a PLT reference list;
// false when memory runs out.
bool ppc_elf_add_plt_ref(zem_file *input, ppc_plt_ref **list, zem_section_record *section,
                         uint32_t addend);
// The same for the list of a global symbol, whose PLT word then says that
// the list is in use.
inline constexpr int32_t kPltRefsHeld = 1;
bool ppc_elf_add_symbol_plt_ref(zem_file *input, zem_elf_link_symbol *h,
                                zem_section_record *section, uint32_t addend);
// Records a reference of the given TLS kind (0 for a plain GOT slot, 0x40
// for a local indirect function) to local symbol `index` of an input with
// `count` local symbols: the kind goes into its TLS mask and, except for
// 0x40, its GOT count grows. Answers its PLT list head; null when memory
// runs out.
ppc_plt_ref **ppc_elf_note_local_symbol(zem_file *input, uint32_t count, uint32_t index,
                                        uint8_t kind);
// "%B: relocation %s cannot be used when making a shared object".
void ppc_elf_bad_shared_reloc(zem_file *input, uint32_t type);
// The merge_indirect hook: moves what the scan recorded for `indirect` (an
// indirect entry, or a weak alias) over to `target`.
void ppc_elf_merge_indirect_symbol(zem_link_params *params, zem_elf_link_symbol *target,
                                   zem_elf_link_symbol *indirect);

// The reference scan and the linker-made sections it brings into being.
bool ppc_elf_scan_relocs(zem_file *input, zem_link_params *params, zem_section_record *section,
                         const zem_elf_reloc_record *relocs);
bool ppc_elf_make_got(zem_file *owner, zem_link_params *params);
bool ppc_elf_make_small_data_section(zem_file *owner, zem_link_params *params, uint32_t extra_flags,
                                     sdata_descriptor *descriptor);
bool ppc_elf_make_glink_sections(zem_file *owner, zem_link_params *params);
bool ppc_elf_make_linker_section_pointer(zem_file *input, sdata_descriptor *descriptor,
                                         zem_elf_link_symbol *h, uint32_t local_count,
                                         const zem_elf_reloc_record &rel);
// The adjust_added_symbol hook: small common symbols go to the linker's .sbss.
bool ppc_elf_adjust_added_symbol(zem_file *input, zem_link_params *params,
                                 zem_elf_raw_symbol *symbol, const char **name, uint32_t *flags,
                                 zem_section_record **section, uint32_t *value);
// Section garbage collection: the section a relocation keeps, and the
// counts that a removed section's relocations had added.
zem_section_record *ppc_elf_gc_reloc_target(zem_section_record *section, zem_link_params *params,
                                            const zem_elf_reloc_record *relocation,
                                            zem_elf_link_symbol *h,
                                            const zem_elf_raw_symbol *local);
bool ppc_elf_gc_release_counts(zem_file *input, zem_link_params *params,
                               zem_section_record *section, const zem_elf_reloc_record *relocs);
// The GOT allocator and the sizing and finishing hooks of a link.
uint32_t ppc_elf_allocate_got(ppc_elf_link_table *table, uint32_t bytes);
bool ppc_elf_lay_out_dynamic_sections(zem_file *output, zem_link_params *params);
bool ppc_elf_complete_dynamic_sections(zem_file *output, zem_link_params *params);

zem_hash_entry *ppc_elf_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                        const char *name);
// The new_link_hash_table slot of the PowerPC records.
zem_link_hash_table *ppc_elf_new_link_table(zem_file *output);

// PLT entries, glink stubs and the dynamic-symbol hooks of PowerPC links:
// choosing copy relocations and PLT entries for dynamic symbols, sizing the
// PLT, the glink stubs and the lazy-binding resolver, and writing them out
// at the end of the final link.
#pragma once

#include <cstdint>

#include "zem/ppc/elf32-ppc-linktable.h"

struct ppc_reloc_walk;
struct ppc_reloc_item;
struct ppc_link_options;

// Bytes of one glink call stub, and of the `__tls_get_addr_opt` stub with
// its fast path in front.
inline constexpr uint32_t kGlinkStubSize = 16;
inline constexpr uint32_t kTlsGetAddrOptStubSize = 48;
// Bytes of the lazy-binding resolver at the end of `.glink`.
inline constexpr uint32_t kGlinkResolverSize = 64;
// The processor-specific dynamic tags: the GOT pointer of the secure PLT,
// and the options word (bit 0: `__tls_get_addr_opt` is used).
inline constexpr uint32_t DT_PPC_GOT = 0x70000000;
inline constexpr uint32_t DT_PPC_OPT = 0x70000001;

// Small helpers of the PLT, glink and dynamic-section writers: whether the
// output is position-independent (a PIE or a shared library), the final
// address of a section (0 when it has none) and of a defined symbol (0
// otherwise, or for no symbol), and one word in the output's byte order.
bool ppc_is_pic_output(const zem_link_params *params);
uint32_t ppc_output_address(const zem_section_record *s);
uint32_t ppc_symbol_address(const zem_elf_link_symbol *h);
void ppc_put_word(uint8_t *p, uint32_t word, bool big_endian);
uint32_t ppc_get_word(const uint8_t *p, bool big_endian);

// The unwind description of the glink stubs: its size (layout), its CIE
// and FDE (once contents exist), and its initial location written through
// the `.eh_frame` writer at the end of the link.
struct ppc_elf_link_table;
void ppc_size_glink_eh_frame(ppc_elf_link_table *table, zem_link_params *params);
void ppc_fill_glink_eh_frame(ppc_elf_link_table *table, zem_link_params *params, bool big);
bool ppc_finish_glink_eh_frame(zem_file *output, ppc_elf_link_table *table,
                               zem_link_params *params, bool big);

// The hooks of the ELF linker's dynamic steps.
bool ppc_elf_make_dynamic_sections(zem_file *owner, zem_link_params *params);
bool ppc_elf_settle_dynamic_symbol(zem_link_params *params, zem_elf_link_symbol *h);
bool ppc_elf_complete_dynamic_symbol(zem_file *output, zem_link_params *params,
                                     zem_elf_link_symbol *h, zem_elf_raw_symbol *symbol);
bool ppc_elf_symbol_hash_filter(zem_elf_link_symbol *h);
int ppc_elf_dynamic_reloc_class(const zem_link_params *params, const zem_section_record *section,
                                const zem_elf_reloc_record *relocation);
uint32_t ppc_elf_plt_entry_address(uint32_t index, const zem_section_record *plt,
                                   const zem_reloc_record *relocation);

// Sends the calls of `__tls_get_addr` to `opt` (`__tls_get_addr_opt`,
// defined by a library of the link) when a PLT entry would be made for
// them; the PLT stub then checks the module id itself. False when `opt`
// cannot be made dynamic again.
bool ppc_elf_redirect_tls_get_addr(zem_link_params *params, ppc_elf_link_table *table,
                                   zem_elf_link_symbol *opt);

// Defines a local label `name` at `offset` of `.glink` unless the name is
// taken already; false when the entry cannot be made.
bool ppc_define_glink_label(ppc_elf_link_table *table, const char *name, uint32_t offset);

// The target slot that names the PLT call stubs of a linked file
// ("function@plt", "__glink", "__glink_PLTresolve"); the number of
// symbols made in `*out` (a heap block), -1 on read or memory failure.
int64_t ppc_elf_make_synthetic_symbols(zem_file *handle, int64_t symbol_count,
                                       zem_symbol_record **symbols, int64_t dynamic_count,
                                       zem_symbol_record **dynamic_symbols,
                                       zem_symbol_record **out);

// Sizing of one global symbol: its PLT entries and glink stubs, its GOT
// slots, and the dynamic relocations that its references left. False when
// it could not be entered as a dynamic symbol.
bool ppc_elf_size_dynamic_symbol(zem_link_params *params, ppc_elf_link_table *table,
                                 zem_elf_link_symbol *h);
// Bytes of GOT for accesses of the kinds in a TLS mask; a module-id pair
// is the symbol's own when a shared library defines it (`shared_module`),
// else one more use of the link's shared pair is counted.
uint32_t ppc_got_bytes(ppc_elf_link_table *table, uint8_t mask, bool shared_module);
// Appends the backend's `.dynamic` entries once the sections are sized.
bool ppc_append_dynamic_tags(zem_link_params *params, ppc_elf_link_table *table,
                             bool has_dynamic_relocs);
// Whether one of the symbol's dynamic relocations lies in a read-only
// output section (and so would be a text relocation).
bool ppc_has_readonly_dyn_relocs(const ppc_elf_link_symbol *h);

// The four words of the call stub of a reference whose PLT word lives in
// `plt` (load the word, jump to it), written at `place` in the output's
// byte order.
void ppc_write_glink_stub(const ppc_elf_link_table *table, const ppc_plt_ref *ref,
                          const zem_section_record *plt, uint8_t *place,
                          const zem_link_params *params, const ppc_link_options &options,
                          bool big_endian);
// Grows `.glink` by its branch table and lazy-binding resolver once the
// stubs are sized.
void ppc_lay_out_glink_resolver(ppc_elf_link_table *table, const ppc_link_options &options);
// Writes the branch table and the resolver; `got_pointer` is the address
// of `_GLOBAL_OFFSET_TABLE_`.
void ppc_write_glink_resolver(const ppc_elf_link_table *table, const zem_link_params *params,
                              const ppc_link_options &options, uint32_t got_pointer,
                              bool big_endian);

// Calls and address references of an indirect function go through its PLT
// entry: the relocation's value becomes the stub's (or the PLT entry's)
// address, and a local indirect function gets its IRELATIVE relocation and
// stub on first use. False (after a message) when the relocation cannot be
// made.
bool ppc_ifunc_relocation(ppc_reloc_walk &walk, ppc_reloc_item &item);
// Where a dynamic relocation against an indirect function goes (the
// `.rela.iplt` section); null when the item's symbol is not one.
zem_section_record *ppc_ifunc_reloc_section(const ppc_reloc_walk &walk, const ppc_reloc_item &item);

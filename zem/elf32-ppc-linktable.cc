// The PowerPC link hash table and its link symbols.
#include "zem/elf32-ppc-linktable.h"

#include <cstdlib>
#include <cstring>

#include "zem/errors.h"
#include "zem/hash.h"
#include "zem/link_params.h"

// The format id is checked before the cast because another ELF backend's table lacks the PowerPC
// fields, so callers must be ready for null.
ppc_elf_link_table *ppc_elf_table(const zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  return table != nullptr && table->format_id == ZEM_ELF_POWERPC_ID
             ? reinterpret_cast<ppc_elf_link_table *>(table)
             : nullptr;
}

zem_hash_entry *ppc_elf_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                        const char *name) {
  // An entry handed in by the caller must already have room for a whole ppc_elf_link_symbol, since
  // the clearing below runs to its end.
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(ppc_elf_link_symbol)));
  if (entry == nullptr) return nullptr;
  entry = _zem_elf_new_link_symbol(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<ppc_elf_link_symbol *>(entry);
  // Only the part after the generic symbol is cleared; starting at the front would wipe what
  // _zem_elf_new_link_symbol has just set.
  memset(reinterpret_cast<char *>(h) + sizeof(zem_elf_link_symbol), 0,
         sizeof(ppc_elf_link_symbol) - sizeof(zem_elf_link_symbol));
  return entry;
}

zem_link_hash_table *ppc_elf_new_link_table(zem_file *output) {
  auto *table = static_cast<ppc_elf_link_table *>(calloc(1, sizeof(ppc_elf_link_table)));
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!_zem_elf_setup_link_table(&table->elf, output, ppc_elf_new_link_symbol,
                                 sizeof(ppc_elf_link_symbol), ZEM_ELF_POWERPC_ID)) {
    free(table);
    return nullptr;
  }
  table->elf.root.release = _zem_elf_free_link_table;
  // The PLT word of every symbol heads its list of PLT references.
  table->elf.initial_plt_count = 0;
  // zem_elf_lay_out_static later copies this value over initial_plt_count, so it too must be zero
  // to keep the list head empty.
  table->elf.initial_plt_offset = 0;
  // The order matters: base_of indexes this array with the 0 or 1 that area_of returns.
  table->sdata[0] = {nullptr, ".sdata", ".sbss", "_SDA_BASE_", nullptr};
  table->sdata[1] = {nullptr, ".sdata2", ".sbss2", "_SDA2_BASE_", nullptr};
  table->plt_entry_size = 12;
  table->plt_slot_size = 8;
  table->plt_initial_entry_size = 72;
  return &table->elf.root;
}

namespace {
// The pointer array follows the counts, aligned for pointers.
size_t plt_array_offset(uint32_t count) {
  // Rounds up to the pointer alignment: with 8-byte pointers, 3 counts take 12 bytes and the array
  // starts at 16.
  return (count * sizeof(int32_t) + alignof(ppc_plt_ref *) - 1) & ~(alignof(ppc_plt_ref *) - 1);
}
}  // namespace

// One block holds the GOT counts, the PLT list heads and one byte per symbol; 3 symbols with
// 8-byte pointers need 16 + 3 * 9 = 43 bytes.
size_t ppc_local_arrays_bytes(uint32_t count) {
  return plt_array_offset(count) + count * (sizeof(ppc_plt_ref *) + 1);
}

// The count must be the one the block was sized with, because the positions of the second and
// third arrays are worked out from it again.
ppc_local_arrays ppc_local_arrays_of(zem_file *input, uint32_t count) {
  auto *base = static_cast<uint8_t *>(zem_elf_data(input)->local_got);
  if (base == nullptr) return {nullptr, nullptr, nullptr};
  auto *got = reinterpret_cast<int32_t *>(base);
  const size_t plt_at = plt_array_offset(count);
  auto **plt = reinterpret_cast<ppc_plt_ref **>(base + plt_at);
  return {got, plt, base + plt_at + count * sizeof(ppc_plt_ref *)};
}

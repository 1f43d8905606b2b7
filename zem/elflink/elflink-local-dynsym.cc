// Local symbols of inputs entered into `.dynsym` (after the made-local
// ones, before the globals): a list that the dynamic-symbol numbering and
// the final link walk.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

// Keyed by input and symbol index together, since the same index occurs in many inputs. The search
// is linear over the whole list.
zem_local_dynsym_entry *find(const zem_elf_link_table *table, const zem_file *input,
                             uint32_t index) {
  for (zem_local_dynsym_entry *e = table->local_dynsyms; e != nullptr; e = e->next)
    if (e->input == input && e->input_index == index) return e;
  return nullptr;
}

}  // namespace

// Returns 1 when the symbol is in the list, whether added now or earlier, 0 on failure, and 2 when
// its section has no place in the output, in which case nothing is entered.
int zem_elf_enter_local_dynamic_symbol(zem_link_params *params, zem_file *input, uint32_t index) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return 0;
  if (find(table, input, index) != nullptr) return 1;
  auto *entry = static_cast<zem_local_dynsym_entry *>(
      zem_pool_zalloc(input, sizeof(zem_local_dynsym_entry)));
  if (entry == nullptr) return 0;
  zem_elf_file_data *data = zem_elf_data(input);
  if (zem_elf_get_elf_syms(input, &data->symtab_header, 1, index, &entry->symbol, nullptr,
                           nullptr) == nullptr) {
    zem_pool_release(input, entry);
    return 0;
  }
  const uint32_t shndx = entry->symbol.st_shndx;
  // Undefined symbols and reserved indexes such as the absolute one name no input section, so they
  // skip this test and are entered.
  if (shndx != ZEM_SHN_UNDEF && shndx < ZEM_SHN_LORESERVE) {
    const zem_section_record *s = zem_elf_section_at_index(input, shndx);
    if (s == nullptr || s->output_section == nullptr || zem_is_abs_section(s->output_section)) {
      zem_pool_release(input, entry);
      return 2;
    }
  }
  const char *name = zem_elf_name_of_symbol(input, &data->symtab_header, &entry->symbol, nullptr);
  if (name == nullptr) {
    zem_pool_release(input, entry);
    return 0;
  }
  if (table->dynstr == nullptr && (table->dynstr = zem_elf_strtab_create()) == nullptr) return 0;
  const uint32_t string = zem_elf_strtab_insert(table->dynstr, name, true);
  if (string == static_cast<uint32_t>(-1)) return 0;
  // From here st_name refers to `.dynstr`, so the name had to be looked up through the input's own
  // string table first.
  entry->symbol.st_name = string;
  entry->input = input;
  entry->input_index = index;
  // The low four bits hold the type and the high four the binding, where local is 0: a global
  // function, 0x12, becomes 0x02.
  entry->symbol.st_info = static_cast<uint8_t>(entry->symbol.st_info & 0xf);  // local binding
  // Entries go in at the head, so walkers meet the newest first.
  entry->next = table->local_dynsyms;
  table->local_dynsyms = entry;
  ++table->dynsym_count;
  return 1;
}

// Gives -1 when there is no ELF table or the symbol was not entered.
int64_t zem_elf_local_dynsym_index(zem_link_params *params, zem_file *input, uint32_t index) {
  const zem_elf_link_table *table = zem_elf_table(params);
  const zem_local_dynsym_entry *e = table != nullptr ? find(table, input, index) : nullptr;
  return e != nullptr ? int64_t{e->dynamic_index} : -1;
}

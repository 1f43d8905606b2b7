// The dynamic symbol numbering and the bucket-count choice of the hash
// sections, with the generic hook fillers they rely on.
#include <cstring>
#include <memory>

#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-dynamic-list.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr uint32_t kSysvBucketPrimes[] = {1,   3,    17,   37,   67,   97,    131,   197,
                                          263, 521,  1031, 2053, 4099, 8209, 16411, 32771};
// Candidate sizes in a row without a lower cost before the search stops.
constexpr uint32_t kGiveUpAfter = 100;

// Dynamic indexes are handed out from `next`: first to the symbols made
// local, then to the global ones.
void number_if(zem_link_hash_entry *entry, uint32_t *next, bool local) {
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  // Counting up before the store makes 1 the first index, as 0 belongs to the null symbol; -1
  // marks a symbol outside `.dynsym` and stays.
  if (h->dynsym_index != -1 && static_cast<bool>(h->made_local) == local)
    h->dynsym_index = static_cast<int32_t>(++*next);
}

bool elf_number_local_dynsym(zem_link_hash_entry *entry, void *next) {
  number_if(entry, static_cast<uint32_t *>(next), true);
  return true;
}

bool elf_number_global_dynsym(zem_link_hash_entry *entry, void *next) {
  number_if(entry, static_cast<uint32_t *>(next), false);
  return true;
}

bool is_position_independent(const zem_link_params *params) {
  return params->output_kind == ZEM_OUTPUT_PIE || params->output_kind == ZEM_OUTPUT_SHARED;
}

bool skip_section(zem_file *output, zem_link_params *params, zem_section_record *section) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->skip_section_dynsym != nullptr)
    return zem_elf_hook<zem_elf_skip_section_dynsym_fn>(hooks->skip_section_dynsym)(output, params,
                                                                                   section);
  return _zem_elf_skip_section_dynsym(output, params, section);
}

// The largest listed prime not above count, so the list must stay ascending: 100 symbols give 97
// buckets, and no symbols give 1, or 2 for vok_style.
uint32_t unoptimised_bucket_count(uint32_t count, bool vok_style) {
  uint32_t best = 1;
  for (uint32_t prime : kSysvBucketPrimes) {
    if (prime > count) break;
    best = prime;
  }
  return vok_style && best < 2 ? 2 : best;
}

}  // namespace

// ELF wants local symbols ahead of global ones, so section symbols come first, then the made-local
// ones, local_dynsyms and the globals. With 2, 1, 1 and 3 of them the indexes are 1-2, 3, 4 and
// 5-7; local_dynsym_count is 4 and dynsym_count 8, the null symbol included.
uint32_t elf_number_dynamic_symbols(zem_file *output, zem_link_params *params,
                                    uint32_t *section_symbol_count) {
  zem_elf_link_table *table = zem_elf_table(params);
  uint32_t next = 0;
  if (is_position_independent(params) || table->relocatable_executable) {
    for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
      zem_elf_section_extra *x = zem_elf_section_data(s);
      if (x == nullptr) continue;
      const bool numbered = (s->flags & ZEM_SEC_ALLOC) != 0 && (s->flags & ZEM_SEC_EXCLUDE) == 0 &&
                            !skip_section(output, params, s);
      // A section without a symbol gets 0, which also wipes an index left by an earlier numbering.
      x->dynamic_index = numbered ? static_cast<int>(++next) : 0;
    }
  }
  if (section_symbol_count != nullptr) *section_symbol_count = next;
  elf_walk_dynamic_symbols(table, elf_number_local_dynsym, &next);
  for (zem_local_dynsym_entry *e = table->local_dynsyms; e != nullptr; e = e->next)
    e->dynamic_index = ++next;
  table->local_dynsym_count = next;
  elf_walk_dynamic_symbols(table, elf_number_global_dynsym, &next);
  table->dynsym_count = next + 1;
  return table->dynsym_count;
}

uint32_t elf_choose_bucket_count(zem_link_params *params, const uint32_t *codes, uint32_t count,
                                 bool vok_style) {
  // With nothing to hash there is nothing to optimise: the plain rule gives
  // the one (or, for the VOK style, two) bucket(s) that a valid table needs.
  if (!params->optimize || count == 0) return unoptimised_bucket_count(count, vok_style);
  zem_elf_link_table *table = zem_elf_table(params);
  const uint64_t entry_size = 4;
  uint32_t min_size = count / 4;
  if (min_size == 0) min_size = 1;
  if (vok_style && (min_size < 2 || count < 8)) min_size = 2;
  const uint32_t max_size = count * 2;
  // This stands only if no candidate is tried, as with vok_style and one code, where both ends of
  // the range are 2.
  uint32_t best_size = max_size;
  if (vok_style && max_size % 32 == 0) ++best_size;
  std::unique_ptr<uint32_t, decltype(&free)> counts(
      static_cast<uint32_t *>(zem_heap_alloc_array(max_size, sizeof(uint32_t))), free);
  if (counts == nullptr) return 0;
  uint64_t best_cost = ~uint64_t{0};
  uint32_t without_gain = 0;
  for (uint32_t i = min_size; i < max_size; ++i) {
    // With a multiple of 32, symbols sharing a bucket would agree in the low five bits of their
    // hash, and so in their first Bloom bit.
    if (vok_style && i % 32 == 0) continue;
    memset(counts.get(), 0, sizeof(uint32_t) * i);
    for (uint32_t j = 0; j < count; ++j) ++counts.get()[codes[j] % i];
    uint64_t cost = (2 + uint64_t{table->dynsym_count}) * entry_size;
    // Squares make long chains costly. With codes 1, 2, 3, 5, three buckets add 1 + 4 + 1 = 6 and
    // five add 4; six add 4 too, but only a lower cost replaces the best, so five stays.
    for (uint32_t j = 0; j < i; ++j) cost += uint64_t{counts.get()[j]} * counts.get()[j];
    // Each further 1024 buckets, 4096 bytes of them, raise the factor by one: 1023 buckets leave
    // the cost alone, 1024 multiply it by 4.
    const uint64_t factor = i / (4096 / entry_size) + 1;
    cost *= factor * factor;
    if (cost < best_cost) {
      best_cost = cost;
      best_size = i;
      without_gain = 0;
    } else if (++without_gain == kGiveUpAfter) {
      break;
    }
  }
  return best_size;
}

// Undefined symbols are left out, as a lookup in this object must not find them; so are
// definitions whose section has no output section.
bool _zem_elf_hash_symbol_filter(zem_elf_link_symbol *h) {
  if (h->made_local) return false;
  switch (h->root.type) {
    case ZEM_LINK_UNDEFINED:
    case ZEM_LINK_UNDEFWEAK:
      return false;
    case ZEM_LINK_DEFINED:
    case ZEM_LINK_DEFWEAK:
      return h->root.def_section != nullptr && h->root.def_section->output_section != nullptr;
    default:
      return true;
  }
}

// True means that the section gets no symbol. Once text_symbol_section is set, only it,
// data_symbol_section and the TLS section can keep one; before that, the rule skips output
// sections that hold the linker-created section of the same name.
bool _zem_elf_skip_section_dynsym(zem_file *, zem_link_params *params, zem_section_record *section) {
  const zem_elf_section_extra *x = zem_elf_section_data(section);
  const uint32_t type = x != nullptr ? x->header.sh_type : ZEM_SHT_NULL;
  if (type != ZEM_SHT_NULL && type != ZEM_SHT_PROGBITS && type != ZEM_SHT_NOBITS) return true;
  zem_elf_link_table *table = zem_elf_table(params);
  if (section == table->tls_section) return false;
  if (table->text_symbol_section != nullptr)
    return section != table->text_symbol_section && section != table->data_symbol_section;
  if (table->dynamic_owner == nullptr) return false;
  const zem_section_record *made = zem_find_linker_created_section(table->dynamic_owner, section->name);
  return made != nullptr && made->output_section == section;
}

void _zem_elf_choose_symbol_sections(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  // The choice stays in locals until the loop is over: the default skip rule reads
  // text_symbol_section, and setting it early would make that rule turn away the data section
  // still to be found.
  zem_section_record *text = nullptr, *data = nullptr;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    const bool kept = (s->flags & ZEM_SEC_ALLOC) != 0 && (s->flags & ZEM_SEC_EXCLUDE) == 0 &&
                      !skip_section(output, params, s);
    if (!kept) continue;
    if ((s->flags & ZEM_SEC_READONLY) == 0) {
      if (data == nullptr) data = s;
    } else if (text == nullptr) {
      text = s;
    }
  }
  table->data_symbol_section = data;
  // With no read-only section kept, text falls back to data, so it is null only when both are.
  table->text_symbol_section = text != nullptr ? text : data;
}

void _zem_elf_choose_text_symbol_section(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if ((s->flags & ZEM_SEC_ALLOC) != 0 && (s->flags & ZEM_SEC_EXCLUDE) == 0 &&
        !skip_section(output, params, s)) {
      table->text_symbol_section = s;
      return;
    }
  }
}

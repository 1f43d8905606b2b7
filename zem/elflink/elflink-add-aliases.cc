// Strong aliases of a shared library's weak definitions: a weak data symbol
// of a library (`environ` beside `__environ`) stands for the strong one at
// the same address, so that a copy relocation of one moves both.
#include <algorithm>
#include <cstdint>
#include <tuple>

#include "zem/core/errors.h"
#include "zem/elflink/elflink-add-shared.h"

namespace {

constexpr const char *kSource = "elflink-add-aliases.cc";

// Address comes before section id, so candidates at one place are neighbours after sorting. Size
// comes last, so the largest of each group is at its end.
auto alias_key(const zem_elf_link_symbol *h) {
  return std::make_tuple(h->root.def_value, h->root.def_section->id, h->size);
}

bool elf_cmp_alias_candidates(const zem_elf_link_symbol *a, const zem_elf_link_symbol *b) {
  return alias_key(a) < alias_key(b);
}

}  // namespace

bool elf_link_weak_aliases(zem_file *file, zem_link_params *params,
                           std::vector<zem_elf_link_symbol *> &pending) {
  if (pending.empty()) return true;
  const zem_elf_file_data *data = zem_elf_data(file);
  const zem_elf_section_header &symtab = data->dynsym_index != 0 ? data->dynsym_header
                                                                 : data->symtab_header;
  const uint32_t count = symtab.sh_size / zem_elf_layout_of(file)->sym_size;
  // The links start at the first global symbol, or at symbol 0 when the table is marked bad. The
  // minimum keeps `count - first` from wrapping: with count 10 and sh_info 12, first is 10 and the
  // loop does not run.
  const uint32_t first = data->bad_symtab ? 0 : std::min(symtab.sh_info, count);

  std::vector<zem_elf_link_symbol *> candidates;
  for (uint32_t i = 0; data->symbol_links != nullptr && i < count - first; ++i) {
    zem_link_hash_entry *entry = data->symbol_links[i];
    if (entry == nullptr || entry->type != ZEM_LINK_DEFINED) continue;
    zem_elf_link_symbol *h = zem_elf_sym(entry);
    if (h->root.def_section == nullptr || zem_elf_call_is_function_type(file, h->elf_type))
      continue;
    candidates.push_back(h);
  }
  std::sort(candidates.begin(), candidates.end(), elf_cmp_alias_candidates);
  // The same entry can sit in several slots (versioned names).
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  for (zem_elf_link_symbol *w : pending) {
    // Cleared before any of the early exits below, so a symbol without a match ends with null.
    w->alias_or_hash.alias = nullptr;
    const uint8_t kind = w->root.type;
    if (kind != ZEM_LINK_DEFINED && kind != ZEM_LINK_DEFWEAK) {
      ZEM_ASSERT(kSource, kind == ZEM_LINK_COMMON || kind == ZEM_LINK_INDIRECT);
      continue;
    }
    if (w->root.def_section == nullptr) continue;
    const uint32_t value = w->root.def_value;
    const uint32_t section_id = w->root.def_section->id;
    // All candidates at W's address; the last one other than W (the largest) wins.
    auto same_place = [&](const zem_elf_link_symbol *h, bool before) {
      const auto key = std::make_tuple(h->root.def_value, h->root.def_section->id);
      return before ? key < std::make_tuple(value, section_id)
                    : std::make_tuple(value, section_id) < key;
    };
    // The sort order makes both tests monotone, as the binary searches need. With (value, section,
    // size) keys (0x10,3,4), (0x20,3,4), (0x20,3,8), (0x30,3,4) and W at 0x20 in section 3, begin
    // is index 1 and end is 3, so the walk back starts at size 8. No match gives an empty range.
    auto begin = std::partition_point(candidates.begin(), candidates.end(),
                                      [&](const zem_elf_link_symbol *h) { return same_place(h, true); });
    auto end = std::partition_point(begin, candidates.end(),
                                    [&](const zem_elf_link_symbol *h) { return !same_place(h, false); });
    zem_elf_link_symbol *alias = nullptr;
    for (auto it = end; it != begin;) {
      --it;
      // W can itself be a candidate when it is now a strong definition, and it must not become its
      // own alias.
      if (*it != w) {
        alias = *it;
        break;
      }
    }
    if (alias == nullptr) continue;
    w->alias_or_hash.alias = alias;
    // An index of -1 means not in the dynamic symbol table. When one of the pair is there, the
    // other is entered too; when neither is, nothing is added.
    if (w->dynsym_index != -1 && alias->dynsym_index == -1) {
      if (!zem_elf_enter_dynamic_symbol(params, alias)) return false;
    } else if (alias->dynsym_index != -1 && w->dynsym_index == -1) {
      if (!zem_elf_enter_dynamic_symbol(params, w)) return false;
    }
  }
  return true;
}

// The PowerPC link hash table and its link symbols.
#include "zem/ppc/elf32-ppc-linktable.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/hash.h"
#include "zem/core/link_params.h"
#include "zem/elf/elf-strtab.h"
#include "zem/ppc/elf32-ppc.h"

// The id is tested before the cast, because a link for another ELF backend has a table without the
// PowerPC fields. The cast itself works because the ELF table is the first member. Callers must be
// ready for null.
ppc_elf_link_table *ppc_elf_table(const zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  return table != nullptr && table->format_id == ZEM_ELF_POWERPC_ID
             ? reinterpret_cast<ppc_elf_link_table *>(table)
             : nullptr;
}

// Builds an entry in layers: it allocates the full PowerPC size unless a caller passes memory in,
// lets the ELF constructor fill its part, then clears the rest. Memory passed in must be large
// enough for ppc_elf_link_symbol.
zem_hash_entry *ppc_elf_new_link_symbol(zem_hash_entry *entry, zem_hash_table *table,
                                        const char *name) {
  if (entry == nullptr)
    entry = static_cast<zem_hash_entry *>(zem_hash_allocate(table, sizeof(ppc_elf_link_symbol)));
  if (entry == nullptr) return nullptr;
  entry = _zem_elf_new_link_symbol(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<ppc_elf_link_symbol *>(entry);
  // Starts after the ELF part, so what _zem_elf_new_link_symbol() has just set survives.
  memset(reinterpret_cast<char *>(h) + sizeof(zem_elf_link_symbol), 0,
         sizeof(ppc_elf_link_symbol) - sizeof(zem_elf_link_symbol));
  return entry;
}

namespace {
void free_link_table(zem_file *output) {
  auto *table = static_cast<ppc_elf_link_table *>(output->link_next_or_table);
  // The cache lies inside the table, so it has to be released before the table itself goes.
  if (table != nullptr) zem_elf_release_local_sym_cache(&table->local_sym_cache);
  _zem_elf_free_link_table(output);
}
}  // namespace

zem_link_hash_table *ppc_elf_new_link_table(zem_file *output) {
  // Zeroed memory matters: fields that are not set below, such as glink and relax_records, must
  // start out null or 0.
  auto *table = static_cast<ppc_elf_link_table *>(calloc(1, sizeof(ppc_elf_link_table)));
  if (table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  if (!_zem_elf_setup_link_table(&table->elf, output, ppc_elf_new_link_symbol,
                                 sizeof(ppc_elf_link_symbol), ZEM_ELF_POWERPC_ID)) {
    // Plain free is right here, since the release function is installed only after the setup has
    // succeeded.
    free(table);
    return nullptr;
  }
  table->elf.root.release = free_link_table;
  // The PLT word of every symbol heads its list of PLT references.
  table->elf.initial_plt_count = 0;
  table->elf.initial_plt_offset = 0;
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
  // Rounds up to the pointer alignment. With 8-byte pointers, 3 counts take 12 bytes and the
  // pointers start at 16.
  return (count * sizeof(int32_t) + alignof(ppc_plt_ref *) - 1) & ~(alignof(ppc_plt_ref *) - 1);
}
}  // namespace

// One pointer and one mask byte per symbol follow the counts: for 3 symbols and 8-byte pointers,
// 16 + 3 * 9 = 43 bytes.
size_t ppc_local_arrays_bytes(uint32_t count) {
  return plt_array_offset(count) + count * (sizeof(ppc_plt_ref *) + 1);
}

// Finds the arrays by arithmetic alone, so the count must be the one the block was allocated with;
// another count would shift the pointers and the masks.
ppc_local_arrays ppc_local_arrays_of(zem_file *input, uint32_t count) {
  auto *base = static_cast<uint8_t *>(zem_elf_data(input)->local_got);
  if (base == nullptr) return {nullptr, nullptr, nullptr};
  auto *got = reinterpret_cast<int32_t *>(base);
  const size_t plt_at = plt_array_offset(count);
  auto **plt = reinterpret_cast<ppc_plt_ref **>(base + plt_at);
  return {got, plt, base + plt_at + count * sizeof(ppc_plt_ref *)};
}

ppc_plt_ref *ppc_find_plt_ref(ppc_plt_ref *list, zem_section_record *section, uint32_t addend) {
  if (addend < 0x8000) section = nullptr;
  for (ppc_plt_ref *ref = list; ref != nullptr; ref = ref->next)
    if (ref->section == section && ref->addend == addend) return ref;
  return nullptr;
}

// Valid only once the sizing has turned the counts into offsets. Bit 0 is the written mark and is
// cleared, so 0x49 means offset 0x48. On failure the address is left unset.
bool ppc_plt_call_address(const ppc_elf_link_table *table, const ppc_plt_ref *ref,
                          uint32_t *address) {
  const zem_section_record *plt = table->elf.plt_section;
  if (plt == nullptr || plt->output_section == nullptr) return false;
  if (table->plt_type == 2) {
    const zem_section_record *glink = table->glink;
    if (glink == nullptr || glink->output_section == nullptr) return false;
    *address = glink->output_section->address + glink->output_offset +
               (static_cast<uint32_t>(ref->glink_offset) & ~1u);
  } else {
    *address = plt->output_section->address + plt->output_offset +
               (static_cast<uint32_t>(ref->count) & ~1u);
  }
  return true;
}

bool ppc_elf_add_plt_ref(zem_file *input, ppc_plt_ref **list, zem_section_record *section,
                         uint32_t addend) {
  // Repeated here although the lookup does it too, because the section is also stored in a new
  // node. Storing the original one would make later lookups miss it.
  if (addend < 0x8000) section = nullptr;
  ppc_plt_ref *ref = ppc_find_plt_ref(*list, section, addend);
  if (ref == nullptr) {
    ref = static_cast<ppc_plt_ref *>(zem_pool_alloc(input, sizeof(ppc_plt_ref)));
    if (ref == nullptr) return false;
    *ref = {*list, addend, section, 0, 0};
    *list = ref;
  }
  // A new node starts at 0, so its first call makes it 1.
  ++ref->count;
  return true;
}

bool ppc_elf_add_symbol_plt_ref(zem_file *input, zem_elf_link_symbol *h,
                                zem_section_record *section, uint32_t addend) {
  if (!ppc_elf_add_plt_ref(input, &ppc_sym(h)->plt_refs, section, addend)) return false;
  h->plt_entry = kPltRefsHeld;
  return true;
}

namespace {

// What matches two list nodes: the section, and for PLT references the addend.
using list_key = std::pair<const zem_section_record *, uint32_t>;

// Moves the nodes of `from` into `*to`: counts of nodes with the same key
// are added, the others go in front. A node of `from` counts into the first
// node of its key in `*to`, or, for a key `*to` lacks, into the node moved
// in for it. One walk of `*to` finds them all: the target of a symbol
// referenced from thousands of sections has a list as long.
template <typename Node, typename KeyOf, typename Add>
void merge_lists(Node **to, Node *from, KeyOf key_of, Add add) {
  if (from == nullptr) return;
  std::map<list_key, Node *> into;
  // Records each key of the moved list once, with no match yet; emplace ignores repeated keys.
  for (const Node *n = from; n != nullptr; n = n->next) into.emplace(key_of(*n), nullptr);
  for (Node *n = *to; n != nullptr; n = n->next) {
    const auto at = into.find(key_of(*n));
    // Only the first node of a key is taken, as the null test shows.
    if (at != into.end() && at->second == nullptr) at->second = n;
  }
  while (from != nullptr) {
    Node *next = from->next;
    // A reference into the map, so the assignment below is seen by later nodes of the same key.
    // Merging A:3, B:1, B:4 into A:2 gives A:5 and B:5.
    Node *&match = into.find(key_of(*from))->second;
    if (match != nullptr) {
      add(*match, *from);
    } else {
      from->next = *to;
      *to = from;
      match = from;
    }
    from = next;
  }
}

}  // namespace

void ppc_elf_merge_indirect_symbol(zem_link_params *params, zem_elf_link_symbol *target,
                                   zem_elf_link_symbol *indirect) {
  ppc_elf_link_symbol *t = ppc_sym(target);
  ppc_elf_link_symbol *i = ppc_sym(indirect);
  // Tells a true indirect symbol from a weak alias, which gives up less: it keeps its GOT count,
  // PLT references and dynamic index.
  const bool is_indirect = indirect->root.type == ZEM_LINK_INDIRECT;
  t->tls_mask |= i->tls_mask;
  t->has_sda_refs |= i->has_sda_refs;
  if (is_indirect || !target->dynamic_settled)
    target->non_got_reference |= indirect->non_got_reference;
  if (target->version_state != ZEM_ELF_VERSION_HIDDEN)
    target->referenced_by_shared |= indirect->referenced_by_shared;
  target->referenced_by_object |= indirect->referenced_by_object;
  target->strong_ref_by_object |= indirect->strong_ref_by_object;
  target->needs_plt |= indirect->needs_plt;
  target->address_compared |= indirect->address_compared;

  merge_lists(
      &t->dyn_relocs, i->dyn_relocs,
      [](const zem_elf_dyn_reloc_count &n) { return list_key{n.section, 0}; },
      [](zem_elf_dyn_reloc_count &a, const zem_elf_dyn_reloc_count &b) {
        a.count += b.count;
        a.pc_count += b.pc_count;
      });
  // The nodes now belong to the target; leaving them here would count them twice.
  i->dyn_relocs = nullptr;
  if (!is_indirect) return;

  target->got_entry += indirect->got_entry;
  indirect->got_entry = 0;
  merge_lists(
      &t->plt_refs, i->plt_refs,
      [](const ppc_plt_ref &n) { return list_key{n.section, n.addend}; },
      [](ppc_plt_ref &a, const ppc_plt_ref &b) { a.count += b.count; });
  i->plt_refs = nullptr;
  // The target may have received its first references just now, so its PLT word has to say that
  // the list is in use.
  if (t->plt_refs != nullptr) target->plt_entry = kPltRefsHeld;

  _zem_elf_move_dynamic_index(params, target, indirect);
}

// An index out of range also gives null, before anything is allocated. The block is made on the
// first reference, and the returned list head can be passed to ppc_elf_add_plt_ref().
ppc_plt_ref **ppc_elf_note_local_symbol(zem_file *input, uint32_t count, uint32_t index,
                                        uint8_t kind) {
  zem_elf_file_data *data = zem_elf_data(input);
  if (index >= count) return nullptr;
  if (data->local_got == nullptr) {
    // The input's pool owns the arrays: they live as long as the input.
    data->local_got = zem_pool_zalloc(input, ppc_local_arrays_bytes(count));
    if (data->local_got == nullptr) return nullptr;
  }
  const ppc_local_arrays arrays = ppc_local_arrays_of(input, count);
  arrays.tls_masks[index] |= kind;
  if (kind != PPC_TLS_LOCAL_IFUNC) ++arrays.got[index];
  return &arrays.plt[index];
}

// Only reports and sets the error; stopping the link is up to the caller. A type without a row is
// printed as "unknown".
void ppc_elf_bad_shared_reloc(zem_file *input, uint32_t type) {
  const zem_howto_record *howto = ppc_elf_howto_of_type(type);
  _zem_emit_message("%B: relocation %s cannot be used when making a shared object", input,
                    howto != nullptr ? howto->name : "unknown");
  zem_set_error(ZEM_ERR_BAD_VALUE);
}

// A final link that first turns GOT reference counts into GOT offsets, for
// backends that size their GOT from the counts alone.
#include "zem/core/errors.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr const char *kSource = "zem/elflink";
constexpr uint32_t kGotHeaderInGotPlt = 1u << 9;

using got_entry_size_fn = uint32_t (*)(zem_file *output, zem_link_params *params,
                                       zem_elf_link_symbol *h, zem_file *input, uint32_t index);

// The state of one run: offset is the next free GOT byte, moved on by each entry handed out, first
// for the inputs' local symbols and then for the global ones.
struct Assignment {
  zem_file *output;
  zem_link_params *params;
  uint32_t offset;

  // A global symbol comes with h and no input; a local one comes with a null h, its input and its
  // index. The hook has to cope with both.
  uint32_t entry_size(zem_elf_link_symbol *h, zem_file *input, uint32_t index) const {
    const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
    if (hooks->got_entry_size == nullptr) return _zem_elf_got_entry_size(output);
    return zem_elf_hook<got_entry_size_fn>(hooks->got_entry_size)(output, params, h, input, index);
  }
};

bool elf_assign_symbol_got_offset(zem_link_hash_entry *entry, void *data) {
  auto *a = static_cast<Assignment *>(data);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  // Up to here got_entry is a reference count, from here on a byte offset, with -1 for no entry. A
  // second run would take offsets for counts.
  if (h->got_entry > 0) {
    h->got_entry = static_cast<int32_t>(a->offset);
    a->offset += a->entry_size(h, nullptr, 0);
  } else {
    h->got_entry = -1;
  }
  return true;
}

}  // namespace

bool zem_elf_assign_got_offsets(zem_file *output, zem_link_params *params) {
  ZEM_ASSERT(kSource, output == params->output);
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  // Offsets start after the header, or at 0 when the header lies elsewhere. With a 12-byte header,
  // 4-byte entries and local counts 2, 0, 1, the counts become 12, -1, 16 and the next entry gets
  // 20.
  Assignment a{output, params,
               (hooks->property_bits & kGotHeaderInGotPlt) != 0 ? 0 : hooks->got_header_size};
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    zem_elf_file_data *data = zem_elf_data(input);
    auto *counts = static_cast<int32_t *>(data->local_got);
    if (counts == nullptr) continue;
    for (uint32_t i = 0; i < data->symtab_header.sh_info; ++i) {
      if (counts[i] > 0) {
        counts[i] = static_cast<int32_t>(a.offset);
        a.offset += a.entry_size(nullptr, input, i);
      } else {
        counts[i] = -1;
      }
    }
  }
  zem_link_hash_walk(&table->root, elf_assign_symbol_got_offset, &a);
  return true;
}

bool zem_elf_final_link_with_got(zem_file *output, zem_link_params *params) {
  return zem_elf_assign_got_offsets(output, params) && zem_elf_final_link(output, params);
}

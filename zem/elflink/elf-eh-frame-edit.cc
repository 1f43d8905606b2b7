// Merging of equal CIEs, entry sizes and the offset mapping of edited
// `.eh_frame` sections.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"

namespace {

// FNV-1a, chained over the fields of a CIE.
struct Hasher {
  // The running state carries over from call to call, so the order in which fields are fed is part
  // of the hash.
  uint32_t h = 2166136261u;
  void bytes(const void *data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t *>(data)[i]) * 16777619u;
  }
  template <typename T>
  void value(T v) {
    // Hashes the object's bytes as they lie in memory; a type with padding would bring in
    // indeterminate bytes.
    bytes(&v, sizeof v);
  }
};

}  // namespace

// Each flag on a CIE costs two bytes, one in the augmentation string and one in the augmentation
// data; both flags together give 4. An FDE only gains the byte that holds its augmentation size.
uint32_t elf_entry_extra_bytes(const elf_eh_entry &entry) {
  if (entry.is_cie) return 2 * (uint32_t{entry.add_augmentation_size} + entry.add_fde_encoding);
  return entry.add_augmentation_size ? 1 : 0;
}

// The removed test comes first so that a dropped terminator takes no room; a kept one stays at 4
// bytes, unpadded. Other entries are rounded up: 22 bytes plus 1 extra at alignment 8 gives 24.
uint32_t elf_output_entry_size(const elf_eh_entry &entry, unsigned alignment) {
  if (entry.removed) return 0;
  if (entry.is_terminator()) return 4;
  const uint32_t size = entry.size + elf_entry_extra_bytes(entry);
  return alignment == 0 ? size : (size + alignment - 1) / alignment * alignment;
}

// The personality key and output section must be filled in before this call, as both are hashed.
// The result is also stored in the record, where `elf_cie_equal` compares it first.
uint32_t elf_cie_compute_hash(elf_cie_record &cie) {
  Hasher h;
  h.value(cie.length);
  h.value(cie.version);
  h.bytes(cie.augmentation, std::strlen(cie.augmentation) + 1);
  h.value(cie.code_align);
  h.value(cie.data_align);
  h.value(cie.ra_column);
  h.value(cie.augmentation_size);
  h.value(cie.personality_key);
  h.value(reinterpret_cast<uintptr_t>(cie.output_section));
  h.value(cie.personality_encoding);
  h.value(cie.lsda_encoding);
  h.value(cie.fde_encoding);
  h.value(static_cast<uint32_t>(cie.initial_instructions.size()));
  h.bytes(cie.initial_instructions.data(), cie.initial_instructions.size());
  cie.hash = h.h;
  return h.h;
}

// The output section has to match because an FDE reaches its CIE by a distance within one section.
// `local_personality` is compared since a local key and a global one are built differently and
// could coincide. A CIE with augmentation "eh" equals nothing, not even itself.
bool elf_cie_equal(const elf_cie_record &a, const elf_cie_record &b) {
  return a.hash == b.hash && a.length == b.length && a.version == b.version &&
         a.local_personality == b.local_personality &&
         std::strcmp(a.augmentation, b.augmentation) == 0 &&
         std::strcmp(a.augmentation, "eh") != 0 && a.code_align == b.code_align &&
         a.data_align == b.data_align && a.ra_column == b.ra_column &&
         a.augmentation_size == b.augmentation_size && a.has_personality == b.has_personality &&
         a.personality_key == b.personality_key && a.output_section == b.output_section &&
         a.personality_encoding == b.personality_encoding && a.lsda_encoding == b.lsda_encoding &&
         a.fde_encoding == b.fde_encoding && a.initial_instructions == b.initial_instructions;
}

elf_eh_entry *elf_merge_cie(elf_eh_frame_hdr_state *state, elf_eh_entry *cie,
                            zem_section_record *s) {
  // A CIE stays marked removed until its first FDE is kept. Later FDEs get the earlier decision
  // back: the CIE itself or the one it was merged into.
  if (!cie->removed) return cie;
  if (cie->merged) return cie->merged_with;
  cie->removed = false;
  cie->section = s;
  elf_cie_record *record = cie->full;
  cie->full = nullptr;
  if (record == nullptr || state == nullptr || std::strcmp(record->augmentation, "eh") == 0)
    return cie;
  const uint32_t hash = elf_cie_compute_hash(*record);
  auto [first, last] = state->cie_table.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (!elf_cie_equal(*it->second, *record)) continue;
    elf_eh_entry *kept = it->second->entry;
    // An FDE finds its CIE by counting back from itself, so a CIE placed
    // later in the output cannot serve it: this one stays, and equal CIEs
    // met from now on share this one instead.
    if (kept->section->output_offset > s->output_offset) {
      it->second->entry = cie;
      return cie;
    }
    cie->removed = true;
    cie->merged = true;
    cie->merged_with = kept;
    // FDEs look at this flag through the CIE they end up with, so the kept CIE has to take it
    // over.
    kept->make_lsda_relative |= cie->make_lsda_relative;
    return kept;
  }
  // The table needs a copy of its own, because the discard pass frees the section's records when
  // it finishes the section.
  auto copy = std::make_unique<elf_cie_record>(*record);
  copy->entry = cie;
  state->cie_table.emplace(hash, std::move(copy));
  return cie;
}

// Maps an input offset to its place in the edited section. Returns -1 inside a removed entry and
// -2 for a pointer field that is being made relative. Offsets past the old end keep their distance
// from it: with sizes 100 before and 80 after, 104 becomes 84.
int64_t elf_eh_frame_map_offset(const elf_eh_frame_section_info &info, uint32_t size_before,
                                uint32_t size, uint32_t offset) {
  if (offset >= size_before) return int64_t{offset} - size_before + size;
  const auto &entries = info.entries;
  size_t lo = 0, hi = entries.size(), probe = 0;
  bool found = false;
  while (lo < hi) {
    probe = (lo + hi) / 2;
    const elf_eh_entry &e = entries[probe];
    if (offset < e.offset) {
      hi = probe;
    } else if (offset >= e.offset + e.size) {
      lo = probe + 1;
    } else {
      found = true;
      break;
    }
  }
  if (entries.empty()) return offset;
  ZEM_ASSERT("zem/elf-eh-frame", found);
  const elf_eh_entry &e = entries[probe];
  if (e.removed) return -1;
  // The body begins after the 4-byte length and the 4-byte CIE id or pointer; the field offsets
  // below count from there.
  const uint32_t body = e.offset + 8;
  if (e.is_cie && e.make_personality_relative && offset == body + e.personality_offset) return -2;
  if (!e.is_cie && e.make_relative && offset == body) return -2;
  if (!e.is_cie && e.cie != nullptr && e.cie->make_lsda_relative && offset == body + e.lsda_offset)
    return -2;
  // The first operand serves as a lower bound, so the list must be in ascending order.
  const std::span<const uint32_t> set_loc = e.set_loc_operands();
  if (e.make_relative && !set_loc.empty() && offset >= body + set_loc.front())
    for (uint32_t operand : set_loc)
      if (offset == body + operand) return -2;
  // For an entry moved from 24 to 16 that gains one byte, offset 40 becomes 40 - 24 + 16 + 1 = 33.
  return int64_t{offset} - e.offset + e.new_offset + elf_entry_extra_bytes(e);
}

// Must run after the removed flags are settled. A removed entry gets the offset of its successor:
// sizes 20, removed, 24 give offsets 0, 20, 20 and a total of 44.
uint32_t elf_eh_assign_offsets(elf_eh_frame_section_info &info, unsigned address_size) {
  uint32_t offset = 0;
  for (elf_eh_entry &e : info.entries) {
    e.new_offset = offset;
    offset += elf_output_entry_size(e, address_size);
  }
  return offset;
}

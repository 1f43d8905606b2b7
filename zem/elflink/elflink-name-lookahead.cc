/*
 * Keeps cache fetches running ahead of the loop that merges global symbols, and hands out name
 * hashes worked out earlier where the file's digest has them. The constructor fills a ring of 16
 * names; each at(i) gives out slot i, refills it with symbol i + 16 and moves nearer symbols one
 * stage on. fetch_entry leaves its guess in entries_, where fetch_owner finds it two calls later.
 * Slots are reused modulo 16, so at has to be called once for each symbol, in ascending order from
 * 0.
 */
#include "zem/elflink/elflink-name-lookahead.h"

#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/elf/elf-prefetch-plan.h"
#include "zem/elflink/elflink.h"

const zem_elf32_hashed_name *elf_names_hashed_ahead(const zem_file *file,
                                                    const zem_elf_section_header &symbols,
                                                    uint32_t first_global,
                                                    const zem_elf_section_header *strings) {
  const auto *digest = zem_elf32_digest_of(file);
  if (digest == nullptr || !digest->names || strings == nullptr) return nullptr;
  return digest->names->matching(symbols, first_global, *strings);
}

uint32_t elf_signature_hash(const zem_section_record *group, const char *signature) {
  const zem_file *file = group->owner;
  const auto *digest = zem_elf32_digest_of(file);
  const zem_elf_section_extra *extra = zem_elf_section_data(group);
  if (digest != nullptr && digest->names && extra != nullptr && zem_elf_is_elf_handle(file)) {
    const zem_elf_file_data *data = zem_elf_data(file);
    const uint32_t strings = data->symtab_header.sh_link;
    if (strings < data->section_count) {
      // A group's sh_info is the index of the symbol that signs it. name_hash may still have no
      // answer, and the hash is then worked out from signature itself.
      const std::optional<uint32_t> hash = digest->names->name_hash(
          *data->section_headers[strings], extra->header.sh_info, signature);
      if (hash) return *hash;
    }
  }
  return zem_hash_string(signature);
}

elf_name_lookahead::elf_name_lookahead(const zem_hash_table *table,
                                       const zem_elf_section_header *strings,
                                       const zem_elf_raw_symbol *symbols, uint32_t count,
                                       const zem_elf32_hashed_name *hashed)
    : table_(table),
      strings_(strings),
      symbols_(symbols),
      count_(count),
      hashed_(hashed),
      ring_{},
      entries_{} {
  // No earlier call of at can bring in the first 16 symbols. With a count of 5, slots 5 to 15 keep
  // their null names.
  for (uint32_t i = 0; i < kBucketDistance && i < count_; ++i) {
    ring_[i] = take(i);
    if (ring_[i].name != nullptr) zem_hash_prefetch_bucket(table_, ring_[i].hash);
  }
}

zem_hashed_name elf_name_lookahead::take(uint32_t i) const {
  const uint32_t offset = symbols_[i].st_name;
  // Only a string table's bytes are sure to end in a NUL; a link to any
  // other section (a group keeps its cells there) is left to the merge,
  // which reports it.
  if (table_ == nullptr || strings_ == nullptr || strings_->sh_type != ZEM_SHT_STRTAB ||
      strings_->contents == nullptr || offset == 0 || offset >= strings_->sh_size)
    return {nullptr, 0};
  const char *name = reinterpret_cast<const char *>(strings_->contents) + offset;
  // hashed_ is indexed like symbols_, so both must start at the same symbol. The name points into
  // the section's contents and is not a copy.
  return {name, hashed_ != nullptr ? hashed_[i].hash : zem_hash_string(name)};
}

zem_hashed_name elf_name_lookahead::at(uint32_t i) {
  zem_hashed_name &slot = ring_[i % kBucketDistance];
  // Taken now when the string table was not in memory yet at the time.
  const zem_hashed_name current = slot.name != nullptr ? slot : take(i);
  // Uses the entry that at(i - 2) kept, since i - 2 + kEntryDistance is i + 2.
  fetch_owner(i + kOwnerDistance);
  fetch_entry(i + kEntryDistance);
  const uint32_t chain = i + kChainDistance;
  if (chain < count_ && ring_[chain % kBucketDistance].name != nullptr)
    zem_hash_prefetch_chain(table_, ring_[chain % kBucketDistance].hash);
  const uint32_t ahead = i + kBucketDistance;
  // The slot can be reused because current is a copy. With count_ 20, at(3) takes symbol 19 and
  // at(4) stores a null name.
  slot = ahead < count_ ? take(ahead) : zem_hashed_name{nullptr, 0};
  if (slot.name != nullptr) zem_hash_prefetch_bucket(table_, slot.hash);
  return current;
}

void elf_name_lookahead::fetch_entry(uint32_t i) {
  const zem_link_hash_entry *&kept = entries_[i % kBucketDistance];
  // Cleared before the early returns, or fetch_owner could follow the entry kept for symbol i -
  // 16.
  kept = nullptr;
  if (i >= count_ || ring_[i % kBucketDistance].name == nullptr) return;
  kept = reinterpret_cast<const zem_link_hash_entry *>(
      zem_hash_likely_entry(table_, ring_[i % kBucketDistance].hash));
  if (kept == nullptr) return;
  // The merge reads the entry's ELF fields past its first line, and its key.
  const char *bytes = reinterpret_cast<const char *>(kept);
  __builtin_prefetch(bytes + 64);
  __builtin_prefetch(bytes + sizeof(zem_elf_link_symbol) - 1);
  __builtin_prefetch(kept->root.string);
  if (zem_link_is_defined(kept) && kept->def_section != nullptr)
    __builtin_prefetch(&kept->def_section->owner);
}

void elf_name_lookahead::fetch_owner(uint32_t i) const {
  if (i >= count_) return;
  const zem_link_hash_entry *entry = entries_[i % kBucketDistance];
  if (entry == nullptr) return;
  // These are real reads through def_section, not prefetches, so a null one has to be caught.
  const zem_file *owner = zem_link_is_defined(entry)
                              ? (entry->def_section != nullptr ? entry->def_section->owner : nullptr)
                          : zem_link_is_undefined(entry) ? entry->undef_owner
                                                         : nullptr;
  // The merge reads its flags, the word after its id.
  if (owner != nullptr) __builtin_prefetch(&owner->id + 1);
}

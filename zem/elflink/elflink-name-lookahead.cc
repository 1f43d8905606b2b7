#include "zem/elflink/elflink-name-lookahead.h"

elf_name_lookahead::elf_name_lookahead(const zem_hash_table *table,
                                       const zem_elf_section_header *strings,
                                       const zem_elf_raw_symbol *symbols, uint32_t count)
    : table_(table), strings_(strings), symbols_(symbols), count_(count), ring_{} {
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
  return {name, zem_hash_string(name)};
}

zem_hashed_name elf_name_lookahead::at(uint32_t i) {
  zem_hashed_name &slot = ring_[i % kBucketDistance];
  // Taken now when the string table was not in memory yet at the time.
  const zem_hashed_name current = slot.name != nullptr ? slot : take(i);
  const uint32_t chain = i + kChainDistance;
  if (chain < count_ && ring_[chain % kBucketDistance].name != nullptr)
    zem_hash_prefetch_chain(table_, ring_[chain % kBucketDistance].hash);
  const uint32_t ahead = i + kBucketDistance;
  slot = ahead < count_ ? take(ahead) : zem_hashed_name{nullptr, 0};
  if (slot.name != nullptr) zem_hash_prefetch_bucket(table_, slot.hash);
  return current;
}

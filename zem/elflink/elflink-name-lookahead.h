// The names of an input's global symbols, hashed a few symbols ahead of
// their merge into the link's table.
//
// Nearly every lookup of a new input's symbol misses the cache: at its
// bucket and at the bucket's first entry, both placed by the hash; then the
// merge misses again at what the entry found points to, the section that
// defines the name (most names of a C++ input are defined already) and the
// file that owns it. While one symbol is merged, the bucket of a name some
// symbols on is fetched, the first entry of a nearer one, the entry with the
// hash of a nearer one still, with its defining section, and the owner of
// that section for the nearest; the merge takes the hash it would otherwise
// work out again. Nothing is looked up ahead, only guessed at for fetching:
// the table changes only in the order of the merges. The names' hashes
// come from the worker that read the file ahead when it hashed them.
#pragma once

#include <cstdint>

#include "zem/core/hash.h"
#include "zem/core/linker.h"
#include "zem/elf/elf-name-hashes-ahead.h"
#include "zem/elf/elf.h"

// The hashes that the worker reading `file` ahead worked out for the names
// of the globals of `symbols`, from `first_global` on, with `strings` as
// their string table; null unless it read these very tables.
const zem_elf32_hashed_name *elf_names_hashed_ahead(const zem_file *file,
                                                    const zem_elf_section_header &symbols,
                                                    uint32_t first_global,
                                                    const zem_elf_section_header *strings);

// The hash of `signature`, the name that signs `group`: the one the worker
// reading the group's file ahead worked out when it is the name of the
// global symbol the group names, worked out now otherwise.
uint32_t elf_signature_hash(const zem_section_record *group, const char *signature);

class elf_name_lookahead {
 public:
  // `strings` is the header the symbols name as their string table; names
  // are taken ahead only when it is one, its bytes are in memory and the
  // offset lies inside them. Without a table (null) nothing is taken.
  // `hashed` (null when none) are the symbols' names hashed, by symbol.
  elf_name_lookahead(const zem_hash_table *table, const zem_elf_section_header *strings,
                     const zem_elf_raw_symbol *symbols, uint32_t count,
                     const zem_elf32_hashed_name *hashed);

  // The name of symbol `i` with its hash when it was taken ahead (a null
  // name otherwise); starts the fetches for the symbols after it.
  zem_hashed_name at(uint32_t i);

 private:
  static constexpr uint32_t kBucketDistance = 16;
  static constexpr uint32_t kChainDistance = 8;
  static constexpr uint32_t kEntryDistance = 4;
  static constexpr uint32_t kOwnerDistance = 2;

  zem_hashed_name take(uint32_t i) const;
  // Fetches the entry that symbol `i` will likely find and the section
  // defining it, and keeps the entry for fetching its owner next.
  void fetch_entry(uint32_t i);
  // Fetches the file that owns the entry kept for symbol `i`.
  void fetch_owner(uint32_t i) const;

  const zem_hash_table *table_;
  const zem_elf_section_header *strings_;
  const zem_elf_raw_symbol *symbols_;
  uint32_t count_;
  const zem_elf32_hashed_name *hashed_;
  zem_hashed_name ring_[kBucketDistance];
  const zem_link_hash_entry *entries_[kBucketDistance];
};

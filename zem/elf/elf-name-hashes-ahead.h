// The hashes of the names of an object's global symbols, worked out by a
// worker reading the file ahead. Adding the symbols to the link hashes
// every name, and so does keeping one copy of each group, by the name of
// the symbol that signs it; with these the main thread takes each hash
// instead, as long as the tables it reads are the very ones they came
// from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zem/core/prefetched_file.h"
#include "zem/elf/elfcode.h"

// Where a table lies in the file.
struct zem_elf32_table_place {
  uint32_t offset;
  uint32_t size;
};

// A global symbol's name: its hash, and its place in the string table.
struct zem_elf32_hashed_name {
  uint32_t hash;
  uint32_t offset;
};

class zem_elf32_global_name_hashes {
 public:
  // Reads from `file` the symbol table at `symbols`, whose first
  // `first_global` entries are local, and the string table at `strings`,
  // and hashes the name of each global symbol as the loaded string table
  // holds it: its bytes and a NUL after them. Nothing when a table does
  // not read whole.
  static std::optional<zem_elf32_global_name_hashes> read(const zem_prefetch_source &file, bool big,
                                                          zem_elf32_table_place symbols,
                                                          uint32_t first_global,
                                                          zem_elf32_table_place strings);

  // The names by global symbol, from the first one on, when they were
  // hashed from these two tables with this first global; null otherwise.
  // A name whose offset lies outside the string table has a meaningless
  // hash.
  const zem_elf32_hashed_name *matching(const zem_elf_section_header &symbols,
                                        uint32_t first_global,
                                        const zem_elf_section_header &strings) const;

  // The hash of `name` when it is the name of global symbol `symbol` in
  // the loaded bytes of `strings`, and they are of the string table hashed.
  std::optional<uint32_t> name_hash(const zem_elf_section_header &strings, uint32_t symbol,
                                    const char *name) const;

 private:
  zem_elf32_table_place symbols_{};
  zem_elf32_table_place strings_{};
  uint32_t first_global_ = 0;
  std::vector<zem_elf32_hashed_name> names_;  // by global symbol
};

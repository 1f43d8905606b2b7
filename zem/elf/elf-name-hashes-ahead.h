// The hashes of the names of an object's global symbols, worked out by a
// worker reading the file ahead. Adding the symbols to the link hashes
// every name; with these the main thread takes each hash instead, as long
// as the tables it reads are the very ones they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zem/elf/elfcode.h"

// Where a table lies in the file.
struct zem_elf32_table_place {
  uint32_t offset;
  uint32_t size;
};

class zem_elf32_global_name_hashes {
 public:
  // Reads through `descriptor` the symbol table at `symbols`, whose first
  // `first_global` entries are local, and the string table at `strings`,
  // and hashes the name of each global symbol as the loaded string table
  // holds it: its bytes and a NUL after them. Nothing when a table does
  // not read whole.
  static std::optional<zem_elf32_global_name_hashes> read(int descriptor, bool big,
                                                          zem_elf32_table_place symbols,
                                                          uint32_t first_global,
                                                          zem_elf32_table_place strings);

  // The hashes by global symbol, from the first one on, when they were
  // worked out from these two tables with this first global; null
  // otherwise. A symbol whose name offset lies outside the string table
  // has a meaningless one.
  const uint32_t *matching(const zem_elf_section_header &symbols, uint32_t first_global,
                           const zem_elf_section_header &strings) const;

 private:
  zem_elf32_table_place symbols_{};
  zem_elf32_table_place strings_{};
  uint32_t first_global_ = 0;
  std::vector<uint32_t> hashes_;
};

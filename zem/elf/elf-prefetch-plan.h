// What of a 32-bit ELF relocatable object a link reads on its main thread,
// for reading it ahead on a worker from the file's bytes alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zem/core/prefetched_file.h"
#include "zem/elf/elf-name-hashes-ahead.h"

struct zem_file;

// The header, the section header table and every section the main thread
// reads in small pieces, or again after loading: only the first bytes of
// debugging sections, which the final link's workers read themselves, and
// neither their relocations nor large sections, read whole in few large
// reads. Nothing for a file that is no 32-bit ELF relocatable object with
// its table in place.
std::vector<zem_byte_range> zem_elf32_prefetch_plan(const zem_prefetch_source &file);

// The relocation tables of the sections that are not loaded (debugging
// information, mostly), converted by a worker reading the file ahead:
// loading reads such a table only to check its symbol indexes, against the
// highest one found here.
class zem_elf32_checked_relocs {
 public:
  struct table {
    uint32_t offset;
    uint32_t size;
    uint32_t entry_size;
    uint32_t highest_symbol;
  };
  bool big_endian = false;
  std::vector<table> tables;  // by offset

  // The table at `offset`, when it was read with that size and entry size.
  const table *find(uint32_t offset, uint32_t size, uint32_t entry_size) const;
};

// What a worker reading a 32-bit ELF relocatable object ahead learns of it.
class zem_elf32_object_digest : public zem_prefetch_digest {
 public:
  zem_elf32_checked_relocs relocs;
  std::optional<zem_elf32_global_name_hashes> names;
};

// The digest of a 32-bit ELF relocatable object read ahead; null for other
// files and for objects with neither such tables nor a symbol table.
std::unique_ptr<zem_prefetch_digest> zem_elf32_digest_object(const zem_prefetch_source &file);
// The digest that a worker made of `file` as it read it ahead; null when
// none was made.
const zem_elf32_object_digest *zem_elf32_digest_of(const zem_file *file);

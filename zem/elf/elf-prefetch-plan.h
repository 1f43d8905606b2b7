// What of a 32-bit ELF relocatable object a link reads on its main thread,
// for reading it ahead on a worker from the file's bytes alone.
#pragma once

#include <cstdint>
#include <vector>

#include "zem/core/prefetched_file.h"

// The header, the section header table and every section the main thread
// reads in small pieces, or again after loading, with the relocations of
// debugging sections, which loading reads to check them: only the first
// bytes of debugging sections, which the final link's workers read
// themselves, and no large sections, read whole in few large reads.
// Nothing for a file that is no 32-bit ELF relocatable object with its
// table in place.
std::vector<zem_byte_range> zem_elf32_prefetch_plan(int descriptor, uint64_t file_size);

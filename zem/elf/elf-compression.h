// The ELF side of section compression, installed into the library's
// compression code at start-up.
#pragma once

#include "zem/core/compress.h"

extern const zem_compression_elf_ops zem_elf_compression_ops;

struct zem_elf_section_header;

// The memory in which an output section to be compressed collects its
// bytes, made (zeroed) by whichever writer comes first; null, with the
// error set, when it cannot be allocated.
uint8_t *zem_elf_collected_contents(zem_elf_section_header &header);

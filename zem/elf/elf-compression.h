// The ELF side of section compression, installed into the library's
// compression code at start-up.
#pragma once

#include "zem/core/compress.h"

extern const zem_compression_elf_ops zem_elf_compression_ops;

// The object-file library: one interface over every object-file format.
// Including this header gives every public record and operation.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/archive_write.h"
#include "zem/core/archures.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/format.h"
#include "zem/core/hash.h"
#include "zem/core/heap.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"

// The target's relocation slots for a section of an object handle; -1 and
// "Invalid operation" for handles of any other kind.
int64_t zem_reloc_array_bound(zem_file *handle, zem_section_record *section);
int64_t zem_read_section_relocs(zem_file *handle, zem_section_record *section,
                                zem_reloc_record **relocations, zem_symbol_record **symbols);

// The contents of a link order's section with its relocations applied,
// through the relocation slot of the format that reads the input section
// (or the output's format for other link orders).
uint8_t *zem_fetch_relocated_contents(zem_file *output, zem_link_params *params,
                                      zem_link_order *order, uint8_t *buffer, bool relocatable,
                                      zem_symbol_record **symbols);

// 32 or 64: the width of the handle's addresses.
unsigned zem_arch_width_of(const zem_file *handle);

// Unsigned conversion of `text` in `base`; `end` receives the end of the digits.
uint32_t zem_parse_address(const char *text, const char **end, int base);
// Addresses as eight hex digits; the buffer holds at least 9 characters.
void zem_format_address(const zem_file *handle, char *buffer, uint32_t value);
void zem_print_address(const zem_file *handle, FILE *stream, uint32_t value);

// The readable form of a symbol name as a new heap string (free), or null
// when no demangler reads it: the target's leading character, a leading run
// of '.' and '$' and a version suffix (from the first '@') are kept out of
// the demangling and put back around it.
char *zem_demangle_symbol(const zem_file *handle, const char *name, int32_t options);

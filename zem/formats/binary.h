// The raw binary format: any file read as one ".data" section with start,
// end and size symbols; as output, the loadable contents as a flat memory
// image from the lowest load address. Chosen only by name, never guessed.
#pragma once

#include <cstdint>

#include "zem/core/archive.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"

const zem_target_record *_zem_binary_identify_object(zem_file *handle);
bool _zem_binary_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                    int64_t offset, uint64_t count);
int64_t _zem_binary_symbol_table_size(zem_file *handle);
int64_t _zem_binary_read_symbol_table(zem_file *handle, zem_symbol_record **symbols);
// The three symbols of a raw image's data section: "<prefix><file>_start",
// "_end" and "_size"; -1 with "Memory exhausted" when the pool is.
int64_t _zem_raw_image_symbols(zem_file *handle, const char *prefix, zem_section_record *section,
                               zem_symbol_record **symbols);
void _zem_binary_symbol_summary(zem_file *handle, zem_symbol_record *symbol,
                                zem_symbol_brief *brief);
bool _zem_binary_write_section_bytes(zem_file *handle, zem_section_record *section,
                                     const void *data, int64_t offset, uint64_t count);

// The "binary" record with its own slots and the generic linker.
constexpr zem_target_record zem_binary_record() {
  zem_target_record r =
      zem_with_generic_linker(zem_generic_target_record("binary", ZEM_FLAVOUR_UNKNOWN,
                                                        ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x2,
                                                        0x17B, ' ', 16, 255));
  r.identify_object = _zem_binary_identify_object;
  r.prepare_object = _zem_always_true;
  r.emit_object = _zem_always_true;
  r.read_section_bytes = _zem_binary_read_section_bytes;
  r.symbol_table_size = _zem_binary_symbol_table_size;
  r.read_symbol_table = _zem_binary_read_symbol_table;
  r.symbol_summary = _zem_binary_symbol_summary;
  r.write_section_bytes = _zem_binary_write_section_bytes;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

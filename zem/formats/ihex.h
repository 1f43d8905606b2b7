// The Intel hex format: text records of bytes at 16-bit addresses with
// segment and linear base records. Input files become objects whose
// sections are runs of contiguous data; outputs receive every loaded byte
// of the link in address order. No symbols, no relocations.
#pragma once

#include <cstdint>

#include "zem/core/archive_write.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/formats/image_text.h"

const zem_target_record *_zem_ihex_identify_object(zem_file *handle);
bool _zem_ihex_prepare_object(zem_file *handle);
bool _zem_ihex_emit_object(zem_file *handle);
bool _zem_ihex_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                  int64_t offset, uint64_t count);
bool _zem_ihex_write_section_bytes(zem_file *handle, zem_section_record *section,
                                   const void *data, int64_t offset, uint64_t count);

constexpr zem_target_record zem_ihex_record() {
  zem_target_record r = zem_with_archive_writing(zem_with_generic_linker(zem_generic_target_record(
      "ihex", ZEM_FLAVOUR_IHEX, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0, 0x103, ' ', 16, 0)));
  r.identify_object = _zem_ihex_identify_object;
  r.prepare_object = _zem_ihex_prepare_object;
  r.emit_object = _zem_ihex_emit_object;
  r.read_section_bytes = _zem_ihex_read_section_bytes;
  r.write_section_bytes = _zem_ihex_write_section_bytes;
  r.set_architecture = _zem_image_set_architecture;
  r.symbol_table_size = _zem_zero;
  r.read_symbol_table = _zem_zero;
  r.read_compact_symbols = _zem_invalid_minus_one;
  r.is_local_label = _zem_invalid_false;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

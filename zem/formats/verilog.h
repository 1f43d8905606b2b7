// The Verilog memory image: the loaded bytes of a link as '@address' lines
// followed by lines of up to 16 hex bytes. Output only: no input files, no
// symbols, no relocations.
#pragma once

#include <cstdint>

#include "zem/core/archive.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/formats/image_text.h"

bool _zem_verilog_prepare_object(zem_file *handle);
bool _zem_verilog_emit_object(zem_file *handle);
bool _zem_verilog_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count);

constexpr zem_target_record zem_verilog_record() {
  // The generic linker makes the format usable as a link output.
  zem_target_record r = zem_with_generic_linker(zem_generic_target_record(
      "verilog", ZEM_FLAVOUR_VERILOG, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, ' ', 16, 0));
  r.prepare_object = _zem_verilog_prepare_object;
  r.emit_object = _zem_verilog_emit_object;
  r.write_section_bytes = _zem_verilog_write_section_bytes;
  r.set_architecture = _zem_image_select_architecture;
  r.is_local_label = _zem_invalid_false;
  r.symbol_table_size = _zem_invalid_minus_one;
  r.read_symbol_table = _zem_invalid_minus_one;
  r.read_compact_symbols = _zem_invalid_minus_one;
  r.compact_to_symbol = _zem_invalid_null;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

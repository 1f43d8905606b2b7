// Tektronix extended hex: text records of data at addresses, section
// names with their ranges, and symbols with their kind (absolute, code,
// data; global or local). No relocations.
#pragma once

#include <cstdint>

#include "zem/core/archive_write.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/formats/image_text.h"

const zem_target_record *_zem_tekhex_identify_object(zem_file *handle);
bool _zem_tekhex_prepare_object(zem_file *handle);
bool _zem_tekhex_emit_object(zem_file *handle);
bool _zem_tekhex_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                    int64_t offset, uint64_t count);
bool _zem_tekhex_write_section_bytes(zem_file *handle, zem_section_record *section,
                                     const void *data, int64_t offset, uint64_t count);
int64_t _zem_tekhex_symbol_table_size(zem_file *handle);
int64_t _zem_tekhex_read_symbol_table(zem_file *handle, zem_symbol_record **symbols);
zem_symbol_record *_zem_tekhex_new_symbol(zem_file *handle);

// Builds the format's table of entry points in layers: a generic record, then the generic linker's
// slots, then those for archive writing. The assignments below come last because they replace
// whatever a layer put in those slots; a slot not named here keeps what the layers gave it.
constexpr zem_target_record zem_tekhex_record() {
  zem_target_record r = zem_with_archive_writing(zem_with_generic_linker(zem_generic_target_record(
      "tekhex", ZEM_FLAVOUR_TEKHEX, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, ' ', 16, 0)));
  r.identify_object = _zem_tekhex_identify_object;
  r.prepare_object = _zem_tekhex_prepare_object;
  r.emit_object = _zem_tekhex_emit_object;
  r.read_section_bytes = _zem_tekhex_read_section_bytes;
  r.write_section_bytes = _zem_tekhex_write_section_bytes;
  r.symbol_table_size = _zem_tekhex_symbol_table_size;
  r.read_symbol_table = _zem_tekhex_read_symbol_table;
  r.new_symbol = _zem_tekhex_new_symbol;
  // This hook and the next are shared image code. The printer gives the bare name when `how` is 0
  // and otherwise adds the symbol summary and the section name.
  r.symbol_summary = _zem_image_symbol_summary;
  r.print_symbol = _zem_image_print_symbol;
  // This setter still passes an unknown architecture to the generic one, but then reports success
  // whatever that returned.
  r.set_architecture = _zem_image_set_architecture;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

// Motorola S-records: "srec" reads and writes records with 16-, 24- or
// 32-bit addresses; "symbolsrec" writes the same records after a listing
// of the output's symbols and reads files that begin with such a listing.
// No relocations.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/archive_write.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/formats/image_text.h"

const zem_target_record *_zem_srec_identify_object(zem_file *handle);
const zem_target_record *_zem_symbolsrec_identify_object(zem_file *handle);
bool _zem_srec_prepare_object(zem_file *handle);
bool _zem_srec_emit_object(zem_file *handle);
bool _zem_symbolsrec_emit_object(zem_file *handle);
bool _zem_srec_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                  int64_t offset, uint64_t count);
bool _zem_srec_write_section_bytes(zem_file *handle, zem_section_record *section,
                                   const void *data, int64_t offset, uint64_t count);
int64_t _zem_srec_symbol_table_size(zem_file *handle);
int64_t _zem_srec_read_symbol_table(zem_file *handle, zem_symbol_record **symbols);

constexpr zem_target_record zem_srec_record(const char *name, bool with_symbols) {
  zem_target_record r = zem_with_archive_writing(zem_with_generic_linker(zem_generic_target_record(
      name, ZEM_FLAVOUR_SREC, ZEM_ENDIAN_NONE, ZEM_ENDIAN_NONE, 0x1BF, 0x177, ' ', 16, 0)));
  r.identify_object = with_symbols ? _zem_symbolsrec_identify_object : _zem_srec_identify_object;
  r.prepare_object = _zem_srec_prepare_object;
  r.emit_object = with_symbols ? _zem_symbolsrec_emit_object : _zem_srec_emit_object;
  r.read_section_bytes = _zem_srec_read_section_bytes;
  r.write_section_bytes = _zem_srec_write_section_bytes;
  r.symbol_table_size = _zem_srec_symbol_table_size;
  r.read_symbol_table = _zem_srec_read_symbol_table;
  r.symbol_summary = _zem_image_symbol_summary;
  r.print_symbol = _zem_image_print_symbol;
  r.set_architecture = _zem_image_select_architecture;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

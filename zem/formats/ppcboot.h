// PowerPC boot images of the PC-partition-table kind: a 1024-byte header
// followed by the image. As input, one data section with start, end and
// size symbols; as output, the sections' contents as a memory image by
// virtual address, without a header. Used only when named.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem/core/archive.h"
#include "zem/core/generic_slots.h"
#include "zem/core/linker.h"
#include "zem/core/target.h"
#include "zem/formats/binary.h"
#include "zem/formats/image_text.h"

const zem_target_record *_zem_ppcboot_identify_object(zem_file *handle);
bool _zem_ppcboot_prepare_object(zem_file *handle);
bool _zem_ppcboot_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                     int64_t offset, uint64_t count);
int64_t _zem_ppcboot_read_symbol_table(zem_file *handle, zem_symbol_record **symbols);
bool _zem_ppcboot_set_architecture(zem_file *handle, zem_arch_family architecture,
                                   uint32_t machine);
int _zem_ppcboot_headers_size(zem_file *handle, zem_link_params *params);
bool _zem_ppcboot_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count);
bool _zem_ppcboot_print_private_data(zem_file *handle, FILE *stream);

constexpr zem_target_record zem_ppcboot_record() {
  zem_target_record r = zem_with_generic_linker(zem_generic_target_record(
      "ppcboot", ZEM_FLAVOUR_UNKNOWN, ZEM_ENDIAN_BIG, ZEM_ENDIAN_LITTLE, 0x2, 0x17B, ' ', 16, 0));
  r.identify_object = _zem_ppcboot_identify_object;
  r.prepare_object = _zem_ppcboot_prepare_object;
  r.emit_object = _zem_always_true;
  r.read_section_bytes = _zem_ppcboot_read_section_bytes;
  r.symbol_table_size = _zem_binary_symbol_table_size;
  r.read_symbol_table = _zem_ppcboot_read_symbol_table;
  r.symbol_summary = _zem_image_symbol_summary;
  r.set_architecture = _zem_ppcboot_set_architecture;
  r.headers_size = _zem_ppcboot_headers_size;
  r.write_section_bytes = _zem_ppcboot_write_section_bytes;
  r.print_file_private_data = _zem_ppcboot_print_private_data;
  // Releases the link hash table of an output.
  r.release_format_data = _zem_archive_teardown;
  return r;
}

// The Verilog memory image: chunks queued as sections are written, lines
// written on close.
#include "zem/formats/verilog.h"

#include <cstdio>
#include <string>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/formats/image_text.h"

namespace {

constexpr uint32_t kBytesPerLine = 16;

zem_image_chunks *chunks_of(zem_file *handle) {
  return static_cast<zem_image_chunks *>(handle->format_data);
}

}  // namespace

// Must run before the other two entry points, which take `format_data` to be the chunk queue. The
// zeroed block is already a valid empty queue, since a null tail is what marks it empty.
bool _zem_verilog_prepare_object(zem_file *handle) {
  hex_table_init();
  handle->format_data = zem_pool_zalloc(handle, sizeof(zem_image_chunks));
  if (handle->format_data == nullptr) zem_set_error(ZEM_ERR_NO_MEMORY);
  return handle->format_data != nullptr;
}

bool _zem_verilog_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count) {
  // Nothing to write and sections that are not loaded count as success, so the linker can pass any
  // section here.
  if (count == 0 || !_zem_image_section_is_loaded(section)) return true;
  return _zem_queue_image_chunk(handle, chunks_of(handle),
                                section->load_address + static_cast<uint32_t>(offset), data,
                                count);
}

bool _zem_verilog_emit_object(zem_file *handle) {
  // Sorting makes the addresses ascend whatever order the sections were written in. Each chunk
  // gets its own address line, even when it directly follows the one before.
  for (const zem_image_chunk *chunk : _zem_sorted_image_chunks(*chunks_of(handle))) {
    char address[16];
    snprintf(address, sizeof address, "@%08X\r\n", chunk->address);
    // Every line is checked: a lost address line would shift all the
    // bytes after it.
    if (!_zem_write_image_text(handle, address)) return false;
    for (uint32_t done = 0; done < chunk->count;) {
      // A chunk of 35 bytes gives lines of 16, 16 and 3; the last line is not padded.
      const uint32_t now = chunk->count - done < kBytesPerLine ? chunk->count - done : kBytesPerLine;
      std::string line;
      for (uint32_t i = 0; i < now; ++i) {
        _zem_append_hex_byte(line, chunk->data[done + i]);
        line += ' ';
      }
      line += "\r\n";
      if (!_zem_write_image_text(handle, line)) return false;
      done += now;
    }
  }
  return true;
}

// The generic slot fillers that are not templates.
#include "zem/core/generic_slots.h"

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/zemio.h"

// Supplies fixed replies for features a format lacks, and plain section I/O and a label test for
// formats without special needs. Section reads and writes both move the handle to the section's
// file position plus an offset and then transfer the bytes, so they change the handle's position.
// Requests for zero bytes succeed without touching the file. Reads are checked against the
// section's size first, and a refused one sets an error.
const zem_target_record *_zem_wrong_format(zem_file *) {
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return nullptr;
}

int64_t _zem_one_null_pointer(zem_file *, zem_section_record *) {
  return sizeof(zem_reloc_record *);
}

int64_t _zem_no_relocs(zem_file *, zem_section_record *, zem_reloc_record **relocs,
                       zem_symbol_record **) {
  relocs[0] = nullptr;
  return 0;
}

bool _zem_window_abort(zem_file *, zem_section_record *, zem_window *, int64_t, uint64_t) {
  ZEM_ABORT("zem/libzem", "_zem_window_abort");
}

bool _zem_generic_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                     int64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (section->compress_status == ZEM_COMPRESS_IN_MEMORY ||
      section->compress_status == ZEM_COMPRESS_STORED) {
    _zem_emit_message(zem_translate("%B: unable to get decompressed section %A"), handle, section);
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  const uint64_t available = handle->direction != ZEM_DIR_WRITE && section->size_before_relax != 0
                                 ? section->size_before_relax
                                 : section->size;
  // Subtracting, instead of adding offset and count, avoids overflow. With 16 bytes available,
  // offset 12 and count 8, the 8 exceeds the 4 left and the read is refused.
  if (offset < 0 || static_cast<uint64_t>(offset) > available || count > available - static_cast<uint64_t>(offset)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  if (zem_set_position(handle, section->file_position + offset, 0) != 0) return false;
  if (zem_read_bytes(buffer, static_cast<int64_t>(count), handle) == static_cast<int64_t>(count))
    return true;
  // An archive member ends without an error of its own: a short read there
  // is a truncated file like any other.
  if (zem_current_error() == ZEM_ERR_NONE) zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return false;
}

bool _zem_generic_write_section_bytes(zem_file *handle, zem_section_record *section,
                                      const void *data, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (zem_set_position(handle, section->file_position + offset, 0) != 0) return false;
  return zem_write_bytes(data, static_cast<int64_t>(count), handle) == static_cast<int64_t>(count);
}

bool _zem_generic_is_local_label(zem_file *handle, const char *name) {
  // A name such as L1 is local when the target's leading character is an underscore; otherwise one
  // such as .L1 is.
  const char local = handle->target->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == local;
}

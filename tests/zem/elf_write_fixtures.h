// A test ELF format record with hooks of its own, and output handles of
// that format in memory, for the tests of ELF layout, writing, merging and
// compression.
#pragma once

#include <memory>

#include "zem/core/zem.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"
#include "zem/elf/elf32.h"
#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace elfwrite_test {

struct TestElfFormat {
  zem_elf_target_hooks hooks = zem_elf32_generic_hooks;
  zem_target_record record;

  explicit TestElfFormat(const zem_target_record &base = zem_elf32_big_target)
      : record(zem_elf32_with_writing_slots(zem_elf32_generic_record(base))) {
    record.backend_data = &hooks;
  }
};

// Frees a handle without writing it, releasing its format data first.
struct ElfHandleCloser {
  void operator()(zem_file *handle) const {
    if (handle == nullptr) return;
    if (handle->format_data != nullptr) handle->target->release_format_data(handle);
    zem_close_handle_unwritten(handle);
  }
};
using Handle = std::unique_ptr<zem_file, ElfHandleCloser>;

// An in-memory handle of the test format with its ELF data, direction as asked.
inline Handle elf_handle(TestElfFormat &format, zem_io_direction direction = ZEM_DIR_WRITE) {
  Handle handle(zemtest::memory_output(&format.record));
  handle->direction = direction;
  zem_elf_make_obj_data(handle.get());
  return handle;
}

// A section whose stored bytes are held in memory.
inline zem_section_record *memory_section(zem_file *handle, const char *name, uint8_t *bytes,
                                          uint32_t size, uint32_t flags = 0) {
  zem_section_record *s = zem_add_section(handle, name);
  s->flags |= ZEM_SEC_HAS_CONTENTS | ZEM_SEC_IN_MEMORY | flags;
  s->contents = bytes;
  s->size = size;
  return s;
}

// A section whose stored bytes sit in the handle's memory file at `position`.
inline zem_section_record *stored_section(zem_file *handle, const char *name,
                                          const uint8_t *bytes, uint32_t size,
                                          int64_t position) {
  const unsigned direction = handle->direction;
  handle->direction = ZEM_DIR_BOTH;
  zem_set_position(handle, position, SEEK_SET);
  zem_write_bytes(bytes, size, handle);
  handle->direction = direction;
  zem_section_record *s = zem_add_section(handle, name);
  s->flags |= ZEM_SEC_HAS_CONTENTS;
  s->file_position = position;
  s->size = size;
  return s;
}

}  // namespace elfwrite_test

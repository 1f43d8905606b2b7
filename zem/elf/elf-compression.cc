// The ELF side of section compression: the file class and the section
// header fields that the format-neutral compression code reads and sets.
#include "zem/elf/elf-compression.h"

#include "zem/core/heap.h"
#include "zem/elf/elf.h"

namespace {

bool is_64bit(const zem_file *handle) { return zem_elf_layout_of(handle)->elf_class == 2; }

uint32_t *section_flags(zem_section_record *section) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  return extra != nullptr ? &extra->header.sh_flags : nullptr;
}

// An output section to be compressed has no file position yet and collects
// its bytes in memory.
bool gathered_contents(zem_section_record *output_section, uint8_t **contents, uint32_t *size) {
  zem_elf_section_extra *extra = zem_elf_section_data(output_section);
  if (extra == nullptr || extra->header.sh_offset != -1) return false;
  // Only a section marked for compression may gather its bytes.
  *contents = (output_section->flags & ZEM_SEC_COMPRESS_ON_OUTPUT) != 0
                  ? zem_elf_collected_contents(extra->header)
                  : nullptr;
  *size = extra->header.sh_size;
  return true;
}

}  // namespace

uint8_t *zem_elf_collected_contents(zem_elf_section_header &header) {
  if (header.contents == nullptr)
    header.contents = static_cast<uint8_t *>(zem_heap_zalloc(header.sh_size != 0 ? header.sh_size : 1));
  return header.contents;
}

const zem_compression_elf_ops zem_elf_compression_ops = {is_64bit, section_flags,
                                                         gathered_contents};

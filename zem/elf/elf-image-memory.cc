// An ELF image read out of a running target's memory through a caller's
// read function: the loadable segments are put back at their file
// offsets, and the result is a new in-memory handle for recognition.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

using ReadMemory = int (*)(uint32_t address, uint8_t *buffer, uint32_t length);

// The callback returns 0 for success or an error number. That number goes into errno before the
// system-call error is set, so a caller can report the cause.
bool read_target(ReadMemory read, uint32_t address, uint8_t *buffer, uint32_t length) {
  const int result = read(address, buffer, length);
  if (result == 0) return true;
  errno = result;
  zem_set_error(ZEM_ERR_SYSTEM_CALL);
  return false;
}

// Clears the low bits, which needs a power-of-two align: 0x1234 with 0x1000 gives 0x1000. An align
// of 0 or 1 leaves the value as it is.
uint32_t mask_down(uint32_t value, uint32_t align) {
  return align > 1 ? value & ~(align - 1) : value;
}

}  // namespace

// Sizes the image from the program headers, copies each loadable segment to its file offset and
// wraps the buffer in a read-only handle with templ's target. On failure it returns null with
// load_bias_out untouched. A size_hint of 0 leaves only the page rule to extend the image.
zem_file *zem_elf_read_image_from_memory(zem_file *templ, uint32_t header_address,
                                         uint32_t size_hint, uint32_t *load_bias_out,
                                         ReadMemory read) {
  uint8_t raw[52];
  if (!read_target(read, header_address, raw, sizeof raw)) return nullptr;
  const bool big = templ->target->header_byte_order == ZEM_ENDIAN_BIG;
  if (memcmp(raw, "\177ELF", 4) != 0 || raw[ZEM_EI_VERSION] != 1 || raw[ZEM_EI_CLASS] != 1 ||
      raw[ZEM_EI_DATA] != (big ? 2 : 1)) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  zem_elf_file_header eh;
  zem_elf32_swap_file_header_in(templ, raw, &eh);
  if (eh.e_phentsize != 32 || eh.e_phnum == 0) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  std::vector<uint8_t> external(size_t{eh.e_phnum} * 32);
  std::vector<zem_elf_program_header> phdrs(eh.e_phnum);
  // Assumes the program headers are mapped at the same distance from the ELF header as in the
  // file.
  if (!read_target(read, header_address + eh.e_phoff, external.data(),
                   static_cast<uint32_t>(external.size())))
    return nullptr;

  uint64_t image_size = 0;
  const zem_elf_program_header *last = nullptr;
  const zem_elf_program_header *first = nullptr;
  uint32_t load_bias = 0;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    zem_elf_program_header &p = phdrs[i];
    zem_elf32_swap_program_header_in(templ, &external[size_t{i} * 32], &p);
    if (p.p_type != ZEM_PT_LOAD) continue;
    // Summed in 64 bits, so a large offset plus size cannot wrap and pass for a small end.
    const uint64_t end = uint64_t{p.p_offset} + p.p_filesz;
    if (end > image_size) {
      image_size = end;
      last = &p;
    }
    // The segment whose page holds file offset 0 also maps the ELF header, which ties link
    // addresses to memory. With the header at 0x40000000 and p_vaddr 0x08048000, the bias is
    // 0x37fb8000. If no segment qualifies, the bias stays 0.
    if (first == nullptr && mask_down(p.p_offset, p.p_align) == 0) {
      first = &p;
      load_bias = header_address - mask_down(p.p_vaddr, p.p_align);
    }
  }
  if (image_size == 0) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }

  const uint64_t table_end = eh.e_shoff != 0 && eh.e_shnum != 0 && eh.e_shentsize != 0
                                 ? uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * eh.e_shentsize
                                 : 0;
  // When p_memsz exceeds p_filesz, the memory after the file contents is zero-initialised data, so
  // no section table can be expected there.
  if (table_end != 0 && last->p_filesz == last->p_memsz) {
    const uint64_t segment_end = uint64_t{last->p_offset} + last->p_filesz;
    const uint32_t page = zem_elf_hooks_of(templ)->min_page_size;
    if (table_end <= size_hint) {
      // The hint never shrinks the image below its segments' contents.
      image_size = std::max<uint64_t>(image_size, size_hint);
    } else if (page > 1 && table_end > segment_end &&
               table_end <= ((segment_end + page - 1) / page) * page) {
      image_size = table_end;
    }
  }
  if (image_size > 0xffffffffull) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return nullptr;
  }

  // Zero-filled, so gaps between segments read as zeros.
  std::unique_ptr<uint8_t, decltype(&free)> image(
      static_cast<uint8_t *>(calloc(1, static_cast<size_t>(image_size))), free);
  if (image == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  for (const zem_elf_program_header &p : phdrs) {
    if (p.p_type != ZEM_PT_LOAD) continue;
    // The first segment is stretched back to offset 0 and the last one on to image_size, picking
    // up headers and any section table outside their stated contents.
    const uint64_t start = &p == first ? 0 : p.p_offset;
    const uint64_t end = &p == last ? image_size : uint64_t{p.p_offset} + p.p_filesz;
    if (end <= start) continue;
    // Moves back by p_offset to match a start of 0; unsigned wraparound keeps the sum right for a
    // bias that stands for a downward move.
    const uint32_t from = load_bias + p.p_vaddr - (&p == first ? p.p_offset : 0);
    if (!read_target(read, from, image.get() + start, static_cast<uint32_t>(end - start)))
      return nullptr;
  }
  // The section table was not captured, so the header must stop pointing at it. All three fields
  // go together: recognition refuses a zero e_shnum with a nonzero e_shstrndx.
  if (image_size < table_end) {
    const zem_target_record *t = templ->target;
    t->write_header_32(0, raw + 32);  // e_shoff
    t->write_header_16(0, raw + 48);  // e_shnum
    t->write_header_16(0, raw + 50);  // e_shstrndx
  }
  // Copied after the segments so that the edited header replaces the one read from memory.
  memcpy(image.get(), raw, std::min<uint64_t>(sizeof raw, image_size));

  zem_file *handle = _zem_new_handle();
  if (handle == nullptr) return nullptr;
  auto *buffer = new (std::nothrow) zem_memory_buffer{static_cast<uint32_t>(image_size), nullptr};
  const char *name = "<in-memory>";
  handle->file_name = static_cast<char *>(malloc(strlen(name) + 1));
  if (buffer == nullptr || handle->file_name == nullptr) {
    delete buffer;
    _zem_free_handle(handle);
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  strcpy(handle->file_name, name);
  // Ownership passes to the buffer only once every allocation has succeeded; until then the early
  // returns free the image.
  buffer->data = image.release();
  handle->target = templ->target;
  handle->stream = buffer;
  handle->io_ops = &zem_memory_io_ops;
  handle->origin = 0;
  handle->file_flags = ZEM_F_IN_MEMORY;
  handle->direction = ZEM_DIR_READ;
  handle->modification_time = static_cast<int32_t>(time(nullptr));
  handle->has_modification_time = 1;
  if (load_bias_out != nullptr) *load_bias_out = load_bias;
  return handle;
}

// Goes through the target's hook, so a format can supply its own reader.
zem_file *zem_elf_image_from_memory(zem_file *templ, uint32_t header_address, uint32_t size,
                                    uint32_t *load_bias_out, ReadMemory read) {
  return zem_elf_hooks_of(templ)->read_image_from_memory(templ, header_address, size,
                                                         load_bias_out, read);
}

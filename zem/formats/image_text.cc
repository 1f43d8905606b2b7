// What the image formats share.
#include "zem/formats/image_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"

// These helpers serve both directions of the image formats. For output, a chunk queue copies
// section bytes as they arrive and hands them back in address order. For input, the text reader
// feeds a format's scan, which builds sections from adjoining data; the bytes are decoded on the
// first read and then kept with the section. Loading wraps prepare and scan so that a failed scan
// leaves the handle ready for another format to try. Chunks, names and copied bytes live in the
// handle's pool, so nothing here frees them.
bool _zem_queue_image_chunk(zem_file *handle, zem_image_chunks *chunks, uint32_t address,
                            const void *data, uint64_t count) {
  if (count == 0) return true;
  if (count > UINT32_MAX) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return false;
  }
  auto *chunk = static_cast<zem_image_chunk *>(zem_pool_alloc(handle, sizeof(zem_image_chunk)));
  auto *copy = static_cast<uint8_t *>(zem_pool_alloc(handle, count));
  if (chunk == nullptr || copy == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  // The bytes are copied because they are written out long after this call, when the caller may
  // have reused its buffer.
  memcpy(copy, data, count);
  *chunk = {nullptr, copy, address, static_cast<uint32_t>(count)};
  if (chunks->tail != nullptr)
    chunks->tail->next = chunk;
  else
    chunks->head = chunk;
  chunks->tail = chunk;
  return true;
}

std::vector<const zem_image_chunk *> _zem_sorted_image_chunks(const zem_image_chunks &chunks) {
  std::vector<const zem_image_chunk *> sorted;
  for (const zem_image_chunk *c = chunks.head; c != nullptr; c = c->next) sorted.push_back(c);
  // Stability keeps chunks with the same address in the order in which they were queued.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const zem_image_chunk *a, const zem_image_chunk *b) {
                     return a->address < b->address;
                   });
  return sorted;
}

zem_section_record *_zem_image_data_section(zem_file *handle, zem_section_record *current,
                                            uint32_t address, uint32_t length, int64_t position,
                                            bool *failed) {
  *failed = false;
  // Data that starts exactly where the current section ends extends it: a section at 0x100 of size
  // 0x10 takes a record at 0x110. The 64-bit sum keeps a section that ends at 2^32 from matching
  // address 0.
  if (current != nullptr && uint64_t{current->address} + current->size == address) {
    current->size += length;
    return current;
  }
  // The name uses the count before the new section is added, so the first section of an empty
  // handle is ".sec1".
  const char *name = _zem_image_pool_copy(handle, ".sec" + std::to_string(handle->section_count + 1));
  zem_section_record *section =
      name != nullptr ? zem_add_section_with_flags(
                            handle, name, ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS)
                      : nullptr;
  if (section == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    *failed = true;
    return nullptr;
  }
  section->address = section->load_address = address;
  section->size = length;
  // Set just once, from the first record; later records extend the size and leave the position
  // alone.
  section->file_position = position;
  return section;
}

const char *_zem_image_pool_copy(zem_file *handle, std::string_view text) {
  auto *copy = static_cast<char *>(zem_pool_alloc(handle, text.size() + 1));
  if (copy == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

bool _zem_read_decoded_section(zem_file *handle, zem_section_record *section, void *buffer,
                               int64_t offset, uint64_t count, zem_image_decoder decode) {
  if (count == 0) return true;
  // The offset is checked first so that the subtraction cannot wrap. With size 0x20 and offset
  // 0x18, a count of 8 passes and 9 is refused.
  if (offset < 0 || static_cast<uint64_t>(offset) > section->size ||
      count > section->size - static_cast<uint64_t>(offset)) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  // A failed decoding keeps nothing, so the next read tries again.
  if (section->format_section_data == nullptr) {
    // The whole section is decoded even for a small read, and later reads copy from the kept
    // block.
    section->format_section_data = decode(handle, section);
    if (section->format_section_data == nullptr) return false;
  }
  memcpy(buffer, static_cast<const uint8_t *>(section->format_section_data) + offset, count);
  return true;
}

void _zem_append_hex_byte(std::string &out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The high digit comes first: 0x3C gives "3C".
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

bool _zem_write_image_text(zem_file *handle, std::string_view text) {
  return zem_write_bytes(text.data(), static_cast<int64_t>(text.size()), handle) ==
         static_cast<int64_t>(text.size());
}

std::string _zem_printable_char(unsigned char c) {
  if (char_has(c, CHAR_PRINT)) return std::string(1, static_cast<char>(c));
  char text[8];
  // A backslash and three octal digits, as in "\001" or "\377", fit in the array with their
  // closing null.
  snprintf(text, sizeof text, "\\%03o", c);
  return text;
}

zem_text_reader::zem_text_reader(zem_file *handle, int64_t start)
    : handle_(handle), start_(start) {}

bool zem_text_reader::fill() {
  if (at_end_) return false;
  // The seek waits for the first fill. Later fills continue from the handle's own position, so
  // nothing else may move it while the reader is in use.
  if (!seeked_) {
    seeked_ = true;
    if (zem_set_position(handle_, start_, 0) != 0) {
      at_end_ = failed_ = true;
      return false;
    }
  }
  const zem_error_code before = zem_current_error();
  // Cleared so that an error seen after the read belongs to this read.
  zem_set_error(ZEM_ERR_NONE);
  const int64_t got = zem_read_bytes(buffer_, sizeof buffer_, handle_);
  // A short read marks the end, but the bytes it did bring are still handed out before get returns
  // -1.
  if (got <= 0 || static_cast<size_t>(got) < sizeof buffer_) {
    at_end_ = true;
    // The end of the file is no error; a failed read is.
    if (got < 0 || zem_current_error() == ZEM_ERR_SYSTEM_CALL) {
      failed_ = true;
      zem_set_error(ZEM_ERR_SYSTEM_CALL);
      return false;
    }
    zem_set_error(before);
  }
  next_ = 0;
  size_ = got > 0 ? static_cast<size_t>(got) : 0;
  return size_ > 0;
}

int zem_text_reader::get() {
  if (next_ == size_ && !fill()) return -1;
  ++consumed_;
  // The cast keeps byte 0xFF as 255, distinct from the -1 that marks the end.
  return static_cast<unsigned char>(buffer_[next_++]);
}

// On failure the characters already taken stay consumed and out is partly filled.
bool zem_text_reader::take(char *out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int c = get();
    if (c < 0) return false;
    out[i] = static_cast<char>(c);
  }
  return true;
}

bool _zem_image_set_architecture(zem_file *handle, zem_arch_family architecture,
                                 uint32_t machine) {
  // The unknown architecture is accepted even if the generic setter refuses it, since an image
  // need not name a machine.
  return _zem_generic_set_arch_and_machine(handle, architecture, machine) ||
         architecture == ZEM_ARCH_UNKNOWN;
}

bool _zem_image_select_architecture(zem_file *handle, zem_arch_family architecture,
                                    uint32_t machine) {
  if (architecture == ZEM_ARCH_UNKNOWN) {
    zem_attach_arch_record(handle, &zem_unknown_arch);
    return true;
  }
  return _zem_generic_set_arch_and_machine(handle, architecture, machine);
}

void _zem_image_symbol_summary(zem_file *, zem_symbol_record *symbol, zem_symbol_brief *brief) {
  zem_fill_symbol_info(symbol, brief);
}

void _zem_image_print_symbol(zem_file *handle, FILE *stream, zem_symbol_record *symbol, int how) {
  if (how == 0) {
    fputs(symbol->name, stream);
    return;
  }
  zem_print_symbol_summary(handle, stream, symbol);
  fprintf(stream, " %-5s %s", symbol->section != nullptr ? symbol->section->name : "",
          symbol->name);
}

bool _zem_image_load_object(zem_file *handle, bool (*prepare)(zem_file *),
                            bool (*scan)(zem_file *)) {
  // Saved before prepare replaces it, so that a failed scan can put it back.
  void *previous = handle->format_data;
  if (!prepare(handle)) return false;
  handle->symbol_count = 0;
  if (scan(handle)) return true;
  // Sections made before the scan failed are dropped, or they would mix with those of the next
  // format tried.
  zem_reset_section_list(handle);
  handle->symbol_count = 0;
  handle->format_data = previous;
  return false;
}

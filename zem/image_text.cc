// Pieces shared by the text image formats.
#include "zem/image_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/chars.h"
#include "zem/errors.h"
#include "zem/symbols.h"
#include "zem/zemio.h"

// Appends a private copy of the data to the queue, so the caller may reuse its buffer at once.
// Node and copy both come from the file's pool and are not freed singly; nothing is linked in
// until both allocations have succeeded.
bool _zem_queue_image_chunk(zem_file *handle, zem_image_chunks *chunks, uint32_t address,
                            const void *data, uint64_t count) {
  if (count == 0) return true;
  // The chunk keeps its length in 32 bits, so a larger count is refused before the cast below
  // could cut it short.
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
  memcpy(copy, data, count);
  *chunk = {nullptr, copy, address, static_cast<uint32_t>(count)};
  if (chunks->tail != nullptr)
    chunks->tail->next = chunk;
  else
    chunks->head = chunk;
  chunks->tail = chunk;
  return true;
}

// The vector borrows the queued chunks and leaves the list in its written order.
std::vector<const zem_image_chunk *> _zem_sorted_image_chunks(const zem_image_chunks &chunks) {
  std::vector<const zem_image_chunk *> sorted;
  for (const zem_image_chunk *c = chunks.head; c != nullptr; c = c->next) sorted.push_back(c);
  // The sort has to be stable: of two chunks at the same address, the one written later also comes
  // out later.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const zem_image_chunk *a, const zem_image_chunk *b) {
                     return a->address < b->address;
                   });
  return sorted;
}

void _zem_append_hex_byte(std::string &out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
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
  // A newline becomes `\012`. Three octal digits hold any byte, so the text takes four characters
  // and the terminator.
  snprintf(text, sizeof text, "\\%03o", c);
  return text;
}

zem_text_reader::zem_text_reader(zem_file *handle, int64_t start)
    : handle_(handle), start_(start) {}

// Refills the buffer and returns false when no byte is left. The seek waits for the first call,
// and `at_end_` stops further reads after the end or a failure.
bool zem_text_reader::fill() {
  if (at_end_) return false;
  if (!seeked_) {
    seeked_ = true;
    if (zem_set_position(handle_, start_, 0) != 0) {
      at_end_ = failed_ = true;
      return false;
    }
  }
  // The error code is cleared so that an old system-call error is not mistaken for a failure of
  // this read; a plain end of file puts the old code back.
  const zem_error_code before = zem_current_error();
  zem_set_error(ZEM_ERR_NONE);
  const int64_t got = zem_read_bytes(buffer_, sizeof buffer_, handle_);
  // A short read means the end was reached, but the bytes it did bring are still handed out.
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

// Bytes come back as 0 to 255, so a 0xFF in the file stays distinct from the -1 for end or
// failure.
int zem_text_reader::get() {
  if (next_ == size_ && !fill()) return -1;
  ++consumed_;
  return static_cast<unsigned char>(buffer_[next_++]);
}

// On false, the bytes before the end have already been consumed and stored in `out`.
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
  return _zem_generic_set_arch_and_machine(handle, architecture, machine) ||
         architecture == ZEM_ARCH_UNKNOWN;
}

bool _zem_image_select_architecture(zem_file *handle, zem_arch_family architecture,
                                    uint32_t machine) {
  // An unknown architecture gets its record attached directly, without asking the generic setter.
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

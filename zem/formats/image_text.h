// What the image formats share (Intel hex, S-records, Tektronix hex,
// Verilog, ppcboot): the queue of output chunks sorted by address, the
// sections made from runs of data and their decoding on first read, a
// buffered character reader for scanning records, the text of an
// unexpected character, writing a finished record in one call, and the
// slot functions several format records use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zem/core/archures.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"

// One piece of contents written to an output, kept until the close.
struct zem_image_chunk {
  zem_image_chunk *next;
  const uint8_t *data;  // a pool copy
  uint32_t address;
  uint32_t count;
};

// The chunks in arrival order; they are put in address order when written.
struct zem_image_chunks {
  zem_image_chunk *head;
  zem_image_chunk *tail;
};

// True for the sections whose bytes go into an image: allocated and loaded.
inline bool _zem_image_section_is_loaded(const zem_section_record *section) {
  return (section->flags & (ZEM_SEC_ALLOC | ZEM_SEC_LOAD)) == (ZEM_SEC_ALLOC | ZEM_SEC_LOAD);
}

// Queues a pool copy of `count` bytes at `address`. Nothing is queued for a
// count of 0; false (with "Memory exhausted") when the pool is exhausted.
bool _zem_queue_image_chunk(zem_file *handle, zem_image_chunks *chunks, uint32_t address,
                            const void *data, uint64_t count);
// The chunks sorted by address; equal addresses keep their arrival order.
std::vector<const zem_image_chunk *> _zem_sorted_image_chunks(const zem_image_chunks &chunks);

// Slots shared by the image formats. The generic architecture setter that
// also accepts "unknown"; a setter for which "unknown" selects the default
// record; the generic symbol summary; a symbol printed as its name alone
// (how 0) or as value, flags, section and name.
bool _zem_image_set_architecture(zem_file *handle, zem_arch_family architecture,
                                 uint32_t machine);
bool _zem_image_select_architecture(zem_file *handle, zem_arch_family architecture,
                                    uint32_t machine);
void _zem_image_symbol_summary(zem_file *handle, zem_symbol_record *symbol,
                               zem_symbol_brief *brief);
void _zem_image_print_symbol(zem_file *handle, FILE *stream, zem_symbol_record *symbol, int how);

// Data read at `address` from the record at file position `position`: it
// extends `current` when it follows it directly, else starts a new section
// ".sec<n>" of the handle. The section that takes the next data, or null
// (with `failed` set) and "Memory exhausted".
zem_section_record *_zem_image_data_section(zem_file *handle, zem_section_record *current,
                                            uint32_t address, uint32_t length, int64_t position,
                                            bool *failed);
// A pool copy of `text`; null with "Memory exhausted".
const char *_zem_image_pool_copy(zem_file *handle, std::string_view text);
// Makes a recognised text input an object: `prepare` gives it its format
// data, `scan` reads its records into sections (and symbols). When the scan
// fails the sections, symbols and format data the handle had before are put
// back, so that recognition can try the next format.
bool _zem_image_load_object(zem_file *handle, bool (*prepare)(zem_file *),
                            bool (*scan)(zem_file *));
// Reads a section of a hex input: the section's records are decoded once by
// `decode` into a pool block kept with the section, then copied.
using zem_image_decoder = uint8_t *(*)(zem_file *handle, zem_section_record *section);
bool _zem_read_decoded_section(zem_file *handle, zem_section_record *section, void *buffer,
                               int64_t offset, uint64_t count, zem_image_decoder decode);

// Appends two upper-case hex digits.
void _zem_append_hex_byte(std::string &out, uint8_t byte);
// Writes `text` with one write call; false on a short write.
bool _zem_write_image_text(zem_file *handle, std::string_view text);

// A character written into a message: itself when printable, else a
// backslash and three octal digits.
std::string _zem_printable_char(unsigned char c);

// Reads a handle's text from a position onwards, a piece at a time, and
// counts lines.
class zem_text_reader {
 public:
  zem_text_reader(zem_file *handle, int64_t start);
  // The next character, or -1 at the end of the file or on a read error.
  int get();
  // `count` characters into `out`; false when fewer remain.
  bool take(char *out, size_t count);
  // The file position of the next character.
  int64_t position() const { return start_ + consumed_; }
  // True when the reading stopped at an I/O error (the error is set).
  bool failed() const { return failed_; }

 private:
  bool fill();

  zem_file *handle_;
  int64_t start_;
  int64_t consumed_ = 0;
  size_t next_ = 0;
  size_t size_ = 0;
  bool seeked_ = false;
  bool at_end_ = false;
  bool failed_ = false;
  char buffer_[8192];
};

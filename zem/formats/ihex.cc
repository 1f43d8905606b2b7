// The Intel hex format: scanning and decoding records, and writing the
// queued output chunks as records of at most 16 bytes.
#include "zem/formats/ihex.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/formats/image_text.h"

namespace {

// Reading takes two passes over the text. The scan checks the records up to the end record and
// turns runs of adjoining data into sections that remember where their first record starts; the
// bytes are decoded from that place when a section is first read. Writing is deferred as well:
// section writes queue copies in format_data, and emitting sorts them by address and prints the
// records. The prepare step must therefore come before section writes and emission, and the queue
// must be complete before emission.
constexpr unsigned kHeaderChars = 8;
// The length field is one byte, so a body has at most 255 data bytes and a checksum byte, two
// digits each: 512 characters. This bound lets a record be read without a further length check.
constexpr unsigned kMaxBodyChars = 2 * 255 + 2;
constexpr unsigned kOutputBytes = 16;

enum RecordType : unsigned {
  kData = 0,
  kEndOfFile = 1,
  kSegmentBase = 2,
  kSegmentStart = 3,
  kLinearBase = 4,
  kLinearStart = 5,
};

struct IhexData {
  zem_image_chunks chunks;
};

IhexData *data_of(zem_file *handle) { return static_cast<IhexData *>(handle->format_data); }

// Both characters must already have passed first_non_hex. The digits "3C" give 3 * 16 + 12 = 60.
unsigned byte_at(const char *digits) {
  return hex_value(static_cast<unsigned char>(digits[0])) * 16 +
         hex_value(static_cast<unsigned char>(digits[1]));
}

// The index of the first character that is not a hex digit, or -1.
int first_non_hex(const char *text, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!hex_is_digit(static_cast<unsigned char>(text[i]))) return static_cast<int>(i);
  return -1;
}

// Like the other reporting helpers, this returns false so that a caller can report and fail in one
// return statement.
bool unexpected(zem_file *handle, unsigned line, unsigned char c) {
  _zem_emit_message(zem_translate("%B:%d: unexpected character `%s' in Intel Hex file"), handle,
                    line, _zem_printable_char(c).c_str());
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

bool bad_value(zem_file *handle, const char *format, unsigned line) {
  _zem_emit_message(zem_translate(format), handle, line);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// A record cut short by the end of the file; a read error stands as it is.
bool truncated(zem_file *handle, unsigned line, const zem_text_reader &in) {
  if (in.failed()) return false;
  _zem_emit_message(zem_translate("%B:%u: truncated record in Intel Hex file"), handle, line);
  zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return false;
}

// One record after its ':': the header and body read and checked.
struct Record {
  unsigned length;
  unsigned address;
  unsigned type;
  char body[kMaxBodyChars];
  unsigned data(unsigned i) const { return byte_at(body + 2 * i); }
  // The high byte comes first: bytes 12 and 34 give 0x1234.
  unsigned data16(unsigned i) const { return data(i) << 8 | data(i + 1); }
};

// Expects the ':' to have been consumed, and leaves the reader just after the checksum, so line
// ends are left to the caller. On failure the record may be partly filled.
bool read_record(zem_file *handle, zem_text_reader &in, unsigned line, Record *record) {
  char header[kHeaderChars];
  if (!in.take(header, kHeaderChars)) return truncated(handle, line, in);
  if (int bad = first_non_hex(header, kHeaderChars); bad >= 0)
    return unexpected(handle, line, static_cast<unsigned char>(header[bad]));
  // The header is two digits of length, four of address and two of type.
  record->length = byte_at(header);
  record->address = byte_at(header + 2) << 8 | byte_at(header + 4);
  record->type = byte_at(header + 6);
  const unsigned body = 2 * record->length + 2;
  if (!in.take(record->body, body)) return truncated(handle, line, in);
  if (int bad = first_non_hex(record->body, body); bad >= 0)
    return unexpected(handle, line, static_cast<unsigned char>(record->body[bad]));
  // The sum of the record's bytes, checksum included, must be 0 modulo 256. For ":0100000041BE"
  // the bytes before the checksum add up to 0x42, and 0x42 + 0xBE = 0x100.
  unsigned sum = record->length + (record->address >> 8) + (record->address & 0xff) + record->type;
  for (unsigned i = 0; i < record->length; ++i) sum += record->data(i);
  const unsigned found = record->data(record->length);
  if (((sum + found) & 0xff) != 0) {
    // The outer mask turns an expected value of 0x100 into 0 when the sum is already a multiple of
    // 256.
    _zem_emit_message(
        zem_translate("%B:%u: bad checksum in Intel Hex file (expected %u, found %u)"), handle,
        line, (0x100 - (sum & 0xff)) & 0xff, found);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

bool scan(zem_file *handle) {
  zem_text_reader in(handle, 0);
  unsigned line = 1;
  // The two bases are added together for each data record, and a record that sets one leaves the
  // other as it was.
  uint32_t segment_base = 0;
  uint32_t linear_base = 0;
  zem_section_record *current = nullptr;
  handle->start_address = 0;
  Record record;
  for (;;) {
    const int c = in.get();
    // A file that ends without an end record is accepted, provided the reader did not fail.
    if (c < 0) return !in.failed();
    if (c == '\r') continue;
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c != ':') return unexpected(handle, line, static_cast<unsigned char>(c));
    // The ':' has just been consumed, so one is subtracted to get its own offset, where
    // decode_section must start.
    const int64_t position = in.position() - 1;
    if (!read_record(handle, in, line, &record)) return false;
    switch (record.type) {
      case kData: {
        // The sum is made in 64 bits so that it cannot wrap. Linear base 0xFFFF0000 with address
        // 0xFFF0 and 16 bytes ends exactly at 0x100000000 and is allowed; 17 bytes are not.
        const uint64_t where = uint64_t{segment_base} + linear_base + record.address;
        if (where + record.length > uint64_t{UINT32_MAX} + 1)
          return bad_value(handle, "%B:%u: data past the end of the 32-bit address space in Intel Hex file", line);
        // A record without data changes nothing.
        if (record.length == 0) break;
        bool failed;
        current = _zem_image_data_section(handle, current, static_cast<uint32_t>(where),
                                          record.length, position, &failed);
        if (failed) return false;
        break;
      }
      case kEndOfFile:
        // The address field of the end record counts as the start address just when earlier
        // records left it at zero.
        if (handle->start_address == 0) handle->start_address = record.address;
        return true;
      case kSegmentBase:
        if (record.length != 2)
          return bad_value(handle, "%B:%u: bad extended address record length in Intel Hex file", line);
        // The base is given in units of 16 bytes: the value 0x1000 stands for 0x10000.
        segment_base = record.data16(0) << 4;
        // Ending the run here means that no section spans a base record. decode_section relies on
        // this, since it fails on a record that is not data; the start records below end the run
        // for the same reason.
        current = nullptr;
        break;
      case kSegmentStart:
        if (record.length != 4)
          return bad_value(handle, "%B:%u: bad extended start address length in Intel Hex file", line);
        // The first pair of bytes is a segment in units of 16 and the second an offset: 0x1000 and
        // 0x2345 contribute 0x12345.
        handle->start_address += (record.data16(0) << 4) + record.data16(2);
        current = nullptr;
        break;
      case kLinearBase:
        if (record.length != 2)
          return bad_value(handle, "%B:%u: bad extended linear address record length in Intel Hex file", line);
        linear_base = record.data16(0) << 16;
        current = nullptr;
        break;
      case kLinearStart:
        // Two bytes give the upper half of the address, while four give the whole of it and
        // replace what was there.
        if (record.length != 2 && record.length != 4)
          return bad_value(handle, "%B:%u: bad extended linear start address length in Intel Hex file", line);
        if (record.length == 2)
          handle->start_address += record.data16(0) << 16;
        else
          handle->start_address = record.data16(0) << 16 | record.data16(2);
        current = nullptr;
        break;
      default:
        _zem_emit_message(zem_translate("%B:%u: unrecognized ihex type %u in Intel Hex file"),
                          handle, line, record.type);
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
    }
  }
}

// The section's bytes decoded from its records into a pool block.
uint8_t *decode_section(zem_file *handle, zem_section_record *section) {
  // At least one byte is requested, because a null result from this function means failure.
  auto *contents = static_cast<uint8_t *>(zem_pool_alloc(handle, section->size ? section->size : 1));
  if (contents == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  zem_text_reader in(handle, section->file_position);
  uint32_t decoded = 0;
  Record record;
  // The number of bytes decides when to stop, not the end of the file, since other sections'
  // records may follow.
  while (decoded < section->size) {
    const int c = in.get();
    if (c < 0) {
      if (!in.failed()) {
        _zem_emit_message(zem_translate("%B: bad section length in ihex_read_section"), handle);
        zem_set_error(ZEM_ERR_BAD_VALUE);
      }
      return nullptr;
    }
    if (c == '\r' || c == '\n') continue;
    ZEM_ASSERT("zem/ihex", c == ':');
    // The records were checked by the scan; a file changed since then
    // fails here rather than giving wrong bytes.
    if (!read_record(handle, in, 0, &record)) return nullptr;
    if (record.type != kData) {
      _zem_emit_message(zem_translate("%B: internal error in ihex_read_section"), handle);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return nullptr;
    }
    for (unsigned i = 0; i < record.length && decoded < section->size; ++i)
      contents[decoded++] = static_cast<uint8_t>(record.data(i));
  }
  return contents;
}

void append_record(std::string &out, unsigned type, unsigned address, const uint8_t *data,
                   unsigned length) {
  out += ':';
  unsigned sum = length + (address >> 8) + (address & 0xff) + type;
  _zem_append_hex_byte(out, static_cast<uint8_t>(length));
  _zem_append_hex_byte(out, static_cast<uint8_t>(address >> 8));
  _zem_append_hex_byte(out, static_cast<uint8_t>(address));
  _zem_append_hex_byte(out, static_cast<uint8_t>(type));
  for (unsigned i = 0; i < length; ++i) {
    _zem_append_hex_byte(out, data[i]);
    sum += data[i];
  }
  // The cast to one byte turns 0x100 into 0. An end record has sum 1 and checksum FF, so its text
  // is ":00000001FF".
  _zem_append_hex_byte(out, static_cast<uint8_t>(0x100 - (sum & 0xff)));
  out += "\r\n";
}

bool write_record(zem_file *handle, unsigned type, unsigned address, const uint8_t *data,
                  unsigned length) {
  std::string out;
  append_record(out, type, address, data, length);
  return _zem_write_image_text(handle, out);
}

bool write_base(zem_file *handle, unsigned type, uint32_t high_bytes) {
  // Just the low 16 bits are stored, high byte first, so callers shift the base down beforehand.
  const uint8_t data[2] = {static_cast<uint8_t>(high_bytes >> 8), static_cast<uint8_t>(high_bytes)};
  return write_record(handle, type, 0, data, 2);
}

}  // namespace

const zem_target_record *_zem_ihex_identify_object(zem_file *handle) {
  // The hex digit tests and conversions below depend on this table.
  hex_table_init();
  char head[9];
  // Cleared so that the test after a short read sees an error from this read and not an older one.
  // A system error is kept; a file that is merely too short is reported as the wrong format.
  zem_set_error(ZEM_ERR_NONE);
  const int64_t got = zem_read_bytes(head, sizeof head, handle);
  if (got != static_cast<int64_t>(sizeof head)) {
    if (got >= 0 || zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The nine characters are the ':' and a full header, whose last two digits are the type. Types
  // above 5 are refused before anything is allocated.
  if (head[0] != ':' || first_non_hex(head + 1, 8) >= 0 || byte_at(head + 7) > kLinearStart) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (!_zem_image_load_object(handle, _zem_ihex_prepare_object, scan)) return nullptr;
  return handle->target;
}

bool _zem_ihex_prepare_object(zem_file *handle) {
  // Zeroed memory makes an empty chunk queue, with head and tail null.
  handle->format_data = zem_pool_zalloc(handle, sizeof(IhexData));
  if (handle->format_data == nullptr) zem_set_error(ZEM_ERR_NO_MEMORY);
  return handle->format_data != nullptr;
}

bool _zem_ihex_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                  int64_t offset, uint64_t count) {
  return _zem_read_decoded_section(handle, section, buffer, offset, count, decode_section);
}

bool _zem_ihex_write_section_bytes(zem_file *handle, zem_section_record *section,
                                   const void *data, int64_t offset, uint64_t count) {
  // Sections that are not loaded have no place in the output, so their bytes are dropped with
  // success.
  if (count == 0 || !_zem_image_section_is_loaded(section)) return true;
  return _zem_queue_image_chunk(handle, &data_of(handle)->chunks,
                                section->load_address + static_cast<uint32_t>(offset), data,
                                count);
}

bool _zem_ihex_emit_object(zem_file *handle) {
  uint32_t segment_base = 0;
  uint32_t linear_base = 0;
  for (const zem_image_chunk *chunk : _zem_sorted_image_chunks(data_of(handle)->chunks)) {
    uint64_t where = chunk->address;
    const uint8_t *bytes = chunk->data;
    for (uint32_t left = chunk->count; left > 0;) {
      unsigned now = left < kOutputBytes ? left : kOutputBytes;
      const uint64_t base = uint64_t{segment_base} + linear_base;
      // A new base is needed when the address lies outside the 64 KiB window of the current one.
      // Chunks are sorted by start, but overlapping ones can still step back below the base, hence
      // the second test.
      if (where > base + 0xffff || where < base) {
        if (where <= 0xfffff) {
          // A reader adds both bases, so the one no longer in use is set to zero before the other
          // is written.
          if (linear_base != 0) {
            linear_base = 0;
            if (!write_base(handle, kLinearBase, 0)) return false;
          }
          // Addresses up to 0xFFFFF use a segment base: 0x12345 gives base 0x10000, written as
          // 0x1000, and record address 0x2345.
          segment_base = static_cast<uint32_t>(where & 0xf0000);
          if (!write_base(handle, kSegmentBase, segment_base >> 4)) return false;
        } else {
          if (segment_base != 0) {
            segment_base = 0;
            if (!write_base(handle, kSegmentBase, 0)) return false;
          }
          // Higher addresses use a linear base: 0x08000010 gives base 0x08000000, written as
          // 0x0800, and record address 0x10.
          linear_base = static_cast<uint32_t>(where & 0xffff0000);
          if (!write_base(handle, kLinearBase, linear_base >> 16)) return false;
        }
      }
      const unsigned address = static_cast<unsigned>(where - segment_base - linear_base);
      // A record must not run over the end of its window. Sixteen bytes at 0x1FFF8 are split into
      // eight at offset 0xFFF8 and eight more after a new base of 0x20000.
      if (address + now > 0x10000) now = 0x10000 - address;
      if (!write_record(handle, kData, address, bytes, now)) return false;
      where += now;
      bytes += now;
      left -= now;
    }
  }
  const uint32_t start = handle->start_address;
  // Zero means that no start address is set, and no start record is written.
  if (start != 0) {
    if (start <= 0xfffff) {
      // Only the top digit goes into the segment: 0x12345 becomes segment 0x1000 and offset
      // 0x2345, which the scan joins again.
      const uint8_t data[4] = {static_cast<uint8_t>((start & 0xf0000) >> 12), 0,
                               static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
      if (!write_record(handle, kSegmentStart, 0, data, 4)) return false;
    } else {
      const uint8_t data[4] = {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                               static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
      if (!write_record(handle, kLinearStart, 0, data, 4)) return false;
    }
  }
  return write_record(handle, kEndOfFile, 0, nullptr, 0);
}

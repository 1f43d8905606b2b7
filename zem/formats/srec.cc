// Motorola S-records: scanning and decoding records and the "$$" symbol
// listing, and writing the queued output chunks.
#include "zem/formats/srec.h"

#include <cstring>
#include <string>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/formats/image_text.h"

namespace {

// Data bytes per output record, and whether 32-bit data records are forced.
constexpr unsigned kBytesPerRecord = 16;
// When true, every data record has a 32-bit address, whatever the addresses need.
constexpr bool kForceType3 = false;
// With all 40 characters of a name the header record's count is 2 + 40 + 1 = 43.
constexpr size_t kHeaderNameLimit = 40;

// Rows live in the handle's pool in file order and become symbol records only when symbols are
// asked for.
struct SymbolRow {
  SymbolRow *next;
  const char *name;
  uint32_t value;
};

// The state of one handle, for reading or writing. A scan fills the symbol rows, and `canonical`
// is built from them on the first symbol read. Section writes fill `chunks` and can only raise
// `type`; both are used when the object is emitted.
struct SrecData {
  unsigned type;  // of the data records: 1, 2 or 3
  zem_image_chunks chunks;
  SymbolRow *first_symbol;
  SymbolRow *last_symbol;
  zem_symbol_record *canonical;
};

SrecData *data_of(zem_file *handle) { return static_cast<SrecData *>(handle->format_data); }

// Address bytes of a record type ('0' to '9'); 0 for types without one.
unsigned address_bytes(char type) {
  switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
  }
}

bool unexpected(zem_file *handle, unsigned line, int c) {
  _zem_emit_message(zem_translate("%B:%d: Unexpected character `%s' in S-record file\n"), handle,
                    line, _zem_printable_char(static_cast<unsigned char>(c)).c_str());
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// The end of the file where a character was needed; a read error stands.
bool truncated(zem_file *handle, unsigned line, const zem_text_reader &in) {
  if (in.failed()) return false;
  _zem_emit_message(zem_translate("%B:%d: truncated record in S-record file\n"), handle, line);
  zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return false;
}

// One record after its 'S': type, count and the decoded body bytes.
struct Record {
  char type;
  unsigned count;
  uint8_t bytes[255];
  // The address is stored high byte first: a type 2 record starting 01 20 00 gives 0x012000.
  uint32_t address() const {
    uint32_t a = 0;
    for (unsigned i = 0; i < address_bytes(type); ++i) a = a << 8 | bytes[i];
    return a;
  }
  const uint8_t *data() const { return bytes + address_bytes(type); }
  // Needs a count of at least the address bytes plus one for the checksum, or the subtraction
  // wraps; read_record refuses smaller counts.
  unsigned data_length() const { return count - address_bytes(type) - 1; }
  // The checksum is the complement of the low byte of the sum of count, address and data. For
  // S9030000FC the sum is 03, whose complement is FC.
  bool checksum_ok() const {
    unsigned sum = count;
    for (unsigned i = 0; i + 1 < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(~sum) == bytes[count - 1];
  }
};

// Reads what follows the 'S' and leaves the reader right after the checksum, before any line
// break. The type is not judged and the checksum not tested; callers do both. For "S113" the type
// is '1' and the count 0x13 = 19: 2 address bytes, 16 data bytes and the checksum.
bool read_record(zem_file *handle, zem_text_reader &in, unsigned line, Record *record) {
  char head[3];
  if (!in.take(head, 3)) return truncated(handle, line, in);
  for (int i = 1; i < 3; ++i)
    if (!hex_is_digit(static_cast<unsigned char>(head[i]))) return unexpected(handle, line, head[i]);
  record->type = head[0];
  record->count = hex_value(static_cast<unsigned char>(head[1])) * 16 +
                  hex_value(static_cast<unsigned char>(head[2]));
  // Room for address and checksum: 3 for S1, 4 for S2, 5 for S3. Types without an address also
  // need 3. This keeps data_length from going below zero.
  const unsigned minimum = address_bytes(record->type) > 2 ? address_bytes(record->type) + 1 : 3;
  if (record->count < minimum) {
    _zem_emit_message(zem_translate("%B:%d: byte count %d too small\n"), handle, line,
                      record->count);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  // Two digits for each byte at the highest count a two-digit field can hold, 255.
  char body[2 * 255];
  if (!in.take(body, 2 * record->count)) return truncated(handle, line, in);
  for (unsigned i = 0; i < record->count; ++i) {
    const auto hi = static_cast<unsigned char>(body[2 * i]);
    const auto lo = static_cast<unsigned char>(body[2 * i + 1]);
    if (!hex_is_digit(hi)) return unexpected(handle, line, hi);
    if (!hex_is_digit(lo)) return unexpected(handle, line, lo);
    record->bytes[i] = static_cast<uint8_t>(hex_value(hi) * 16 + hex_value(lo));
  }
  return true;
}

bool bad_checksum(zem_file *handle, unsigned line) {
  _zem_emit_message(zem_translate("%B:%d: Bad checksum in S-record file\n"), handle, line);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

bool is_data_type(char type) { return type == '1' || type == '2' || type == '3'; }
bool is_skipped_type(char type) { return type == '4' || type == '6' || !char_is_digit(type); }

// Appends at the tail to keep file order. symbol_count rises with each row, and the symbol
// functions rely on it as the number of rows.
bool add_symbol(zem_file *handle, const std::string &name, uint32_t value) {
  SrecData *data = data_of(handle);
  auto *row = static_cast<SymbolRow *>(zem_pool_alloc(handle, sizeof(SymbolRow)));
  const char *copy = _zem_image_pool_copy(handle, name);
  if (row == nullptr || copy == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  *row = {nullptr, copy, value};
  (data->last_symbol != nullptr ? data->last_symbol->next : data->first_symbol) = row;
  data->last_symbol = row;
  ++handle->symbol_count;
  return true;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Symbol definitions after a leading blank: "name $value", any number on
// one line.
bool scan_symbols(zem_file *handle, zem_text_reader &in, unsigned *line) {
  for (;;) {
    int c;
    do c = in.get();
    while (is_blank(c));
    if (c < 0) return truncated(handle, *line, in);
    if (c == '\n') {
      ++*line;
      return true;
    }
    // The line feed after it is left to scan, which counts the line, so CR LF counts once.
    if (c == '\r') return true;
    std::string name;
    for (; c >= 0 && !char_is_space(static_cast<unsigned char>(c)); c = in.get()) name += static_cast<char>(c);
    if (c < 0) return truncated(handle, *line, in);
    // A name directly followed by a line end gets the value 0.
    uint32_t value = 0;
    if (c != '\r' && c != '\n') {
      do c = in.get();
      while (is_blank(c));
      // The dollar sign is optional. Digits beyond eight push the earlier ones out of the 32-bit
      // value.
      if (c == '$') c = in.get();
      for (; c >= 0 && hex_is_digit(static_cast<unsigned char>(c)); c = in.get())
        value = value << 4 | hex_value(static_cast<unsigned char>(c));
      if (c < 0) return truncated(handle, *line, in);
    }
    if (!add_symbol(handle, name, value)) return false;
    // A blank after the value means another definition may follow: "  main $1000  init $20" gives
    // two symbols, 0x1000 and 0x20.
    if (is_blank(c)) continue;
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r') return true;
    return unexpected(handle, *line, c);
  }
}

// Walks the whole text once and records only where sections lie; their bytes are decoded later by
// decode_section. `current` is the section the next data record may extend, and null forces a new
// one. Reaching the end of the file without a termination record is accepted.
bool scan(zem_file *handle) {
  zem_text_reader in(handle, 0);
  unsigned line = 1;
  zem_section_record *current = nullptr;
  Record record;
  for (;;) {
    const int c = in.get();
    if (c < 0) return !in.failed();
    // Line breaks may stand between the records of one section, but symbol lines and "$" lines end
    // it. decode_section relies on this, as it expects nothing but records and line breaks.
    if (c != 'S' && c != '\r' && c != '\n') current = nullptr;
    switch (c) {
      case '\n': ++line; break;
      case '\r': break;
      // A "$" line is skipped whole, which covers both the opening and the closing line of a
      // symbol listing. It must end in a line feed.
      case '$': {
        int skipped;
        do skipped = in.get();
        while (skipped >= 0 && skipped != '\n');
        if (skipped < 0) return truncated(handle, line, in);
        ++line;
        break;
      }
      case ' ':
        if (!scan_symbols(handle, in, &line)) return false;
        break;
      case 'S': {
        // One back from the reader's position, to the 'S' itself, because decode_section starts
        // there and expects to read it.
        const int64_t position = in.position() - 1;
        if (!read_record(handle, in, line, &record)) return false;
        // These records end the section, just as they stop decode_section, and their checksum is
        // not tested.
        if (record.type == '0' || record.type == '5') {
          current = nullptr;
        } else if (is_data_type(record.type)) {
          if (!record.checksum_ok()) return bad_checksum(handle, line);
          const uint32_t address = record.address();
          const unsigned length = record.data_length();
          // Added in 64 bits so that the sum cannot wrap. 16 bytes at 0xFFFFFFF0 end exactly at
          // the limit and pass; 17 are refused.
          if (uint64_t{address} + length > uint64_t{UINT32_MAX} + 1) {
            _zem_emit_message(zem_translate("%B:%d: data past the end of the 32-bit address space in S-record file\n"),
                              handle, line);
            zem_set_error(ZEM_ERR_BAD_VALUE);
            return false;
          }
          bool failed;
          current = _zem_image_data_section(handle, current, address, length, position, &failed);
          if (failed) return false;
        } else if (record.type == '7' || record.type == '8' || record.type == '9') {
          if (!record.checksum_ok()) return bad_checksum(handle, line);
          // A termination record ends the scan, so whatever follows it in the file is not read.
          handle->start_address = record.address();
          return true;
        }
        // Types 4 and 6 and non-digit types are skipped.
        break;
      }
      default:
        return unexpected(handle, line, c);
    }
  }
}

const zem_target_record *identify(zem_file *handle, bool listing) {
  // Comes before the digit tests below and those of the scan.
  hex_table_init();
  char head[4];
  const int64_t wanted = listing ? 2 : 4;
  // A file too short for the mark is simply not an S-record file; only a
  // failed read is passed on.
  zem_set_error(ZEM_ERR_NONE);
  // A listing is told by "$$" alone; plain records need the 'S' and three hex digits, so four
  // characters.
  const int64_t got = zem_read_bytes(head, wanted, handle);
  if (got != wanted) {
    if (got >= 0 && zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  const bool matches = listing ? head[0] == '$' && head[1] == '$'
                               : head[0] == 'S' && hex_is_digit(static_cast<unsigned char>(head[1])) &&
                                     hex_is_digit(static_cast<unsigned char>(head[2])) &&
                                     hex_is_digit(static_cast<unsigned char>(head[3]));
  if (!matches) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The scan opens its own reader at position 0, so the characters taken above are read again.
  if (!_zem_image_load_object(handle, _zem_srec_prepare_object, scan)) return nullptr;
  if (handle->symbol_count != 0) handle->file_flags |= ZEM_F_HAS_SYMBOLS;
  return handle->target;
}

// Repeats the walk of the scan from the section's first record, this time keeping the bytes. The
// result is null unless exactly the section's size was decoded.
uint8_t *decode_section(zem_file *handle, zem_section_record *section) {
  auto *contents = static_cast<uint8_t *>(zem_pool_zalloc(handle, section->size));
  if (contents == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  zem_text_reader in(handle, section->file_position);
  uint32_t decoded = 0;
  Record record;
  while (decoded < section->size) {
    const int c = in.get();
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    ZEM_ASSERT("zem/srec", c == 'S');
    if (c != 'S' || !read_record(handle, in, 0, &record)) break;
    // Skipped by the scan, so skipped here: they do not end the section.
    if (is_skipped_type(record.type)) continue;
    // The next record must continue where the last one stopped: with 0x20 bytes decoded of a
    // section at 0x1000, only address 0x1020 is accepted.
    if (!is_data_type(record.type) || record.address() != section->address + decoded) break;
    const unsigned length = record.data_length();
    const uint32_t room = section->size - decoded;
    const uint32_t now = length < room ? length : room;
    memcpy(contents + decoded, record.data(), now);
    decoded += now;
  }
  ZEM_ASSERT("zem/srec", decoded == section->size);
  if (decoded != section->size) {
    // An error from a failed read is kept; otherwise too few bytes count as bad contents.
    if (!in.failed()) zem_set_error(ZEM_ERR_BAD_VALUE);
    return nullptr;
  }
  return contents;
}

// Builds one record with its line end. Type 1, address 0x1234 and the single byte AB give
// S1041234AB0A: count 4, and a sum of 04 + 12 + 34 + AB = F5, whose complement is 0A.
void append_record(std::string &out, unsigned type, uint32_t address, const uint8_t *data,
                   unsigned length) {
  const unsigned address_length = address_bytes(static_cast<char>('0' + type));
  // The count covers address, data and checksum and must fit one byte, so callers have to limit
  // `length`.
  const unsigned count = address_length + length + 1;
  out += 'S';
  out += static_cast<char>('0' + type);
  _zem_append_hex_byte(out, static_cast<uint8_t>(count));
  unsigned sum = count;
  // Highest address byte first; testing before the decrement lets the unsigned index stop after 0.
  for (unsigned i = address_length; i-- > 0;) {
    const auto byte = static_cast<uint8_t>(address >> (8 * i));
    _zem_append_hex_byte(out, byte);
    sum += byte;
  }
  for (unsigned i = 0; i < length; ++i) {
    _zem_append_hex_byte(out, data[i]);
    sum += data[i];
  }
  _zem_append_hex_byte(out, static_cast<uint8_t>(~sum));
  out += "\r\n";
}

bool write_record(zem_file *handle, unsigned type, uint32_t address, const uint8_t *data,
                  unsigned length) {
  std::string out;
  append_record(out, type, address, data, length);
  return _zem_write_image_text(handle, out);
}

// Writes the header record with the file name, the data in address order, and the termination
// record. It runs after all section writes because one record type, fixed by the highest address
// queued, serves the whole file.
bool write_records(zem_file *handle) {
  const SrecData *data = data_of(handle);
  const char *name = handle->file_name != nullptr ? handle->file_name : "";
  const size_t name_length = strnlen(name, kHeaderNameLimit);
  if (!write_record(handle, 0, 0, reinterpret_cast<const uint8_t *>(name),
                    static_cast<unsigned>(name_length)))
    return false;
  unsigned per_record = kBytesPerRecord == 0 ? 1 : kBytesPerRecord;
  // The address takes type + 1 bytes and the checksum one, so 255 - (type + 1) - 1 = 253 - type
  // bytes are left for data: 252 for type 1 and 250 for type 3.
  if (per_record > 253 - data->type) per_record = 253 - data->type;
  for (const zem_image_chunk *chunk : _zem_sorted_image_chunks(data->chunks)) {
    // Chunks are split but not joined: 20 bytes become records of 16 and 4, and the next chunk
    // starts a new record.
    for (uint32_t done = 0; done < chunk->count;) {
      const uint32_t left = chunk->count - done;
      const unsigned now = left < per_record ? left : per_record;
      if (!write_record(handle, data->type, chunk->address + done, chunk->data + done, now))
        return false;
      done += now;
    }
  }
  // The termination type mirrors the data type, 1 with 9, 2 with 8 and 3 with 7, so both have the
  // same address width. Type 1 and start address 0x100 give S9030100FB.
  return write_record(handle, 10 - data->type, handle->start_address, nullptr, 0);
}

// The "$$" listing: the module name, then "  name $value" per symbol.
bool write_symbol_listing(zem_file *handle) {
  // Without symbols no listing is written, not even its "$$" lines.
  if (handle->symbols == nullptr || handle->symbol_count == 0) return true;
  std::string out = "$$ ";
  out += handle->file_name != nullptr ? handle->file_name : "";
  out += "\r\n";
  for (uint32_t i = 0; i < handle->symbol_count; ++i) {
    const zem_symbol_record *s = handle->symbols[i];
    if (s == nullptr || (s->flags & ZEM_SYM_DEBUGGING) != 0 ||
        handle->target->is_local_label(handle, s->name))
      continue;
    uint32_t value = s->value;
    // The written value is the load address: value 0x10 in a section placed at offset 0x20 of an
    // output loaded at 0x1000 is written as 1030. A section without an output section stands for
    // itself.
    if (const zem_section_record *section = s->section; section != nullptr) {
      const zem_section_record *output = section->output_section != nullptr ? section->output_section : section;
      value += output->load_address + section->output_offset;
    }
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    out += "  ";
    out += s->name;
    out += " $";
    out += text;
    out += "\r\n";
  }
  out += "$$ \r\n";
  return _zem_write_image_text(handle, out);
}

}  // namespace

const zem_target_record *_zem_srec_identify_object(zem_file *handle) {
  return identify(handle, false);
}

const zem_target_record *_zem_symbolsrec_identify_object(zem_file *handle) {
  return identify(handle, true);
}

// Each call makes a fresh zeroed block, so a new scan starts with no rows. Type 1, the narrowest,
// is the start from which section writes raise it.
bool _zem_srec_prepare_object(zem_file *handle) {
  auto *data = static_cast<SrecData *>(zem_pool_zalloc(handle, sizeof(SrecData)));
  if (data == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  data->type = 1;
  handle->format_data = data;
  return true;
}

bool _zem_srec_emit_object(zem_file *handle) { return write_records(handle); }

bool _zem_symbolsrec_emit_object(zem_file *handle) {
  // The listing has to come first, since its "$$" is the mark by which this variant is recognised.
  return write_symbol_listing(handle) && write_records(handle);
}

bool _zem_srec_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                  int64_t offset, uint64_t count) {
  return _zem_read_decoded_section(handle, section, buffer, offset, count, decode_section);
}

// Only queues the bytes; nothing reaches the file before the object is emitted. Sections that are
// not both allocated and loaded are accepted and dropped.
bool _zem_srec_write_section_bytes(zem_file *handle, zem_section_record *section,
                                   const void *data, int64_t offset, uint64_t count) {
  if (count == 0 || !_zem_image_section_is_loaded(section)) return true;
  SrecData *srec = data_of(handle);
  // The address of the last byte, not the one after it. 16 bytes at 0xFFF8 end at 0x10007 and so
  // need type 2, while 8 bytes there end at 0xFFFF and stay with type 1.
  const uint64_t end = uint64_t{section->load_address} + static_cast<uint64_t>(offset) + count - 1;
  if (kForceType3 || end > 0xffffff)
    srec->type = 3;
  else if (end > 0xffff && srec->type < 2)
    srec->type = 2;
  return _zem_queue_image_chunk(handle, &srec->chunks,
                                section->load_address + static_cast<uint32_t>(offset), data, count);
}

// A handle not open for reading counts as having no symbols, which leaves one pointer for the
// closing null.
int64_t _zem_srec_symbol_table_size(zem_file *handle) {
  const uint32_t count = zem_open_for_reading(handle) ? handle->symbol_count : 0;
  return (int64_t{count} + 1) * static_cast<int64_t>(sizeof(zem_symbol_record *));
}

int64_t _zem_srec_read_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  SrecData *data = data_of(handle);
  // Only a file that was read has symbols of its own.
  const uint32_t count = data != nullptr && zem_open_for_reading(handle) ? handle->symbol_count : 0;
  // The records are built once and kept, so repeated calls hand out the same pointers.
  if (count != 0 && data->canonical == nullptr) {
    auto *records = static_cast<zem_symbol_record *>(
        zem_pool_zalloc_array(handle, count, sizeof(zem_symbol_record)));
    if (records == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return -1;
    }
    uint32_t i = 0;
    // The bound on `i` keeps the copy inside the array. The values are absolute addresses, hence
    // the absolute section.
    for (const SymbolRow *row = data->first_symbol; row != nullptr && i < count; row = row->next, ++i)
      records[i] = {handle, row->name, row->value, ZEM_SYM_GLOBAL, &zem_abs_section, nullptr};
    data->canonical = records;
  }
  for (uint32_t i = 0; i < count; ++i) symbols[i] = &data->canonical[i];
  symbols[count] = nullptr;
  return count;
}

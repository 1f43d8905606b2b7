// Tektronix extended hex: reading records into sparse memory chunks,
// sections and symbols, and writing chunks, sections and symbols back.
#include "zem/formats/tekhex.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "support/chars.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"
#include "zem/formats/image_text.h"

namespace {

// Turns Tektronix hex text into an address-keyed memory image plus sections and symbols, and turns
// those back into text. Identification checks the first four characters, then read_file walks the
// records: type 6 fills chunks through store_byte, type 3 defines sections and symbols, and other
// types are passed over. Contents are kept by absolute address, not per section, so overlapping
// sections share bytes. On output, section writes only fill chunks; emit_object later writes the
// data, section and symbol records and the terminator. The shared state is the TekhexData in
// format_data, which prepare_object must set up before a chunk is touched.
constexpr uint32_t kChunkSize = 8192;
// One data record carries one span: at most 9 address characters plus 64 hex digits, which fits
// the two-digit record length.
constexpr uint32_t kSpanSize = 32;
constexpr uint32_t kSpans = kChunkSize / kSpanSize;
// Given to a section by its range field. Without ZEM_SEC_ALLOC or ZEM_SEC_LOAD, reading a
// section's bytes fails and writing them is a no-op.
constexpr uint32_t kRangeFlags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
constexpr unsigned kMaxBody = 255;

// One 8192-byte aligned block of the address space; only non-zero bytes
// are stored, and each 32-byte span that holds one is marked.
struct Chunk {
  uint8_t bytes[kChunkSize];
  bool marked[kSpans];
  uint32_t base;
  Chunk *next;
};

struct TekhexSymbol {
  // Must stay the first member: _zem_tekhex_new_symbol returns a pointer to it, and the reader
  // casts that pointer back to TekhexSymbol.
  zem_symbol_record symbol;
  TekhexSymbol *next;  // in file order
};

struct TekhexData {
  unsigned type;
  TekhexSymbol *first_symbol;
  TekhexSymbol *last_symbol;
  Chunk *chunks;      // newest first
  Chunk *last_found;  // consecutive bytes mostly fall into the same chunk
};

TekhexData *data_of(zem_file *handle) { return static_cast<TekhexData *>(handle->format_data); }

// Character values of the checksum.
constexpr std::array<uint8_t, 256> kSumValues = [] {
  // Characters not set below keep the value 0 and add nothing to a checksum.
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
  table['$'] = 36;
  table['%'] = 37;
  table['.'] = 38;
  table['_'] = 39;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 40);
  return table;
}();

// The mask needs kChunkSize to be a power of two: address 0x12345 gives base 0x12000. With create
// false, a missing chunk yields null and sets no error; with create true, null means memory ran
// out.
Chunk *find_chunk(zem_file *handle, uint32_t address, bool create) {
  TekhexData *data = data_of(handle);
  const uint32_t base = address & ~(kChunkSize - 1);
  if (data->last_found != nullptr && data->last_found->base == base) return data->last_found;
  Chunk *chunk = data->chunks;
  while (chunk != nullptr && chunk->base != base) chunk = chunk->next;
  if (chunk == nullptr && create) {
    // The memory has to be zeroed: store_byte skips zero bytes, so untouched positions must read
    // as 0 and spans must start unmarked.
    chunk = static_cast<Chunk *>(zem_pool_zalloc(handle, sizeof(Chunk)));
    if (chunk == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return nullptr;
    }
    chunk->base = base;
    chunk->next = data->chunks;
    data->chunks = chunk;
  }
  if (chunk != nullptr) data->last_found = chunk;
  return chunk;
}

// Zero bytes return early, so blank areas cost neither a chunk nor a record.
bool store_byte(zem_file *handle, uint32_t address, uint8_t byte) {
  if (byte == 0) return true;
  Chunk *chunk = find_chunk(handle, address, true);
  if (chunk == nullptr) return false;
  // For address 0x12345 the offset is 0x345, or 837, which marks span 26.
  const uint32_t low = address & (kChunkSize - 1);
  chunk->bytes[low] = byte;
  chunk->marked[low / kSpanSize] = true;
  return true;
}

// The body of one record, read field by field.
class Body {
 public:
  // Keeps a view, not a copy, so the text must outlive both the Body and the names taken from it.
  explicit Body(std::string_view text) : text_(text) {}
  bool done() const { return next_ >= text_.size(); }
  size_t left() const { return text_.size() - next_; }
  // Has no bounds check; the caller tests done() first.
  char get() { return text_[next_++]; }

  // A length digit (0 meaning 16) and that many hex digits.
  bool number(uint32_t *value) {
    // length_digit has already made sure that all the digits are present, so the loop needs no end
    // check. The text "41A2C" gives 0x1A2C.
    unsigned length;
    if (!length_digit(&length)) return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[next_++]);
      if (!hex_is_digit(c)) return false;
      v = v << 4 | hex_value(c);
    }
    *value = v;
    return true;
  }
  // A length digit (0 meaning 16) and that many characters.
  bool name(std::string_view *value) {
    unsigned length;
    if (!length_digit(&length)) return false;
    *value = text_.substr(next_, length);
    next_ += length;
    return true;
  }
  // Reads two characters unchecked, so the caller must know that left() is at least 2.
  bool byte(uint8_t *value) {
    const auto hi = static_cast<unsigned char>(text_[next_]);
    const auto lo = static_cast<unsigned char>(text_[next_ + 1]);
    if (!hex_is_digit(hi) || !hex_is_digit(lo)) return false;
    next_ += 2;
    *value = static_cast<uint8_t>(hex_value(hi) << 4 | hex_value(lo));
    return true;
  }

 private:
  // Fails when the body is used up, the digit is not hex, or the field would run past the end of
  // the body. number() and name() rely on that last test.
  bool length_digit(unsigned *length) {
    if (done() || !hex_is_digit(static_cast<unsigned char>(text_[next_]))) return false;
    *length = hex_value(static_cast<unsigned char>(text_[next_++]));
    if (*length == 0) *length = 16;
    return *length <= left();
  }

  std::string_view text_;
  size_t next_ = 0;
};

bool malformed(zem_file *handle, unsigned line) {
  _zem_emit_message(zem_translate("%B:%u: bad record in Tektronix hex file"), handle, line);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

bool read_data(zem_file *handle, Body &body, unsigned line) {
  uint32_t address;
  if (!body.number(&address)) return malformed(handle, line);
  // The sum is taken in 64 bits so that it cannot wrap. Sixteen bytes at 0xFFFFFFF0 end exactly at
  // the limit and pass; seventeen are refused before a byte is stored.
  if (uint64_t{address} + body.left() / 2 > uint64_t{UINT32_MAX} + 1) {
    _zem_emit_message(
        zem_translate("%B:%u: data past the end of the 32-bit address space in Tektronix hex file"),
        handle, line);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  while (body.left() >= 2) {
    uint8_t byte;
    if (!body.byte(&byte)) return malformed(handle, line);
    if (!store_byte(handle, address++, byte)) return false;
  }
  return true;
}

// The section that takes a code or data symbol: `section` itself unless it
// already has the other kind, else a second section of the same name.
zem_section_record *kind_section(zem_file *handle, zem_section_record *section, uint32_t kind,
                                 uint32_t other) {
  // The first code or data symbol settles the section's kind; only a symbol of the opposite kind
  // leads to a second section.
  if ((section->flags & other) == 0) {
    section->flags |= kind;
    return section;
  }
  zem_section_record *second = zem_find_next_section_same_name(handle, section);
  if (second == nullptr) {
    second = zem_add_duplicate_section_with_flags(handle, section->name,
                                                  (section->flags & ~other) | kind);
    if (second == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return nullptr;
    }
    // The twin gets the same address because the caller computes symbol values relative to the
    // original section.
    second->address = second->load_address = section->address;
    second->size = section->size;
  }
  return second;
}

bool read_symbol_information(zem_file *handle, Body &body, unsigned line) {
  std::string_view name;
  if (!body.name(&name)) return malformed(handle, line);
  // Absolute symbols are written under the absolute section's name.
  const bool absolute = name == zem_abs_section.name;
  // The view has no terminating null, so the lookup needs a std::string.
  zem_section_record *section =
      absolute ? &zem_abs_section : zem_find_section(handle, std::string(name).c_str());
  if (section == nullptr) {
    // The name points into read_file's record buffer, which is gone after this record, so the
    // section gets a copy from the pool.
    const char *copy = _zem_image_pool_copy(handle, name);
    section = copy != nullptr ? zem_add_section_with_flags(handle, copy, 0) : nullptr;
    if (section == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return false;
    }
  }
  while (!body.done()) {
    const char kind = body.get();
    if (kind == '1' && absolute) return malformed(handle, line);
    if (kind == '1') {
      uint32_t low, end;
      if (!body.number(&low) || !body.number(&end)) return malformed(handle, line);
      // The end is exclusive: 0x100 to 0x180 gives size 0x80. An end below the start counts as an
      // empty range, and a span of 0x80000000 bytes or more is refused.
      if (end < low) end = low;
      if (end - low >= 0x80000000u) return malformed(handle, line);
      section->address = section->load_address = low;
      section->size = end - low;
      section->flags |= kRangeFlags;
      continue;
    }
    if (kind < '0' || kind > '8' || kind == '1' || kind == '5') return malformed(handle, line);
    std::string_view symbol_name;
    uint32_t address;
    if (!body.name(&symbol_name)) return malformed(handle, line);
    if (!body.number(&address)) return malformed(handle, line);
    auto *symbol = reinterpret_cast<TekhexSymbol *>(_zem_tekhex_new_symbol(handle));
    const char *copy = _zem_image_pool_copy(handle, symbol_name);
    if (symbol == nullptr || copy == nullptr) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return false;
    }
    // Kind '0' keeps this default: the symbol goes into the named section without marking it as
    // code or data.
    zem_section_record *home = section;
    if (absolute || kind == '2' || kind == '6') {
      home = &zem_abs_section;
    } else if (kind == '3' || kind == '7') {
      home = kind_section(handle, section, ZEM_SEC_CODE, ZEM_SEC_DATA);
    } else if (kind == '4' || kind == '8') {
      home = kind_section(handle, section, ZEM_SEC_DATA, ZEM_SEC_CODE);
    }
    if (home == nullptr) return false;
    symbol->symbol.name = copy;
    symbol->symbol.section = home;
    // Digits up to '4' are global and '6' to '8' local, the same split that kind_digit uses for
    // output.
    symbol->symbol.flags = kind <= '4' ? ZEM_SYM_GLOBAL : ZEM_SYM_LOCAL;
    symbol->symbol.value = address - section->address;
    // Appending at the tail keeps file order. The list and symbol_count must grow together, since
    // the symbol table is sized from the count and filled from the list.
    TekhexData *data = data_of(handle);
    (data->last_symbol != nullptr ? data->last_symbol->next : data->first_symbol) = symbol;
    data->last_symbol = symbol;
    ++handle->symbol_count;
    handle->file_flags |= ZEM_F_HAS_SYMBOLS;
  }
  return true;
}

bool read_file(zem_file *handle) {
  zem_text_reader in(handle, 0);
  unsigned line = 1;
  for (;;) {
    int c;
    while ((c = in.get()) >= 0 && c != '%')
      if (c == '\n') ++line;
    // A negative result means either end of input or a read error, and failed() tells them apart.
    // End of input between records is the normal finish, with or without a termination record.
    if (c < 0) return !in.failed();
    // Two length digits, the type and two checksum digits.
    char head[5];
    if (!in.take(head, 5)) {
      if (in.failed()) return false;
      _zem_emit_message(zem_translate("%B:%u: truncated record in Tektronix hex file"), handle,
                        line);
      zem_set_error(ZEM_ERR_FILE_TRUNCATED);
      return false;
    }
    const auto hi = static_cast<unsigned char>(head[0]);
    const auto lo = static_cast<unsigned char>(head[1]);
    // A '%' without a hex length ends reading successfully, keeping what has been loaded so far.
    if (!hex_is_digit(hi) || !hex_is_digit(lo)) return true;
    const unsigned length = hex_value(hi) << 4 | hex_value(lo);
    // The length counts everything after '%' except the line feed, so 5 means an empty body and
    // "0F" leaves 10 characters.
    if (length < 5 || length - 5 >= kMaxBody) return malformed(handle, line);
    char text[kMaxBody];
    if (!in.take(text, length - 5)) {
      if (in.failed()) return false;
      _zem_emit_message(zem_translate("%B:%u: truncated record in Tektronix hex file"), handle,
                        line);
      zem_set_error(ZEM_ERR_FILE_TRUNCATED);
      return false;
    }
    Body body(std::string_view(text, length - 5));
    if (head[2] == '6' && !read_data(handle, body, line)) return false;
    if (head[2] == '3' && !read_symbol_information(handle, body, line)) return false;
    // Line feeds taken in as part of a body bypass the skipping loop above, so they are counted
    // here to keep message line numbers right.
    for (unsigned i = 0; i < length - 5; ++i)
      if (text[i] == '\n') ++line;
  }
}

// Writes the form that Body::number reads, without leading zeros: 0x1A0 becomes "31A0" and 0
// becomes "10". Eight digits are the most a 32-bit value needs.
void append_number(std::string &out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned digits = 8;
  while (digits > 1 && (value >> (4 * (digits - 1))) == 0) --digits;
  out += kDigits[digits & 0xf];
  for (unsigned i = digits; i-- > 0;) out += kDigits[(value >> (4 * i)) & 0xf];
}

// Writes the form that Body::name reads: "main" becomes "4main". A missing or empty name becomes
// "$", and a name of 16 or more characters is cut to 16 under length digit '0'.
void append_name(std::string &out, const char *name) {
  const size_t length = name != nullptr ? strlen(name) : 0;
  if (length == 0) {
    out += "1$";
  } else if (length >= 16) {
    out += '0';
    out.append(name, 16);
  } else {
    out += "0123456789ABCDEF"[length];
    out += name;
  }
}

// '%', the length, the type, the checksum, the body and a line feed.
bool write_record(zem_file *handle, char type, const std::string &body) {
  // The total must stay within 255, because it is written as a single hex byte.
  const unsigned length = static_cast<unsigned>(body.size()) + 5;
  std::string out = "%";
  _zem_append_hex_byte(out, static_cast<uint8_t>(length));
  out += type;
  // The sum covers the length digits, the type and the body, but neither '%' nor the checksum
  // itself; only its low 8 bits are written.
  unsigned sum = kSumValues[static_cast<uint8_t>(out[1])] + kSumValues[static_cast<uint8_t>(out[2])] +
                 kSumValues[static_cast<uint8_t>(type)];
  for (char c : body) sum += kSumValues[static_cast<uint8_t>(c)];
  _zem_append_hex_byte(out, static_cast<uint8_t>(sum));
  out += body;
  out += '\n';
  return _zem_write_image_text(handle, out);
}

// The kind digit of an output symbol, 0 for symbols that get no record.
char kind_digit(char letter) {
  switch (letter) {
    case 'A': return '2';
    case 'a': return '6';
    case 'T': return '3';
    case 't': return '7';
    case 'D': case 'B': case 'O': case 'R': case 'G': case 'S': return '4';
    case 'd': case 'b': case 'o': case 'r': case 'g': case 's': return '8';
    default: return 0;
  }
}

bool write_symbols(zem_file *handle) {
  for (uint32_t i = 0; i < handle->symbol_count; ++i) {
    const zem_symbol_record *s = handle->symbols[i];
    if (s == nullptr) continue;
    const char letter = zem_symbol_class(s);
    if (letter == '?') continue;
    // These two classes fail the whole output, whereas '?' and letters without a kind digit are
    // merely left out.
    if (letter == 'C' || letter == 'U') {
      zem_set_error(ZEM_ERR_WRONG_FORMAT);
      return false;
    }
    const char kind = kind_digit(letter);
    if (kind == 0) continue;
    // Symbols of an input section are placed by its output section.
    const zem_section_record *section = s->section;
    // Records hold full addresses, the reverse of the reader's subtraction. Value 0x10 in an input
    // section at output offset 0x200, with the output section at 0x1000, is written as 0x1210.
    uint32_t value = s->value;
    if (!zem_is_abs_section(section) && section->output_section != nullptr) {
      value += section->output_offset;
      section = section->output_section;
    }
    std::string body;
    append_name(body, section->name);
    body += kind;
    append_name(body, s->name);
    append_number(body, value + section->address);
    if (!write_record(handle, '3', body)) return false;
  }
  return true;
}

}  // namespace

const zem_target_record *_zem_tekhex_identify_object(zem_file *handle) {
  // Has to come before the first hex_is_digit call below.
  hex_table_init();
  char head[4];
  // A file too short for the mark is simply not a Tektronix file; only a
  // failed read is passed on.
  zem_set_error(ZEM_ERR_NONE);
  // Covers '%', the two length digits and the record type.
  const int64_t got = zem_read_bytes(head, 4, handle);
  if (got != 4 || head[0] != '%' || !hex_is_digit(static_cast<unsigned char>(head[1])) ||
      !hex_is_digit(static_cast<unsigned char>(head[2])) ||
      !hex_is_digit(static_cast<unsigned char>(head[3]))) {
    if (got >= 0 && zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // read_file stores into the format data, so the prepare function is handed over along with it.
  if (!_zem_image_load_object(handle, _zem_tekhex_prepare_object, read_file)) return nullptr;
  return handle->target;
}

// Zeroed memory gives empty symbol and chunk lists and no cached chunk.
bool _zem_tekhex_prepare_object(zem_file *handle) {
  auto *data = static_cast<TekhexData *>(zem_pool_zalloc(handle, sizeof(TekhexData)));
  if (data == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  data->type = 1;
  handle->format_data = data;
  return true;
}

bool _zem_tekhex_read_section_bytes(zem_file *handle, zem_section_record *section, void *buffer,
                                    int64_t offset, uint64_t count) {
  if ((section->flags & (ZEM_SEC_LOAD | ZEM_SEC_ALLOC)) == 0) return false;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t address =
        section->address + static_cast<uint32_t>(offset) + static_cast<uint32_t>(i);
    // Looks up without creating, so reading never grows the image; addresses with no chunk read as
    // 0.
    const Chunk *chunk = find_chunk(handle, address, false);
    out[i] = chunk != nullptr ? chunk->bytes[address & (kChunkSize - 1)] : 0;
  }
  return true;
}

bool _zem_tekhex_write_section_bytes(zem_file *handle, zem_section_record *section,
                                     const void *data, int64_t offset, uint64_t count) {
  // Sections that are neither loaded nor allocated have no place in the
  // image; they are left out rather than failing the whole output.
  if ((section->flags & (ZEM_SEC_LOAD | ZEM_SEC_ALLOC)) == 0) return true;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint64_t i = 0; i < count; ++i)
    if (!store_byte(handle,
                    section->address + static_cast<uint32_t>(offset) + static_cast<uint32_t>(i),
                    bytes[i]))
      return false;
  return true;
}

bool _zem_tekhex_emit_object(zem_file *handle) {
  // Chunks are listed newest first, so data records are not sorted by address; each carries its
  // own, so order does not matter to the reader.
  for (const Chunk *chunk = data_of(handle)->chunks; chunk != nullptr; chunk = chunk->next) {
    for (uint32_t span = 0; span < kSpans; ++span) {
      if (!chunk->marked[span]) continue;
      std::string body;
      // Span 26 of the chunk at 0x12000 starts at 0x12340, written as "512340". The whole span
      // follows, zeros included.
      append_number(body, chunk->base + span * kSpanSize);
      for (uint32_t i = 0; i < kSpanSize; ++i)
        _zem_append_hex_byte(body, chunk->bytes[span * kSpanSize + i]);
      if (!write_record(handle, '6', body)) return false;
    }
  }
  // Section records go ahead of the symbols because the reader subtracts the section address it
  // knows at that point from each symbol address.
  for (const zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    std::string body;
    append_name(body, s->name);
    body += '1';
    append_number(body, s->address);
    append_number(body, s->address + s->size);
    if (!write_record(handle, '3', body)) return false;
  }
  if (!write_symbols(handle)) return false;
  // A failed write of the termination record fails the close, so the
  // output is removed rather than left looking complete.
  return _zem_write_image_text(handle, "%0781010\n");
}

// Room for one pointer per symbol plus the closing null that _zem_tekhex_read_symbol_table stores.
int64_t _zem_tekhex_symbol_table_size(zem_file *handle) {
  return (int64_t{handle->symbol_count} + 1) * static_cast<int64_t>(sizeof(zem_symbol_record *));
}

// The array must have the size reported above. Stopping at symbol_count keeps the closing null
// inside it, and a handle without format data yields an empty table.
int64_t _zem_tekhex_read_symbol_table(zem_file *handle, zem_symbol_record **symbols) {
  uint32_t count = 0;
  const TekhexData *data = data_of(handle);
  for (TekhexSymbol *s = data != nullptr ? data->first_symbol : nullptr;
       s != nullptr && count < handle->symbol_count; s = s->next)
    symbols[count++] = &s->symbol;
  symbols[count] = nullptr;
  return count;
}

// Only allocates and sets the owner; the caller links the symbol into the list and counts it.
zem_symbol_record *_zem_tekhex_new_symbol(zem_file *handle) {
  auto *symbol = static_cast<TekhexSymbol *>(zem_pool_zalloc(handle, sizeof(TekhexSymbol)));
  if (symbol == nullptr) return nullptr;
  symbol->symbol.owner = handle;
  return &symbol->symbol;
}

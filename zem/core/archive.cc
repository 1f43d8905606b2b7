// Reading an archive's structure: the magic, the symbol maps, the long-name
// table and member headers. Every count and offset read from the file is
// checked against what was read before it is followed.
#include "zem/core/archive.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/core/zemio.h"

namespace {

// Of these 60 bytes the code uses the name at 0, the decimal size in ten characters at 48 and the
// end marker at 58.
constexpr size_t kHeaderSize = 60;
constexpr size_t kNameFieldSize = 16;
constexpr char kEndMarker[] = "`\n";

// Reads exactly `count` bytes. A short read records `short_code`, unless the
// read itself recorded a system error, which is never replaced.
bool read_exact(zem_file *archive, void *buffer, uint64_t count, zem_error_code short_code) {
  // The old error is set aside and cleared, so that whatever is found after a failed read came
  // from this read. Success puts the old one back, leaving no trace for the caller.
  const zem_error_code before = zem_current_error();
  zem_set_error(ZEM_ERR_NONE);
  const int64_t got = zem_read_bytes(buffer, static_cast<int64_t>(count), archive);
  if (got >= 0 && static_cast<uint64_t>(got) == count) {
    zem_set_error(before);
    return true;
  }
  if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(short_code);
  return false;
}

// Sets `code` unless a system error is already recorded.
void fail_unless_system(zem_error_code code) {
  if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(code);
}

// The position counts from the start of the archive, and a result of 0 means the move succeeded.
bool seek_to(zem_file *archive, int64_t position) {
  return zem_set_position(archive, position, 0) == 0;
}

// Members start at even positions, so an odd end is rounded up: 61 becomes 62 and 62 stays.
int64_t even(int64_t position) { return position + (position & 1); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal (or octal) number at the start of a field of `width`
// characters: digits, then only spaces. False when there is no digit, when
// anything else follows, or when it passes 32 bits.
bool parse_field(const char *field, size_t width, unsigned base, uint32_t *value) {
  // The limit is tested after each digit, long before the 64-bit sum could overflow. "1234      "
  // gives 1234, while "12a" and "4294967296" are refused. A digit too large for the base ends the
  // first loop and then fails as a character that is not a space.
  uint64_t result = 0;
  size_t i = 0;
  for (; i < width && is_digit(field[i]) && static_cast<unsigned>(field[i] - '0') < base; ++i) {
    result = result * base + static_cast<unsigned>(field[i] - '0');
    if (result > UINT32_MAX) return false;
  }
  if (i == 0) return false;
  for (; i < width; ++i)
    if (field[i] != ' ') return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

// A decimal number in `text` up to `end`; `stop` receives where it ended.
bool parse_decimal(const char *text, const char *end, uint64_t *value, const char **stop) {
  // Unlike parse_field this accepts anything after the digits and leaves it to the caller to look
  // at stop. Both outputs are set just on success.
  uint64_t result = 0;
  const char *p = text;
  for (; p < end && is_digit(*p); ++p) {
    result = result * 10 + static_cast<unsigned>(*p - '0');
    if (result > UINT32_MAX) return false;
  }
  if (p == text) return false;
  *value = result;
  *stop = p;
  return true;
}

// The member-data block: the record, the header copy and a copied name.
zem_member_data *new_member_data(const char *header, const char *name, size_t name_length) {
  // Record, header copy and name share one allocation, so a single free releases them all. With a
  // null name the field stays null and the caller points it elsewhere.
  const size_t total = sizeof(zem_member_data) + kHeaderSize + name_length + 1;
  auto *data = static_cast<zem_member_data *>(zem_heap_zalloc(static_cast<int64_t>(total)));
  if (data == nullptr) return nullptr;
  char *header_copy = reinterpret_cast<char *>(data + 1);
  memcpy(header_copy, header, kHeaderSize);
  data->header = header_copy;
  if (name != nullptr) {
    char *name_copy = header_copy + kHeaderSize;
    memcpy(name_copy, name, name_length);
    name_copy[name_length] = '\0';
    data->name = name_copy;
  }
  return data;
}

// Lets the header reader return early on an error without leaking the record.
struct MemberDataDeleter {
  void operator()(zem_member_data *data) const { free(data); }
};

// The System V map: a big-endian count, that many member positions, then as
// many NUL-terminated names.
bool read_sysv_map(zem_file *archive, zem_archive_data *data) {
  // Reading the header also moves the position to the map's contents. Just the size is needed from
  // it, so the record is freed at once.
  zem_member_data *header = archive->target->read_member_header(archive);
  if (header == nullptr) return false;
  const uint32_t contents_size = header->parsed_size;
  free(header);

  uint8_t count_bytes[4];
  if (!read_exact(archive, count_bytes, 4, ZEM_ERR_MALFORMED_ARCHIVE)) return false;
  // The position count must fit the member: with 100 bytes of contents at most 24 fit, since 24 *
  // 4 + 4 is 100. The fixed upper limit keeps count * 4 within 32 bits in the subtraction that
  // follows.
  const uint32_t count = zem_get_be32(count_bytes);
  // The count must leave room for its positions inside the member.
  if (count > 0x0fffffff || uint64_t{count} * 4 + 4 > contents_size) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const uint32_t string_size = contents_size - 4 - count * 4;
  // Entries and strings share one zeroed block, with the strings right behind the entries. The
  // extra byte stays zero and ends the last string even if the file does not.
  const uint64_t block_size = uint64_t{count} * sizeof(zem_archive_symbol) + string_size + 1;
  auto *symbols = static_cast<zem_archive_symbol *>(zem_pool_zalloc(archive, block_size));
  if (symbols == nullptr) return false;
  char *strings = reinterpret_cast<char *>(symbols + count);

  std::vector<uint8_t> positions(uint64_t{count} * 4);
  if (!read_exact(archive, positions.data(), positions.size(), ZEM_ERR_MALFORMED_ARCHIVE) ||
      !read_exact(archive, strings, string_size, ZEM_ERR_MALFORMED_ARCHIVE))
    return false;

  uint32_t taken = 0;
  // Names follow one another, so each starts just past the zero of the one before: "foo" at 0 puts
  // the next at 4. The length search is limited to the bytes left.
  for (uint32_t offset = 0; taken < count && offset < string_size; ++taken) {
    symbols[taken].member_pos = zem_get_be32(&positions[uint64_t{taken} * 4]);
    symbols[taken].name = strings + offset;
    offset += static_cast<uint32_t>(strnlen(strings + offset, string_size - offset)) + 1;
  }
  // Every entry must have a name: a map whose strings run out first is
  // refused rather than leaving nameless entries for symbol lookups.
  if (taken < count) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  // The archive record is changed after every check has passed, so a refused map leaves it as it
  // was.
  data->symbols = symbols;
  data->symbol_count = count;
  data->first_member_pos = even(static_cast<int64_t>(archive->position));
  archive->has_archive_map = 1;

  // A second map whose name begins with "/ " may follow; it is skipped.
  char next[kHeaderSize];
  const zem_error_code before = zem_current_error();
  uint32_t next_size = 0;
  // This is a look ahead, so a failed read or another name is no error and the saved code is
  // restored afterwards. The skip covers header and contents, rounded up to even: a size of 25
  // moves on by 86 bytes, one of 24 by 84.
  if (seek_to(archive, data->first_member_pos) &&
      zem_read_bytes(next, kHeaderSize, archive) == static_cast<int64_t>(kHeaderSize) &&
      next[0] == '/' && next[1] == ' ' && parse_field(next + 48, 10, 10, &next_size))
    data->first_member_pos += (int64_t{next_size} + kHeaderSize + 1) & ~int64_t{1};
  zem_set_error(before);
  return true;
}

}  // namespace

const zem_target_record *_zem_generic_identify_archive(zem_file *archive) {
  char magic[8];
  if (!read_exact(archive, magic, sizeof magic, ZEM_ERR_WRONG_FORMAT)) return nullptr;
  const bool thin = memcmp(magic, "!<thin>\n", 8) == 0;
  if (!thin && memcmp(magic, "!<arch>\n", 8) != 0 && memcmp(magic, "!<bout>\n", 8) != 0)
    return nullptr;
  archive->is_thin_archive = thin;

  // The old format data is kept so that a failed attempt can put it back and leave the handle
  // ready for another format.
  void *previous = archive->format_data;
  auto *data = static_cast<zem_archive_data *>(zem_pool_zalloc(archive, sizeof(zem_archive_data)));
  if (data == nullptr) return nullptr;
  // The first member comes right after the 8 bytes of magic. This holds until a map or a name
  // table moves it on.
  data->first_member_pos = 8;
  archive->format_data = data;
  // The map must be loaded first, because the long-name table is looked for at first_member_pos,
  // which the map reader moves past the map.
  if (!archive->target->load_archive_symbol_map(archive) ||
      !archive->target->load_archive_long_names(archive)) {
    fail_unless_system(ZEM_ERR_WRONG_FORMAT);
    zem_pool_release(archive, data);
    archive->format_data = previous;
    return nullptr;
  }

  // When the target was a default guess and there is a map, the first member is used to test the
  // guess. A member that proves to be an object of another target records an error, yet the
  // archive's target is still returned, so the caller has to look at the error code as well.
  if (archive->target_defaulted && archive->has_archive_map) {
    const zem_error_code before = zem_current_error();
    zem_file *first = archive->target->next_archive_member(archive, nullptr);
    zem_set_error(before);
    if (first != nullptr) {
      first->target_defaulted = 0;
      if (zem_identify_format(first, ZEM_KIND_OBJECT) && first->target != archive->target)
        zem_set_error(ZEM_ERR_WRONG_OBJECT_FORMAT);
      else
        zem_set_error(before);
    }
  }
  return archive->target;
}

// Gives the archive an empty, zeroed record without reading anything from the file.
bool _zem_generic_prepare_archive(zem_file *archive) {
  archive->format_data = zem_pool_zalloc(archive, sizeof(zem_archive_data));
  return archive->format_data != nullptr;
}

bool _zem_load_archive_symbol_map(zem_file *archive) {
  zem_archive_data *data = zem_archive_data_of(archive);
  if (!seek_to(archive, 8)) return false;
  char name[kNameFieldSize];
  const zem_error_code before = zem_current_error();
  // The name is only peeked at. Each map reader takes a whole header, so the position goes back to
  // 8 before one is called.
  const int64_t got = zem_read_bytes(name, kNameFieldSize, archive);
  // Nothing after the magic is an empty archive, which is valid and has no map. Between 1 and 15
  // bytes cannot be a name field and count as a failure.
  if (got == 0) {
    zem_set_error(before);
    archive->has_archive_map = 0;
    return true;
  }
  if (got != static_cast<int64_t>(kNameFieldSize)) return false;
  if (!seek_to(archive, 8)) return false;

  // All 16 characters are compared, padding included, so an ordinary member whose name merely
  // starts the same way is not taken for a map.
  if (memcmp(name, "__.SYMDEF       ", 16) == 0 || memcmp(name, "__.SYMDEF/      ", 16) == 0)
    return _zem_read_bsd_symbol_map(archive);
  if (memcmp(name, "/               ", 16) == 0) return read_sysv_map(archive, data);
  // This form of the map is recognised and refused, rather than being passed over as if the
  // archive had none.
  if (memcmp(name, "/SYM64/         ", 16) == 0) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  // Here the real name is 20 bytes long and follows the header, so both are read to tell a map
  // from an ordinary member with a long name. The position is then put back for the map reader.
  if (memcmp(name, "#1/20           ", 16) == 0) {
    char header[kHeaderSize + 20];
    if (!read_exact(archive, header, sizeof header, ZEM_ERR_MALFORMED_ARCHIVE) ||
        !seek_to(archive, 8))
      return false;
    if (memcmp(header + kHeaderSize, "__.SYMDEF", 9) == 0) return _zem_read_bsd_symbol_map(archive);
  }
  archive->has_archive_map = 0;
  return true;
}

bool _zem_read_bsd_symbol_map(zem_file *archive) {
  zem_archive_data *data = zem_archive_data_of(archive);
  zem_member_data *header = archive->target->read_member_header(archive);
  if (header == nullptr) return false;
  // When the name was stored behind the header, the header reader has already taken its length off
  // this size, so both forms of the map are handled alike from here.
  const uint32_t size = header->parsed_size;
  free(header);
  if (size < 4) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  // One extra zero byte ends the last string whatever the file holds.
  auto *raw = static_cast<uint8_t *>(zem_pool_zalloc(archive, uint64_t{size} + 1));
  if (raw == nullptr || !read_exact(archive, raw, size, ZEM_ERR_MALFORMED_ARCHIVE)) return false;
  const zem_target_record *target = archive->target;
  // The contents are a byte count, pairs of name offset and member position in 8 bytes each, the
  // string size, then the strings. The numbers use the target's byte order, unlike the System V
  // map, which is big-endian.
  const uint32_t entry_bytes = target->read_header_u32(raw);
  const uint32_t count = entry_bytes / 8;
  if (uint64_t{count} * 8 > size - 4) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return false;
  }
  // The string-table size and the strings must lie inside the map.
  const uint64_t strings_at = uint64_t{entry_bytes} + 8;
  if (strings_at > size) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const uint32_t string_size = target->read_header_u32(raw + 4 + entry_bytes);
  if (strings_at + string_size > size) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const char *strings = reinterpret_cast<const char *>(raw + strings_at);
  // An empty map still asks for one entry, so that null keeps its single meaning of a failed
  // allocation.
  auto *symbols = static_cast<zem_archive_symbol *>(
      zem_pool_zalloc_array(archive, count == 0 ? 1 : count, sizeof(zem_archive_symbol)));
  if (symbols == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *entry = raw + 4 + uint64_t{i} * 8;
    const uint32_t name_offset = target->read_header_u32(entry);
    // The offset has to fall within the strings. Together with the zero byte added to the block,
    // this ensures each name ends inside it.
    if (name_offset >= string_size) {
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return false;
    }
    symbols[i].name = strings + name_offset;
    symbols[i].member_pos = target->read_header_u32(entry + 4);
  }
  data->symbols = symbols;
  data->symbol_count = count;
  data->member_cache = nullptr;
  data->first_member_pos = even(static_cast<int64_t>(archive->position));
  archive->has_archive_map = 1;
  return true;
}

bool _zem_load_archive_long_names(zem_file *archive) {
  zem_archive_data *data = zem_archive_data_of(archive);
  if (!seek_to(archive, data->first_member_pos)) {
    // Nothing after the map: no table.
    data->long_names = nullptr;
    data->long_names_size = 0;
    return true;
  }
  char name[kNameFieldSize];
  const zem_error_code before = zem_current_error();
  // Too few bytes for a name means that no member follows the map. That is a normal end, so the
  // earlier error code is restored.
  if (zem_read_bytes(name, kNameFieldSize, archive) != static_cast<int64_t>(kNameFieldSize)) {
    zem_set_error(before);
    return true;
  }
  if (!seek_to(archive, data->first_member_pos)) return false;
  // Any other name belongs to an ordinary member, so first_member_pos stays put and that member is
  // the first one found later.
  if (memcmp(name, "ARFILENAMES/    ", 16) != 0 && memcmp(name, "//              ", 16) != 0) {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return true;
  }
  zem_member_data *header = archive->target->read_member_header(archive);
  if (header == nullptr) return false;
  const uint32_t size = header->parsed_size;
  free(header);
  if (size == 0xffffffff) return false;
  char *table = static_cast<char *>(zem_pool_alloc(archive, uint64_t{size} + 1));
  if (table == nullptr) return false;
  if (!read_exact(archive, table, size, ZEM_ERR_MALFORMED_ARCHIVE)) {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return false;
  }
  // The names are ended in place and nothing is moved, because headers refer to them by offset. In
  // "a.o/", newline, "long.o/" the second name is at 5 before and after. The slash before a
  // newline becomes the zero, or the newline itself when there is no slash.
  for (uint32_t i = 0; i < size; ++i) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = '\0';
      else
        table[i] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  table[size] = '\0';
  data->long_names = table;
  data->long_names_size = size;
  // Ordinary members begin after the table, again at an even position.
  data->first_member_pos = even(static_cast<int64_t>(archive->position));
  return true;
}

// Accepts the standard end marker and no other.
zem_member_data *_zem_generic_read_member_header(zem_file *archive) {
  return _zem_read_member_header_mag(archive, nullptr);
}

zem_member_data *_zem_read_member_header_mag(zem_file *archive, const char *alt_end_marker) {
  char header[kHeaderSize];
  // A short read here is how running out of members shows itself, so it gets its own code instead
  // of being reported as damage.
  if (!read_exact(archive, header, kHeaderSize, ZEM_ERR_NO_MORE_ARCHIVED_FILES)) return nullptr;
  const char *end_marker = header + 58;
  // The alternative marker is allowed besides the standard one, not in place of it.
  if (memcmp(end_marker, kEndMarker, 2) != 0 &&
      (alt_end_marker == nullptr || memcmp(end_marker, alt_end_marker, 2) != 0)) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  uint32_t size = 0;
  if (!parse_field(header + 48, 10, 10, &size)) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }

  const zem_archive_data *data = zem_archive_data_of(archive);
  const size_t max_name = archive->target->archive_max_name_length;
  const size_t name_limit = max_name < kNameFieldSize ? max_name : kNameFieldSize;
  // A leading slash, or a leading space with no slash in the name, stands for an offset into the
  // long-name table. That holds once the table is loaded; while the map and the table are being
  // read it is still null, and their own headers take the plain form below.
  const bool table_form =
      (header[0] == '/' ||
       (header[0] == ' ' && memchr(header, '/', name_limit) == nullptr)) &&
      data != nullptr && data->long_names != nullptr;

  std::unique_ptr<zem_member_data, MemberDataDeleter> member;
  if (table_form) {
    uint64_t offset = 0;
    uint64_t origin = 0;
    const char *stop = nullptr;
    const char *field_end = header + kNameFieldSize;
    // The number after the first character is an offset that must fall inside the table. In a thin
    // archive a second number may follow: "/12:340" gives offset 12 and origin 340.
    bool ok = parse_decimal(header + 1, field_end, &offset, &stop) &&
              offset < data->long_names_size;
    if (ok && archive->is_thin_archive && *stop == ':')
      ok = parse_decimal(stop + 1, field_end, &origin, &stop);
    if (!ok) {
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    member.reset(new_member_data(header, nullptr, 0));
    if (member == nullptr) return nullptr;
    // The name points into the archive's table and not into this record, so it must not be freed
    // by itself or used after the archive is gone.
    member->name = data->long_names + offset;
    member->origin = static_cast<int64_t>(origin);
  } else if (memcmp(header, "#1/", 3) == 0 && is_digit(header[3])) {
    uint64_t length = 0;
    const char *stop = nullptr;
    // The stored name is counted in the member's size, so a longer one is refused. Without this
    // check the subtraction below would wrap around.
    if (!parse_decimal(header + 3, header + kNameFieldSize, &length, &stop) || length > size) {
      zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    std::vector<char> name(length);
    if (!read_exact(archive, name.data(), length, ZEM_ERR_NO_MORE_ARCHIVED_FILES)) return nullptr;
    // A name padded with zeros is cut at the first one, while extra_size keeps the full length
    // taken from the file.
    member.reset(new_member_data(header, name.data(), strnlen(name.data(), length)));
    if (member == nullptr) return nullptr;
    // With "#1/20" and a size of 120, the contents proper are 100 bytes and extra_size is 20.
    size -= static_cast<uint32_t>(length);
    member->extra_size = static_cast<uint32_t>(length);
  } else {
    // The order of the three searches matters. A slash is tried before a space, so a name with a
    // space in it survives: "a b.o/" gives "a b.o". With no end mark the name fills the whole
    // limit.
    const char *end = static_cast<const char *>(memchr(header, '\0', name_limit));
    if (end == nullptr) end = static_cast<const char *>(memchr(header, '/', name_limit));
    if (end == nullptr) end = static_cast<const char *>(memchr(header, ' ', name_limit));
    const size_t length = end != nullptr ? static_cast<size_t>(end - header) : name_limit;
    member.reset(new_member_data(header, header, length));
    if (member == nullptr) return nullptr;
  }
  member->parsed_size = size;
  // Ownership passes to the caller, who releases the record with free, as the map and table
  // readers above do.
  return member.release();
}

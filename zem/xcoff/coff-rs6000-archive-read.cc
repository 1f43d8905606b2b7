// Reading AIX small and big archives: recognition, the global symbol table,
// member headers, the member chain and member status. Every count and
// offset read from the file is checked before it is followed.
#include <cstdlib>
#include <cstring>

#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/coff-rs6000-archive.h"
#include "zem/xcoff/xcoff.h"

namespace {

// AIX archives are read here by way of their text headers, whose decimal or octal fields are
// located by a layout table for the small or the big format. Recognition comes first: it stores
// the fixed header in the archive's data, and the symbol table loader and the member walk take
// their offsets from that copy. Each member's raw header is kept with the member, because the link
// to the next member and the status fields are parsed from it later. Failures are reported by a
// null, false or -1 result.
bool read_exact(zem_file *archive, void *buffer, uint64_t count) {
  return zem_read_bytes(buffer, static_cast<int64_t>(count), archive) ==
         static_cast<int64_t>(count);
}

void wrong_format_unless_system() {
  // A genuine I/O error is kept, so that the caller can tell it from a file that is merely too
  // short to be an archive.
  if (zem_current_error() != ZEM_ERR_SYSTEM_CALL) zem_set_error(ZEM_ERR_WRONG_FORMAT);
}

// Bytes of the name field and what follows it up to the member's data.
int64_t name_and_terminator(int64_t name_length) { return name_length + (name_length & 1) + 2; }

int64_t archive_size(zem_file *archive) {
  // When the size is unknown or zero, the largest value is returned, so the upper-bound tests in
  // the callers do not reject input on that ground.
  const int64_t size = zem_file_size(archive);
  return size > 0 ? size : INT64_MAX;
}

}  // namespace

// Fields are fixed-width text without a terminator, so parsing stops at the first non-digit or at
// the field's end. "1234" padded with spaces gives 1234, and a blank field gives 0.
int64_t aix_field_number(const char *header, aix_field field, unsigned base) {
  const char *p = header + field.offset;
  const char *end = p + field.width;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  int64_t value = 0;
  for (; p < end && *p >= '0' && static_cast<unsigned>(*p - '0') < base; ++p) {
    // The test comes before the multiplication, so the value cannot overflow. The -1 it returns is
    // then caught by the callers' tests for negative sizes, name lengths and positions.
    if (value > (INT64_MAX - 9) / static_cast<int64_t>(base)) return -1;
    value = value * base + (*p - '0');
  }
  return negative ? -value : value;
}

const aix_layout &aix_layout_of(const zem_file *archive) {
  if (zem_archive_data_of(archive) == nullptr) return aix_small_layout;
  const aix_archive_data *data = aix_data_of(archive);
  // The second magic byte tells the formats apart: 'b' in "<bigaf>", 'a' in "<aiaff>". An archive
  // whose fixed header has not been read counts as big, one with no archive data at all as small.
  if (data == nullptr || !data->has_fixed || data->fixed[1] == 'b') return aix_big_layout;
  return aix_small_layout;
}

// The magic is read from the current position, so the archive must be positioned at its start.
// Success returns the target the archive already carries.
const zem_target_record *xcoff_identify_archive(zem_file *archive) {
  char magic[8];
  if (!read_exact(archive, magic, 8)) {
    wrong_format_unless_system();
    return nullptr;
  }
  const bool big = memcmp(magic, "<bigaf>\n", 8) == 0;
  if (!big && memcmp(magic, "<aiaff>\n", 8) != 0) {
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The earlier format data is put back on each failure after this point, so a failed attempt does
  // not leave this format's data attached to the archive.
  void *const saved = archive->format_data;
  auto fail = [&]() -> const zem_target_record * {
    archive->format_data = saved;
    return nullptr;
  };
  auto *data = static_cast<zem_archive_data *>(zem_pool_zalloc(archive, sizeof(zem_archive_data)));
  auto *aix = static_cast<aix_archive_data *>(zem_pool_zalloc(archive, sizeof(aix_archive_data)));
  if (data == nullptr || aix == nullptr) return fail();
  data->backend = aix;
  archive->format_data = data;
  const aix_layout &layout = big ? aix_big_layout : aix_small_layout;
  // The magic has already been consumed, so it is copied in front of the rest. The field offsets
  // count from the start of the whole header.
  memcpy(aix->fixed, magic, 8);
  if (!read_exact(archive, aix->fixed + 8, layout.fixed_size - 8)) {
    wrong_format_unless_system();
    return fail();
  }
  // This must be set before the symbol map is loaded. Otherwise the loader would take the table
  // position as 0 and report success without a map.
  aix->has_fixed = true;
  data->first_member_pos = aix_field_number(aix->fixed, layout.fl_fstmoff);
  if (!xcoff_load_archive_symbol_map(archive)) return fail();
  return archive->target;
}

bool xcoff_load_archive_symbol_map(zem_file *archive) {
  zem_archive_data *data = zem_archive_data_of(archive);
  aix_archive_data *aix = aix_data_of(archive);
  const aix_layout &layout = aix_layout_of(archive);
  const int64_t table_pos = aix != nullptr && aix->has_fixed
                                ? aix_field_number(aix->fixed, layout.fl_gstoff)
                                : 0;
  // An offset of zero means the archive has no global symbol table, which is valid: the archive is
  // still accepted, only without a map.
  if (table_pos == 0) {
    archive->has_archive_map = false;
    return true;
  }
  const int64_t file_size = archive_size(archive);
  char header[AIX_BIG_MEMBER_SIZE];
  if (table_pos < 0 || table_pos > file_size ||
      zem_set_position(archive, table_pos, 0) != 0 ||
      !read_exact(archive, header, layout.member_size))
    return false;
  const int64_t name_length = aix_field_number(header, layout.ar_namlen);
  const int64_t size = aix_field_number(header, layout.ar_size);
  // The name is padded to an even length and followed by two terminator bytes. A five-byte name
  // therefore adds 5 + 1 + 2 = 8 bytes between the header and the data.
  const int64_t data_pos = table_pos + layout.member_size + name_and_terminator(name_length);
  // The table must lie inside the file before anything is allocated for it.
  if (name_length < 0 || size < 0 || data_pos > file_size || size > file_size - data_pos) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  if (zem_set_position(archive, data_pos, 0) != 0) return false;
  auto *table = static_cast<uint8_t *>(zem_pool_alloc(archive, static_cast<uint64_t>(size) + 1));
  if (table == nullptr || !read_exact(archive, table, static_cast<uint64_t>(size))) return false;
  table[size] = 0;

  // The table is a count, then that many member offsets, then the names, NUL-terminated and in the
  // same order. Count and offsets are big-endian, eight bytes wide in big archives and four in
  // small ones.
  const unsigned word = layout.member_size == AIX_BIG_MEMBER_SIZE ? 8 : 4;
  if (static_cast<uint64_t>(size) < word) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  const uint64_t count = word == 8 ? zem_get_be64(table) : zem_get_be32(table);
  // count x word must stay below the size; compared by division so that a
  // huge 64-bit count cannot wrap the product.
  if (count > (static_cast<uint64_t>(size) - 1) / word) {
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  // An empty table still asks for one element, so that a null result can only mean a failed
  // allocation.
  auto *symbols = static_cast<zem_archive_symbol *>(
      zem_pool_alloc_array(archive, count == 0 ? 1 : count, sizeof(zem_archive_symbol)));
  if (symbols == nullptr) return false;
  // The names follow the count word and the offsets: with four-byte words and two symbols they
  // start at byte 4 x 3 = 12.
  const char *names = reinterpret_cast<const char *>(table) + word * (count + 1);
  const char *end = reinterpret_cast<const char *>(table) + size;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *entry = table + word * (i + 1);
    const uint64_t offset = word == 8 ? zem_get_be64(entry) : zem_get_be32(entry);
    // The first test catches a table with fewer names than its count promises, the second an
    // offset that lies outside the file.
    if (names >= end || offset >= static_cast<uint64_t>(file_size)) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    symbols[i].member_pos = static_cast<int64_t>(offset);
    // Names are not copied but point into the table, so the table must live as long as the
    // symbols. Both come from the archive's pool.
    symbols[i].name = names;
    names += strlen(names) + 1;  // the table ends with a NUL of our own
  }
  // The map is attached only after the whole table has been accepted, so a failure halfway leaves
  // the archive's previous symbol fields unchanged.
  data->symbols = symbols;
  data->symbol_count = static_cast<uint32_t>(count);
  archive->has_archive_map = true;
  return true;
}

// The archive must be positioned at a member header. On success it is left at the member's first
// data byte, and the caller owns the returned heap record.
zem_member_data *xcoff_read_member_header(zem_file *archive) {
  const aix_layout &layout = aix_layout_of(archive);
  char header[AIX_BIG_MEMBER_SIZE];
  if (!read_exact(archive, header, layout.member_size)) {
    wrong_format_unless_system();
    return nullptr;
  }
  const int64_t name_length = aix_field_number(header, layout.ar_namlen);
  const int64_t size = aix_field_number(header, layout.ar_size);
  const int64_t here = static_cast<int64_t>(archive->position);
  const int64_t file_size = archive_size(archive);
  // The size limit exists because parsed_size holds 32 bits. The name is checked against what is
  // left of the file after the header, before memory is allocated for it.
  if (name_length < 0 || size < 0 || size > UINT32_MAX || name_length > file_size - here) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  // The record, the raw header and the name with its NUL share one block, so a single free
  // releases them together.
  const size_t block = sizeof(zem_member_data) + layout.member_size + name_length + 1;
  auto *record = static_cast<zem_member_data *>(calloc(1, block));
  if (record == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return nullptr;
  }
  char *copy = reinterpret_cast<char *>(record + 1);
  memcpy(copy, header, layout.member_size);
  char *name = copy + layout.member_size;
  if (!read_exact(archive, name, static_cast<uint64_t>(name_length))) {
    wrong_format_unless_system();
    free(record);
    return nullptr;
  }
  name[name_length] = 0;
  record->header = copy;
  record->parsed_size = static_cast<uint32_t>(size);
  record->name = name;
  // This steps over the pad byte of an odd-length name and the two terminator bytes.
  if (zem_set_position(archive, (name_length & 1) + 2, SEEK_CUR) != 0) {
    free(record);
    return nullptr;
  }
  return record;
}

zem_file *xcoff_next_archive_member(zem_file *archive, zem_file *previous) {
  aix_archive_data *aix = aix_data_of(archive);
  if (aix == nullptr || !aix->has_fixed) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return nullptr;
  }
  const aix_layout &layout = aix_layout_of(archive);
  int64_t position;
  if (previous == nullptr) {
    position = zem_archive_data_of(archive)->first_member_pos;
    // The step count belongs to the archive and not to a particular walk, so starting again from
    // the first member resets it.
    aix->walk_steps = 0;
  } else {
    if (previous->member_header == nullptr) {
      zem_set_error(ZEM_ERR_INVALID_OPERATION);
      return nullptr;
    }
    // The chain is followed through the previous member's retained header, so nothing has to be
    // read again from the file.
    position = aix_field_number(previous->member_header->header, layout.ar_nxtmem);
  }
  // The chain ends at a zero link, or where it runs into one of the tables that the fixed header
  // locates. Those are stored like members but are not handed out as such.
  if (position == 0 || position == aix_field_number(aix->fixed, layout.fl_memoff) ||
      position == aix_field_number(aix->fixed, layout.fl_gstoff)) {
    zem_set_error(ZEM_ERR_NO_MORE_ARCHIVED_FILES);
    return nullptr;
  }
  // A chain that leaves the file, or walks more members than the file can
  // hold (it loops), is malformed.
  const int64_t file_size = archive_size(archive);
  // A member takes at least its header and two terminator bytes. With a 98-byte header, for
  // instance, a 1000-byte file allows 1000 / 100 + 1 = 11 steps.
  const uint64_t most = static_cast<uint64_t>(file_size) / (layout.member_size + 2) + 1;
  // The whole header must fit behind the position. The step is counted last, so only positions
  // that passed the range tests add to it.
  if (position < 0 || position > file_size - static_cast<int64_t>(layout.member_size) ||
      ++aix->walk_steps > most) {
    zem_set_error(ZEM_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  return _zem_archive_member_at_position(archive, position);
}

// Works from the header text kept with the member and does not touch the file. Fields of the
// status that the archive does not record stay zero.
int xcoff_member_status(zem_file *member, struct stat *status) {
  const zem_member_data *data = member->member_header;
  if (data == nullptr || member->containing_archive == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return -1;
  }
  const aix_layout &layout = aix_layout_of(member->containing_archive);
  *status = {};
  status->st_mtime = aix_field_number(data->header, layout.ar_date);
  status->st_uid = static_cast<uid_t>(aix_field_number(data->header, layout.ar_uid));
  status->st_gid = static_cast<gid_t>(aix_field_number(data->header, layout.ar_gid));
  // The mode is written in octal: "644" gives 6 x 64 + 4 x 8 + 4 = 420.
  status->st_mode = static_cast<mode_t>(aix_field_number(data->header, layout.ar_mode, 8));
  status->st_size = data->parsed_size;
  return 0;
}

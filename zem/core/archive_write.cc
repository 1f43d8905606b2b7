// Writing an archive handle's members out as a Unix `ar` archive when the
// handle is closed.
#include "zem/core/archive_write.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/filenames.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/heap.h"
#include "zem/core/member.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/core/zemio.h"

namespace {

// Writes an archive front to back from its member list: magic, symbol map, long-name table, then
// each member's header and contents. The map comes before the members it points to, so their
// positions are computed from sizes, and for that all headers and the long-name table must be
// ready before output starts. _zem_archive_write_contents drives this order and calls the target's
// hooks for the parts that differ by format. Thin archives get headers but no contents.
constexpr size_t kHeaderSize = 60;
constexpr size_t kNameWidth = 16;
constexpr size_t kCopyChunk = 8192;

// Field offsets and widths of a member header.
struct Field {
  unsigned offset;
  unsigned width;
};
// The fields adjoin, as 16 + 12 = 28 and 48 + 10 = 58, so text longer than its width would spill
// into the next field.
constexpr Field kDate{16, 12}, kOwner{28, 6}, kGroup{34, 6}, kMode{40, 8},
    kSize{48, 10}, kEnd{58, 2};

// A short write counts as a failure.
bool write_exact(zem_file *archive, const void *data, uint64_t count) {
  return zem_write_bytes(data, static_cast<int64_t>(count), archive) ==
         static_cast<int64_t>(count);
}

// Always returns false, so that callers can record the member and the inner error and leave in one
// statement.
bool fail_on_input(zem_file *member, zem_error_code inner) {
  zem_set_error(ZEM_ERR_ON_INPUT, member, inner);
  return false;
}

bool is_deterministic(const zem_file *archive) {
  return (archive->file_flags & ZEM_F_DETERMINISTIC) != 0;
}

// The header of a member that comes from a file or from memory.
bool synthesise_header(zem_file *archive, zem_file *member) {
  struct stat status {};
  if ((member->file_flags & ZEM_F_IN_MEMORY) != 0) {
    // A member in memory has no file to ask, so it gets the current time and plain read-write
    // permissions.
    status.st_mtime = time(nullptr);
    status.st_mode = 0644;
    status.st_size = zem_file_size(member);
  } else if (zem_stat(member, &status) != 0) {
    return fail_on_input(member, ZEM_ERR_SYSTEM_CALL);
  }
  // One block holds the record, the 60 header characters and a spare zero byte, so a single free
  // releases them together.
  auto *data = static_cast<zem_member_data *>(
      zem_heap_zalloc(static_cast<int64_t>(sizeof(zem_member_data) + kHeaderSize + 1)));
  if (data == nullptr) return false;
  char *header = reinterpret_cast<char *>(data + 1);
  memset(header, ' ', kHeaderSize);
  // A deterministic archive gets date 0 and mode 0644, so that equal contents give equal headers.
  // Owner and group are 0 in either case.
  const bool fixed = is_deterministic(archive);
  _zem_ar_field_pad(header + kDate.offset, kDate.width, "%-12ld",
                    fixed ? 0 : static_cast<long>(status.st_mtime));
  _zem_ar_field_pad(header + kOwner.offset, kOwner.width, "%ld", 0);
  _zem_ar_field_pad(header + kGroup.offset, kGroup.width, "%ld", 0);
  _zem_ar_field_pad(header + kMode.offset, kMode.width, "%-8lo",
                    fixed ? 0644 : static_cast<long>(status.st_mode));
  if (!_zem_ar_size_pad(header + kSize.offset, kSize.width,
                        static_cast<uint64_t>(status.st_size))) {
    free(data);
    return fail_on_input(member, ZEM_ERR_FILE_TOO_BIG);
  }
  memcpy(header + kEnd.offset, "`\n", 2);
  data->header = header;
  data->parsed_size = static_cast<uint32_t>(status.st_size);
  member->member_header = data;
  // May leave the name field blank when the name is too long; the long-name table fills it in
  // later.
  archive->target->shorten_member_name(archive, member->file_name, header);
  return true;
}

// The member must have a header by now, which the first loop of _zem_archive_write_contents sees
// to.
uint32_t member_size(const zem_file *member) { return member->member_header->parsed_size; }

// The name a member is stored under in a thin archive.
const char *thin_path(zem_file *archive, const zem_file *member) {
  const zem_file *container = member->containing_archive;
  // A member taken from an ordinary archive is listed under that archive's path, and the name
  // field then also gives its position inside.
  const char *path = container != nullptr && !container->is_thin_archive ? container->file_name
                                                                          : member->file_name;
  if (path[0] != '/' && archive->file_name[0] != '/') {
    // The result lies in a buffer that the next call overwrites, so the caller copies it at once.
    const char *relative = _zem_relative_member_path(path, archive->file_name);
    if (relative != nullptr) return relative;
  }
  return path;
}

// Writes a name of at most the record's longest length into the header's
// name field, followed by the pad character when there is room for it.
void write_name_field(const zem_file *archive, const char *name, size_t length, char *header) {
  const size_t limit = archive->target->archive_max_name_length;
  memset(header, ' ', kNameWidth);
  memcpy(header, name, length);
  // With a limit of 15, a 15-character name still gets its pad at index 15. With a limit of 16, a
  // 16-character name fills the field and gets none.
  if (length < limit || (length == limit && limit < kNameWidth))
    header[length] = archive->target->archive_pad_char;
}

// Puts a short name into the header's name field when it is not there yet.
void store_short_name(const zem_file *archive, const char *name, size_t length, char *header) {
  // The pad is compared too, since "foo" would otherwise match a field holding "foobar". A name
  // that is already there is left untouched.
  if (fname_compare_n(name, header, length) == 0 &&
      (length >= kNameWidth || header[length] == archive->target->archive_pad_char))
    return;
  write_name_field(archive, name, length, header);
}

// Appends to `map` in symbol order. `symbols` is scratch space that the caller passes in again for
// each member, and `string_size` runs on across members.
bool collect_symbols(zem_file *archive, zem_file *member, std::vector<zem_archive_map_entry> &map,
                     std::vector<zem_symbol_record *> &symbols, int64_t *string_size) {
  const int64_t size = member->target->symbol_table_size(member);
  if (size < 0) return false;
  // One slot more than the size asks for, so there is storage even for a size of 0.
  symbols.resize(static_cast<size_t>(size) / sizeof(zem_symbol_record *) + 1);
  const int64_t count = member->target->read_symbol_table(member, symbols.data());
  if (count < 0) return false;
  for (int64_t i = 0; i < count; ++i) {
    const zem_symbol_record *s = symbols[static_cast<size_t>(i)];
    constexpr uint32_t kWanted = ZEM_SYM_GLOBAL | ZEM_SYM_WEAK | ZEM_SYM_INDIRECT | ZEM_SYM_UNIQUE;
    if (((s->flags & kWanted) == 0 && !zem_is_com_section(s->section)) ||
        zem_is_und_section(s->section))
      continue;
    // This only gives a message: the symbol still enters the map and collecting goes on.
    if (strcmp(s->name, "__vok_lto_slim") == 0)
      _zem_emit_message(zem_translate("%s: plugin needed to handle lto object"),
                        member->file_name);
    const size_t length = strlen(s->name);
    // The map outlives the member's symbols, which the drop_cached_data call at the end may
    // release, so the name is copied into the archive's pool.
    auto *copy = static_cast<char *>(zem_pool_alloc(archive, length + 1));
    if (copy == nullptr) return false;
    memcpy(copy, s->name, length + 1);
    map.push_back({copy, member, static_cast<uint32_t>(*string_size)});
    *string_size += static_cast<int64_t>(length) + 1;
    // The map writer takes the total as an int, so a larger one must be refused here.
    if (*string_size > INT32_MAX) {
      zem_set_error(ZEM_ERR_FILE_TOO_BIG);
      return false;
    }
  }
  return member->target->drop_cached_data(member);
}

bool copy_contents(zem_file *archive, zem_file *member) {
  if (zem_set_position(member, 0, 0) != 0) return fail_on_input(member, zem_current_error());
  char buffer[kCopyChunk];
  // A member of 20000 bytes goes out in pieces of 8192, 8192 and 3616; an empty one skips the
  // loop.
  for (uint64_t left = member_size(member); left > 0;) {
    const uint64_t piece = left < kCopyChunk ? left : kCopyChunk;
    // Cleared first, so that a short read without a system error is reported as a truncated file
    // and not under some older error.
    zem_set_error(ZEM_ERR_NONE);
    if (zem_read_bytes(buffer, static_cast<int64_t>(piece), member) !=
        static_cast<int64_t>(piece))
      return fail_on_input(member, zem_current_error() == ZEM_ERR_SYSTEM_CALL
                                       ? ZEM_ERR_SYSTEM_CALL
                                       : ZEM_ERR_FILE_TRUNCATED);
    if (!write_exact(archive, buffer, piece)) return false;
    left -= piece;
  }
  return true;
}

}  // namespace

// Text too long for the field is cut, and no null is written, so neighbouring fields stay intact.
// The number 0 in a field of 6 becomes "0" and five spaces.
void _zem_ar_field_pad(char *field, unsigned width, const char *format, long number) {
  char text[21];
  snprintf(text, sizeof text, format, number);
  const size_t length = strnlen(text, sizeof text);
  memset(field, ' ', width);
  memcpy(field, text, length < width ? length : width);
}

// Refuses a number that doesn't fit instead of cutting it, since a wrong size would misplace every
// later header. The format pads to ten characters, so `width` must be at least 10; 12345678901 has
// eleven digits and fails in a field of ten.
bool _zem_ar_size_pad(char *field, unsigned width, uint64_t size) {
  char text[21];
  snprintf(text, sizeof text, "%-10lu", static_cast<unsigned long>(size));
  const size_t length = strlen(text);
  if (length > width) {
    zem_set_error(ZEM_ERR_FILE_TOO_BIG);
    return false;
  }
  memset(field, ' ', width);
  memcpy(field, text, length);
  return true;
}

// Keeps only the pointer: the members stay linked through next_member and are read when the
// archive is written.
bool zem_set_archive_members(zem_file *archive, zem_file *first_member) {
  archive->first_member = first_member;
  return true;
}

void _zem_shorten_member_name(zem_file *archive, const char *path, char *header) {
  if ((archive->file_flags & ZEM_F_TRADITIONAL) != 0) {
    _zem_bsd_shorten_member_name(archive, path, header);
    return;
  }
  const char *name = path_basename(path);
  const size_t length = strlen(name);
  const size_t limit = archive->target->archive_max_name_length;
  if (length > limit) return;  // left for the long-name table
  write_name_field(archive, name, length, header);
}

// Cuts the name at the limit and adds the pad only below it: with a limit of 15, a 20-character
// name becomes its first 15 characters without a pad.
void _zem_bsd_shorten_member_name(zem_file *archive, const char *path, char *header) {
  const char *name = path_basename(path);
  size_t length = strlen(name);
  const size_t limit = archive->target->archive_max_name_length;
  if (length > limit) length = limit;
  memset(header, ' ', kNameWidth);
  memcpy(header, name, length);
  if (length < limit) header[length] = archive->target->archive_pad_char;
}

// For the member "/w/obj/a.o" and the archive "/w/out/lib/x.a" the shared "/w/" is dropped.
// "out/lib/x.a" has two slashes left, so the result is "../../obj/a.o".
const char *_zem_relative_member_path(const char *member_path, const char *archive_path) {
  // Static because the canonical copies are freed on return; the text is valid until the next
  // call.
  static std::string result;
  std::unique_ptr<char, decltype(&free)> member_canonical(canonical_path(member_path), free);
  std::unique_ptr<char, decltype(&free)> archive_canonical(canonical_path(archive_path), free);
  // When no canonical form can be had, the path is used as it was given.
  const char *member = member_canonical ? member_canonical.get() : member_path;
  const char *archive = archive_canonical ? archive_canonical.get() : archive_path;
  // Drop the leading directories the two share.
  for (;;) {
    const char *member_slash = strpbrk(member, "/\\");
    const char *archive_slash = strpbrk(archive, "/\\");
    if (member_slash == nullptr || archive_slash == nullptr) break;
    const size_t length = static_cast<size_t>(member_slash - member);
    if (length != static_cast<size_t>(archive_slash - archive) ||
        fname_compare_n(member, archive, length) != 0)
      break;
    member = member_slash + 1;
    archive = archive_slash + 1;
  }
  try {
    result.clear();
    for (const char *p = archive; (p = strpbrk(p, "/\\")) != nullptr; ++p) result += "../";
    result += member;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return result.c_str();
}

// Fills in the members' name fields and collects the names that must go in the table. Both happen
// in one pass, as a field refers to its name by the offset it gets here.
bool _zem_build_long_name_table(zem_file *archive, bool trailing_slash, char **table,
                                uint64_t *length) {
  *table = nullptr;
  *length = 0;
  const size_t limit = archive->target->archive_max_name_length;
  const bool traditional = (archive->file_flags & ZEM_F_TRADITIONAL) != 0;
  const char *ending = trailing_slash ? "/\n" : "\n";
  std::string names;
  std::string previous;
  bool have_previous = false;
  uint64_t previous_offset = 0;
  for (zem_file *m = archive->first_member; m != nullptr; m = m->next_member) {
    char *header = m->member_header->header;
    uint64_t offset;
    if (archive->is_thin_archive) {
      const std::string path = thin_path(archive, m);
      // Neighbouring members with the same path, such as several from one nested archive, share
      // one table entry. Only the previous path is compared, so a later repeat is stored anew.
      if (have_previous && fname_compare(path.c_str(), previous.c_str()) == 0) {
        offset = previous_offset;
      } else {
        offset = names.size();
        names += path;
        names += ending;
      }
      previous = path;
      previous_offset = offset;
      have_previous = true;
    } else {
      const char *name = path_basename(m->file_name);
      size_t name_length = strlen(name);
      // Traditional archives cut a long name instead of putting it in the table.
      if (name_length > limit && traditional) name_length = limit;
      if (name_length <= limit) {
        store_short_name(archive, name, name_length, header);
        continue;
      }
      // With the ending "/\n", a first name of 20 characters takes 22 bytes, so the second one's
      // offset is 22.
      offset = names.size();
      names += name;
      names += ending;
    }
    char field[kNameWidth + 1];
    // The origin is where the contents start; taking off the 60-byte header gives the header
    // position that a reader looks up. An origin of 68 is written as 8.
    if (archive->is_thin_archive && m->origin > 0 && m->containing_archive != nullptr) {
      snprintf(field, sizeof field, "%c%lu:%lu", archive->target->archive_pad_char,
               static_cast<unsigned long>(offset),
               static_cast<unsigned long>(m->origin - kHeaderSize));
    } else {
      snprintf(field, sizeof field, "%c%lu", archive->target->archive_pad_char,
               static_cast<unsigned long>(offset));
    }
    memset(header, ' ', kNameWidth);
    memcpy(header, field, strlen(field));
  }
  // With no names the table stays null and its length 0, and the caller then writes no table
  // member.
  if (names.empty()) return true;
  *table = static_cast<char *>(zem_pool_alloc(archive, names.size()));
  if (*table == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  // Copied to the archive's pool because `names` ends with this function.
  memcpy(*table, names.data(), names.size());
  *length = names.size();
  return true;
}

bool _zem_build_sysv_long_name_table(zem_file *archive, char **table, uint64_t *length,
                                     const char **member_name) {
  *member_name = "//";
  return _zem_build_long_name_table(archive, true, table, length);
}

bool _zem_generic_write_member_header(zem_file *archive, zem_file *member) {
  return write_exact(archive, member->member_header->header, kHeaderSize);
}

// Writes the count, one header position per symbol and then the names, with numbers as 4-byte
// big-endian words. Entries must be grouped by member in list order, since the positions come from
// a single walk over both.
bool _zem_write_sysv_symbol_map(zem_file *archive, uint32_t long_name_length,
                                zem_archive_map_entry *entries, uint32_t count, int string_size) {
  // Two symbols with 7 bytes of names need 8 + 4 + 7 = 19 bytes, padded to 20.
  uint64_t map_size = 4 * uint64_t{count} + 4 + static_cast<uint64_t>(string_size);
  const bool padded = (map_size & 1) != 0;
  map_size += padded;
  char header[kHeaderSize];
  memset(header, ' ', kHeaderSize);
  header[0] = '/';
  _zem_ar_field_pad(header + kDate.offset, kDate.width, "%ld",
                    is_deterministic(archive) ? 0 : static_cast<long>(time(nullptr)));
  _zem_ar_field_pad(header + kOwner.offset, kOwner.width, "%ld", 0);
  _zem_ar_field_pad(header + kGroup.offset, kGroup.width, "%ld", 0);
  _zem_ar_field_pad(header + kMode.offset, kMode.width, "%-7lo", 0);
  if (!_zem_ar_size_pad(header + kSize.offset, kSize.width, map_size)) return false;
  memcpy(header + kEnd.offset, "`\n", 2);

  std::string out(header, kHeaderSize);
  uint8_t word[4];
  zem_put_be32(count, word);
  out.append(reinterpret_cast<char *>(word), 4);
  // The first member header comes after the 8-byte magic, the map with its own header and the
  // long-name member, whose length already includes header and padding. A map of 20 bytes and no
  // long names give 88.
  uint64_t position = map_size + long_name_length + kHeaderSize + 8;
  uint32_t next = 0;
  for (zem_file *m = archive->first_member; m != nullptr && next < count; m = m->next_member) {
    for (; next < count && entries[next].member == m; ++next) {
      // Checked only when a position is stored, so members beyond 4 GiB do no harm as long as none
      // of them has an entry.
      if (position > UINT32_MAX) {
        zem_set_error(ZEM_ERR_FILE_TRUNCATED);
        return false;
      }
      zem_put_be32(static_cast<uint32_t>(position), word);
      out.append(reinterpret_cast<char *>(word), 4);
    }
    position += kHeaderSize;
    // Must match what is written later. A member at 88 with 5 bytes of contents ends at 153, so
    // the next header is at 154; in a thin archive it would be at 148.
    if (!archive->is_thin_archive) {
      position += member_size(m);
      position += position & 1;
    }
  }
  // The bytes added here must come to `string_size`, from which the size in the header was worked
  // out.
  for (uint32_t i = 0; i < count; ++i) out.append(entries[i].name, strlen(entries[i].name) + 1);
  if (padded) out += '\0';
  return write_exact(archive, out.data(), out.size());
}

bool _zem_archive_make_and_write_armap(zem_file *archive, uint32_t long_name_length) {
  // Leading members that hold an old map are unlinked from the archive's list, so the member loop
  // that follows the map doesn't write them either.
  while (archive->first_member != nullptr &&
         strcmp(archive->first_member->file_name, "__.SYMDEF") == 0)
    archive->first_member = archive->first_member->next_member;
  std::vector<zem_archive_map_entry> map;
  map.reserve(1024);
  std::vector<zem_symbol_record *> symbols;
  int64_t string_size = 0;
  for (zem_file *m = archive->first_member; m != nullptr; m = m->next_member) {
    if (!zem_identify_format(m, ZEM_KIND_OBJECT) || (m->file_flags & ZEM_F_HAS_SYMBOLS) == 0)
      continue;
    if (!collect_symbols(archive, m, map, symbols, &string_size)) return false;
  }
  // Members that are not objects can leave an error behind from the failed identification, though
  // nothing went wrong.
  zem_set_error(ZEM_ERR_NONE);
  return archive->target->emit_archive_symbol_map(archive, long_name_length, map.data(),
                                                  static_cast<uint32_t>(map.size()),
                                                  static_cast<int>(string_size));
}

bool _zem_archive_write_contents(zem_file *archive) {
  const bool map_wanted = archive->has_archive_map;
  bool object_seen = false;
  for (zem_file *m = archive->first_member; m != nullptr; m = m->next_member) {
    if (zem_open_for_writing(m)) return fail_on_input(m, ZEM_ERR_INVALID_OPERATION);
    if (m->member_header == nullptr && !synthesise_header(archive, m)) return false;
    // One object is enough to call for a map, so identification stops at the first; without any
    // object no map is written.
    if (map_wanted && !object_seen) object_seen = zem_identify_format(m, ZEM_KIND_OBJECT);
  }
  zem_set_error(ZEM_ERR_NONE);
  char *table = nullptr;
  uint64_t table_length = 0;
  const char *table_name = nullptr;
  // Has to come before the map, whose positions depend on the table's length, and before the
  // headers, whose name fields it completes.
  if (!archive->target->build_archive_long_names(archive, &table, &table_length, &table_name))
    return false;
  if (zem_set_position(archive, 0, 0) != 0) return false;
  if (!write_exact(archive, archive->is_thin_archive ? "!<thin>\n" : "!<arch>\n", 8)) return false;
  const bool map_written = map_wanted && object_seen;
  if (map_written) {
    // A table of 23 bytes takes up 23 + 60 + 1 = 84 bytes in the archive.
    const uint64_t long_name_member =
        table_length == 0 ? 0 : table_length + kHeaderSize + (table_length & 1);
    if (!_zem_archive_make_and_write_armap(archive, static_cast<uint32_t>(long_name_member)))
      return false;
  }
  if (table_length != 0) {
    char header[kHeaderSize];
    memset(header, ' ', kHeaderSize);
    memcpy(header, table_name, strlen(table_name));
    // The padding counts in this size, unlike a member's padding below, which its header leaves
    // out.
    if (!_zem_ar_size_pad(header + kSize.offset, kSize.width, table_length + (table_length & 1)))
      return false;
    memcpy(header + kEnd.offset, "`\n", 2);
    if (!write_exact(archive, header, kHeaderSize) || !write_exact(archive, table, table_length) ||
        ((table_length & 1) != 0 && !write_exact(archive, "\n", 1)))
      return false;
  }
  for (zem_file *m = archive->first_member; m != nullptr; m = m->next_member) {
    if (!archive->target->emit_member_header(archive, m)) return false;
    if (archive->is_thin_archive) continue;
    if (!copy_contents(archive, m)) return false;
    // Brings the next header to an even position, matching the rounding in the map writer and in
    // the member walk.
    if ((member_size(m) & 1) != 0 && !write_exact(archive, "\n", 1)) return false;
  }
  if (map_written) {
    // Stops at the first true result and after five false ones at the latest; the archive counts
    // as written either way.
    for (int tries = 0; tries < 5 && !archive->target->refresh_map_timestamp(archive); ++tries)
      _zem_emit_message(zem_translate("Warning: writing archive was slow: rewriting timestamp\n"));
  }
  return true;
}

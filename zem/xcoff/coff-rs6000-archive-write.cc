// Writing AIX small and big archives: the member walk that places every
// member (shared objects aligned to their text alignment), the member
// table, and the global symbol table from the library's collected map.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/filenames.h"
#include "zem/core/archive_write.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/coff-rs6000-archive.h"
#include "zem/xcoff/xcoff.h"

namespace {

// Lays out an AIX archive front to back and fills in the fixed header last: its space is skipped,
// then members, member table and symbol tables follow, and finally the writer seeks back to 0.
// plan_members gathers names, sizes and header values, place_members turns them into positions,
// and write_members emits bytes that must land exactly there. The symbol map is written by
// xcoff_write_archive_symbol_map, which works out the same positions again and learns the table
// offsets from the fixed header copy in aix_archive_data. That copy must therefore be stored
// before the map is requested.
constexpr const char *kSource = "zem/coff-rs6000-archive-write.cc";

// What the member walk needs of one member.
struct MemberPlan {
  zem_file *member;
  std::string name;
  // Bytes of content only; the pad byte after an odd size is added wherever positions are
  // computed.
  uint64_t size;
  int64_t date, uid, gid, mode;
  // Set by place_members, and points past any alignment pad, at the header itself.
  int64_t header_pos;
};

// A short write counts as failure, so callers need only test the result.
bool write_all(zem_file *archive, const void *bytes, size_t count) {
  return zem_write_bytes(bytes, static_cast<int64_t>(count), archive) ==
         static_cast<int64_t>(count);
}

// A number left-aligned in its field and padded with blanks, as the big
// format's fields are.
void put_field(char *header, aix_field field, long long value, bool octal = false) {
  // The width makes snprintf pad with blanks, and memcpy leaves out the terminating NUL: 68 in a
  // 12-wide field becomes "68" and ten blanks. Digits beyond the width are cut off.
  char text[48];
  snprintf(text, sizeof text, octal ? "%-*llo" : "%-*lld", static_cast<int>(field.width), value);
  memcpy(header + field.offset, text, field.width);
}

// The small format's fields: the number without padding; the header's NULs
// become blanks once it is complete.
void put_plain(char *header, aix_field field, long long value, bool octal = false) {
  // Copies just the digits, so the field must still be all NUL. A shorter number put over a longer
  // one would leave the old tail digits behind.
  char text[48];
  const int length = snprintf(text, sizeof text, octal ? "%llo" : "%lld", value);
  memcpy(header + field.offset, text, std::min<size_t>(length, field.width));
}

// Has to run after the last put_plain on the same header, and only on the header: the NULs that
// end names in the tables must stay.
void blank_nuls(char *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] == 0) bytes[i] = ' ';
}

bool is_object(zem_file *member) {
  return member->kind == ZEM_KIND_OBJECT || zem_identify_format(member, ZEM_KIND_OBJECT);
}

// Header values of every member: from the header it was read with, or from
// the file system.
bool plan_members(zem_file *archive, std::vector<MemberPlan> *plans, uint64_t *name_sum) {
  *name_sum = 0;
  // The chain order of the members becomes their order in the archive, in the member table and in
  // the plans.
  for (zem_file *member = archive->first_member; member != nullptr; member = member->next_member) {
    MemberPlan plan{};
    plan.member = member;
    plan.name = path_basename(member->file_name != nullptr ? member->file_name : "");
    // The values are read with the layout of the archive the member came from, which may differ
    // from the layout being written. A small archive's member can thus go into a big one.
    const zem_file *from = member->containing_archive;
    if (member->member_header != nullptr && from != nullptr &&
        from->target->flavour == ZEM_FLAVOUR_XCOFF) {
      const aix_layout &layout = aix_layout_of(from);
      const char *h = member->member_header->header;
      plan.size = member->member_header->parsed_size;
      plan.date = aix_field_number(h, layout.ar_date);
      plan.uid = aix_field_number(h, layout.ar_uid);
      plan.gid = aix_field_number(h, layout.ar_gid);
      // The mode is octal text in the header; it is parsed in base 8 here and printed in octal
      // again by write_members.
      plan.mode = aix_field_number(h, layout.ar_mode, 8);
    } else {
      struct stat status;
      // A member without a usable header must exist as a file, since its size, owner and date come
      // from stat. One failure abandons the whole plan.
      if (member->file_name == nullptr || stat(member->file_name, &status) != 0) {
        zem_set_error(ZEM_ERR_SYSTEM_CALL);
        return false;
      }
      plan.size = static_cast<uint64_t>(status.st_size);
      plan.date = status.st_mtime;
      plan.uid = status.st_uid;
      plan.gid = status.st_gid;
      // Keeps the permission, set-id and sticky bits and drops the file type bits.
      plan.mode = status.st_mode & 07777;
    }
    *name_sum += plan.name.size() + 1;
    plans->push_back(std::move(plan));
  }
  return true;
}

// Pad before a member's header so that a shared object's data starts on its
// text alignment.
int64_t alignment_pad(zem_file *member, int64_t position, int64_t header_size) {
  // Only XCOFF shared objects are aligned; other members follow directly on the even position the
  // previous one ended at.
  if (!is_object(member) || member->target->flavour != ZEM_FLAVOUR_XCOFF ||
      !(member->file_flags & ZEM_F_DYNAMIC) || xcoff_data(member) == nullptr)
    return 0;
  const int64_t alignment = int64_t{1} << xcoff_data(member)->text_alignment;
  // The remainder of a negative number is zero or negative in C++, hence the added alignment and
  // second remainder. With position 128, header size 120 and alignment 32, -248 % 32 is -24, which
  // gives a pad of 8; the data then starts at 128 + 8 + 120 = 256.
  return ((-position - header_size) % alignment + alignment) % alignment;
}

bool copy_member(zem_file *archive, zem_file *member, uint64_t size) {
  // The copy starts at the member's first byte, wherever earlier reads such as format
  // identification left its position.
  if (zem_set_position(member, 0, 0) != 0) return false;
  std::vector<char> block(8192);
  for (uint64_t done = 0; done < size;) {
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(block.size(), size - done));
    // A member shorter than its planned size fails here, because the headers already written rely
    // on that size.
    if (zem_read_bytes(block.data(), want, member) != want) return false;
    if (!write_all(archive, block.data(), static_cast<size_t>(want))) return false;
    done += static_cast<uint64_t>(want);
  }
  // Keeps the next header on an even offset. next_position counts this same byte, so the two must
  // change together.
  if (size & 1) {
    const char pad = 0;
    return write_all(archive, &pad, 1);
  }
  return true;
}

// The header, name and terminator of a member.
int64_t header_size(const MemberPlan &plan, const aix_layout &layout) {
  // The 2 is the "`\n" terminator, and an odd name length is rounded up. A 5-byte name in the big
  // layout gives 112 + 2 + 6 = 120.
  return layout.member_size + 2 + static_cast<int64_t>(plan.name.size() + (plan.name.size() & 1));
}

// Where the member after `plan` may go.
int64_t next_position(const MemberPlan &plan, const aix_layout &layout) {
  // A header at 136 that takes 120 bytes, followed by 301 bytes of data, puts the next position at
  // 136 + 120 + 302 = 558.
  return plan.header_pos + header_size(plan, layout) + static_cast<int64_t>(plan.size + (plan.size & 1));
}

// Gives every member its header position from `start` on (a header names the
// next member's position, so all are placed before any is written); `end`
// receives the position after the last. False when a pad would pass 4096.
bool place_members(std::vector<MemberPlan> &plans, const aix_layout &layout, int64_t start,
                   int64_t *end) {
  int64_t position = start;
  for (MemberPlan &plan : plans) {
    // The pad depends on where the previous member ended, so positions can only be settled in
    // order. Both start offsets, 68 and 128, are even and every term added is even, so all headers
    // fall on even offsets.
    const int64_t pad = alignment_pad(plan.member, position, header_size(plan, layout));
    if (pad > 4096) return false;
    plan.header_pos = position + pad;
    position = next_position(plan, layout);
  }
  *end = position;
  return true;
}

// Writes the members from `start` in either layout; false on any failure.
bool write_members(zem_file *archive, std::vector<MemberPlan> &plans, const aix_layout &layout,
                   bool big, int64_t start, bool *wants_map, int64_t *end) {
  // Sets header_pos in all plans and *end before the loop, which looks one plan ahead and one
  // back.
  if (!place_members(plans, layout, start, end)) return false;
  int64_t position = start;
  for (size_t i = 0; i < plans.size(); ++i) {
    MemberPlan &plan = plans[i];
    // One object member is enough to ask for a symbol map, and only if the archive is meant to
    // have one. The caller has to start with *wants_map false.
    if (archive->has_archive_map && is_object(plan.member)) *wants_map = true;
    // The last member's link leads to *end, where the caller writes the member table.
    const int64_t next = i + 1 < plans.size() ? plans[i + 1].header_pos : *end;
    // Sized for the larger layout; only layout.member_size bytes of it are used.
    char header[AIX_BIG_MEMBER_SIZE] = {};
    const long long previous = i == 0 ? 0 : plans[i - 1].header_pos;
    // Default arguments are lost through a function pointer, so each call spells out the octal
    // flag.
    auto put = big ? put_field : put_plain;
    put(header, layout.ar_size, static_cast<long long>(plan.size), false);
    put(header, layout.ar_nxtmem, next, false);
    put(header, layout.ar_prvmem, previous, false);
    put(header, layout.ar_date, plan.date, false);
    put(header, layout.ar_uid, plan.uid, false);
    put(header, layout.ar_gid, plan.gid, false);
    put(header, layout.ar_mode, plan.mode, true);
    put(header, layout.ar_namlen, static_cast<long long>(plan.name.size()), false);
    // The big fields cover all 112 bytes with padded text, so only the small header has NULs left
    // to replace.
    if (!big) blank_nuls(header, layout.member_size);
    // The bytes between the end of the previous member and this header; empty for members that
    // need no alignment.
    std::string bytes(static_cast<size_t>(plan.header_pos - position), '\0');  // alignment pad
    bytes.append(header, layout.member_size);
    bytes += plan.name;
    if (plan.name.size() & 1) bytes += '\0';
    bytes += "`\n";
    if (!write_all(archive, bytes.data(), bytes.size())) return false;
    if (!copy_member(archive, plan.member, plan.size)) return false;
    position = next_position(plan, layout);
    // The headers already name these positions, so the bytes written have to end exactly where the
    // placement said.
    ZEM_ASSERT(kSource, zem_tell_position(archive) == position);
  }
  return true;
}

// Gives the archive record the fixed header so that the map writer finds
// the offsets in it, then lets the library collect and write the map.
bool write_symbol_map(zem_file *archive, const char *fixed, unsigned fixed_size) {
  // A newly created archive may have no XCOFF part yet; it is then made from the archive's pool,
  // zeroed, and hung on the generic archive data.
  aix_archive_data *aix = aix_data_of(archive);
  if (aix == nullptr) {
    zem_archive_data *data = zem_archive_data_of(archive);
    aix = static_cast<aix_archive_data *>(zem_pool_zalloc(archive, sizeof(aix_archive_data)));
    if (data == nullptr || aix == nullptr) return false;
    data->backend = aix;
  }
  // The caller must have put the member table and map offsets into `fixed` by now. The copy also
  // settles the layout seen by aix_layout_of: "<bigaf>\n" has 'b' as its second byte, "<aiaff>\n"
  // does not.
  memcpy(aix->fixed, fixed, fixed_size);
  aix->has_fixed = true;
  return _zem_archive_make_and_write_armap(archive, 0);
}

bool write_small(zem_file *archive) {
  char fixed[AIX_SMALL_FIXED_SIZE] = {};
  const aix_layout &layout = aix_small_layout;
  memcpy(fixed, "<aiaff>\n", 8);
  put_plain(fixed, layout.fl_freeoff, 0);
  std::vector<MemberPlan> plans;
  uint64_t name_sum = 0;
  if (!plan_members(archive, &plans, &name_sum)) return false;
  // Leaves room for the fixed header, whose offsets are known only after everything else is
  // placed.
  if (zem_set_position(archive, AIX_SMALL_FIXED_SIZE, 0) != 0) return false;
  bool wants_map = false;
  int64_t position = AIX_SMALL_FIXED_SIZE;
  if (!write_members(archive, plans, layout, false, AIX_SMALL_FIXED_SIZE, &wants_map, &position))
    return false;
  // With no members the first-member offset is 68, which is also where the member table then lies,
  // and the last-member offset is 0.
  put_plain(fixed, layout.fl_fstmoff, plans.empty() ? AIX_SMALL_FIXED_SIZE : plans[0].header_pos);
  put_plain(fixed, layout.fl_lstmoff, plans.empty() ? 0 : plans.back().header_pos);
  put_plain(fixed, layout.fl_memoff, position);

  const uint64_t n = plans.size();
  // A 12-byte count, a 12-byte position per member and the NUL-ended names. Two members named
  // "a.o" and "bc.o" give 24 + 12 + 9 = 45.
  const uint64_t table_size = 12 * n + 12 + name_sum;
  char header[AIX_SMALL_MEMBER_SIZE] = {};
  put_plain(header, layout.ar_size, static_cast<long long>(table_size));
  put_plain(header, layout.ar_prvmem, plans.empty() ? 0 : plans.back().header_pos);
  for (aix_field f : {layout.ar_date, layout.ar_uid, layout.ar_gid, layout.ar_mode, layout.ar_namlen})
    put_plain(header, f, 0);
  // The 90 is the 88-byte header plus its terminator. For a table size of 45 the sum 135 is odd,
  // so one pad byte follows and the map starts at position + 136. The pad appended below must use
  // the same test.
  const int64_t map_pos = position + AIX_SMALL_MEMBER_SIZE + 2 + static_cast<int64_t>(table_size) +
                          static_cast<int64_t>((90 + table_size) & 1);
  put_plain(header, layout.ar_nxtmem, wants_map ? map_pos : 0);
  blank_nuls(header, sizeof header);
  std::string table(header, sizeof header);
  table += "`\n";
  char number[32];
  snprintf(number, sizeof number, "%-12lld", static_cast<long long>(n));
  table += number;
  for (const MemberPlan &plan : plans) {
    snprintf(number, sizeof number, "%-12lld", static_cast<long long>(plan.header_pos));
    table += number;
  }
  // The extra byte takes along each name's NUL, which separates it from the next one.
  for (const MemberPlan &plan : plans) table.append(plan.name.c_str(), plan.name.size() + 1);
  if ((90 + table_size) & 1) table += '\0';
  if (!write_all(archive, table.data(), table.size())) return false;

  if (wants_map) {
    put_plain(fixed, layout.fl_gstoff, map_pos);
    // Goes out before `fixed` is blanked; the map writer copies the member table field with its
    // NULs and blanks them in its own header.
    if (!write_symbol_map(archive, fixed, sizeof fixed)) return false;
  } else {
    put_plain(fixed, layout.fl_gstoff, 0);
  }
  blank_nuls(fixed, sizeof fixed);
  return zem_set_position(archive, 0, 0) == 0 && write_all(archive, fixed, sizeof fixed);
}

bool write_big(zem_file *archive) {
  char fixed[AIX_BIG_FIXED_SIZE] = {};
  const aix_layout &layout = aix_big_layout;
  // The magic and six 20-byte fields fill all 128 bytes. The member table and map offsets are not
  // in the loop below and are put further down on every successful path.
  memcpy(fixed, "<bigaf>\n", 8);
  // Offsets that stay unused are written as the number 0: readers of this
  // layout refuse a field without digits.
  for (aix_field f : {layout.fl_fstmoff, layout.fl_lstmoff, aix_fl_gst64off, layout.fl_freeoff})
    put_field(fixed, f, 0);
  if (zem_set_position(archive, AIX_BIG_FIXED_SIZE, 0) != 0) return false;
  std::vector<MemberPlan> plans;
  uint64_t name_sum = 0;
  if (!plan_members(archive, &plans, &name_sum)) return false;
  bool wants_map = false;
  int64_t position = AIX_BIG_FIXED_SIZE;
  if (!write_members(archive, plans, layout, true, AIX_BIG_FIXED_SIZE, &wants_map, &position))
    return false;
  if (!plans.empty()) {
    put_field(fixed, layout.fl_fstmoff, plans.front().header_pos);
    put_field(fixed, layout.fl_lstmoff, plans.back().header_pos);
  }
  const uint64_t n = plans.size();
  // 134 is the 112-byte header, the 2-byte terminator and the 20-byte count. Two members with 9
  // name bytes give 134 + 40 + 9 = 183, rounded up to 184.
  uint64_t t = 134 + 20 * n + name_sum;
  t += t & 1;
  std::string table(t, '\0');
  // Counts only what follows header and terminator, including the pad: 40 + 20 + 9 + 1 = 70 in the
  // same example, and 114 + 70 is the 184 allocated above.
  put_field(table.data(), layout.ar_size,
            static_cast<long long>(20 * n + 20 + name_sum + (name_sum & 1)));
  put_field(table.data(), layout.ar_nxtmem,
            wants_map ? position + static_cast<long long>(t) : 0);
  put_field(table.data(), layout.ar_prvmem, plans.empty() ? 0 : plans.back().header_pos);
  for (aix_field f : {layout.ar_date, layout.ar_uid, layout.ar_gid, layout.ar_mode})
    put_field(table.data(), f, 0);
  put_field(table.data(), layout.ar_namlen, 0);
  // The table has no name, so the terminator follows the header directly.
  memcpy(table.data() + 112, "`\n", 2);
  put_field(table.data(), {114, 20}, static_cast<long long>(n));
  size_t at = 134;
  for (const MemberPlan &plan : plans) {
    put_field(table.data(), {static_cast<unsigned>(at), 20}, plan.header_pos);
    at += 20;
  }
  for (const MemberPlan &plan : plans) {
    memcpy(table.data() + at, plan.name.c_str(), plan.name.size() + 1);
    at += plan.name.size() + 1;
  }
  if (!write_all(archive, table.data(), table.size())) return false;
  put_field(fixed, layout.fl_memoff, position);
  if (wants_map) {
    put_field(fixed, layout.fl_gstoff, position + static_cast<long long>(t));
    if (!write_symbol_map(archive, fixed, sizeof fixed)) return false;
    // The map writer may have cleared the 32-bit table's offset and set the 64-bit one in the
    // archive's copy. Without this the header written below would still hold the old values.
    memcpy(fixed, aix_data_of(archive)->fixed, sizeof fixed);  // the map writer's offsets
  } else {
    put_field(fixed, layout.fl_gstoff, 0);
  }
  return zem_set_position(archive, 0, 0) == 0 && write_all(archive, fixed, sizeof fixed);
}

// Writes one map table (either layout) of the given entries at the current
// position; `next` and `previous` fill the header's chain fields.
bool write_map_table(zem_file *archive, const std::vector<const zem_archive_map_entry *> &entries,
                     const std::vector<MemberPlan> &plans, bool big, long long next,
                     const char *previous_field, unsigned previous_width) {
  const aix_layout &layout = big ? aix_big_layout : aix_small_layout;
  const unsigned word = big ? 8 : 4;
  uint64_t names = 0;
  for (const zem_archive_map_entry *e : entries) names += strlen(e->name) + 1;
  const uint64_t n = entries.size();
  // The big size includes the pad byte after an odd name total. Three symbols with 17 name bytes
  // give 24 + 8 + 17 + 1 = 50.
  const uint64_t size = word * n + word + names + (big ? (names & 1) : 0);
  std::string bytes(layout.member_size, '\0');
  if (big) {
    put_field(bytes.data(), layout.ar_size, static_cast<long long>(size));
    put_field(bytes.data(), layout.ar_nxtmem, next);
    // Copied as field text, not as a number, so the caller passes a field of the same width,
    // already formatted.
    memcpy(bytes.data() + layout.ar_prvmem.offset, previous_field, previous_width);
    for (aix_field f : {layout.ar_date, layout.ar_uid, layout.ar_gid, layout.ar_mode})
      put_field(bytes.data(), f, 0);
    put_field(bytes.data(), layout.ar_namlen, 0);
  } else {
    // The small size leaves out the pad byte that is still appended after an odd name total.
    put_plain(bytes.data(), layout.ar_size, static_cast<long long>(names + 4 + 4 * n));
    put_plain(bytes.data(), layout.ar_nxtmem, 0);
    memcpy(bytes.data() + layout.ar_prvmem.offset, previous_field, previous_width);
    for (aix_field f : {layout.ar_date, layout.ar_uid, layout.ar_gid, layout.ar_mode, layout.ar_namlen})
      put_plain(bytes.data(), f, 0);
    blank_nuls(bytes.data(), bytes.size());
  }
  bytes += "`\n";
  char number[8];
  // The count and positions are binary big-endian words, 8 or 4 bytes wide, unlike the decimal
  // text of the member table.
  auto put_number = [&](uint64_t value) {
    if (big) zem_put_be64(value, number);
    else zem_put_be32(static_cast<uint32_t>(value), number);
    bytes.append(number, word);
  };
  put_number(n);
  std::unordered_map<const zem_file *, int64_t> header_of;
  for (const MemberPlan &plan : plans) header_of.emplace(plan.member, plan.header_pos);
  // One position per symbol, in the same order as the names below; readers pair the two lists by
  // index. Symbols of one member repeat its position.
  for (const zem_archive_map_entry *e : entries) put_number(static_cast<uint64_t>(header_of[e->member]));
  for (const zem_archive_map_entry *e : entries) bytes.append(e->name, strlen(e->name) + 1);
  if (names & 1) bytes += '\0';
  return write_all(archive, bytes.data(), bytes.size());
}

}  // namespace

bool xcoff_write_archive(zem_file *archive) {
  if (zem_archive_data_of(archive) == nullptr) return write_small(archive);
  // Comparing addresses works because aix_big_layout is an inline constant with a single address
  // in the program.
  return &aix_layout_of(archive) == &aix_big_layout ? write_big(archive) : write_small(archive);
}

bool xcoff_write_archive_symbol_map(zem_file *archive, uint32_t, zem_archive_map_entry *entries,
                                    uint32_t count, int string_size) {
  aix_archive_data *aix = aix_data_of(archive);
  const aix_layout &layout = aix_layout_of(archive);
  const bool big = &layout == &aix_big_layout;
  // The members' header positions, as the archive writer placed them.
  std::vector<MemberPlan> plans;
  uint64_t name_sum = 0;
  int64_t end = 0;
  // Planning runs again instead of being passed in, so it must give what write_members used: same
  // members, same sizes, same start offset. A file that changed size in between would shift the
  // positions.
  if (!plan_members(archive, &plans, &name_sum) ||
      !place_members(plans, layout, big ? AIX_BIG_FIXED_SIZE : AIX_SMALL_FIXED_SIZE, &end))
    return false;
  std::vector<const zem_archive_map_entry *> narrow, wide;
  uint64_t total_names = 0;
  for (uint32_t i = 0; i < count; ++i) {
    (zem_bits_per_address_of(entries[i].member) == 64 ? wide : narrow).push_back(&entries[i]);
    total_names += strlen(entries[i].name) + 1;
  }
  ZEM_ASSERT(kSource, total_names == static_cast<uint64_t>(string_size));
  // The small layout has one table with 4-byte words, and only the narrow entries go into it.
  if (!big)
    return write_map_table(archive, narrow, plans, false, 0, aix->fixed + layout.fl_memoff.offset,
                           layout.fl_memoff.width);

  const int64_t table_pos = aix_field_number(aix->fixed, layout.fl_gstoff);
  ZEM_ASSERT(kSource, zem_tell_position(archive) == table_pos);
  uint64_t narrow_names = 0;
  for (const zem_archive_map_entry *e : narrow) narrow_names += strlen(e->name) + 1;
  // 122 is header, terminator and 8-byte count. Three symbols with 17 name bytes take 122 + 24 +
  // 18 = 164 bytes, so after a narrow table at 1000 the wide one starts at 1164. This has to match
  // what write_map_table emits.
  const int64_t narrow_size =
      static_cast<int64_t>(122 + 8 * narrow.size() + narrow_names + (narrow_names & 1));
  const int64_t wide_pos = narrow.empty() ? table_pos : table_pos + narrow_size;
  // The backward link of the first table written is the member table; after a narrow table it
  // becomes that table instead.
  char previous[20];
  memcpy(previous, aix->fixed + layout.fl_memoff.offset, 20);
  if (!narrow.empty()) {
    if (!write_map_table(archive, narrow, plans, true, wide.empty() ? 0 : wide_pos, previous, 20))
      return false;
    put_field(previous, {0, 20}, table_pos);
  } else {
    // With no 32-bit symbols the wide table takes the place at table_pos, and the 32-bit offset
    // provisionally set by write_big is withdrawn.
    put_field(aix->fixed, layout.fl_gstoff, 0);
  }
  put_field(aix->fixed, aix_fl_gst64off, 0);
  if (!wide.empty()) {
    if (!write_map_table(archive, wide, plans, true, 0, previous, 20)) return false;
    put_field(aix->fixed, aix_fl_gst64off, wide_pos);
  }
  return true;
}

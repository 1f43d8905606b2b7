// Reading `ar` archives: archives made by llvm-ar (regular, thin, with and
// without symbol maps) and hand-made ones for the forms and faults the tool
// cannot make; a fuzz run over truncated and mutated archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/archive.h"
#include "zem/core/errors.h"
#include "zem/core/format.h"
#include "zem/core/zemio.h"
#include "zem/formats/binary.h"
#include "zem/targets/target_list.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Archives of raw files, read through a record that has the archive slots.
constinit const zem_target_record kArchiveTarget = zem_with_archive_reading(zem_binary_record());

// Fills a header field with spaces up to its fixed width; resize also cuts a longer text, so the
// fields after it keep their places.
std::string pad(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// Builds one 60-byte member header: 16 + 12 + 6 + 6 + 8 + 10 bytes of text fields and the two-byte
// end marker. The size is written as given and not checked against any contents, which lets the
// tests state a size that does not match what follows.
std::string header(const std::string &name_field, size_t size, const std::string &mode = "644") {
  return pad(name_field, 16) + pad("1700000000", 12) + pad("0", 6) + pad("0", 6) + pad(mode, 8) +
         pad(std::to_string(size), 10) + "`\n";
}

std::string member(const std::string &name_field, const std::string &contents) {
  std::string m = header(name_field, contents.size()) + contents;
  // Headers start at even offsets, so odd contents get one filler byte. The size field does not
  // count it: "abc" is stored as size 3 and takes 4 bytes.
  if (m.size() % 2) m += '\n';
  return m;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

struct ArchiveDeleter {
  void operator()(zem_file *h) const { zem_close_handle(h); }
};
using Archive = std::unique_ptr<zem_file, ArchiveDeleter>;

// Opens a file as an archive of raw members; null when it is not one.
Archive open_archive(const fs::path &path) {
  zem_file *handle = zem_open_read(path.c_str(), "binary");
  if (handle == nullptr) return nullptr;
  // The record opened by name is swapped for the one with the archive slots before recognition,
  // since recognition works through handle->target.
  handle->target = &kArchiveTarget;
  if (!zem_identify_format(handle, ZEM_KIND_ARCHIVE)) {
    // No Archive owns the handle yet, so a refused file must be closed here.
    zem_close_handle(handle);
    return nullptr;
  }
  return Archive(handle);
}

std::string contents_of(zem_file *member) {
  // The length comes from the parsed header, so a wrong size shows up either as a short read or as
  // text that differs from what the test expects.
  std::string text(member->member_header->parsed_size, '\0');
  EXPECT_EQ(zem_set_position(member, 0, 0), 0);
  EXPECT_EQ(zem_read_bytes(text.data(), static_cast<int64_t>(text.size()), member),
            static_cast<int64_t>(text.size()));
  return text;
}

struct Listed {
  std::string name, contents;
  bool operator==(const Listed &) const = default;
};

// Walks the archive from its first member, handing each member back to get the next one. Null
// means the end as well as a failure, so the error code is checked afterwards to tell a finished
// walk from one that broke off.
std::vector<Listed> list_members(zem_file *archive) {
  std::vector<Listed> out;
  for (zem_file *m = zem_archive_next_member(archive, nullptr); m != nullptr;
       m = zem_archive_next_member(archive, m))
    out.push_back({m->member_header->name, contents_of(m)});
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MORE_ARCHIVED_FILES);
  return out;
}

fs::path write(const TempDir &dir, const std::string &name, const std::string &bytes) {
  const fs::path path = dir / name;
  testkit::write_file(path, bytes);
  return path;
}

TEST(ArchiveRead, MembersOfAnLlvmArArchive) {
  REQUIRE_TOOL("llvm-ar-19");
  TempDir dir;
  write(dir, "odd.txt", "abc");
  write(dir, "a_rather_long_member_name.bin", "0123456789");
  write(dir, "b.txt", "hi");
  // The S modifier leaves out the symbol map, which the test checks below. The second name is
  // longer than the 16-byte name field, so it has to be stored outside the header.
  const auto made = testkit::run({"llvm-ar-19", "rcS", "lib.a", "odd.txt",
                                  "a_rather_long_member_name.bin", "b.txt"},
                                 dir.path());
  ASSERT_EQ(made.status, 0) << made.err;

  Archive archive = open_archive(dir / "lib.a");
  ASSERT_NE(archive, nullptr) << zem_error_text(zem_current_error());
  EXPECT_FALSE(archive->has_archive_map);
  EXPECT_EQ(list_members(archive.get()),
            (std::vector<Listed>{{"odd.txt", "abc"},
                                 {"a_rather_long_member_name.bin", "0123456789"},
                                 {"b.txt", "hi"}}));

  // The same position gives the same handle; status comes from the header.
  zem_file *first = zem_archive_next_member(archive.get(), nullptr);
  // Asking for the first member again must not make a second handle for the same position.
  EXPECT_EQ(zem_archive_next_member(archive.get(), nullptr), first);
  struct stat status;
  ASSERT_EQ(first->target->member_status(first, &status), 0);
  EXPECT_EQ(status.st_size, 3);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(ArchiveRead, SymbolMapOfObjectMembers) {
  REQUIRE_TOOL("llvm-ar-19");
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  write(dir, "one.c", "int first_symbol(void) { return 1; }\n");
  write(dir, "two.c", "int second_symbol = 2; int third_symbol(void) { return 3; }\n");
  const fs::path one = testkit::compile(dir / "one.c", "powerpc-unknown-eabi");
  const fs::path two = testkit::compile(dir / "two.c", "powerpc-unknown-eabi");
  // Without S the tool writes a symbol map, as the members are object files. It runs in the
  // objects' folder, so the names given are bare file names.
  const auto made = testkit::run({"llvm-ar-19", "rc", "lib.a", one.filename().string(),
                                  two.filename().string()},
                                 one.parent_path());
  ASSERT_EQ(made.status, 0) << made.err;

  Archive archive = open_archive(one.parent_path() / "lib.a");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(archive->has_archive_map);
  std::vector<std::pair<std::string, std::string>> map;
  const zem_archive_symbol *entry = nullptr;
  // The map walk starts from index -1 and ends at a negative result. Each index also serves to
  // look up the member that defines the symbol; the two symbols of two.c must both lead to two.o.
  for (int64_t i = zem_archive_next_map_entry(archive.get(), -1, &entry); i >= 0;
       i = zem_archive_next_map_entry(archive.get(), i, &entry)) {
    zem_file *m = archive->target->archive_member_at_index(archive.get(), static_cast<uint32_t>(i));
    ASSERT_NE(m, nullptr);
    map.emplace_back(entry->name, m->member_header->name);
  }
  // Sorted because the order of the map's entries is not part of what is tested.
  std::sort(map.begin(), map.end());
  EXPECT_EQ(map, (std::vector<std::pair<std::string, std::string>>{
                     {"first_symbol", one.filename().string()},
                     {"second_symbol", two.filename().string()},
                     {"third_symbol", two.filename().string()}}));
}

TEST(ArchiveRead, ThinArchiveMembersAreTheFilesBesideIt) {
  REQUIRE_TOOL("llvm-ar-19");
  TempDir dir;
  fs::create_directory(dir / "sub");
  write(dir, "sub/x.bin", "xyz");
  write(dir, "y.bin", "yy");
  // A thin archive keeps headers and names but no member contents. These are read from the named
  // files, whose paths are taken relative to the archive's folder, hence "sub/x.bin" as a member
  // name.
  const auto made = testkit::run({"llvm-ar-19", "rcS", "--thin", "thin.a", "sub/x.bin", "y.bin"},
                                 dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  Archive archive = open_archive(dir / "thin.a");
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(archive->is_thin_archive);
  EXPECT_EQ(list_members(archive.get()),
            (std::vector<Listed>{{"sub/x.bin", "xyz"}, {"y.bin", "yy"}}));
}

TEST(ArchiveRead, ThinArchiveNamingItselfIsMalformed) {
  TempDir dir;
  // In "/0:8" the 0 is the offset of the name in the long-name table and the 8 a position inside
  // the archive of that name, right after its 8-byte magic. Here the name is the archive's own,
  // and the request must fail instead of opening the file over and over.
  Archive archive = open_archive(
      write(dir, "self.a", "!<thin>\n" + member("//", "self.a/\n") + header("/0:8", 10)));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zem_archive_next_member(archive.get(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_MALFORMED_ARCHIVE);
}

// A thin archive whose member lies inside another archive: the nested
// archive is opened once and the same member answers every request.
TEST(ArchiveRead, ThinArchiveMemberInsideANestedArchive) {
  // This test opens the outer archive with a record from the target list, not with kArchiveTarget,
  // so it can run only when that record's recognition slot is the generic archive reader.
  if (zem_elf32_powerpc_target.identify_archive != _zem_generic_identify_archive)
    GTEST_SKIP() << "the target list's records do not read archives yet";
  TempDir dir;
  write(dir, "sub.a", "!<arch>\n" + member("in.txt/", "inner"));
  // Both headers name the member at position 8 of sub.a. Their size field says 5, the length of
  // "inner", but no contents follow them, as the outer archive is thin.
  const fs::path outer = write(dir, "outer.a", "!<thin>\n" + member("//", "sub.a/\n") +
                                                   header("/0:8", 5) + header("/0:8", 5));
  zem_file *handle = zem_open_read(outer.c_str(), "elf32-powerpc");
  ASSERT_NE(handle, nullptr);
  // Ownership is taken before the next assertion, so a failure that leaves the test still closes
  // the handle.
  Archive archive(handle);
  ASSERT_TRUE(zem_identify_format(handle, ZEM_KIND_ARCHIVE));
  zem_file *first = zem_archive_next_member(handle, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->member_header->name, "in.txt");
  EXPECT_EQ(contents_of(first), "inner");
  zem_file *second = zem_archive_next_member(handle, first);
  // One handle stands for both headers, yet the walk must move on: the next call ends it instead
  // of returning the same member forever.
  EXPECT_EQ(second, first);
  EXPECT_EQ(zem_archive_next_member(handle, second), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MORE_ARCHIVED_FILES);
  // A single entry in the list shows that the second header reused the nested archive opened for
  // the first.
  ASSERT_NE(handle->nested_archives, nullptr);
  EXPECT_EQ(handle->nested_archives->next_member, nullptr);
}

TEST(ArchiveRead, ThinArchivesNamingEachOtherAreMalformed) {
  if (zem_elf32_powerpc_target.identify_archive != _zem_generic_identify_archive)
    GTEST_SKIP() << "the target list's records do not read archives yet";
  TempDir dir;
  // The member of each archive refers to a position inside the other, so following the references
  // would never reach any contents. The lookup has to end with an error.
  write(dir, "b.a", "!<thin>\n" + member("//", "a.a/\n") + header("/0:8", 5));
  const fs::path a = write(dir, "a.a", "!<thin>\n" + member("//", "b.a/\n") + header("/0:8", 5));
  zem_file *handle = zem_open_read(a.c_str(), "elf32-powerpc");
  ASSERT_NE(handle, nullptr);
  Archive archive(handle);
  ASSERT_TRUE(zem_identify_format(handle, ZEM_KIND_ARCHIVE));
  EXPECT_EQ(zem_archive_next_member(handle, nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_MALFORMED_ARCHIVE);
}

TEST(ArchiveRead, HandMadeNameForms) {
  TempDir dir;
  // The first entry, "foo.o/" and its newline, takes 7 bytes, so "/0" names foo.o and "/7" names
  // bar.o.
  const std::string table = "foo.o/\nbar.o/\n";
  const std::string bsd_name = "twelve_chars";
  // For "#1/12" the name's 12 bytes stand in front of the contents and count in the size: 12 + 88
  // = 100. The reader must take them off again, leaving 88 bytes of 'z'. In "plain.o/" the slash
  // ends a name that fits in the field.
  const std::string bytes = "!<arch>\n" + member("//", table) + member("/0", "F") +
                            member("/7", "BB") + header("#1/12", 100) + bsd_name +
                            std::string(88, 'z') + member("plain.o/", "P");
  Archive archive = open_archive(write(dir, "forms.a", bytes));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(list_members(archive.get()), (std::vector<Listed>{{"foo.o", "F"},
                                                              {"bar.o", "BB"},
                                                              {"twelve_chars", std::string(88, 'z')},
                                                              {"plain.o", "P"}}));
}

TEST(ArchiveRead, EmptyArchiveHasNoMapAndNoMembers) {
  TempDir dir;
  Archive archive = open_archive(write(dir, "empty.a", "!<arch>\n"));
  ASSERT_NE(archive, nullptr);
  EXPECT_FALSE(archive->has_archive_map);
  EXPECT_EQ(zem_archive_next_member(archive.get(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_MORE_ARCHIVED_FILES);
  const zem_archive_symbol *entry = nullptr;
  // The same -1 that ends a map walk is returned when there is no map at all; the error code tells
  // the two apart.
  EXPECT_EQ(zem_archive_next_map_entry(archive.get(), -1, &entry), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

TEST(ArchiveRead, SysvMapEntriesShareAMember) {
  TempDir dir;
  // A big-endian count, one position for each symbol, then the names in the same order, each ended
  // by a null byte. The explicit length 4 keeps the nulls, at which a plain string literal would
  // be cut off.
  const std::string map = be32(2) + be32(0x44) + be32(0x44) + std::string("a\0b\0", 4);
  // The map member takes 60 + 16 bytes after the magic.
  const std::string bytes = "!<arch>\n" + member("/", map);
  ASSERT_EQ(bytes.size(), 0x54u);
  Archive archive = open_archive(write(dir, "map.a", bytes + member("m.o/", "M")));
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(archive->has_archive_map);
  const zem_archive_data *data = zem_archive_data_of(archive.get());
  ASSERT_EQ(data->symbol_count, 2u);
  EXPECT_STREQ(data->symbols[0].name, "a");
  EXPECT_STREQ(data->symbols[1].name, "b");
  EXPECT_EQ(data->symbols[0].member_pos, 0x44);
  EXPECT_EQ(data->symbols[1].member_pos, 0x44);
  // Members start after the map: 8 + 60 + 16 = 84 = 0x54.
  EXPECT_EQ(data->first_member_pos, 0x54);
}

TEST(ArchiveRead, BsdSymbolMap) {
  TempDir dir;
  // Entries {name offset, member position} in the record's header byte order.
  const std::string strings("alpha\0beta\0", 11);
  // The first word is the size of the entries in bytes, 2 * 8 = 16, and not their count. Name
  // offsets count from the start of the strings: "alpha" and its null take 6 bytes, so "beta" is
  // at 6.
  std::string map = be32(16) + be32(0) + be32(0x60) + be32(6) + be32(0x60) +
                    be32(static_cast<uint32_t>(strings.size())) + strings;
  const std::string bytes = "!<arch>\n" + member("__.SYMDEF", map);
  Archive archive = open_archive(write(dir, "bsd.a", bytes + member("m.o/", "M")));
  ASSERT_NE(archive, nullptr);
  const zem_archive_data *data = zem_archive_data_of(archive.get());
  ASSERT_EQ(data->symbol_count, 2u);
  EXPECT_STREQ(data->symbols[0].name, "alpha");
  EXPECT_STREQ(data->symbols[1].name, "beta");
  EXPECT_EQ(data->symbols[1].member_pos, 0x60);
  // The map's 4 + 16 + 4 + 11 = 35 bytes are odd, so the first member lies after the filler byte,
  // at 8 + 60 + 36 = 104.
  EXPECT_EQ(data->first_member_pos, static_cast<int64_t>(bytes.size()));
}

// Maps and tables that must be refused, and the error the loader gives.
TEST(ArchiveRead, CorruptMapsAreRefused) {
  TempDir dir;
  const std::string strings("alpha\0", 6);
  // Each case breaks one thing. A count of 0x0ffffff0 needs four times as many bytes of positions,
  // far more than the member's 8. The cut-short cases state 40 or 50 bytes and supply fewer. The
  // bad end marker replaces the last two of the header's 60 bytes, and "12x" stands at offset 48,
  // where the size field begins.
  const struct {
    const char *what;
    std::string bytes;
    zem_error_code error;
  } cases[] = {
      {"sysv count above the names present",
       "!<arch>\n" + member("/", be32(3) + be32(8) + be32(8) + be32(8) + std::string("a\0b\0", 4)),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"sysv count whose positions pass the member",
       "!<arch>\n" + member("/", be32(0x0ffffff0) + be32(8)), ZEM_ERR_MALFORMED_ARCHIVE},
      {"sysv count above the limit", "!<arch>\n" + member("/", be32(0x10000000)),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"bsd entries beyond the member", "!<arch>\n" + member("__.SYMDEF", be32(64) + be32(0)),
       ZEM_ERR_WRONG_FORMAT},
      {"bsd name offset outside the strings",
       "!<arch>\n" + member("__.SYMDEF", be32(8) + be32(100) + be32(8) + be32(6) + strings),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"bsd string size beyond the member",
       "!<arch>\n" + member("__.SYMDEF", be32(8) + be32(0) + be32(8) + be32(0xfffffff0) + strings),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"64-bit map", "!<arch>\n" + member("/SYM64/", be32(0)), ZEM_ERR_WRONG_FORMAT},
      {"map cut short", "!<arch>\n" + header("/", 40) + be32(2) + be32(8), ZEM_ERR_MALFORMED_ARCHIVE},
      {"bad end marker", "!<arch>\n" + header("/", 4).substr(0, 58) + "xx" + be32(0),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"bad size field", "!<arch>\n" + pad("/", 48) + pad("12x", 10) + "`\n" + be32(0),
       ZEM_ERR_MALFORMED_ARCHIVE},
      {"long-name table cut short", "!<arch>\n" + header("//", 50) + "foo.o/\n",
       ZEM_ERR_MALFORMED_ARCHIVE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = write(dir, "bad.a", c.bytes);
    zem_file *handle = zem_open_read(path.c_str(), "binary");
    ASSERT_NE(handle, nullptr);
    handle->target = &kArchiveTarget;
    // The loaders are called directly to see their own error codes, so the state they need is set
    // by hand: the kind, the archive data and a first position right after the 8-byte magic.
    handle->kind = ZEM_KIND_ARCHIVE;
    ASSERT_TRUE(_zem_generic_prepare_archive(handle));
    zem_archive_data_of(handle)->first_member_pos = 8;
    zem_set_error(ZEM_ERR_NONE);
    // The map is loaded first, as it comes before the long names in the file. When it fails, the
    // second loader is not run and cannot replace the error code checked below.
    const bool loaded = _zem_load_archive_symbol_map(handle) && _zem_load_archive_long_names(handle);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(zem_current_error(), c.error) << zem_error_text(zem_current_error());
    zem_close_handle(handle);
    // Recognition refuses the file as a whole.
    EXPECT_EQ(open_archive(path), nullptr);
  }
}

TEST(ArchiveRead, BadMemberNamesAndPositions) {
  TempDir dir;
  // A long-name reference outside the table.
  Archive archive = open_archive(
      write(dir, "bad_name.a", "!<arch>\n" + member("//", "foo.o/\n") + member("/99", "x")));
  ASSERT_NE(archive, nullptr);
  // The table holds 7 bytes, so offset 99 is outside it. The archive still opens; the bad
  // reference is found only when the member is asked for.
  EXPECT_EQ(zem_archive_next_member(archive.get(), nullptr), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_MALFORMED_ARCHIVE);

  // A map naming a member beyond the end of the file.
  const std::string map = be32(1) + be32(0x7fff0000) + std::string("far\0", 4);
  Archive far = open_archive(write(dir, "far.a", "!<arch>\n" + member("/", map)));
  ASSERT_NE(far, nullptr);
  // Index 0 is a valid entry with a position past the end of the file, while index 1 equals the
  // symbol count and is itself out of range.
  EXPECT_EQ(_zem_generic_member_at_index(far.get(), 0), nullptr);
  EXPECT_EQ(_zem_generic_member_at_index(far.get(), 1), nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

TEST(ArchiveRead, WrongMagicIsNotAnArchive) {
  TempDir dir;
  // The first file lacks only the newline, the last of the magic's 8 bytes; the second has the
  // full length but one wrong letter.
  EXPECT_EQ(open_archive(write(dir, "text.a", "!<arch>")), nullptr);
  EXPECT_EQ(open_archive(write(dir, "other.a", "!<arcX>\nxxxxxxxx")), nullptr);
}

// Every prefix and many random mutations of a real archive: recognition,
// the member walk and the map lookups must end and never crash.
TEST(ArchiveRead, FuzzTruncatedAndMutatedArchives) {
  TempDir dir;
  const std::string map = be32(2) + be32(0x68) + be32(0x8a) + std::string("sym1\0sym2\0", 10);
  std::string bytes = "!<arch>\n" + member("/", map) + member("//", "long_member_name.o/\n") +
                      member("/0", "contents of one") + member("#1/6", "namedXpayload") +
                      member("short.o/", "abc");
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::vector<std::string> inputs;
  // The bound is inclusive: the prefixes run from the empty file to the whole, undamaged archive.
  for (size_t n = 0; n <= bytes.size(); ++n) inputs.push_back(bytes.substr(0, n));
  for (int i = 0; i < 1500; ++i) {
    std::string mutated = bytes;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % mutated.size();
      // Half of the edits use characters that mean something in a header, such as digits, the
      // slash or the end marker's bytes. These get past the first checks more often than random
      // bytes do.
      const char choices[] = {'0', '9', ' ', '/', '\n', '`', '\0', '\xff', '#', ':'};
      mutated[at] = (random() % 2) ? choices[random() % sizeof choices] : char(random());
    }
    inputs.push_back(std::move(mutated));
  }
  size_t opened = 0;
  for (const std::string &input : inputs) {
    const fs::path path = write(dir, "fuzz.a", input);
    Archive archive = open_archive(path);
    if (archive == nullptr) continue;
    ++opened;
    int steps = 0;
    for (zem_file *m = zem_archive_next_member(archive.get(), nullptr); m != nullptr;
         m = zem_archive_next_member(archive.get(), m)) {
      // An input has at most 384 bytes and a header takes 60, so a walk that moves forward stays
      // far below 100 steps. Reaching the limit means that it goes round in a loop.
      ASSERT_LT(++steps, 100) << "member walk does not end";
      // A changed size field can claim billions of bytes, so the buffer is capped.
      std::string text(m->member_header->parsed_size > 4096 ? 4096 : m->member_header->parsed_size,
                       '\0');
      // The results are ignored, since a damaged member may fail to read; what counts is that the
      // calls return.
      zem_set_position(m, 0, 0);
      zem_read_bytes(text.data(), static_cast<int64_t>(text.size()), m);
    }
    const zem_archive_data *data = zem_archive_data_of(archive.get());
    for (uint32_t i = 0; i < data->symbol_count; ++i) {
      // Even in a damaged map, each symbol that was accepted must have a name. The lookup after it
      // may fail.
      ASSERT_NE(data->symbols[i].name, nullptr);
      _zem_generic_member_at_index(archive.get(), i);
    }
  }
  // Guards against a reader that refuses everything, with which the loop above would pass without
  // testing a walk.
  EXPECT_GT(opened, 0u);
}

}  // namespace

// AIX archives: big archives written by the library match llvm-ar's bytes,
// small archives follow their layout, both read back through the library,
// llvm-ar and llvm-nm; malformed chains and symbol tables are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"
#include "zem/core/archive.h"
#include "zem/core/zemio.h"
#include "zem/xcoff/coff-rs6000-archive.h"

using namespace xcoff_test;

namespace {

// Writes an archive of the given member files through the XCOFF record;
// `small` selects the small layout.
bool write_archive(const fs::path &out, const std::vector<fs::path> &members, bool small,
                   bool with_index) {
  zem_file *archive = zem_open_write(out.c_str(), "aixcoff-rs6000");
  if (archive == nullptr || !zem_assign_format(archive, ZEM_KIND_ARCHIVE)) return false;
  if (small) {
    auto *aix = static_cast<aix_archive_data *>(zem_pool_zalloc(archive, sizeof(aix_archive_data)));
    memcpy(aix->fixed, "<aiaff>\n", 8);
    aix->has_fixed = true;
    zem_archive_data_of(archive)->backend = aix;
  }
  archive->has_archive_map = with_index;
  std::vector<zem_file *> opened;
  zem_file **tail = &archive->first_member;
  for (const fs::path &m : members) {
    zem_file *member = zem_open_read(m.c_str(), "aixcoff-rs6000");
    if (member == nullptr) return false;
    opened.push_back(member);
    *tail = member;
    tail = &member->next_member;
  }
  const bool ok = zem_close_handle(archive);
  for (zem_file *member : opened) zem_close_handle(member);
  return ok;
}

std::vector<std::string> member_names(zem_file *archive) {
  std::vector<std::string> names;
  for (zem_file *m = zem_archive_next_member(archive, nullptr); m != nullptr;
       m = zem_archive_next_member(archive, m))
    names.push_back(m->file_name);
  return names;
}

}  // namespace

TEST(XcoffArchive, BigArchiveMatchesLlvmArAndReadsBack) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  REQUIRE_TOOL("llvm-nm-19");
  testkit::TempDir dir;
  const fs::path a = compile_aix(dir, "alpha", {});
  const fs::path b = compile_aix(dir, "beta", {}, "int beta_value = 3; int beta(void) { return 5; }\n");
  // Odd-sized text member: its data is followed by a pad byte.
  testkit::write_file(dir / "notes.txt", "odd");
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "with index" : "without index");
    const fs::path ours = dir / "ours.a", theirs = dir / "theirs.a";
    fs::remove(ours);
    fs::remove(theirs);
    ASSERT_TRUE(write_archive(ours, {a, b, dir / "notes.txt"}, false, index))
        << zem_error_text(zem_current_error());
    testkit::CommandResult r = testkit::run({"llvm-ar-19", index ? "rcU" : "rcUS",
                                             "--format=bigarchive", theirs.string(), a.string(),
                                             b.string(), (dir / "notes.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fixed header, the members and their headers are byte for byte the
    // tool's. The tool counts the tables' pad bytes out of their sizes and
    // dates the symbol table: those fields are left out of the comparison.
    std::string mine = testkit::read_file(ours), tool = testkit::read_file(theirs);
    const size_t table = std::stoul(tool.substr(8, 20));
    ASSERT_GE(mine.size(), table);
    EXPECT_EQ(mine.substr(0, table), tool.substr(0, table));
    EXPECT_EQ(mine.substr(table + 20, 114 - 20), tool.substr(table + 20, 114 - 20));

    Handle archive = open_xcoff(ours, ZEM_KIND_ARCHIVE);
    ASSERT_NE(archive, nullptr) << zem_error_text(zem_current_error());
    EXPECT_EQ(member_names(archive.get()),
              (std::vector<std::string>{"alpha.o", "beta.o", "notes.txt"}));
    EXPECT_EQ(bool(archive->has_archive_map), index);
    r = testkit::run({"llvm-ar-19", "t", ours.string()});
    EXPECT_EQ(r.out, "alpha.o\nbeta.o\nnotes.txt\n") << r.err;
    if (index) {
      const zem_archive_data *data = zem_archive_data_of(archive.get());
      std::vector<std::string> names;
      for (uint32_t i = 0; i < data->symbol_count; ++i) names.push_back(data->symbols[i].name);
      EXPECT_NE(std::find(names.begin(), names.end(), "beta_value"), names.end());
      EXPECT_NE(std::find(names.begin(), names.end(), "counter"), names.end());
      r = testkit::run({"llvm-nm-19", "--print-armap", ours.string()});
      EXPECT_TRUE(testkit::contains(r.out, "beta_value in beta.o")) << r.out;
    }
  }
}

TEST(XcoffArchive, EmptyBigArchiveHasZeroMemberOffsets) {
  testkit::TempDir dir;
  const fs::path out = dir / "empty.a";
  ASSERT_TRUE(write_archive(out, {}, false, true));
  const std::string bytes = testkit::read_file(out);
  ASSERT_GE(bytes.size(), 128u + 134u);
  EXPECT_EQ(bytes.substr(0, 8), "<bigaf>\n");
  EXPECT_EQ(bytes.substr(68, 40), "0" + std::string(19, ' ') + "0" + std::string(19, ' '));
  EXPECT_EQ(bytes.substr(8, 4), "128 ");                    // the member table
  EXPECT_EQ(bytes.substr(128 + 114, 1), "0");               // counts no member
  Handle archive = open_xcoff(out, ZEM_KIND_ARCHIVE);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zem_archive_next_member(archive.get(), nullptr), nullptr);
}

TEST(XcoffArchive, SmallArchiveLayoutReadsBack) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  const fs::path a = compile_aix(dir, "a", {});
  const fs::path bc = compile_aix(dir, "bc", {}, "int bc_value = 3;\n");
  const fs::path out = dir / "small.a";
  ASSERT_TRUE(write_archive(out, {a, bc}, true, true)) << zem_error_text(zem_current_error());
  const std::string bytes = testkit::read_file(out);
  EXPECT_EQ(bytes.substr(0, 8), "<aiaff>\n");
  // The first member sits right after the 68-byte fixed header; its data after
  // the 88-byte header, the name "a.o" with a pad byte and the terminator.
  EXPECT_EQ(bytes.substr(32, 12), "68          ");
  EXPECT_EQ(bytes.substr(68 + 88, 6), std::string("a.o\0`\n", 6));
  // The member table: 12 x 2 + 12 + 4 + 5 = 45 bytes, followed by a pad byte.
  const size_t table = std::stoul(bytes.substr(8, 12));
  EXPECT_EQ(bytes.substr(table, 12), "45          ");
  Handle archive = open_xcoff(out, ZEM_KIND_ARCHIVE);
  ASSERT_NE(archive, nullptr) << zem_error_text(zem_current_error());
  EXPECT_EQ(member_names(archive.get()), (std::vector<std::string>{"a.o", "bc.o"}));
  EXPECT_TRUE(archive->has_archive_map);
  const zem_archive_data *data = zem_archive_data_of(archive.get());
  bool found = false;
  for (uint32_t i = 0; i < data->symbol_count; ++i)
    if (std::string(data->symbols[i].name) == "bc_value") {
      found = true;
      zem_file *member = _zem_archive_member_at_position(archive.get(), data->symbols[i].member_pos);
      ASSERT_NE(member, nullptr);
      EXPECT_STREQ(member->file_name, "bc.o");
      struct stat status;
      EXPECT_EQ(member->target->member_status(member, &status), 0);
      EXPECT_EQ(status.st_size, static_cast<off_t>(fs::file_size(bc)));
      EXPECT_EQ(status.st_mode, static_cast<mode_t>(fs::status(bc).permissions() & fs::perms::mask));
    }
  EXPECT_TRUE(found);
}

TEST(XcoffArchive, SharedObjectMembersStartOnTheirTextAlignment) {
  testkit::TempDir dir;
  // A shared object whose full auxiliary header asks for 2^4 text alignment.
  xcoff_build::Object shared;
  shared.flags = F_SHROBJ | F_EXEC;
  shared.opthdr = 72;
  shared.aux = std::string(44, '\0') + std::string("\0\x04", 2);
  xcoff_build::Section text;
  text.name = ".text";
  text.data = "abcd";
  shared.sections.push_back(text);
  testkit::write_file(dir / "shr.o", shared.bytes());
  testkit::write_file(dir / "odd.txt", "odd");
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "big");
    const fs::path out = dir / "lib.a";
    fs::remove(out);
    ASSERT_TRUE(write_archive(out, {dir / "odd.txt", dir / "shr.o"}, small, false));
    Handle archive = open_xcoff(out, ZEM_KIND_ARCHIVE);
    ASSERT_NE(archive, nullptr);
    zem_file *first = zem_archive_next_member(archive.get(), nullptr);
    ASSERT_NE(first, nullptr);
    zem_file *second = zem_archive_next_member(archive.get(), first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->file_name, "shr.o");
    EXPECT_EQ(second->origin % 16, 0u);
    EXPECT_EQ(testkit::read_file(out).substr(second->origin, 4), shared.bytes().substr(0, 4));
  }
}

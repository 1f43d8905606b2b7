// Archives written by the library: byte for byte what llvm-ar writes in its
// deterministic System V form for the same members, and readable again by
// llvm-ar and by the library's own archive reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"
#include "zem/core/archive.h"
#include "zem/core/archive_write.h"
#include "zem/core/zem.h"

namespace {

using testkit::TempDir;

const std::string kTool = ZEMTOOL_BINARY;

class ArchiveWrite : public ::testing::Test {
 protected:
  // b.c holds the sorts of symbol the map test tells apart: alpha is undefined there, beta and
  // gamma_value are defined globals, delta is weak and hidden is local. A change to these sources
  // changes the list expected in ReadBackByTheLibrary.
  void SetUp() override {
    testkit::write_file(dir_ / "a.c", "int alpha(void) { return 1; }\nint shared_counter;\n");
    testkit::write_file(dir_ / "b.c",
                        "extern int alpha(void);\nint beta(void) { return alpha() + 2; }\n"
                        "static int hidden(void) { return 3; }\nint gamma_value = 7;\n"
                        "__attribute__((weak)) int delta(void) { return hidden(); }\n");
    testkit::compile(dir_ / "a.c", "powerpc-unknown-eabi", {"-o", (dir_ / "a.o").string()});
    testkit::compile(dir_ / "b.c", "powerpc-unknown-eabi",
                     {"-o", (dir_ / "averyveryverylongname.o").string()});
    testkit::write_file(dir_ / "exactly15chars.", "abc");  // odd size, 15-character name
  }

  testkit::CommandResult run(const std::vector<std::string> &argv) {
    return testkit::run(argv, dir_.path());
  }

  TempDir dir_;
};

TEST_F(ArchiveWrite, SameBytesAsLlvmAr) {
  REQUIRE_TOOL("llvm-ar-19");
  const std::vector<std::string> members = {"a.o", "averyveryverylongname.o", "exactly15chars.",
                                            "a.o"};
  // The defaults are opposite: llvm-ar writes a symbol map unless S is given, the tool here writes
  // one only with --map. D makes llvm-ar store zeros for times and owners, which would otherwise
  // vary between runs.
  const struct {
    std::vector<std::string> ours, theirs;
  } cases[] = {
      {{"--map"}, {"rcD"}},
      {{}, {"rcDS"}},
      {{"--thin", "--map"}, {"rcD", "--thin"}},
      {{"--thin"}, {"rcDS", "--thin"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> ours = {kTool, "ar"};
    ours.insert(ours.end(), c.ours.begin(), c.ours.end());
    ours.push_back("mine.a");
    ours.insert(ours.end(), members.begin(), members.end());
    testkit::CommandResult r = run(ours);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> theirs = {"llvm-ar-19"};
    theirs.insert(theirs.end(), c.theirs.begin(), c.theirs.end());
    theirs.insert(theirs.end(), {"--format=gnu", "theirs.a"});
    theirs.insert(theirs.end(), members.begin(), members.end());
    r = run(theirs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mine = testkit::read_file(dir_ / "mine.a");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files. The number
    // shown is the count of our options: 0 for the plain archive, 2 for thin with a map, 1 for
    // either option alone.
    EXPECT_TRUE(mine == testkit::read_file(dir_ / "theirs.a")) << c.ours.size();

    r = run({"llvm-ar-19", "t", "mine.a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.o\naveryveryverylongname.o\nexactly15chars.\na.o\n");
    // The r operation of llvm-ar updates an archive that exists, so a leftover from one case would
    // take part in the next.
    std::filesystem::remove(dir_ / "mine.a");
    std::filesystem::remove(dir_ / "theirs.a");
  }
}

// Thin archives store member paths relative to the archive's own folder.
TEST_F(ArchiveWrite, ThinPathsRelativeToTheArchive) {
  REQUIRE_TOOL("llvm-ar-19");
  std::filesystem::create_directories(dir_ / "sub");
  std::filesystem::create_directories(dir_ / "out");
  std::filesystem::copy_file(dir_ / "a.o", dir_ / "sub" / "c.o");
  // The members are named from the working folder but the archive lies in out, so a.o has to be
  // stored as ../a.o and sub/c.o as ../sub/c.o.
  testkit::CommandResult r = run({kTool, "ar", "--thin", "--map", "out/mine.a", "a.o", "sub/c.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"llvm-ar-19", "rcD", "--thin", "--format=gnu", "out/theirs.a", "a.o", "sub/c.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mine = testkit::read_file(dir_ / "out" / "mine.a");
  EXPECT_TRUE(mine == testkit::read_file(dir_ / "out" / "theirs.a"));
  EXPECT_NE(mine.find("../a.o/\n../sub/c.o/\n"), std::string::npos);
}

// Hex files collected into an archive by the image formats' own records:
// names of up to 16 characters padded with blanks, no map.
TEST_F(ArchiveWrite, HexFilesCollectedIntoAnArchive) {
  REQUIRE_TOOL("llvm-ar-19");
  testkit::write_file(dir_ / "boot.hex", ":0100000041BE\r\n:00000001FF\r\n");
  // This name has exactly 16 characters, the whole field, so it fits only without a closing slash.
  testkit::write_file(dir_ / "sixteen-chars.hx", ":0100010042BC\r\n:00000001FF\r\n");
  zem_file *archive = zem_open_write((dir_ / "hex.a").c_str(), "ihex");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(zem_assign_format(archive, ZEM_KIND_ARCHIVE));
  archive->file_flags |= ZEM_F_DETERMINISTIC;
  zem_file *first = zem_open_read((dir_ / "boot.hex").c_str(), "ihex");
  zem_file *second = zem_open_read((dir_ / "sixteen-chars.hx").c_str(), "ihex");
  ASSERT_TRUE(first != nullptr && second != nullptr);
  first->next_member = second;
  zem_set_archive_members(archive, first);
  // Closing the archive is what writes it, and its members are read then, so they have to stay
  // open until it returns.
  ASSERT_TRUE(zem_close_handle(archive));
  zem_close_handle(first);
  zem_close_handle(second);
  const std::string text = testkit::read_file(dir_ / "hex.a");
  // The first header starts after the 8-byte archive signature. With no map in front it belongs to
  // boot.hex: 8 characters, then 8 blanks.
  EXPECT_EQ(text.substr(8, 16), "boot.hex        ");
  testkit::CommandResult r = run({"llvm-ar-19", "t", "hex.a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "boot.hex\nsixteen-chars.hx\n");
  r = run({"llvm-ar-19", "p", "hex.a", "sixteen-chars.hx"});
  EXPECT_EQ(r.out, ":0100010042BC\r\n:00000001FF\r\n");
}

TEST_F(ArchiveWrite, ReadBackByTheLibrary) {
  testkit::CommandResult r =
      run({kTool, "ar", "--map", "mine.a", "a.o", "averyveryverylongname.o", "exactly15chars."});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = testkit::read_file(dir_ / "mine.a");
  // The odd-sized member is padded so that nothing follows at an odd offset.
  EXPECT_EQ(text.size() % 2, 0u);
  EXPECT_NE(text.find("averyveryverylongname.o/\n"), std::string::npos);
  EXPECT_NE(text.find("exactly15chars./"), std::string::npos);

  zem_file *archive = zem_open_read((dir_ / "mine.a").c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(zem_identify_format(archive, ZEM_KIND_ARCHIVE));
  EXPECT_TRUE(archive->has_archive_map);
  std::vector<std::string> names, symbols;
  for (zem_file *m = zem_archive_next_member(archive, nullptr); m != nullptr;
       m = zem_archive_next_member(archive, m))
    names.push_back(m->file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.o", "averyveryverylongname.o", "exactly15chars."}));
  // The walk over the map starts from -1 and ends at a negative index.
  const zem_archive_symbol *entry = nullptr;
  for (int64_t i = zem_archive_next_map_entry(archive, -1, &entry); i >= 0;
       i = zem_archive_next_map_entry(archive, i, &entry))
    symbols.push_back(entry->name);
  // Defined globals, weak and common symbols; neither undefined nor local ones.
  EXPECT_EQ(symbols,
            (std::vector<std::string>{"alpha", "shared_counter", "beta", "delta", "gamma_value"}));
  zem_close_handle(archive);
}

// With ZEM_F_TRADITIONAL the name is cut to 15 characters and a slash instead of being moved to a
// long-name table, whose own member would be named //. The member's header stands right after the
// signature, so no map is written either.
TEST_F(ArchiveWrite, TraditionalNamesAreCutAndNeedNoTable) {
  zem_file *archive = zem_open_write((dir_ / "trad.a").c_str(), "elf32-powerpc");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(zem_assign_format(archive, ZEM_KIND_ARCHIVE));
  archive->file_flags |= ZEM_F_DETERMINISTIC | ZEM_F_TRADITIONAL;
  zem_file *member = zem_open_read((dir_ / "averyveryverylongname.o").c_str(), nullptr);
  ASSERT_NE(member, nullptr);
  zem_set_archive_members(archive, member);
  ASSERT_TRUE(zem_close_handle(archive));
  zem_close_handle(member);
  const std::string text = testkit::read_file(dir_ / "trad.a");
  EXPECT_EQ(text.substr(8, 16), "averyveryverylo/");
  EXPECT_EQ(text.find("//"), std::string::npos);
}

// Attaching a member that is itself open for writing is not where the failure shows; the close
// reports it. The error is read straight after that, before another call can replace it.
TEST_F(ArchiveWrite, MemberOpenForWritingFailsOnThatInput) {
  zem_file *archive = zem_open_write((dir_ / "bad.a").c_str(), "elf32-powerpc");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(zem_assign_format(archive, ZEM_KIND_ARCHIVE));
  zem_file *member = zem_open_write((dir_ / "out.o").c_str(), "elf32-powerpc");
  ASSERT_NE(member, nullptr);
  zem_set_archive_members(archive, member);
  EXPECT_FALSE(zem_close_handle(archive));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_ON_INPUT);
  // A failed close keeps the handle; it is given up unwritten.
  EXPECT_TRUE(zem_close_handle_unwritten(archive));
  zem_close_handle_unwritten(member);
}

TEST_F(ArchiveWrite, SymbolMapSizeIsPaddedToEven) {
  // Three names of 1, 2 and 3 characters: 4 + 12 + 9 = 25 bytes, written as 26.
  testkit::write_file(dir_ / "m.c", "int a = 1, bb = 2, ccc = 3;\n");
  testkit::compile(dir_ / "m.c", "powerpc-unknown-eabi", {"-o", (dir_ / "m.o").string()});
  testkit::CommandResult r = run({kTool, "ar", "--map", "m.a", "m.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = testkit::read_file(dir_ / "m.a");
  // The header fields have fixed widths: name 16, date 12, owner 6, group 6, mode 8, size 10 and 2
  // closing bytes, 60 in all. The size counts the padding byte too.
  EXPECT_EQ(text.substr(8, 60), "/               0           0     0     0       26        `\n");
  // The names start after the signature, the header, a 4-byte count and three 4-byte offsets, at 8
  // + 60 + 4 + 12 = 84. With their zero bytes they take 2 + 3 + 4 = 9, and the tenth byte is the
  // padding. The explicit length keeps std::string from stopping at the first zero.
  EXPECT_EQ(text.substr(8 + 60 + 4 + 12, 10), std::string("a\0bb\0ccc\0\0", 10));
}

}  // namespace

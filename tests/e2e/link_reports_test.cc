// The qv program's link reports: duplicate definitions fail the link and
// leave no output, --noinhibit-exec keeps the output of a failed link, and
// --cref prints the cross-reference table.
#include <gtest/gtest.h>

#include <string>

#include "testkit.h"

namespace {

using testkit::CommandResult;
using testkit::TempDir;
using testkit::write_file;
namespace fs = std::filesystem;

class LinkReports : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "img.ld",
               "OUTPUT_ARCH(powerpc:common)\nSECTIONS { .data 0x1000 : { *(.data) } }\n");
    write_file(dir / "a.bin", "ABCD");
  }
  CommandResult link(std::vector<std::string> args) {
    std::vector<std::string> all{"-T", "img.ld", "--oformat", "binary", "-o", "out.bin",
                                 "-b",  "binary"};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::run_qv(all, dir.path());
  }
  TempDir dir;
};

// The same raw binary file twice defines its three symbols twice.
TEST_F(LinkReports, MultipleDefinitionFailsTheLink) {
  CommandResult r = link({"a.bin", "a.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a.bin:(.data+0x0): multiple definition of `_binary_a_bin_start'\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("a.bin:(.data+0x0): first defined here\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

TEST_F(LinkReports, AllowMultipleDefinition) {
  CommandResult r = link({"--allow-multiple-definition", "a.bin", "a.bin"});
  EXPECT_EQ(r.err.find("multiple definition"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(LinkReports, NoinhibitExecKeepsTheOutputOfAFailedLink) {
  CommandResult r = link({"--noinhibit-exec", "a.bin", "a.bin"});
  EXPECT_NE(r.err.find("multiple definition"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(dir / "out.bin"), "ABCDABCD");
}

TEST_F(LinkReports, CrossReferenceTable) {
  write_file(dir / "b.bin", "EF");
  CommandResult r = link({"--cref", "a.bin", "b.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = [&](const std::string &name, const std::string &file) {
    return name + std::string(50 - name.size(), ' ') + file + "\n";
  };
  EXPECT_EQ(r.out, "\nCross Reference Table\n\n" + row("Symbol", "File") +
                       row("_binary_a_bin_end", "a.bin") + row("_binary_a_bin_size", "a.bin") +
                       row("_binary_a_bin_start", "a.bin") + row("_binary_b_bin_end", "b.bin") +
                       row("_binary_b_bin_size", "b.bin") + row("_binary_b_bin_start", "b.bin"));
}

// A symbol's warning is given where the first input to use it first refers
// to it, though that reference lies in a discarded copy of a group and a
// later section of the input refers to it too.
TEST(LinkWarnings, PlacedAtTheFirstReferenceEvenInADiscardedCopy) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  const std::string group = ".section .text.g,\"axG\",@progbits,g,comdat\n.globl g\ng:\n";
  write_file(dir / "first.s", group + " blr\n.text\n.globl _start\n_start:\n bl g\n bl h\n sc\n");
  write_file(dir / "copy.s", group + " bl warned\n blr\n"
                             ".section .text.h,\"ax\"\n.globl h\nh:\n nop\n bl warned\n blr\n");
  write_file(dir / "warned.s", ".text\n.globl warned\nwarned:\n blr\n"
                               ".section .vok.warning.warned,\"\"\n.asciz \"warned is bad\"\n");
  std::vector<std::string> args{"-o", "prog"};
  for (const char *name : {"first", "copy", "warned"})
    args.push_back(testkit::compile(dir / (std::string(name) + ".s"), "powerpc-unknown-eabi").string());
  for (const char *map : {"", "-Map=prog.map"}) {
    SCOPED_TRACE(map);
    std::vector<std::string> line = args;
    if (*map != '\0') line.push_back(map);
    CommandResult r = testkit::run_qv(line, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("copy.o: In function `g':\n(.text.g[g]+0x0): warning: warned is bad\n"),
              std::string::npos)
        << r.err;
  }
}

// A shared library may not have a `.preinit_array`: the link fails and
// names every input that holds one, a discarded copy of a group included.
TEST(LinkReportsForLibraries, PreinitArrayNamesEveryInputHoldingOne) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  std::vector<std::string> args{"-m", "elf32ppclinux", "-shared", "-o", "lib.so"};
  for (const char *name : {"a", "b"}) {
    write_file(dir / (std::string(name) + ".s"),
               ".section .preinit_array,\"awG\",@preinit_array,g,comdat\n.long 0\n");
    args.push_back(
        testkit::compile(dir / (std::string(name) + ".s"), "powerpc-linux-gnu").filename().string());
  }
  CommandResult r = testkit::run_qv(args, dir.path());
  EXPECT_EQ(r.status, 1);
  for (const char *name : {"a.o", "b.o"})
    EXPECT_NE(r.err.find(std::string(name) + ": .preinit_array section is not allowed in DSO\n"),
              std::string::npos)
        << r.err;
  EXPECT_FALSE(fs::exists(dir / "lib.so"));
}

}  // namespace

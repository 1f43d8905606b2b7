// Input-section descriptions choose sections across many inputs: the
// sections land in the order of the inputs (archive members at their
// archive's place), whichever of a description's patterns they match, and
// descriptions with and without fixed name prefixes agree on that order.
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

TEST(SectionSelection, SectionsFollowTheInputOrderWhicheverPatternTheyMatch) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-ar-19");
  TempDir dir;
  struct Unit {
    const char *name;
    const char *body;
  };
  const std::vector<Unit> units = {
      {"a", ".section .yyyy.one,\"a\"\n.byte 'A'\n.section .late,\"a\"\n.byte 'a'\n"},
      {"b", ".section .zzzz.two,\"a\"\n.byte 'B'\n.section .late,\"a\"\n.byte 'b'\n"},
      {"m", ".globl msym\n.section .zzzz.m,\"a\"\nmsym: .byte 'M'\n.section .misc,\"a\"\n.byte 'm'\n"},
      {"c", ".section .yyyy.three,\"a\"\n.byte 'C'\n.section .misc,\"a\"\n.byte 'c'\n"},
  };
  std::vector<std::string> objects;
  for (const Unit &u : units) {
    write_file(dir / (std::string(u.name) + ".s"), u.body);
    objects.push_back(compile(dir / (std::string(u.name) + ".s"), "powerpc-linux-gnu").string());
  }
  CommandResult ar = run({"llvm-ar-19", "rc", (dir / "libm.a").string(), objects[2]});
  ASSERT_EQ(ar.status, 0) << ar.err;
  // ".mi*" fixes fewer than four characters: that description looks at
  // every input.
  write_file(dir / "sel.ld",
             "SECTIONS {\n"
             "  .out 0 : { *(.zzzz.* .yyyy.*) *(.late) *(.mi*) }\n"
             "  /DISCARD/ : { *(*) }\n"
             "}\n");
  CommandResult link = run_qv({"-T", "sel.ld", "--oformat", "binary", "-u", "msym", "-o",
                               "out.bin", objects[0], objects[1], "libm.a", objects[3]},
                              dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(read_file(dir / "out.bin"), "ABMCabmc");
}

}  // namespace

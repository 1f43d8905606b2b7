// Input-section descriptions choose sections across many inputs: the
// sections land in the order of the inputs (archive members at their
// archive's place), whichever of a description's patterns they match, and
// descriptions with and without fixed name prefixes agree on that order.
// A discarded copy of a COMDAT group is selected by no description.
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

// Inputs of many sections go through an index of their sections: the
// discarded copy of a group, writable where the kept one is read-only,
// neither lands in the output nor makes an ONLY_IF_RO statement give way,
// and the map still lists it as discarded.
TEST(SectionSelection, DiscardedGroupCopiesAreSelectedByNoDescription) {
  REQUIRE_TOOL("clang-19");
  TempDir dir;
  auto unit = [&](const char *name, const char *group_member) {
    std::string body = std::string(".section .zzzz.g,") + group_member + ",@progbits,g,comdat\n" +
                       ".byte '" + (name[0] == 'a' ? "A" : "B") + "'\n" +
                       ".section .zzzz." + name + ",\"a\"\n.byte '" + name + "'\n";
    for (int i = 0; i < 8; ++i)
      body += ".section .yyyy." + std::string(name) + std::to_string(i) + ",\"a\"\n.byte '" +
              std::to_string(i) + "'\n";
    write_file(dir / (std::string(name) + ".s"), body);
    return compile(dir / (std::string(name) + ".s"), "powerpc-linux-gnu").string();
  };
  const std::string a = unit("a", "\"aG\"");
  const std::string b = unit("b", "\"awG\"");
  write_file(dir / "sel.ld",
             "SECTIONS {\n"
             "  .ro 0 : ONLY_IF_RO { *(.zzzz.*) }\n"
             "  .out : { *(.yyyy.*) }\n"
             "  /DISCARD/ : { *(*) }\n"
             "}\n");
  CommandResult link = run_qv({"-T", "sel.ld", "--oformat", "binary", "-Map", "out.map", "-o",
                               "out.bin", a, b},
                              dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(read_file(dir / "out.bin"), "Aab0123456701234567");
  const std::string map = read_file(dir / "out.map");
  const size_t discarded = map.find("Discarded input sections");
  ASSERT_NE(discarded, std::string::npos) << map;
  const size_t copy = map.find(".zzzz.g", discarded);
  ASSERT_NE(copy, std::string::npos) << map;
  EXPECT_NE(map.find("b.o", copy), std::string::npos) << map.substr(discarded, 400);
}

}  // namespace

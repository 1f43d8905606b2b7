// Inputs with several section groups: each member joins the ring of its
// group, named by that group's signature; a section that two groups list
// (which would be written twice into a relocatable output's groups) is
// refused.
#include "elf_fixtures.h"
#include "zem/elflink/elflink.h"

namespace {

using elftest::SectionSpec;

std::vector<uint8_t> group_list(bool big, std::vector<uint32_t> members) {
  elftest::Bytes list(big);
  list.u32(1);  // COMDAT
  for (uint32_t m : members) list.u32(m);
  return list.data;
}

std::vector<SectionSpec> three_groups(bool big, std::vector<uint32_t> third_members) {
  // 1-3 groups, 4-7 members, 8 .strtab, 9 .symtab.
  return {
      {.name = ".group", .type = 17, .contents = group_list(big, {4, 5}), .link = 9, .info = 1,
       .align = 4, .entsize = 4},
      {.name = ".group", .type = 17, .contents = group_list(big, {6}), .link = 9, .info = 2,
       .align = 4, .entsize = 4},
      {.name = ".group", .type = 17, .contents = group_list(big, third_members), .link = 9,
       .info = 3, .align = 4, .entsize = 4},
      {.name = ".text.a", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".text.b", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".text.c", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".text.e", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".strtab", .type = 3, .contents = elftest::text(std::string("\0s1\0s2\0s3\0", 10))},
      {.name = ".symtab", .type = 2,
       .contents = elftest::symbols(big, {{0, 0, 0, 0, 0},
                                          {1, 0, 0, (1 << 4) | 2, 4},
                                          {4, 0, 0, (1 << 4) | 2, 6},
                                          {7, 0, 0, (1 << 4) | 2, 7}}),
       .link = 8, .info = 1, .align = 4, .entsize = 16},
  };
}

TEST(ElfGroupsMany, EachMemberJoinsTheRingOfItsGroup) {
  for (bool big : {true, false}) {
    static testkit::TempDir dir;
    const std::string path =
        elftest::write_temp(dir, "groups.o", elftest::build_elf(big, 3, three_groups(big, {7})));
    elftest::Handle h = elftest::open_elf(path, elftest::record_for(big));
    ASSERT_NE(h, nullptr);
    struct Expect {
      const char *member;
      const char *signature;
      const char *ring_partner;  // the next member of its ring
    } expected[] = {
        {".text.a", "s1", ".text.b"},
        {".text.b", "s1", ".text.a"},
        {".text.c", "s2", ".text.c"},
        {".text.e", "s3", ".text.e"},
    };
    for (const Expect &e : expected) {
      SCOPED_TRACE(e.member);
      zem_section_record *s = zem_find_section(h.get(), e.member);
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(zem_elf_section_data(s)->group.name, e.signature);
      zem_section_record *next = zem_elf_section_data(s)->next_in_group;
      ASSERT_NE(next, nullptr);
      EXPECT_STREQ(next->name, e.ring_partner);
    }
  }
}

TEST(ElfGroupsMany, SectionListedByTwoGroupsOrGroupListedAsMemberIsRefused) {
  // .text.b in the first and the third group; the first group in the third.
  for (const std::vector<uint32_t> &third : {std::vector<uint32_t>{5, 7}, std::vector<uint32_t>{1, 7}}) {
    for (bool big : {true, false}) {
      static testkit::TempDir dir;
      const std::string path =
          elftest::write_temp(dir, "groups.o", elftest::build_elf(big, 3, three_groups(big, third)));
      EXPECT_EQ(elftest::open_elf(path, elftest::record_for(big)), nullptr) << third[0];
    }
  }
}

}  // namespace

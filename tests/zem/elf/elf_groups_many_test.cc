// Inputs with several section groups: each member joins the ring of its
// group, named by that group's signature; a section that two groups list
// (which would be written twice into a relocatable output's groups) is
// refused.
#include "elf_fixtures.h"
#include "zem/elflink/elflink.h"

namespace {

using elftest::SectionSpec;

// A group section is a flag word followed by the section indexes of its members, all in the file's
// byte order. Members {4, 5} give the 12 bytes of the words 1, 4 and 5.
std::vector<uint8_t> group_list(bool big, std::vector<uint32_t> members) {
  elftest::Bytes list(big);
  list.u32(1);  // COMDAT
  for (uint32_t m : members) list.u32(m);
  return list.data;
}

// The first two groups stay the same and third_members varies, so a test can make the third group
// overlap or name a wrong section. A group's info is the index of its signature symbol in .symtab;
// symbol 1, for instance, takes its name from offset 1 of the string table and so gives "s1". The
// string's length is passed as 10 because the text contains zero bytes. Members carry the flag
// 0x200, which marks a section as belonging to a group.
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
    // The directory lasts across both passes and the file name is reused. The handle of one byte
    // order is released at the end of its pass, before the next pass writes the file again.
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
      // The links form a closed ring, so the sole member of a group points to itself and not to
      // null. Here .text.a and .text.b point to one another, while .text.c and .text.e are their
      // own partners.
      zem_section_record *next = zem_elf_section_data(s)->next_in_group;
      ASSERT_NE(next, nullptr);
      EXPECT_STREQ(next->name, e.ring_partner);
    }
  }
}

TEST(ElfGroupsMany, SectionListedByTwoGroupsOrGroupListedAsMemberIsRefused) {
  // .text.b in the first and the third group; the first group in the third.
  for (const std::vector<uint32_t> &third : {std::vector<uint32_t>{5, 7}, std::vector<uint32_t>{1, 7}}) {
    // Index 5 is .text.b, already a member of the first group, and index 1 is the first group's
    // own section. The valid member 7 stays in both lists, so the other index must cause the
    // refusal.
    for (bool big : {true, false}) {
      static testkit::TempDir dir;
      const std::string path =
          elftest::write_temp(dir, "groups.o", elftest::build_elf(big, 3, three_groups(big, third)));
      EXPECT_EQ(elftest::open_elf(path, elftest::record_for(big)), nullptr) << third[0];
    }
  }
}

// Recognition reads the signatures from one copy of the symbol table where
// it can; where it cannot, each is read alone, with the same answers and
// the same refusals.
TEST(ElfGroupsMany, SignaturesReadWithTheTableWholeOrAlone) {
  struct Case {
    const char *what;
    bool table_past_end;    // sh_size reaches beyond the file
    bool extended_index;    // symbol 2 says its index is in an absent table
  } cases[] = {
      {"whole table", false, false},
      {"table larger than the file", true, false},
      {"extended index without its table", false, true},
  };
  for (const Case &c : cases) {
    for (bool big : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (big ? " big" : " little"));
      std::vector<SectionSpec> sections = three_groups(big, {7});
      // The vector has no null section, so element 8 is section 9, .symtab. Symbol 2, the
      // signature of the second group, gets the section index 0xffff, which says that the real
      // index is in an extension table. The input has no such table.
      if (c.extended_index)
        sections[8].contents = elftest::symbols(big, {{0, 0, 0, 0, 0},
                                                      {1, 0, 0, (1 << 4) | 2, 4},
                                                      {4, 0, 0, (1 << 4) | 2, 0xffff},
                                                      {7, 0, 0, (1 << 4) | 2, 7}});
      // The built bytes are put into a Bytes object so that put32 can later patch them in the
      // file's own byte order.
      elftest::Bytes file(big);
      file.data = elftest::build_elf(big, 3, sections);
      if (c.table_past_end) {
        // The offset of the section header table is at byte 32 of the file header. It is put
        // together by hand, with the most significant byte first or last depending on the byte
        // order.
        const size_t shoff = big ? (size_t{file.data[32]} << 24 | file.data[33] << 16 |
                                    file.data[34] << 8 | file.data[35])
                                 : (size_t{file.data[35]} << 24 | file.data[34] << 16 |
                                    file.data[33] << 8 | file.data[32]);
        // Headers are 40 bytes long and sh_size is at offset 20, so this changes header 9. The
        // claimed 65536 bytes go beyond the small file, but the symbols are still at their place,
        // so reading them one at a time can succeed.
        file.put32(shoff + 9 * 40 + 20, 0x10000);  // .symtab's sh_size
      }
      static testkit::TempDir dir;
      const std::string path = elftest::write_temp(dir, "groups.o", file.data);
      testing::internal::CaptureStderr();
      elftest::Handle h = elftest::open_elf(path, elftest::record_for(big));
      const std::string messages = testing::internal::GetCapturedStderr();
      // This case has to fail with a message naming the symbol. There is no handle to look into
      // afterwards, so the rest of the pass is skipped.
      if (c.extended_index) {
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(messages.find("symbol number 2 references nonexistent SHT_SYMTAB_SHNDX section"),
                  std::string::npos)
            << messages;
        continue;
      }
      ASSERT_NE(h, nullptr) << messages;
      const char *expected[][2] = {
          {".text.a", "s1"}, {".text.b", "s1"}, {".text.c", "s2"}, {".text.e", "s3"}};
      // The whole table and the oversized one must give the same signatures. A difference here
      // would mean that the two ways of reading symbols disagree.
      for (const auto &e : expected) {
        zem_section_record *s = zem_find_section(h.get(), e[0]);
        ASSERT_NE(s, nullptr) << e[0];
        EXPECT_STREQ(zem_elf_section_data(s)->group.name, e[1]) << e[0];
      }
    }
  }
}

}  // namespace

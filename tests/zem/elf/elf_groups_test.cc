// Section groups and linked sections of hand-made inputs, and the contents
// of output group sections.
#include "elf_fixtures.h"
#include "zem/elflink/elflink.h"

namespace {

using elftest::Handle;
using elftest::SectionSpec;

// Indexes: 1 .group, 2 .text.a, 3 .text.b, 4 .strtab, 5 .symtab, then extras.
std::vector<SectionSpec> grouped(bool big, std::vector<uint32_t> members, uint32_t flag = 1,
                                 uint32_t group_size = 0) {
  // The list holds the flag word and then the members. With the default flag 1 and members {2, 3}
  // it is 12 bytes long and names both text sections.
  elftest::Bytes list(big);
  list.u32(flag);
  for (uint32_t m : members) list.u32(m);
  if (group_size != 0) list.data.resize(group_size);
  return {
      {.name = ".group", .type = 17, .contents = list.data, .link = 5, .info = 1, .align = 4,
       .entsize = 4},
      {.name = ".text.a", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".text.b", .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}},
      {.name = ".strtab", .type = 3, .contents = elftest::text(std::string("\0sig\0", 5))},
      {.name = ".symtab", .type = 2,
       .contents = elftest::symbols(big, {{0, 0, 0, 0, 0}, {1, 0, 0, (1 << 4) | 2, 2}}),
       .link = 4, .info = 1, .align = 4, .entsize = 16},
  };
}

// The outcome of one attempt to open a file. The handle is null when the file was refused, and the
// messages are what was printed to stderr meanwhile, so a test can check a refusal and its reason
// together.
struct Result {
  Handle handle;
  std::string messages;
  zem_error_code error;
};

Result open_file(bool big, const std::vector<uint8_t> &bytes) {
  static testkit::TempDir dir;
  const std::string path = elftest::write_temp(dir, "g.o", bytes);
  testing::internal::CaptureStderr();
  Handle h = elftest::open_elf(path, elftest::record_for(big));
  // The error code is taken right after the open, before other calls get a chance to change it.
  const zem_error_code error = zem_current_error();
  return {std::move(h), testing::internal::GetCapturedStderr(), error};
}

Result open_grouped(bool big, const std::vector<SectionSpec> &sections) {
  return open_file(big, elftest::build_elf(big, 3, sections));
}

// Indexes: 1 and 2 groups named "one" and "two", of 3 and 4 and of 5 and
// 6, 7 .strtab, 8 .symtab.
std::vector<SectionSpec> two_groups(bool big) {
  // Both lists have the same length and layout, 12 bytes with the COMDAT flag first. One header
  // can therefore be pointed at the other's list and still read a well-formed group.
  auto list = [big](uint32_t a, uint32_t b) {
    elftest::Bytes bytes(big);
    bytes.u32(1);
    bytes.u32(a);
    bytes.u32(b);
    return bytes.data;
  };
  // All groups built here take their signature from section 8, .symtab, and symbol selects the
  // entry. Symbols 1 and 2 have their names at offsets 1 and 5 of the string table, "one" and
  // "two".
  auto group = [](std::vector<uint8_t> members, uint32_t symbol) {
    return SectionSpec{.name = ".group", .type = 17, .contents = std::move(members), .link = 8,
                       .info = symbol, .align = 4, .entsize = 4};
  };
  auto member = [](const char *name) {
    return SectionSpec{.name = name, .type = 1, .flags = 6 | 0x200, .contents = {0, 0, 0, 0}};
  };
  return {
      group(list(3, 4), 1), group(list(5, 6), 2), member(".text.a"), member(".text.b"),
      member(".text.c"), member(".text.d"),
      {.name = ".strtab", .type = 3, .contents = elftest::text(std::string("\0one\0two\0", 9))},
      {.name = ".symtab", .type = 2,
       .contents = elftest::symbols(big, {{0, 0, 0, 0, 0},
                                          {1, 0, 0, (1 << 4) | 2, 3},
                                          {5, 0, 0, (1 << 4) | 2, 5}}),
       .link = 7, .info = 1, .align = 4, .entsize = 16},
  };
}

// Counts the members by following the ring from the group's first member until it comes back
// there. A group without members gives 0, and a null link ends the walk early. The limit of 100
// stops a ring that loops without returning to its first member, so a broken ring fails the test
// instead of hanging it.
size_t ring_size(zem_section_record *group) {
  size_t n = 0;
  zem_section_record *first = zem_elf_section_data(group)->next_in_group;
  for (zem_section_record *s = first; s != nullptr && n < 100;) {
    ++n;
    s = zem_elf_section_data(s)->next_in_group;
    if (s == first) break;
  }
  return n;
}

TEST(ElfGroups, MembersFormOneRingNamedByTheSignature) {
  for (bool big : {true, false}) {
    Result r = open_grouped(big, grouped(big, {2, 3}));
    ASSERT_NE(r.handle, nullptr) << r.messages;
    zem_file *h = r.handle.get();
    zem_section_record *group = zem_find_section(h, ".group");
    // The flags are compared as a whole, so an extra flag fails as well as a missing one.
    // ZEM_SEC_LINK_ONCE comes from the COMDAT flag word 1 in the list.
    EXPECT_EQ(group->flags, ZEM_SEC_GROUP | ZEM_SEC_EXCLUDE | ZEM_SEC_HAS_CONTENTS |
                                ZEM_SEC_READONLY | ZEM_SEC_LINK_ONCE);
    EXPECT_EQ(ring_size(group), 2u);
    for (const char *name : {".text.a", ".text.b"}) {
      zem_section_record *s = zem_find_section(h, name);
      EXPECT_STREQ(zem_elf_section_data(s)->group.name, "sig");
      // The links go both ways: the group leads to its members through the ring, and each member
      // leads back to the group section.
      EXPECT_EQ(zem_elf_section_data(s)->group_section, group);
      EXPECT_TRUE(zem_elf_in_section_group(h, s));
    }
  }
}

TEST(ElfGroups, EachGroupKeepsItsOwnMembers) {
  for (bool big : {true, false}) {
    Result r = open_file(big, elftest::build_elf(big, 3, two_groups(big)));
    ASSERT_NE(r.handle, nullptr) << r.messages;
    zem_file *h = r.handle.get();
    const std::pair<const char *, const char *> signatures[] = {
        {".text.a", "one"}, {".text.b", "one"}, {".text.c", "two"}, {".text.d", "two"}};
    for (const auto &[name, signature] : signatures)
      EXPECT_STREQ(zem_elf_section_data(zem_find_section(h, name))->group.name, signature) << name;
    // Both group sections have the same name, so a single lookup would find just one of them. A
    // count of 2 for each shows that the four members did not end up in one shared ring.
    for (zem_section_record *group = zem_find_section(h, ".group"); group != nullptr;
         group = zem_find_next_section_same_name(nullptr, group))
      EXPECT_EQ(ring_size(group), 2u);
  }
}

// A group header naming the bytes of another group's list reads them as a
// list of its own: the lists are not taken for one another's.
TEST(ElfGroups, GroupsSharingTheirListBytesReadThemApart) {
  std::vector<uint8_t> bytes = elftest::build_elf(true, 3, two_groups(true));
  // Reads a big-endian word, which suits the input because it is built in that byte order alone.
  auto get32 = [&bytes](size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  const size_t headers = get32(32);
  // Header 1 starts 40 bytes into the table, after the null header, and its file offset field is
  // 16 bytes further on. The same field of header 2 is another 40 bytes away, so the copy gives
  // the second group the list position of the first.
  const size_t first_offset = headers + 40 + 16;
  std::copy_n(bytes.begin() + first_offset, 4, bytes.begin() + first_offset + 40);
  Result r = open_file(true, bytes);
  // Both groups now list .text.a and .text.b: .text.c and .text.d belong to none.
  EXPECT_EQ(r.handle, nullptr);
  // The absence of this message shows that the second reading still found valid member indexes, 3
  // and 4, in the shared bytes.
  EXPECT_EQ(r.messages.find("invalid SHT_GROUP entry"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("no group info for section .text.c"), std::string::npos)
      << r.messages;
}

TEST(ElfGroups, GroupWithoutComdatFlagIsNotLinkOnce) {
  // A flag word of 0 still makes a valid group with both members. It just must not be treated as
  // one of which a single copy is kept.
  Result r = open_grouped(true, grouped(true, {2, 3}, 0));
  ASSERT_NE(r.handle, nullptr) << r.messages;
  EXPECT_FALSE(zem_find_section(r.handle.get(), ".group")->flags & ZEM_SEC_LINK_ONCE);
}

TEST(ElfGroups, RelocationTablesInAGroupShrinkIt) {
  auto sections = grouped(true, {2, 3, 6});
  elftest::Bytes rela(true);
  rela.u32(0);
  // In the info word 0x101 the upper part is symbol 1 and the low byte is type 1.
  rela.u32(0x101);
  rela.u32(0);
  // The new section gets index 6, which the group already lists. Its link names the symbol table
  // and its info the section it applies to, 2 for .text.a.
  sections.push_back({.name = ".rela.text.a", .type = 4, .flags = 0x200, .contents = rela.data,
                      .link = 5, .info = 2, .align = 4, .entsize = 12});
  Result r = open_grouped(true, sections);
  ASSERT_NE(r.handle, nullptr) << r.messages;
  // The list in the file has a flag word and three members, 16 bytes. The relocation table becomes
  // part of .text.a instead of a section of its own, so its 4-byte cell is taken off and 12
  // remain.
  EXPECT_EQ(zem_find_section(r.handle.get(), ".group")->size, 12u);
  EXPECT_EQ(zem_find_section(r.handle.get(), ".text.a")->reloc_count, 1u);
}

TEST(ElfGroups, BrokenGroupsAreReported) {
  // One broken input and what is expected of it. The message is looked for as a part of the
  // output, so an empty one matches whatever is printed and such a case checks the refusal alone.
  struct Case {
    const char *what;
    std::vector<SectionSpec> sections;
    bool accepted;
    const char *message;
  };
  std::vector<Case> cases;
  {
    auto s = grouped(true, {}, 1);
    // Without the group flag the text sections no longer claim to be members. The refusal then
    // comes from the empty group and not from members that lack one.
    s[1].flags = s[2].flags = 6;
    cases.push_back({"flag word only", s, false,
                     "SHT_GROUP section [index 1] has no SHF_GROUP sections"});
  }
  {
    auto s = grouped(true, {2});
    // Section 3 still carries the group flag although the list names section 2 alone, so its claim
    // to be a member cannot be satisfied.
    cases.push_back({"member no group lists", s, false, "no group info for section .text.b"});
  }
  {
    auto s = grouped(true, {2, 9999, 3});
    // The cell then names header 0, which no group may hold.
    cases.push_back({"index out of range", s, false, "invalid SHT_GROUP entry"});
  }
  {
    auto s = grouped(true, {2, 3});
    s[0].link = 4;  // a string table cannot name the group
    cases.push_back({"signature table not a symbol table", s, false, ""});
  }
  {
    auto s = grouped(true, {2, 3});
    s[0].info = 7;  // beyond the symbol table
    cases.push_back({"signature symbol beyond the table", s, false, ""});
  }
  {
    auto s = grouped(true, {2, 3});
    s.push_back({.name = ".data", .type = 1, .flags = 3, .contents = {1}});
    s[0].contents = [] {
      elftest::Bytes b(true);
      b.u32(1);
      b.u32(2);
      b.u32(3);
      b.u32(4);  // .strtab makes no section
      return b.data;
    }();
    // The number in brackets is the section's type, 3 for a string table, and not its index, which
    // is 4.
    cases.push_back({"unknown member", s, false, "unknown [3] section `.strtab' in group [.group]"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = open_grouped(true, c.sections);
    EXPECT_EQ(r.handle != nullptr, c.accepted) << r.messages;
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
  }
}

TEST(ElfGroups, MembersBeforeTheGroupHeaderStillJoinIt) {
  // The group section comes after its members in the file.
  auto s = grouped(true, {1, 2});
  // Rotating the first three entries gives the text sections the indexes 1 and 2, as the list
  // says, and puts the group at 3. The string and symbol tables keep their places at 4 and 5, so
  // the links to them stay valid.
  std::rotate(s.begin(), s.begin() + 1, s.begin() + 3);  // .text.a, .text.b, .group
  s[2].link = 5;
  Result r = open_grouped(true, s);
  ASSERT_NE(r.handle, nullptr) << r.messages;
  zem_section_record *group = zem_find_section(r.handle.get(), ".group");
  // The members are read before their group here. The group's flag and its ring must still be
  // complete once the file is open.
  EXPECT_TRUE(group->flags & ZEM_SEC_LINK_ONCE);
  EXPECT_EQ(ring_size(group), 2u);
  EXPECT_NE(zem_elf_section_data(group)->next_in_group, nullptr);
}

TEST(ElfGroups, LinkOrderSections) {
  auto s = grouped(true, {2, 3});
  // The flag 0x80 asks for an order that follows the linked section, and link 2 names .text.a. The
  // result is stored as a pointer to that section, not as an index.
  s.push_back({.name = ".ARM.exidx", .type = 1, .flags = 2 | 0x80, .contents = {0}, .link = 2});
  s.push_back({.name = ".unlinked", .type = 1, .flags = 2 | 0x80, .contents = {0}, .link = 0});
  Result r = open_grouped(true, s);
  ASSERT_NE(r.handle, nullptr) << r.messages;
  EXPECT_EQ(zem_elf_section_data(zem_find_section(r.handle.get(), ".ARM.exidx"))->linked_to,
            zem_find_section(r.handle.get(), ".text.a"));
  // A link of 0 is reported, yet the file is still accepted. The second half of the test shows
  // that a nonzero link which leads to no section is an error that refuses the file.
  EXPECT_NE(r.messages.find("sh_link not set for section `.unlinked'"), std::string::npos);

  s.back().link = 4;  // .strtab makes no section
  r = open_grouped(true, s);
  EXPECT_EQ(r.handle, nullptr);
  EXPECT_NE(r.messages.find("sh_link [4] in section `.unlinked' is incorrect"), std::string::npos)
      << r.messages;
}

TEST(ElfGroups, OutputGroupContentsAreCheckedForRoom) {
  zem_file *out = zemtest::memory_output(&elftest::kElfBig);
  ASSERT_TRUE(zem_elf_make_obj_data(out));
  zem_section_record *group = zem_add_section_with_flags(out, ".group", ZEM_SEC_GROUP | ZEM_SEC_LINK_ONCE);
  zem_section_record *a = zem_add_section(out, ".text.a");
  zem_section_record *b = zem_add_section(out, ".text.b");
  // The group's list is made of output section indexes, so they are set by hand here. The two
  // members then form a ring, and the group section points into it at a.
  zem_elf_section_data(a)->index = 5;
  zem_elf_section_data(b)->index = 6;
  zem_elf_section_data(a)->next_in_group = b;
  zem_elf_section_data(b)->next_in_group = a;
  zem_elf_section_data(group)->next_in_group = a;
  zem_elf_section_data(group)->header.sh_info = 3;
  // The members are looked up through their output sections. Here the sections are already those
  // of the output, so they stand for themselves.
  a->output_section = a;
  b->output_section = b;

  group->size = 12;
  bool failed = false;
  zem_elf_set_group_contents(out, group, &failed);
  EXPECT_FALSE(failed);
  // The list is filled from its end: the ring starts at a, so its index 5 goes to offset 8, b's
  // index 6 to offset 4, and the flag word 1 to offset 0. The order in the bytes is therefore the
  // reverse of the ring.
  const uint8_t want[] = {0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 5};
  EXPECT_EQ(std::vector<uint8_t>(group->contents, group->contents + 12),
            std::vector<uint8_t>(want, want + 12));

  // A global signature: the index of the input group's symbol in the output,
  // through an indirect link symbol.
  zem_file *in = zemtest::memory_output(&elftest::kElfBig);
  ASSERT_TRUE(zem_elf_make_obj_data(in));
  zem_elf_file_data *in_data = zem_elf_data(in);
  // Four symbols of 16 bytes, of which the first two are local. The links cover the global symbols
  // alone, so the link for symbol n is at n - 2.
  in_data->symtab_header.sh_size = 16 * 4;
  in_data->symtab_header.sh_info = 2;
  zem_elf_link_symbol target{};
  target.root.type = ZEM_LINK_DEFINED;
  target.symtab_index = 9;
  zem_elf_link_symbol indirect{};
  // The indirect entry has no output index of its own to offer. The lookup has to follow its link
  // to target, whose index in the output symbol table is 9.
  indirect.root.type = ZEM_LINK_INDIRECT;
  indirect.root.link = &target.root;
  zem_link_hash_entry *links[2] = {nullptr, &indirect.root};
  in_data->symbol_links = links;
  zem_section_record *in_group = zem_add_section_with_flags(in, ".group", ZEM_SEC_GROUP);
  // Symbol 3 is the signature of the input group, and 3 - 2 = 1 selects the indirect entry in
  // links.
  zem_elf_section_data(in_group)->header.sh_info = 3;
  // This is how the input group is reached from the output: through a member of the ring to the
  // group section that it came from.
  zem_elf_section_data(a)->group_section = in_group;
  // The value -2 marks a signature whose output index is not known yet. The call must replace it
  // with the resolved index, whereas the ordinary index 3 used before needed no lookup.
  zem_elf_section_data(group)->header.sh_info = static_cast<uint32_t>(-2);
  group->contents = nullptr;
  zem_elf_set_group_contents(out, group, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(zem_elf_section_data(group)->header.sh_info, 9u);
  // The links are a local array, so they are detached before the input handle is closed.
  in_data->symbol_links = nullptr;
  zem_close_handle_unwritten(in);

  // Too small for its members: refused instead of written past the buffer.
  group->contents = nullptr;
  // Eight bytes have room for the flag word and one member, but the ring has two and needs 12.
  group->size = 8;
  testing::internal::CaptureStderr();
  zem_elf_set_group_contents(out, group, &failed);
  testing::internal::GetCapturedStderr();
  // The flag was still false after the two earlier calls, so it must have been set by this one.
  EXPECT_TRUE(failed);
  zem_close_handle_unwritten(out);
}

}  // namespace

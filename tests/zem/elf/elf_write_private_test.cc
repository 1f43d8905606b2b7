// Copying ELF-private data between handles, and groups after a removal.
#include <gtest/gtest.h>

#include "elf_write_fixtures.h"
#include "zem/core/link_params.h"

using namespace elfwrite_test;

namespace {

constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;

// Both handles share one format, which is declared first and so destroyed last. The tests plant
// values in the ELF data of the input and look for them on the output.
struct Pair : public ::testing::Test {
  TestElfFormat format;
  Handle in = elf_handle(format, ZEM_DIR_READ);
  Handle out = elf_handle(format, ZEM_DIR_WRITE);
  // Returned by reference, so the tests can set header fields as well as read them.
  static zem_elf_section_header &header(zem_section_record *s) {
    return zem_elf_section_data(s)->header;
  }
};

}  // namespace

TEST_F(Pair, SectionTypeAndFlagsFollowTheInput) {
  zem_section_record *i = zem_add_section_with_flags(in.get(), ".init_things", kData);
  header(i).sh_type = ZEM_SHT_INIT_ARRAY;
  // The high bit 0x10000000 lies in the range ELF reserves for processor flags. It stands for bits
  // the library cannot interpret and has to carry over in every case below.
  header(i).sh_flags = ZEM_SHF_ALLOC | ZEM_SHF_GROUP | 0x10000000;
  zem_elf_section_data(i)->group.name = "grp";
  struct Case {
    const char *what;
    uint32_t out_flags;
    unsigned kind;  // 99: no link parameters
    uint32_t type;
    bool group;
  } cases[] = {
      {"copy, same flags", kData, 99, ZEM_SHT_INIT_ARRAY, true},
      {"copy, other flags", kData | ZEM_SEC_READONLY, 99, ZEM_SHT_NULL, true},
      {"final link, link-once differs", kData | ZEM_SEC_LINK_ONCE, ZEM_OUTPUT_EXECUTABLE,
       ZEM_SHT_INIT_ARRAY, false},
      {"relocatable link, link-once differs", kData | ZEM_SEC_LINK_ONCE, ZEM_OUTPUT_RELOCATABLE,
       ZEM_SHT_NULL, true},
  };
  // A type is carried over only if the generic section flags agree, otherwise it stays null. A
  // differing link-once flag is forgiven in a final link but counts as a difference in a
  // relocatable one. Group membership survives copies and relocatable links and is dropped by the
  // final link.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each round adds another section named ".o" to the same output, hence the call that accepts
    // duplicate names.
    zem_section_record *o = zem_add_duplicate_section_with_flags(out.get(), ".o", c.out_flags);
    zem_link_params params{};
    params.output_kind = c.kind == 99 ? 0 : c.kind;
    // Null parameters mean a plain copy with no link. The 99 is a marker of this table and never
    // reaches the library.
    ASSERT_TRUE(zem_elf_init_section_private_data(in.get(), i, out.get(), o,
                                                  c.kind == 99 ? nullptr : &params));
    EXPECT_EQ(header(o).sh_type, c.type);
    EXPECT_TRUE(header(o).sh_flags & 0x10000000);  // OS and processor bits always
    EXPECT_EQ((header(o).sh_flags & ZEM_SHF_GROUP) != 0, c.group);
  }
}

TEST_F(Pair, FileDataAndLinksOfSpecialSections) {
  zem_elf_file_data *di = zem_elf_data(in.get()), *dout = zem_elf_data(out.get());
  di->file_header.e_flags = 0x8000;
  di->file_header.e_ident[ZEM_EI_OSABI] = 3;
  di->gp_value = 0x1234;
  // Input: [1] a table (type in the OS range) linked to [2], a string table.
  auto make_table = [](zem_file *h, uint32_t count) {
    // Both the pointer array and the headers come zeroed from the handle's pool, so entry 0 serves
    // as the null section and nothing has to be freed here.
    auto **t = static_cast<zem_elf_section_header **>(
        zem_pool_zalloc_array(h, count, sizeof(void *)));
    for (uint32_t k = 0; k < count; ++k)
      t[k] = static_cast<zem_elf_section_header *>(
          zem_pool_zalloc(h, sizeof(zem_elf_section_header)));
    zem_elf_data(h)->section_headers = t;
    zem_elf_data(h)->section_count = count;
    return t;
  };
  zem_elf_section_header **it = make_table(in.get(), 3);
  it[1]->sh_type = 0x6fff4c03;
  it[1]->sh_size = 8;
  it[1]->sh_link = 2;
  it[2]->sh_type = ZEM_SHT_STRTAB;
  it[2]->sh_size = 20;
  it[2]->sh_addralign = 1;
  // Output: the string table moved to [1], the table to [2].
  zem_elf_section_header **ot = make_table(out.get(), 3);
  *ot[1] = *it[2];
  *ot[2] = *it[1];
  // Cleared so that a value found later can only come from the copy. The input's link 2 cannot be
  // taken over as a number, because in the output index 2 is the table itself. The right answer is
  // 1, where the string table now is.
  ot[2]->sh_link = 0;
  zem_section_record *in_table = zem_add_section(in.get(), ".table");
  zem_section_record *out_table = zem_add_section(out.get(), ".table");
  // Headers are tied to their section records, and the input section to its output section. The
  // chain from it[1] to ot[2] runs through these three assignments.
  it[1]->made_section = in_table;
  ot[2]->made_section = out_table;
  in_table->output_section = out_table;

  ASSERT_TRUE(zem_elf_copy_private_file_data(in.get(), out.get()));
  EXPECT_EQ(dout->file_header.e_flags, 0x8000u);
  EXPECT_EQ(dout->file_header.e_ident[ZEM_EI_OSABI], 3);
  EXPECT_EQ(dout->gp_value, 0x1234u);
  EXPECT_EQ(ot[2]->sh_link, 1u);

  // A link past the input's section count is reported, not followed.
  ot[2]->sh_link = 0;
  // The input has only 3 headers, so 40 would index past the array. The copy still succeeds and
  // leaves the output link at 0.
  it[1]->sh_link = 40;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(zem_elf_copy_private_file_data(in.get(), out.get()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid sh_link field (40)"),
            std::string::npos);
  EXPECT_EQ(ot[2]->sh_link, 0u);
}

TEST_F(Pair, GroupLosesTheCellsOfRemovedMembers) {
  zem_section_record *g = zem_add_section_with_flags(in.get(), ".group", ZEM_SEC_GROUP);
  zem_section_record *a = zem_add_section(in.get(), ".text.a");
  zem_section_record *b = zem_add_section(in.get(), ".data.a");
  header(g).sh_type = ZEM_SHT_GROUP;
  // One flag word and two member cells of 4 bytes each.
  g->size = 12;
  // The group section points at its first member, and the members form a ring of their own, a to b
  // and back to a, which does not pass through the group section.
  zem_elf_section_data(g)->next_in_group = a;
  zem_elf_section_data(a)->next_in_group = b;
  zem_elf_section_data(b)->next_in_group = a;
  zem_section_record *kept = zem_add_section(out.get(), ".text");
  zem_section_record *dropped = zem_add_section(out.get(), ".data");
  g->output_section = zem_add_section(out.get(), ".group");
  a->output_section = kept;
  b->output_section = dropped;
  // The section to remove is named by its output section, while the group that shrinks belongs to
  // the input. Only .data.a maps to it, so one cell of 4 bytes goes and 12 becomes 8. The old size
  // is kept in size_before_relax.
  ASSERT_TRUE(zem_elf_remove_from_groups(in.get(), dropped));
  EXPECT_EQ(g->size, 8u);
  EXPECT_EQ(g->size_before_relax, 12u);
  // Removing the group itself frees its members from it.
  header(kept).sh_flags = ZEM_SHF_GROUP;
  zem_elf_section_data(kept)->group.name = "grp";
  ASSERT_TRUE(zem_elf_remove_from_groups(in.get(), g->output_section));
  EXPECT_EQ(header(kept).sh_flags & ZEM_SHF_GROUP, 0u);
  EXPECT_EQ(zem_elf_section_data(kept)->group.name, nullptr);
}

TEST(ElfNames, CompressedAndPlainDebugNames) {
  TestElfFormat format;
  Handle h = elf_handle(format);
  // The two directions are tested with the same pair of names, so each must undo the other. The
  // only difference is the z after the dot.
  EXPECT_STREQ(zem_elf_zdebug_to_debug_name(h.get(), ".zdebug_info"), ".debug_info");
  EXPECT_STREQ(zem_elf_debug_to_zdebug_name(h.get(), ".debug_info"), ".zdebug_info");
}

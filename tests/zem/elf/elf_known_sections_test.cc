// Special section names: which name implies which ELF type and flags.
#include "elf_fixtures.h"
#include "zem/elf/elf-known-sections.h"

namespace {

// One lookup: the section name, whether the section uses rela relocations, and the prefix of the
// row that must be found.
struct Case {
  const char *name;
  bool uses_rela;
  const char *row;  // null: no row
};

TEST(ElfSpecialSections, NamesFindTheirRows) {
  const Case cases[] = {
      {".rela.text", true, ".rela"},   {".rel.text", true, ".rel"},
      {".rel.text", false, ".rel"},    {".relx", false, ".rel"},
      {".relx", true, nullptr},        {".text.hot", false, ".text"},
      {".textual", false, nullptr},    {".text", false, ".text"},
      {".stabstr", false, ".stabstr"}, {".stab.indexstr", false, ".stabstr"},
      {".stab", false, nullptr},       {".debug_str", false, nullptr},
      {".debug_info", false, ".debug_info"},
      {".note.VOK-stack", false, ".note.VOK-stack"},
      {".note.info", false, ".note"},  {"_text", false, nullptr},
      {".Atext", false, nullptr},      {".bss", false, ".bss"},
      {".bss.x", false, ".bss"},       {".bssx", false, nullptr},
      {".init_array", false, ".init_array"},
      {".vok.lto_x", false, ".vok.lto_"},
  };
  zem_file *handle = zemtest::memory_output(&elftest::kElfBig);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(zem_elf_make_obj_data(handle));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The record is never added to the handle; the lookup gets just a name and the relocation
    // style, with every other field zero.
    zem_section_record section{};
    section.name = c.name;
    section.use_rela = c.uses_rela;
    const zem_elf_special_section_row *row = zem_elf_find_special_section(handle, &section);
    if (c.row == nullptr) {
      // The streamed prefix is evaluated only when the check fails, so a null row is not
      // dereferenced.
      EXPECT_EQ(row, nullptr) << row->prefix;
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->prefix, c.row);
    }
  }
  zem_close_handle_unwritten(handle);
}

TEST(ElfSpecialSections, NewSectionsOfAnOutputTakeTypeAndFlagsFromTheirNames) {
  zem_file *handle = zemtest::memory_output(&elftest::kElfLittle);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(zem_elf_make_obj_data(handle));
  EXPECT_NE(zem_elf_data(handle)->output, nullptr);
  // All ones stands here until a size is known; building a segment map puts the real byte size in
  // its place.
  EXPECT_EQ(zem_elf_data(handle)->output->program_header_size, 0xffffffffu);

  zem_section_record *bss = zem_add_section(handle, ".bss");
  ASSERT_NE(bss, nullptr);
  // No flags were passed with this section, so its type and flags can come from nowhere but the
  // name.
  EXPECT_EQ(zem_elf_section_data(bss)->header.sh_type, ZEM_SHT_NOBITS);
  EXPECT_EQ(zem_elf_section_data(bss)->header.sh_flags, ZEM_SHF_WRITE | ZEM_SHF_ALLOC);
  EXPECT_TRUE(bss->use_rela);
  zem_section_record *stack = zem_add_section(handle, ".note.VOK-stack");
  EXPECT_EQ(zem_elf_section_data(stack)->header.sh_type, ZEM_SHT_PROGBITS);
  // Flags already set keep the header empty, except for the array sections.
  zem_section_record *data = zem_add_section_with_flags(handle, ".data", ZEM_SEC_ALLOC);
  EXPECT_EQ(zem_elf_section_data(data)->header.sh_type, 0u);
  zem_section_record *init = zem_add_section_with_flags(handle, ".init_array", ZEM_SEC_ALLOC);
  // Same flags as .data above, yet the type is filled in, because this is one of the array
  // sections.
  EXPECT_EQ(zem_elf_section_data(init)->header.sh_type, ZEM_SHT_INIT_ARRAY);
  zem_close_handle_unwritten(handle);
}

}  // namespace

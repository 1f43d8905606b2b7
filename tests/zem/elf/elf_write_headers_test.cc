// Output section headers and the numbering of sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"

using namespace elfwrite_test;

namespace {

// Checks the section headers and section numbers given to an output file before it is written. The
// tests add sections to an empty handle, adjust flags, types or relocation counts, run the layout
// and then read back indices, links and types. Adding a section already picks defaults from its
// name, so changes have to be made between adding and layout. Numbers mean nothing until the
// layout has run.
constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;

class Headers : public ::testing::Test {
 protected:
  // Must stay ahead of the handle, whose initializer uses it; members are built in order of
  // declaration.
  TestElfFormat format;
  Handle h = elf_handle(format);

  zem_section_record *add(const char *name, uint32_t flags, uint32_t size = 4) {
    zem_section_record *s = zem_add_section_with_flags(h.get(), name, flags);
    s->size = size;
    // A power of two, so 2 means 4-byte alignment.
    s->alignment_power = 2;
    return s;
  }
  zem_elf_section_header &header(zem_section_record *s) { return zem_elf_section_data(s)->header; }
  int index(zem_section_record *s) { return zem_elf_section_data(s)->index; }
  zem_elf_file_data *elf() { return zem_elf_data(h.get()); }
};

}  // namespace

TEST_F(Headers, AlignmentPowerOf31IsTooBig) {
  zem_section_record *s = add(".huge", kData);
  s->alignment_power = 31;
  // The header is built directly here, without the layout, so the table that takes the section's
  // name has to be made by hand.
  zem_elf_data(h.get())->output->section_names = zem_elf_strtab_create();
  zem_elf_fake_state state{nullptr, false};
  testing::internal::CaptureStderr();
  zem_elf_fake_section_header(h.get(), s, &state);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Alignment power 31 of section `.huge' is too big"),
            std::string::npos);
  // The call returns nothing that is checked; failure is reported through this flag.
  EXPECT_TRUE(state.failed);
}

TEST_F(Headers, ZeroFillOutputThatReceivedDataBecomesProgbits) {
  zem_section_record *bss = add(".bss", 0);
  EXPECT_EQ(header(bss).sh_type, ZEM_SHT_NOBITS);  // from its special name
  bss->flags = kData;  // data sections were mapped to it
  testing::internal::CaptureStderr();
  // The mismatch only causes a warning. The layout still succeeds, with a type that lets the
  // section keep bytes in the file.
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("section `.bss' type changed to PROGBITS"),
            std::string::npos);
  EXPECT_EQ(header(bss).sh_type, ZEM_SHT_PROGBITS);
}

TEST_F(Headers, RelocatableLinkGetsRelAndRelaSectionsBehindTheirSection) {
  zem_section_record *text = add(".text", kData | ZEM_SEC_CODE | ZEM_SEC_RELOC);
  zem_section_record *data = add(".data", kData);
  // One entry without and two with addends, matching the total of 3 in reloc_count, so the section
  // needs two relocation sections.
  zem_elf_section_data(text)->rel.count = 1;
  zem_elf_section_data(text)->rela.count = 2;
  text->reloc_count = 3;
  zem_link_params params{};
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  h->symbol_count = 1;  // a link writes its own symbols
  h->file_flags |= ZEM_F_HAS_RELOCS;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), &params));
  zem_elf_section_extra *x = zem_elf_section_data(text);
  ASSERT_NE(x->rel.header, nullptr);
  ASSERT_NE(x->rela.header, nullptr);
  // The relocation sections are numbered right after the section they apply to, which moves .data
  // from 2 to 4. The symbol table is 5 and the section names are 7, with one number between them
  // for the symbols' strings, so with the null header there are 8.
  EXPECT_EQ(index(text), 1);
  EXPECT_EQ(x->rel.index, 2);
  EXPECT_EQ(x->rela.index, 3);
  EXPECT_EQ(index(data), 4);
  EXPECT_EQ(x->rel.header->sh_info, 1u);
  EXPECT_EQ(x->rela.header->sh_link, elf()->symtab_index);
  // A 32-bit entry with an addend has three 4-byte words, and one without has two.
  EXPECT_EQ(x->rela.header->sh_entsize, 12u);
  EXPECT_EQ(x->rel.header->sh_entsize, 8u);
  EXPECT_TRUE(x->rel.header->sh_flags & ZEM_SHF_INFO_LINK);
  EXPECT_EQ(elf()->symtab_index, 5u);
  EXPECT_EQ(elf()->file_header.e_shstrndx, 7u);
  EXPECT_EQ(elf()->file_header.e_shnum, 8u);
  EXPECT_TRUE(h->file_flags & ZEM_F_HAS_RELOCS);
}

TEST_F(Headers, GroupsComeFirstAndUnrelocatedOutputLosesTheRelocFlag) {
  add(".text", kData);
  zem_section_record *g1 = add(".group", ZEM_SEC_GROUP);
  zem_section_record *g2 = add(".group.b", ZEM_SEC_GROUP);
  h->file_flags |= ZEM_F_HAS_RELOCS;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  // Groups take the first numbers although .text was added before them, since ELF wants a group's
  // header ahead of those of its members.
  EXPECT_EQ(index(g1), 1);
  EXPECT_EQ(index(g2), 2);
  EXPECT_EQ(index(zem_find_section(h.get(), ".text")), 3);
  EXPECT_EQ(header(g1).sh_type, ZEM_SHT_GROUP);
  EXPECT_EQ(header(g1).sh_link, elf()->symtab_index);
  // No section has relocations, so the flag set above is cleared.
  EXPECT_FALSE(h->file_flags & ZEM_F_HAS_RELOCS);
  // A second pass changes nothing.
  const uint32_t shnum = elf()->file_header.e_shnum;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_EQ(elf()->file_header.e_shnum, shnum);
}

TEST_F(Headers, EmptyTbssTakesItsExtentFromItsLinkOrders) {
  zem_section_record *tbss = add(".tbss", ZEM_SEC_ALLOC | ZEM_SEC_THREAD_LOCAL, 0);
  zem_link_order *order = zem_new_link_order(h.get(), tbss);
  // The section's own size is 0, so the extent is the end of its link order, 8 + 8 = 16.
  order->offset = 8;
  order->size = 8;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_EQ(header(tbss).sh_size, 16u);
  EXPECT_EQ(header(tbss).sh_type, ZEM_SHT_NOBITS);
  EXPECT_TRUE(header(tbss).sh_flags & ZEM_SHF_TLS);
}

TEST_F(Headers, HeaderSizeOfARelocatableOutputIgnoresTheMap) {
  zem_section_record *s = add(".text", kData);
  zem_elf_segment_plan *node = zem_elf_make_dynamic_segment(h.get(), s);
  zem_elf_data(h.get())->output->segment_map = node;
  zem_link_params params{};
  // A relocatable file has no program headers, so only the 52-byte ELF header counts even though a
  // segment is mapped. The executable adds one 32-byte program header for that segment, 84 in all.
  params.output_kind = ZEM_OUTPUT_RELOCATABLE;
  EXPECT_EQ(zem_elf_headers_size(h.get(), &params), 52);
  params.output_kind = ZEM_OUTPUT_EXECUTABLE;
  EXPECT_EQ(zem_elf_headers_size(h.get(), &params), 52 + 32);
}

TEST_F(Headers, LinksBetweenDynamicAndDebugSections) {
  // With this hook the layout can find the section that .rela.plt applies to, which ends up in its
  // sh_info.
  format.hooks.reloc_target_section = zem_elf_reloc_target_section;
  zem_section_record *dynsym = add(".dynsym", ZEM_SEC_ALLOC);
  zem_section_record *dynstr = add(".dynstr", ZEM_SEC_ALLOC);
  zem_section_record *plt = add(".plt", ZEM_SEC_ALLOC);
  zem_section_record *rela_dyn = add(".rela.dyn", ZEM_SEC_ALLOC);
  zem_section_record *rela_plt = add(".rela.plt", ZEM_SEC_ALLOC);
  zem_section_record *stab = add(".stab", 0);
  zem_section_record *stabstr = add(".stabstr", 0);
  header(stabstr).sh_type = ZEM_SHT_STRTAB;
  header(rela_dyn).sh_type = header(rela_plt).sh_type = ZEM_SHT_RELA;
  header(dynsym).sh_type = ZEM_SHT_DYNSYM;
  ASSERT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
  EXPECT_EQ(header(dynsym).sh_link, static_cast<uint32_t>(index(dynstr)));
  EXPECT_EQ(header(rela_dyn).sh_link, static_cast<uint32_t>(index(dynsym)));
  EXPECT_EQ(header(rela_plt).sh_link, static_cast<uint32_t>(index(dynsym)));
  EXPECT_EQ(header(rela_plt).sh_info, static_cast<uint32_t>(index(plt)));
  EXPECT_TRUE(header(rela_plt).sh_flags & ZEM_SHF_INFO_LINK);
  // A stab section is paired with the one of the same name plus "str". Its entries are 12 bytes
  // each.
  EXPECT_EQ(header(stab).sh_link, static_cast<uint32_t>(index(stabstr)));
  EXPECT_EQ(header(stab).sh_entsize, 12u);
}

TEST_F(Headers, ExtendedIndexSectionFollowsASymtabNumbered0xfefe) {
  // With 0xfefd sections the symbol table is number 0xfefe and the index section 0xfeff, so the
  // two string tables after it reach the reserved range from 0xff00. With one section fewer the
  // symbol table is 0xfefd, the last string table gets 0xfeff, and no index section is needed.
  for (uint32_t sections : {0xfefdu, 0xfefcu}) {
    SCOPED_TRACE(sections);
    // Each round numbers its own handle, so the fixture's handle is not used.
    TestElfFormat f;
    Handle out = elf_handle(f);
    out->file_flags |= ZEM_F_HAS_RELOCS;  // a symbol table is wanted
    for (uint32_t i = 0; i < sections; ++i) {
      // Thousands of sections share one name, so the variant that accepts duplicates is used. They
      // are empty because only their number matters.
      zem_section_record *s = zem_add_duplicate_section_with_flags(out.get(), ".s", 0);
      s->size = 0;
    }
    ASSERT_TRUE(zem_elf_lay_out_output_file(out.get(), nullptr));
    zem_elf_file_data *d = zem_elf_data(out.get());
    EXPECT_EQ(d->symtab_index, sections + 1);
    if (sections == 0xfefd) {
      ASSERT_NE(d->shndx_sections, nullptr);
      EXPECT_EQ(d->shndx_sections->index, 0xfeffu);
      EXPECT_EQ(d->shndx_sections->header.sh_type, ZEM_SHT_SYMTAB_SHNDX);
      EXPECT_EQ(d->shndx_sections->header.sh_link, d->symtab_index);
      // The header table points at the header inside the index section's record and holds no copy.
      EXPECT_EQ(d->section_headers[0xfeff], &d->shndx_sections->header);
    } else {
      EXPECT_EQ(d->shndx_sections, nullptr);
    }
    ASSERT_TRUE(zem_elf_write_object(out.get()));
  }
}

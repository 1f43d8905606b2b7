// The ELF final link end to end on a small output: section contents,
// `.symtab` with its section symbols, locals and globals, checked with the
// LLVM reader on the written file.
#include "final_link_fixture.h"

namespace elflinktest {
namespace {

// The output .data starts at 0x10000. The first input supplies 8 bytes, g and then loc, so they
// land at 0x10000 and 0x10004, and h from the second input lands at 0x10008.
TEST_F(ElfFinalLinkTest, WritesContentsAndSymbolTable) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  ASSERT_TRUE(add_inputs({{"a.s", ".data\n.globl g\ng: .long 0x11223344\nloc: .long 5\n"},
                          {"b.s", ".data\n.globl h\nh: .long 0x55667788\n"}}));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);

  ASSERT_TRUE(link_and_close());

  const std::string symbols = readelf({"-s"});
  EXPECT_NE(symbols.find("00010000     0 NOTYPE  GLOBAL DEFAULT     1 g"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("00010008     0 NOTYPE  GLOBAL DEFAULT     1 h"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("00010004     0 NOTYPE  LOCAL  DEFAULT     1 loc"), std::string::npos)
      << symbols;
  // Beyond the named symbols, the link adds a section symbol for output section 1 and file
  // symbols, which belong to no section and so show ABS.
  EXPECT_NE(symbols.find("SECTION LOCAL  DEFAULT     1"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find("FILE    LOCAL  DEFAULT   ABS"), std::string::npos) << symbols;
  const std::string data = readelf({"-x", ".data"});
  // The dump prints bytes in file order, four to a group, so this one string proves big-endian
  // words, input order and no gap between the two inputs.
  EXPECT_NE(data.find("11223344 00000005 55667788"), std::string::npos) << data;
}

// The first input's .data is 12 bytes with relocations at 0 and 8. The second follows at 0xc, so h
// has value 0xc and the relocation at its offset 4 moves to 0x10. In the info word 0x401, 4 is the
// symbol index and 1 the type.
TEST_F(ElfFinalLinkTest, RelocatableOutputKeepsSortedRelocations) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_RELOCATABLE));
  output_->target = &kRelocatableRecord;
  zem_file *a = input("a.s", ".data\n.long h\nloc: .long 7\n.long loc\n");
  zem_file *b = input("b.s", ".data\n.globl h\nh: .long 1\n.long h\n");
  // The inputs are opened one by one here because their target must be replaced before their
  // symbols are added.
  a->target = b->target = &kRelocatableRecord;
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  zem_section_record *data =
      gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0);
  // With RELA entries the addend is stored in the relocation itself, which is where the "+ 0" and
  // "+ 4" expected below come from.
  data->use_rela = 1;
  ASSERT_TRUE(link_and_close());
  const std::string relocs = readelf({"-r"});
  // Both inputs' relocations, in offset order, against h and the section.
  const size_t first = relocs.find("00000000  ");
  const size_t second = relocs.find("00000008  ");
  const size_t third = relocs.find("00000010  ");
  // npos is the largest size_t, so a missing offset could still satisfy the less-than checks.
  // Presence is therefore asserted first.
  ASSERT_NE(first, std::string::npos) << relocs;
  ASSERT_NE(second, std::string::npos) << relocs;
  ASSERT_NE(third, std::string::npos) << relocs;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The generic output has no machine: the reader names the type by number.
  EXPECT_NE(relocs.find("00000401 Unknown                0000000c   h + 0"), std::string::npos)
      << relocs;
  // loc is local, so its relocation is rewritten against the section symbol: the first input sits
  // at output offset 0 and loc at 4 within it, giving addend 0 + 4.
  EXPECT_NE(relocs.find(".data + 4"), std::string::npos) << relocs;
}

TEST_F(ElfFinalLinkTest, ImportLibraryHoldsTheGlobalDefinitionsAsAbsoluteSymbols) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *implib = zem_open_write((dir_ / "imp.o").c_str(), "elf32-big");
  ASSERT_NE(implib, nullptr);
  implib->target = &kFinalRecord;
  // The link fills this second output as a side product. The test does not close it itself, so it
  // has to be complete once link_and_close returns.
  params_.out_implib = implib;
  // As for a program: symbol values read back are relative to their sections.
  output_->file_flags |= ZEM_F_EXECUTABLE;
  ASSERT_TRUE(
      add_inputs({{"a.s", ".data\n.globl g\ng: .long 1\nloc: .long 2\n.globl h\nh: .long 3\n"}}));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);
  ASSERT_TRUE(link_and_close());
  auto r = testkit::run({"llvm-readelf-19", "-s", (dir_ / "imp.o").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The import library carries no section for these symbols, so they are absolute and their values
  // are full addresses: 0x10000 + 0 for g and 0x10000 + 8 for h, past the skipped loc.
  EXPECT_NE(r.out.find("00010000     0 NOTYPE  GLOBAL DEFAULT   ABS g"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("00010008     0 NOTYPE  GLOBAL DEFAULT   ABS h"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("loc"), std::string::npos) << r.out;
}

TEST_F(ElfFinalLinkTest, StripAllWritesNoSymbolTable) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  params_.strip = 3;
  ASSERT_TRUE(add_inputs({{"a.s", ".data\n.globl g\ng: .long 1\n"}}));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);
  ASSERT_TRUE(link_and_close());
  const std::string sections = readelf({"-S"});
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << sections;
  // The section name table .shstrtab may remain; it does not contain the text ".strtab", so it
  // cannot upset this check.
  EXPECT_EQ(sections.find(".strtab"), std::string::npos) << sections;
}

// The "o" flag ties each .meta to its input's .text, and the link must place the .meta pieces by
// the addresses of that code, not by input order.
TEST_F(ElfFinalLinkTest, OrderedInputsFollowTheAddressesOfTheirLinkedSections) {
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *a = input("a.s", ".text\nf: blr\n.section .meta,\"ao\",@progbits,.text\n.p2align 2\n"
                            ".long 1\n");
  zem_file *b = input("b.s", ".text\ng: blr\nblr\n.section .meta,\"ao\",@progbits,.text\n.short 2\n");
  ASSERT_TRUE(zem_elf_add_file_symbols(a, &params_));
  ASSERT_TRUE(zem_elf_add_file_symbols(b, &params_));
  gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE, 0x1000);
  zem_section_record *meta =
      gather(".meta", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x2000);
  // In input order the pieces need 4 + 2 = 6 bytes. Sorted, they need 2, then 2 of padding, then
  // 4, which makes 8.
  meta->size = 8;  // room for the alignment the sort brings
  // b's code goes first, so b's .meta must too.
  zem_section_record *a_text = nullptr, *b_text = nullptr, *a_meta = nullptr, *b_meta = nullptr;
  for (zem_section_record *s = a->first_section; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".text") == 0) a_text = s;
    if (strcmp(s->name, ".meta") == 0) a_meta = s;
  }
  for (zem_section_record *s = b->first_section; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".text") == 0) b_text = s;
    if (strcmp(s->name, ".meta") == 0) b_meta = s;
  }
  ASSERT_TRUE(a_text && b_text && a_meta && b_meta);
  // This reverses the code after gathering and before the link reads the offsets. The second
  // input's two instructions fill bytes 0 to 7, so the first input's code starts at 8 without
  // overlap.
  a_text->output_offset = 8;
  b_text->output_offset = 0;
  // The results are read from the section records in memory, so the link is run directly and no
  // reader tool is required.
  ASSERT_TRUE(output_->target->run_final_link(output_, &params_))
      << zem_error_text(zem_current_error());
  EXPECT_EQ(b_meta->output_offset, 0u);
  EXPECT_EQ(a_meta->output_offset, 4u);  // after b's two bytes, aligned to 4
}

// One .meta has a linked section and the other has none, so no single order covers both and the
// link must refuse.
TEST_F(ElfFinalLinkTest, MixedOrderedAndUnorderedInputsFail) {
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  ASSERT_TRUE(
      add_inputs({{"a.s", ".text\nf: blr\n.section .meta,\"ao\",@progbits,.text\n.long 1\n"},
                  {"b.s", ".section .meta,\"a\",@progbits\n.long 2\n"}}));
  gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_CODE, 0x1000);
  gather(".meta", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x2000);
  EXPECT_FALSE(output_->target->run_final_link(output_, &params_));
  // The message is matched by its format text, with %A and %B unexpanded.
  EXPECT_TRUE(has_message("has both ordered [`%A' in %B] and unordered [`%A' in %B] sections"));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
}

TEST_F(ElfFinalLinkTest, SymbolNamesFillTheStringTableInSymbolOrder) {
  REQUIRE_TOOL("llvm-readelf-19");
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  // Both inputs have a local `loc`; `g` ends `big_g`, a later name.
  ASSERT_TRUE(add_inputs({{"a.s", ".data\nzeta: .long 1\nloc: .long 2\n.globl g\ng: .long 3\n"},
                          {"b.s", ".data\nloc: .long 4\nbig_g: .long 5\n"}}));
  gather(".data", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DATA, 0x10000);
  ASSERT_TRUE(link_and_close());

  const std::string strings = readelf({"-p", ".strtab"});
  const std::string symbols = readelf({"-s"});
  // In the order the symbols were queued, each name once, `g` in the tail
  // of `big_g`.
  const size_t zeta = strings.find("] zeta\n");
  // The "] " prefix ties the match to the start of a string table entry, so a name that is just
  // the tail of another entry is not found.
  const size_t loc = strings.find("] loc\n");
  // Searched without the bracket, since a path may precede the file name. The file symbol's name
  // separates the first input's names from the second's.
  const size_t second_file = strings.find("b.o\n");
  const size_t big_g = strings.find("] big_g\n");
  ASSERT_NE(zeta, std::string::npos) << strings;
  EXPECT_LT(zeta, loc) << strings;
  EXPECT_LT(loc, second_file) << strings;
  EXPECT_LT(second_file, big_g) << strings;
  // With the chain above strictly increasing, a last position other than npos proves that none of
  // the names is missing.
  EXPECT_NE(big_g, std::string::npos) << strings;
  // Searching on from just past the first hit shows that the two loc symbols share one entry.
  EXPECT_EQ(strings.find("] loc\n", loc + 1), std::string::npos) << strings;
  EXPECT_EQ(strings.find("] g\n"), std::string::npos) << strings;
  // The first input's .data is 12 bytes, so the second loc is at 0x1000c. Its correct name here
  // shows that the shared string offset works for both symbols.
  EXPECT_NE(symbols.find("0001000c     0 NOTYPE  LOCAL  DEFAULT     1 loc\n"), std::string::npos)
      << symbols;
  EXPECT_NE(symbols.find("00010008     0 NOTYPE  GLOBAL DEFAULT     1 g\n"), std::string::npos)
      << symbols;
}

}  // namespace
}  // namespace elflinktest

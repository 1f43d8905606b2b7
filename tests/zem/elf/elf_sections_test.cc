// Sections from section headers, symbol tables and relocation tables of
// hand-made inputs: the rules that real compilers never exercise.
#include "elf_fixtures.h"

namespace {

using elftest::Handle;
using elftest::SectionSpec;

// Builds small ELF images from lists of SectionSpec, opens them and checks what the library makes
// of headers, symbols, relocations and string offsets. Most tests start from base_sections, change
// or append one entry, and pass the list to open_sections, which writes the file, opens it, reads
// its symbols and collects the messages. A refused file shows as a null handle, and symbols that
// could not be read show as an empty vector. Because several tests edit sections by position, the
// order in base_sections must stay as it is.
constexpr uint32_t kGlobalFunc = (1 << 4) | 2;
// The info byte of a symbol holds the binding in its upper four bits and the type in the lower
// four. The value 3 is thus a local section symbol, and kGlobalFunc is 0x12, binding 1 and type 2.
constexpr uint32_t kLocalSection = 3;

// .text, .strtab, .symtab (local section symbol, global f, common c, an
// absolute symbol and an undefined one).
std::vector<SectionSpec> base_sections(bool big) {
  // The length is given because the text contains null bytes, at which the string would otherwise
  // end. The names start at offsets 1, 3, 5 and 9, which are the first values of the symbols
  // below.
  const std::string strings = std::string("\0f\0c\0abs\0und\0", 13);
  // The file has a null section in front, so position i in this list is section i + 1: .strtab is
  // section 2, to which the symbol table links, and sections[2] is section 3. An info of 2 says
  // that symbols 0 and 1 are local and the global ones start at 2.
  return {
      {.name = ".text", .type = 1, .flags = 6, .contents = std::vector<uint8_t>(16), .align = 4},
      {.name = ".strtab", .type = 3, .contents = elftest::text(strings)},
      {.name = ".symtab",
       .type = 2,
       .contents = elftest::symbols(big, {{0, 0, 0, 0, 0},
                                          {0, 0, 0, kLocalSection, 1},
                                          {1, 4, 8, kGlobalFunc, 1},
                                          {3, 4, 8, (1 << 4) | 1, 0xfff2},
                                          {5, 0x1234, 0, 1 << 4, 0xfff1},
                                          {9, 0, 0, 1 << 4, 0}}),
       .link = 2,
       .info = 2,
       .align = 4,
       .entsize = 16},
  };
}

// An entry is 8 bytes without the addend and 12 with it, and the third value is ignored for REL.
// The second value holds the symbol index above the low 8 bits, so 0x201 is symbol 2 with type 1.
std::vector<uint8_t> rel_entries(bool big, bool rela,
                                 const std::vector<std::array<uint32_t, 3>> &entries) {
  elftest::Bytes b(big);
  for (const auto &e : entries) {
    b.u32(e[0]);
    b.u32(e[1]);
    if (rela) b.u32(e[2]);
  }
  return b.data;
}

// Members are destroyed in reverse order, so the handle is closed before the directory with its
// file is removed. The symbol pointers are usable only while the handle is open.
struct Opened {
  testkit::TempDir dir;
  Handle handle;
  std::vector<zem_symbol_record *> symbols;
  std::string messages;
};

// Both outcomes can be told apart afterwards: a failed read leaves symbols empty, while a table
// without symbols still gives one slot holding the closing null.
std::unique_ptr<Opened> open_sections(bool big, const std::vector<SectionSpec> &sections,
                                      uint16_t type = 1) {
  auto o = std::make_unique<Opened>();
  const std::string path =
      elftest::write_temp(o->dir, "s.o", elftest::build_elf(big, 3, sections, type));
  // The capture covers opening as well as reading symbols, since either may print. It has to end
  // before the function returns, because only one capture of stderr can be active at a time.
  testing::internal::CaptureStderr();
  o->handle = elftest::open_elf(path, elftest::record_for(big));
  if (o->handle != nullptr) {
    o->symbols.resize(zem_elf_symbol_table_size(o->handle.get()) / sizeof(void *));
    if (zem_elf_read_symbol_table(o->handle.get(), o->symbols.data()) < 0) o->symbols.clear();
  }
  o->messages = testing::internal::GetCapturedStderr();
  return o;
}

TEST(ElfSections, CanonicalSymbolsOfEveryKind) {
  for (bool big : {true, false}) {
    auto o = open_sections(big, base_sections(big));
    ASSERT_NE(o->handle, nullptr) << o->messages;
    // The table has six entries. Symbol 0 is left out and a null pointer is added at the end, so
    // the vector has six slots again and file symbol i is at i - 1.
    ASSERT_EQ(o->symbols.size(), 6u);
    zem_section_record *text = zem_find_section(o->handle.get(), ".text");
    const zem_symbol_record *section = o->symbols[0];
    // The section symbol has name offset 0, so its name comes from the section it stands for.
    EXPECT_STREQ(section->name, ".text");
    EXPECT_EQ(section->flags, ZEM_SYM_LOCAL | ZEM_SYM_SECTION | ZEM_SYM_DEBUGGING);
    EXPECT_EQ(section->section, text);
    const zem_symbol_record *f = o->symbols[1];
    EXPECT_STREQ(f->name, "f");
    EXPECT_EQ(f->flags, ZEM_SYM_GLOBAL | ZEM_SYM_FUNCTION);
    EXPECT_EQ(f->value, 4u);
    // A common symbol's value is its size; the raw record keeps the alignment.
    const auto *c = reinterpret_cast<const zem_elf_symbol *>(o->symbols[2]);
    EXPECT_TRUE(zem_is_com_section(c->symbol.section));
    EXPECT_EQ(c->symbol.value, 8u);
    EXPECT_EQ(c->raw.st_value, 4u);
    EXPECT_EQ(c->symbol.flags, ZEM_SYM_OBJECT);
    EXPECT_TRUE(zem_is_abs_section(o->symbols[3]->section));
    EXPECT_EQ(o->symbols[3]->value, 0x1234u);
    // A global undefined symbol is neither local nor global.
    EXPECT_TRUE(zem_is_und_section(o->symbols[4]->section));
    EXPECT_EQ(o->symbols[4]->flags, 0u);
    EXPECT_EQ(o->symbols[5], nullptr);

    // The starting value 99 differs from the expected 4, which shows that the call writes the
    // offset. A section symbol is not a function and gives size 0.
    uint32_t offset = 99;
    EXPECT_EQ(zem_elf_function_symbol_size(f, text, &offset), 8u);
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(zem_elf_function_symbol_size(section, text, &offset), 0u);
  }
}

TEST(ElfSections, OnlyTheNullSymbolGivesNoSymbols) {
  auto sections = base_sections(true);
  // Sixteen bytes are one entry, so only symbol 0 remains.
  sections[2].contents.resize(16);
  sections[2].info = 1;
  auto o = open_sections(true, sections);
  ASSERT_NE(o->handle, nullptr);
  ASSERT_EQ(o->symbols.size(), 1u);
  EXPECT_EQ(o->symbols[0], nullptr);
}

TEST(ElfSections, SymbolTableOddities) {
  // sh_info beyond an empty table is cut to 0; a second table is ignored.
  auto sections = base_sections(false);
  sections[2].contents.clear();
  sections[2].info = 1;
  auto o = open_sections(false, sections);
  ASSERT_NE(o->handle, nullptr);
  EXPECT_EQ(zem_elf_data(o->handle.get())->symtab_header.sh_info, 0u);

  sections = base_sections(false);
  SectionSpec second = sections[2];
  // The copy becomes section 4 and the first table keeps its role, so symtab_index stays 3.
  sections.push_back(second);
  o = open_sections(false, sections);
  ASSERT_NE(o->handle, nullptr);
  EXPECT_EQ(zem_elf_data(o->handle.get())->symtab_index, 3u);
  EXPECT_NE(o->messages.find("multiple symbol tables detected - ignoring the table in section 4"),
            std::string::npos)
      << o->messages;

  // A symbol in a section that does not exist lands in the absolute section.
  sections = base_sections(false);
  // The file has far fewer than 77 sections, yet the symbol is kept and the read succeeds.
  sections[2].contents = elftest::symbols(false, {{0, 0, 0, 0, 0}, {1, 0, 0, kGlobalFunc, 77}});
  sections[2].info = 1;
  o = open_sections(false, sections);
  ASSERT_EQ(o->symbols.size(), 2u);
  EXPECT_TRUE(zem_is_abs_section(o->symbols[0]->section));

  // An extended index without its table is refused when the symbols are read.
  sections[2].contents = elftest::symbols(false, {{0, 0, 0, 0, 0}, {1, 0, 0, kGlobalFunc, 0xffff}});
  o = open_sections(false, sections);
  EXPECT_TRUE(o->symbols.empty());
  EXPECT_NE(o->messages.find("references nonexistent SHT_SYMTAB_SHNDX section"), std::string::npos);
}

TEST(ElfSections, ExtendedSectionIndexes) {
  auto sections = base_sections(true);
  sections[2].contents = elftest::symbols(true, {{0, 0, 0, 0, 0}, {1, 0, 0, kGlobalFunc, 0xffff}});
  sections[2].info = 1;
  elftest::Bytes words(true);
  // The table has one word for each symbol, including symbol 0. It is consulted for symbol 1
  // because that symbol's own 16-bit field holds 0xffff, which says that the index is kept
  // elsewhere.
  words.u32(0);
  words.u32(1);  // the real index of symbol 1
  sections.push_back({.name = ".symtab_shndx", .type = 18, .contents = words.data, .link = 3,
                      .align = 4, .entsize = 4});
  auto o = open_sections(true, sections);
  ASSERT_EQ(o->symbols.size(), 2u) << o->messages;
  EXPECT_EQ(o->symbols[0]->section, zem_find_section(o->handle.get(), ".text"));
}

TEST(ElfSections, RelAndRelaOfOneSectionAreReadRelFirst) {
  for (bool big : {true, false}) {
    auto sections = base_sections(big);
    // The two tables hold three and two entries for section 1, so the section must report five
    // relocations.
    sections.push_back({.name = ".rel.text", .type = 9,
                        .contents = rel_entries(big, false, {{0, 0x201, 0}, {4, 0x301, 0}, {8, 0x501, 0}}),
                        .link = 3, .info = 1, .align = 4, .entsize = 8});
    sections.push_back({.name = ".rela.text", .type = 4,
                        .contents = rel_entries(big, true, {{12, 0x201, 0xfffffffc}, {2, 0x601, 5}}),
                        .link = 3, .info = 1, .align = 4, .entsize = 12});
    auto o = open_sections(big, sections);
    ASSERT_NE(o->handle, nullptr) << o->messages;
    zem_section_record *text = zem_find_section(o->handle.get(), ".text");
    EXPECT_EQ(text->reloc_count, 5u);
    EXPECT_TRUE(text->flags & ZEM_SEC_RELOC);
    EXPECT_TRUE(o->handle->file_flags & ZEM_F_HAS_RELOCS);
    // A table attached to its target section is not offered as a section of its own.
    EXPECT_EQ(zem_find_section(o->handle.get(), ".rel.text"), nullptr);
    std::vector<zem_reloc_record *> relocs(zem_elf_section_relocs_size(o->handle.get(), text) /
                                           sizeof(void *));
    testing::internal::CaptureStderr();
    ASSERT_EQ(zem_elf_read_section_relocs(o->handle.get(), text, relocs.data(), o->symbols.data()),
              5);
    const std::string messages = testing::internal::GetCapturedStderr();
    // Entries keep the order of their tables and are not sorted by address: the last two come from
    // RELA, and 12 stands before 2. REL entries have no addend of their own and read as 0.
    const uint32_t addresses[] = {0, 4, 8, 12, 2};
    const uint32_t addends[] = {0, 0, 0, 0xfffffffc, 5};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(relocs[i]->address, addresses[i]);
      EXPECT_EQ(relocs[i]->addend, addends[i]);
      EXPECT_STREQ(relocs[i]->howto->name, "UNKNOWN");
    }
    // Info 0x201 names file symbol 2, which is at position 1 because symbol 0 is left out.
    EXPECT_EQ(relocs[0]->symbol_slot, &o->symbols[1]);
    // Symbol index 5 is the last symbol; 6 is beyond the table.
    EXPECT_EQ(relocs[2]->symbol_slot, &o->symbols[4]);
    EXPECT_EQ(relocs[4]->symbol_slot, zem_abs_section.symbol_slot);
    // The number in the message counts from 0 within one table, so the fifth relocation is called
    // 1, the second entry of RELA. The bad index does not fail the read; the entry falls back to
    // the absolute section.
    EXPECT_NE(messages.find("relocation 1 has invalid symbol index 6"), std::string::npos)
        << messages;
    EXPECT_EQ(relocs[5], nullptr);
  }
}

TEST(ElfSections, RelocationTableRules) {
  // A second RELA table for the same section is refused.
  auto sections = base_sections(true);
  const SectionSpec rela{.name = ".rela.text", .type = 4,
                         .contents = rel_entries(true, true, {{0, 0x201, 0}}), .link = 3,
                         .info = 1, .align = 4, .entsize = 12};
  sections.push_back(rela);
  sections.push_back(rela);
  EXPECT_EQ(open_sections(true, sections)->handle, nullptr);

  // A link to a non-symbol section is redirected to the only symbol table.
  sections = base_sections(true);
  sections.push_back(rela);
  // Section 1 is .text, which holds no symbols.
  sections.back().link = 1;
  auto o = open_sections(true, sections);
  ASSERT_NE(o->handle, nullptr);
  EXPECT_EQ(zem_find_section(o->handle.get(), ".text")->reloc_count, 1u);

  // With two symbol tables it stays, and the table becomes a plain section.
  SectionSpec second = sections[2];
  // The redirection needs a single symbol table to choose. With this second one the choice is
  // open, so the relocations are not attached and .text counts none.
  sections.push_back(second);
  o = open_sections(true, sections);
  ASSERT_NE(o->handle, nullptr);
  EXPECT_NE(zem_find_section(o->handle.get(), ".rela.text"), nullptr);
  EXPECT_EQ(zem_find_section(o->handle.get(), ".text")->reloc_count, 0u);

  // A wrong entry size is refused.
  sections = base_sections(true);
  sections.push_back(rela);
  // Eight bytes is the size of a REL entry, while type 4 is RELA and needs 12.
  sections.back().entsize = 8;
  EXPECT_EQ(open_sections(true, sections)->handle, nullptr);
}

TEST(ElfSections, SectionFlagsFromHeaders) {
  std::vector<SectionSpec> sections = {
      {.name = ".debug_info", .type = 1, .contents = {1}},
      {.name = ".debug_alloc", .type = 1, .flags = 2, .contents = {1}},
      {.name = ".bss", .type = 8, .flags = 3, .contents = {}, .nobits_size = 64},
      {.name = ".tdata", .type = 1, .flags = 3 | 0x400, .contents = {1, 2, 3, 4}},
      {.name = ".rodata.str1.1", .type = 1, .flags = 2 | 0x30, .contents = {'a', 0}, .entsize = 1},
      {.name = ".vok.linkonce.t.x", .type = 1, .flags = 6, .contents = {0}},
      {.name = ".llvm_addrsig", .type = 0x6fff4c03, .flags = 0x80000000, .contents = {}},
  };
  auto o = open_sections(true, sections);
  ASSERT_NE(o->handle, nullptr) << o->messages;
  // The result is used without a null check, so the name must be that of a section present in the
  // file.
  auto flags = [&](const char *name) { return zem_find_section(o->handle.get(), name)->flags; };
  // Equality also rules out further flags. The section is read-only because its header lacks the
  // write flag, and debugging because of its name together with not being allocated.
  EXPECT_EQ(flags(".debug_info"), ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY | ZEM_SEC_DEBUGGING);
  // The name begins like that of a debug section, but header flag 2 makes it allocated, and this
  // takes precedence over the name.
  EXPECT_FALSE(flags(".debug_alloc") & ZEM_SEC_DEBUGGING);
  // Type 8 takes no space in the file, so the section is allocated without contents, and its size
  // of 64 comes from the header alone.
  EXPECT_EQ(flags(".bss"), ZEM_SEC_ALLOC);
  EXPECT_EQ(zem_find_section(o->handle.get(), ".bss")->size, 64u);
  EXPECT_TRUE(flags(".tdata") & ZEM_SEC_THREAD_LOCAL);
  EXPECT_TRUE(flags(".rodata.str1.1") & ZEM_SEC_MERGE);
  EXPECT_TRUE(flags(".rodata.str1.1") & ZEM_SEC_STRINGS);
  EXPECT_EQ(zem_find_section(o->handle.get(), ".rodata.str1.1")->entry_size, 1u);
  // The header flags are the same 6 that an ordinary code section has, so this property comes from
  // the name.
  EXPECT_TRUE(flags(".vok.linkonce.t.x") & ZEM_SEC_LINK_ONCE);
  EXPECT_TRUE(flags(".llvm_addrsig") & ZEM_SEC_EXCLUDE);
}

TEST(ElfSections, UnknownSectionTypes) {
  // Rows with the same type show what the flags decide: 0x80000001 is accepted with flags 0 and
  // refused once flag 2 makes it allocated, and 0x60000001 is refused only with 0x100.
  struct Case {
    uint32_t type, flags;
    const char *message;  // null: a plain section even without a machine hook
  } cases[] = {
      {0x80000001, 0, nullptr},
      {0x80000001, 2, "don't know how to handle allocated, application specific section"},
      {0x70000001, 0, "don't know how to handle processor specific section"},
      {0x60000001, 0, nullptr},
      {0x60000001, 0x100, "don't know how to handle OS specific section"},
      {40, 0, "don't know how to handle section `.odd' [0x      28]"},
  };
  // A machine whose hook makes no section for these types.
  static zem_elf_target_hooks strict_hooks = zem_elf32_generic_hooks;
  // Without this hook the library's own rules decide, and these are what the messages belong to.
  strict_hooks.section_from_header = nullptr;
  static zem_target_record strict = elftest::kElfLittle;
  strict.backend_data = &strict_hooks;
  testkit::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const std::string path = elftest::write_temp(
        dir, "u.o",
        elftest::build_elf(false, 3, {{.name = ".odd", .type = c.type, .flags = c.flags, .contents = {1}}}));
    // The generic records make a plain section of any type.
    EXPECT_NE(elftest::open_elf(path, &elftest::kElfLittle), nullptr);
    testing::internal::CaptureStderr();
    // The same file has just been accepted with the generic record, so a refusal here comes from
    // the missing hook and not from a malformed file.
    Handle h = elftest::open_elf(path, &strict);
    const std::string messages = testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      ASSERT_NE(h, nullptr) << messages;
      EXPECT_NE(zem_find_section(h.get(), ".odd"), nullptr);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
  }
}

TEST(ElfSections, StringOffsetsAreChecked) {
  auto o = open_sections(true, base_sections(true));
  ASSERT_NE(o->handle, nullptr);
  zem_file *h = o->handle.get();
  const zem_elf_file_data *data = zem_elf_data(h);
  const uint32_t names = data->file_header.e_shstrndx;
  // Valid offsets run from 0 to size - 1, so the size itself is the first one to be refused.
  const uint32_t size = data->section_headers[names]->sh_size;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zem_elf_string_or_empty(h, names, size), nullptr);
  EXPECT_EQ(zem_elf_string_or_empty(h, 1, 1), nullptr);  // .text holds no strings
  // Offset 0 gives the empty string without a look at the section's type, so even .text accepts
  // it, while offset 1 in the same section is refused.
  EXPECT_STREQ(zem_elf_string_or_empty(h, 1, 0), "");
  // No section has index 99, so the lookup must give null instead of reading past the header
  // array.
  EXPECT_EQ(zem_elf_string_or_empty(h, 99, 1), nullptr);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("invalid string offset " + std::to_string(size) + " >= " +
                          std::to_string(size) + " for section `.shstrtab'"),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("attempt to load strings from a non-string section (number 1)"),
            std::string::npos);
}

TEST(ElfSections, CyclicLinksEndInTheLoopGuard) {
  // Each string table is linked from the next one: resolving the first walks
  // the chain back, and a chain that closes on itself is detected.
  std::vector<SectionSpec> sections;
  // Position i is section i + 1 and links to section i + 2, so section 1 links to 2 and section 7
  // to 8. The last one, with i equal to 7, links to 1 and closes the circle.
  for (uint32_t i = 0; i < 8; ++i)
    sections.push_back({.name = ".s" + std::to_string(i), .type = 3, .contents = {0, 'x', 0},
                        .link = i == 7 ? 1 : i + 2});
  auto o = open_sections(true, sections);
  EXPECT_EQ(o->handle, nullptr);
  EXPECT_NE(o->messages.find("loop in section dependencies detected"), std::string::npos)
      << o->messages;
}

}  // namespace

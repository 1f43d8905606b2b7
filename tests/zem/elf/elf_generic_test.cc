// The generic ELF32 records, the record swaps and header writers, and the
// small generic queries: hashes, offsets in edited sections, architectures,
// local labels and synthetic PLT symbols.
#include "elf_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/stabs.h"

namespace {

using elftest::Handle;

TEST(ElfGeneric, ForeignObjectsWithRelocationsAreRefused) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  // The call to g leaves a relocation in the code and the initializer of p leaves one in the data,
  // so the object has at least two sections with relocations. The count further down depends on
  // both.
  testkit::write_file(dir / "x.c", R"(
extern int g(int);
int f(int x) { return g(x) + 1; }
int v = 1;
int *p = &v;
)");
  const auto object = testkit::compile(dir / "x.c", "i386-linux-gnu", {"-O1"});
  // The record is the generic little-endian one, not one made for i386. Opening the object must
  // succeed with it, because the refusal under test comes later, when symbols are added.
  Handle h = elftest::open_elf(object.string(), &elftest::kElfLittle);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zem_elf_data(h.get())->file_header.e_machine, 3);
  zem_link_params params{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zem_elf_generic_add_symbols(h.get(), &params));
  const std::string messages = testing::internal::GetCapturedStderr();
  // The boolean result alone does not tell why the call failed. The error code has to say that the
  // format is wrong, so that a failure for some other reason does not pass as this refusal.
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  // One report per section with relocations.
  size_t with_relocs = 0;
  for (zem_section_record *s = h->first_section; s != nullptr; s = s->next)
    with_relocs += (s->flags & ZEM_SEC_RELOC) != 0;
  EXPECT_GE(with_relocs, 2u);
  size_t reports = 0;
  // Stepping at by one past the start of a match keeps find from returning the same report again.
  // The loop ends when find assigns npos to at.
  for (size_t at = 0; (at = messages.find("Relocations in generic ELF (EM: 3)", at)) != std::string::npos; ++at)
    ++reports;
  EXPECT_EQ(reports, with_relocs) << messages;
}

TEST(ElfGeneric, SymbolSwapsWidenSectionIndexes) {
  zem_file *h = zemtest::memory_output(&elftest::kElfBig);
  uint8_t external[16] = {};
  uint8_t word[4] = {};
  zem_elf_raw_symbol s{};
  s.st_name = 1;
  s.st_value = 0x100;
  s.st_size = 8;
  s.st_info = 0x12;
  // A reserved index goes out in its 16-bit form, 0xfff1, and must come back equal to ZEM_SHN_ABS.
  // It needs no extension word, so reading it with a null word pointer succeeds.
  s.st_shndx = ZEM_SHN_ABS;
  zem_elf32_swap_symbol_out(h, &s, external, word);
  EXPECT_EQ(external[14], 0xff);
  EXPECT_EQ(external[15], 0xf1);
  zem_elf_raw_symbol back{};
  ASSERT_TRUE(zem_elf32_swap_sym_in(h, external, nullptr, &back));
  EXPECT_EQ(back.st_shndx, ZEM_SHN_ABS);
  EXPECT_EQ(back.st_value, 0x100u);

  // 70000 is above 65535 and does not fit the 16-bit st_shndx field. The field then holds the
  // escape 0xffff, and the real index goes to the separate 32-bit word.
  s.st_shndx = 70000;
  zem_elf32_swap_symbol_out(h, &s, external, word);
  EXPECT_EQ(external[14], 0xff);
  EXPECT_EQ(external[15], 0xff);
  EXPECT_EQ(zem_get_be32(word), 70000u);
  // With the escape in the field and no word to resolve it, the read has to fail instead of
  // handing 0xffff back as a section index.
  EXPECT_FALSE(zem_elf32_swap_sym_in(h, external, nullptr, &back));
  ASSERT_TRUE(zem_elf32_swap_sym_in(h, external, word, &back));
  EXPECT_EQ(back.st_shndx, 70000u);
  // The writer has nowhere to put the upper bits of 70000 without the word, so it stops the
  // program. The death test runs this in a child process, which leaves h usable for the close
  // below.
  EXPECT_DEATH(zem_elf32_swap_symbol_out(h, &s, external, nullptr), "internal error");
  zem_close_handle_unwritten(h);
}

TEST(ElfGeneric, RelocationAndProgramHeaderSwaps) {
  zem_file *h = zemtest::memory_output(&elftest::kElfLittle);
  uint8_t external[32] = {};
  // The info word packs the symbol index above the relocation type: 5 and 3 give 0x503 in ELF32.
  // The negative addend shows that the sign survives the trip through the file form.
  zem_elf_reloc_record rela{0x10, zem_elf_r_info(5, 3), -4};
  zem_elf32_swap_rela_out(h, &rela, external);
  zem_elf_reloc_record rel{};
  // Reading the 12-byte record as one without an addend uses its first 8 bytes, offset and info.
  // The addend must then be set to 0, although -4 stands in the bytes that follow.
  zem_elf32_swap_reloc_in(h, external, &rel);
  EXPECT_EQ(rel.r_offset, 0x10u);
  EXPECT_EQ(zem_elf_r_sym(rel.r_info), 5u);
  EXPECT_EQ(rel.r_addend, 0);
  zem_elf32_swap_rela_in(h, external, &rel);
  EXPECT_EQ(rel.r_addend, -4);

  // p_flags is second in memory and seventh in the file.
  const zem_elf_program_header p{1, 5, 0x100, 0x1000, 0x2000, 0x40, 0x80, 0x1000};
  zem_elf32_swap_program_header_out(h, &p, external);
  // The seventh word starts at 6 * 4 = 24. Offset 12 is the fourth word, the physical address,
  // which shows that the fields before p_flags moved up by one.
  EXPECT_EQ(zem_get_le32(external + 24), 5u);
  EXPECT_EQ(zem_get_le32(external + 12), 0x2000u);
  zem_elf_program_header q{};
  zem_elf32_swap_program_header_in(h, external, &q);
  // The spot checks above cover two words. Comparing the whole record after the way back also
  // catches a swap of any other fields that hold different values.
  EXPECT_EQ(memcmp(&p, &q, sizeof(p)), 0);
  zem_close_handle_unwritten(h);
}

TEST(ElfGeneric, HeaderCountsBeyondTheFileFieldsGoToSectionHeaderZero) {
  zem_file *h = zemtest::memory_output(&elftest::kElfBig);
  ASSERT_TRUE(zem_elf_make_obj_data(h));
  zem_elf_file_data *data = zem_elf_data(h);
  constexpr uint32_t kCount = 70000;
  std::vector<zem_elf_section_header> headers(kCount);
  std::vector<zem_elf_section_header *> pointers(kCount);
  for (uint32_t i = 0; i < kCount; ++i) pointers[i] = &headers[i];
  // The file data borrows the local vector's storage here. Both fields are cleared again before
  // the handle is closed, so that closing does not work on headers it does not own.
  data->section_headers = pointers.data();
  data->section_count = kCount;
  zem_elf_file_header &eh = data->file_header;
  memcpy(eh.e_ident, "\177ELF\1\2\1", 7);
  eh.e_shnum = kCount;
  // 0xff05 fits in 16 bits but lies in the range of reserved section indexes, which starts at
  // 0xff00. Stored directly it would be misread, so it needs the escape just as a larger number
  // does.
  eh.e_shstrndx = 0xff05;
  // This count equals the escape value of e_phnum itself. It must therefore be repeated in section
  // header 0, or a reader could not tell a real 65535 from the escape.
  eh.e_phnum = 0xffff;
  eh.e_shoff = 52;
  eh.e_shentsize = 40;
  ASSERT_TRUE(zem_elf32_write_headers(h));
  const auto *buffer = static_cast<const zem_memory_buffer *>(h->stream);
  // The section headers follow the 52-byte file header directly, so the buffer ends at 52 + 40 *
  // 70000 = 2800052 bytes.
  ASSERT_EQ(buffer->size, 52u + 40u * kCount);
  EXPECT_EQ(zem_get_be16(buffer->data + 44), 0xffff);  // e_phnum
  // Zero, not 0xffff, is the escape for the section count: it sends the reader to sh_size of
  // header 0. The other two fields use 0xffff.
  EXPECT_EQ(zem_get_be16(buffer->data + 48), 0);       // e_shnum
  EXPECT_EQ(zem_get_be16(buffer->data + 50), 0xffff);  // e_shstrndx
  EXPECT_EQ(zem_get_be32(buffer->data + 52 + 20), kCount);  // sh_size of header 0
  EXPECT_EQ(zem_get_be32(buffer->data + 52 + 24), 0xff05u);  // sh_link
  EXPECT_EQ(zem_get_be32(buffer->data + 52 + 28), 0xffffu);  // sh_info
  data->section_headers = nullptr;
  data->section_count = 0;
  zem_close_handle_unwritten(h);
}

TEST(ElfGeneric, Hashes) {
  EXPECT_EQ(zem_elf_sysv_hash(""), 0u);
  EXPECT_EQ(zem_elf_sysv_hash("a"), 0x61u);
  EXPECT_EQ(zem_elf_sysv_hash("printf"), 0x077905a6u);
  EXPECT_EQ(zem_elf_djb_hash(""), 5381u);
  // The hash starts at 5381 and computes h * 33 + c for each character, so the empty name gives
  // the start value and "a" gives 177573 + 97 = 177670.
  EXPECT_EQ(zem_elf_djb_hash("a"), 5381u * 33 + 97);
  EXPECT_EQ(zem_elf_djb_hash("printf"), 0x156b2bb8u);
}

TEST(ElfGeneric, LocalLabels) {
  // Octal escapes end after three digits, so "\0023" is the character 2 followed by the digit '3'.
  // The table shows that L and a digit are not enough: a character 1 or 2 must follow, and after a
  // 2 the rest must be a number, which is why "L1\002x" is not local.
  const std::pair<const char *, bool> names[] = {
      {".L12", true},     {"..x", true},      {"_.L_1", true},   {"L1\001x", true},
      {"L1\0023", true},  {"L12", false},     {"L1\002x", false}, {"Lx1", false},
      {"_L1", false},     {"main", false},
  };
  for (const auto &[name, local] : names) EXPECT_EQ(zem_elf_is_local_label(nullptr, name), local) << name;
}

TEST(ElfGeneric, ArchitecturesAndOffsets) {
  zem_file *h = zemtest::memory_output(&elftest::kElfBig);
  // The generic hooks take any architecture.
  EXPECT_TRUE(zem_elf_set_architecture(h, ZEM_ARCH_POWERPC, 0));
  EXPECT_TRUE(zem_elf_set_architecture(h, ZEM_ARCH_RS6000, 0));
  // The hooks and the record are copied so that the shared generic ones stay unchanged. The copy
  // differs in its architecture, and that alone makes the call refuse RS6000, which it accepted
  // before.
  static zem_elf_target_hooks ppc_like = zem_elf32_generic_hooks;
  ppc_like.arch = ZEM_ARCH_POWERPC;
  static zem_target_record record = elftest::kElfBig;
  record.backend_data = &ppc_like;
  h->target = &record;
  EXPECT_FALSE(zem_elf_set_architecture(h, ZEM_ARCH_RS6000, 0));
  EXPECT_TRUE(zem_elf_set_architecture(h, ZEM_ARCH_POWERPC, 0));

  zem_section_record table{};
  table.size = 16;
  table.flags = ZEM_SEC_REVERSE_COPY;
  // A section copied in reverse has its entries mirrored. With 4-byte entries, offset 0 of a
  // 16-byte table lands at 16 - 4 - 0 = 12.
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, &table, 0), 12u);
  table.flags = 0;
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, &table, 4), 4u);

  // An edited .stab: the second of three entries was dropped.
  ASSERT_TRUE(zem_elf_make_obj_data(h));
  zem_section_record *stab = zem_add_section(h, ".stab");
  // Stab entries are 12 bytes long. An element of skips holds the number of bytes dropped before
  // that entry, so the third has 12, while the dropped entry itself is marked in strings.
  uint32_t skips[3] = {0, 0, 12};
  uint32_t strings[3] = {1, ZEM_STAB_DROPPED, 5};
  zem_stab_section_info info{nullptr, skips, strings, 3};
  zem_elf_section_data(stab)->edit_info = &info;
  stab->info_type = 1;
  stab->size_before_relax = 36;
  stab->size = 24;
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, stab, 4), 4u);
  // Offset 16 falls in the second entry, bytes 12 to 23, which no longer exists. All ones tells
  // the caller that the place has no counterpart in the output.
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, stab, 16), 0xffffffffu);
  // Offset 28 lies in the third entry, so its skip applies: 28 - 12 = 16.
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, stab, 28), 16u);
  // Offset 40 is past the original 36 bytes and belongs to no entry. It moves by the whole
  // shrinkage instead: 40 - (36 - 24) = 28.
  EXPECT_EQ(zem_elf_map_section_offset(h, nullptr, stab, 40), 28u);
  zem_close_handle_unwritten(h);
}

TEST(ElfGeneric, SourceLinesOfPlaces) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "lines.c", "int g;\n\nint api(int a)\n{\n  g = a;\n  return a + 1;\n}\n");
  const auto object = testkit::compile(dir / "lines.c", "powerpc-linux-gnu", {"-g", "-gdwarf-4", "-O0"});
  Handle h = elftest::open_elf(object.string(), &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  // The size is given in bytes of pointer storage, so it is divided by the size of a pointer to
  // get the number of slots.
  std::vector<zem_symbol_record *> symbols(zem_elf_symbol_table_size(h.get()) / sizeof(void *));
  ASSERT_GT(zem_elf_read_symbol_table(h.get(), symbols.data()), 0);
  zem_section_record *text = zem_find_section(h.get(), ".text");
  const char *file = nullptr;
  const char *function = nullptr;
  uint32_t line = 0;
  uint32_t discriminator = 0;
  ASSERT_TRUE(zem_elf_nearest_line(h.get(), symbols.data(), text, 0, &file, &function, &line,
                                   &discriminator));
  ASSERT_NE(file, nullptr);
  EXPECT_NE(std::string(file).find("lines.c"), std::string::npos) << file;
  // Names in .debug_info come through relocations, which the generic
  // records cannot apply; the line table needs none.
  EXPECT_NE(function, nullptr);
  EXPECT_EQ(line, 4u);
}

TEST(ElfGeneric, ChecksumFeedLeavesOutFileOffsets) {
  testkit::TempDir dir;
  const auto bytes = elftest::build_elf(
      true, 20,
      {{.name = ".text", .type = 1, .flags = 6, .contents = {1, 2, 3, 4}, .align = 4},
       {.name = ".bss", .type = 8, .flags = 3, .contents = {}, .nobits_size = 64}});
  Handle h = elftest::open_elf(elftest::write_temp(dir, "c.o", bytes), &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  std::string fed;
  // The callback may run many times. Appending keeps the pieces in the order they were fed, which
  // the offsets checked below rely on.
  auto feed = [](const void *data, uint64_t length, void *argument) {
    static_cast<std::string *>(argument)->append(static_cast<const char *>(data), length);
  };
  ASSERT_TRUE(zem_elf32_feed_checksum(h.get(), feed, &fed));
  // Header, four section headers, .text's bytes and the names; no bytes of .bss.
  const uint32_t names = zem_elf_data(h.get())->section_names_header.sh_size;
  ASSERT_EQ(fed.size(), 52u + 4 * 40 + 4 + names);
  // The position of the section header table is fed as zero, so that moving the table within the
  // file does not change the checksum.
  EXPECT_EQ(zem_get_be32(fed.data() + 32), 0u);  // e_shoff
  // A section's contents come right after its own header, not after the whole table. The null
  // header and .text's header take 80 bytes, so the contents start at 52 + 80 = 132.
  EXPECT_EQ(fed.substr(52 + 2 * 40, 4), std::string("\1\2\3\4", 4));
  EXPECT_EQ(zem_get_be32(fed.data() + 52 + 40 + 16), 0u);  // sh_offset of .text
}

TEST(ElfGeneric, OsAbiOfTheOutput) {
  zem_file *h = zemtest::memory_output(&elftest::kElfBig);
  ASSERT_TRUE(zem_elf_make_obj_data(h));
  zem_elf_set_osabi(h, nullptr);
  EXPECT_EQ(zem_elf_data(h)->file_header.e_ident[ZEM_EI_OSABI], 0);
  // The first call left the byte at 0. Once osabi_symbols is nonzero, the same call must raise it
  // to 3, the ELF number for the GNU ABI.
  zem_elf_data(h)->osabi_symbols = 2;
  zem_elf_set_osabi(h, nullptr);
  EXPECT_EQ(zem_elf_data(h)->file_header.e_ident[ZEM_EI_OSABI], 3);
  zem_close_handle_unwritten(h);
}

}  // namespace

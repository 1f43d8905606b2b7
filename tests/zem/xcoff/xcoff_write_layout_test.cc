// Writing XCOFF objects from symbols and sections made in memory: header
// sizes, section types, overflow headers for large relocation counts, the
// order and numbering of symbols, names inline and in the string table,
// executable layouts and the generated __rtinit object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xcoff_fixtures.h"
#include "zem/core/endian.h"

using namespace xcoff_test;

namespace {

// Nothing is written until close(), which also gives up the handle. There is no destructor, so a
// test adds its sections and symbols, calls close() once and then reads the file from disk.
struct Output {
  zem_file *handle;
  // The checks are EXPECT_ because the ASSERT_ macros return from the function they stand in,
  // which a constructor does not allow.
  explicit Output(const fs::path &path) {
    handle = zem_open_write(path.c_str(), "aixcoff-rs6000");
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(zem_assign_format(handle, ZEM_KIND_OBJECT));
    EXPECT_TRUE(handle->target->set_architecture(handle, ZEM_ARCH_POWERPC, ZEM_MACH_PPC_COMMON));
  }
  // Sets a size but supplies no contents, which is enough for tests of headers and positions.
  // Headers come out in the order of these calls, and the first test relies on that.
  zem_section_record *section(const char *name, uint32_t flags, uint32_t size) {
    zem_section_record *s = zem_add_section_with_flags(handle, name, flags);
    s->size = size;
    return s;
  }
  // Creating a symbol does not enter it in the symbol table: it must also be in the list given to
  // close().
  zem_symbol_record *symbol(const char *name, zem_section_record *section, uint32_t value,
                            uint32_t flags) {
    zem_symbol_record *s = handle->target->new_symbol(handle);
    s->name = name;
    s->section = section;
    s->value = value;
    s->flags = flags;
    return s;
  }
  bool close(std::vector<zem_symbol_record *> symbols = {}) {
    if (!symbols.empty()) {
      // The array has one slot more than there are symbols, for the closing null, but the count
      // passed on leaves it out: five symbols take six slots.
      auto **list = static_cast<zem_symbol_record **>(
          zem_pool_alloc_array(handle, symbols.size() + 1, sizeof(void *)));
      std::copy(symbols.begin(), symbols.end(), list);
      list[symbols.size()] = nullptr;
      EXPECT_TRUE(zem_install_symbol_table(handle, list, static_cast<uint32_t>(symbols.size())));
    }
    return zem_close_handle(handle);
  }
};

// The offset is not checked against the length of the string, so callers must pass positions
// inside the file.
uint16_t be16_at(const std::string &b, size_t at) { return zem_get_be16(b.data() + at); }
uint32_t be32_at(const std::string &b, size_t at) { return zem_get_be32(b.data() + at); }

}  // namespace

TEST(XcoffWriteLayout, SectionTypesAndTheShortAuxiliaryHeader) {
  testkit::TempDir dir;
  Output out(dir / "o.o");
  struct Case {
    const char *name;
    uint32_t flags;
    uint32_t type;
  };
  // .debug_info and .dwline have the same flags, 0x2100, but expect different types, so the name
  // takes part in the choice as well as the flags.
  const Case cases[] = {{".text", 0x113, STYP_TEXT},       {".data", 0x123, STYP_DATA},
                        {".bss", 0x201, STYP_BSS | STYP_NOLOAD}, {".debug_info", 0x2100, STYP_INFO},
                        {".dwline", 0x2100, 0x20010},     {".rodata", 0x10b, 0x8020},
                        {".other", 0x103, STYP_TEXT},        {".zz", 0x101, STYP_BSS}};
  for (const Case &c : cases) out.section(c.name, c.flags, 4);
  ASSERT_TRUE(out.close()) << zem_error_text(zem_current_error());
  const std::string bytes = testkit::read_file(dir / "o.o");
  EXPECT_EQ(be16_at(bytes, 16), 28);  // f_opthdr of a relocatable object
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The file header takes 20 bytes and the auxiliary header 28, then each section takes 40, so
    // .bss at index 2 has its header at 128.
    const size_t header = 48 + 40 * i;
    // The name field holds eight bytes and has no terminator when full: .debug_info is stored as
    // .debug_i, while strnlen stops at the end of a shorter name.
    EXPECT_EQ(bytes.substr(header, strnlen(cases[i].name, 8)), std::string(cases[i].name).substr(0, 8));
    EXPECT_EQ(be32_at(bytes, header + 36), cases[i].type);
  }
}

TEST(XcoffWriteLayout, LargeRelocationCountsGetAnOverflowHeader) {
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  Output out(dir / "o.o");
  zem_section_record *data = out.section(".data", 0x127, 4);
  zem_symbol_record *target = out.symbol("target", data, 0, ZEM_SYM_GLOBAL);
  // Any count above 65535 does not fit the 16-bit s_nreloc field.
  constexpr uint32_t kCount = 70000;
  auto *relocs = static_cast<zem_reloc_record *>(
      zem_pool_zalloc_array(out.handle, kCount, sizeof(zem_reloc_record)));
  auto **pointers = static_cast<zem_reloc_record **>(
      zem_pool_alloc_array(out.handle, kCount + 1, sizeof(void *)));
  // A relocation stores the address of a symbol pointer, not the symbol itself, so one slot serves
  // all 70000 entries and must stay valid until close() has written them.
  static zem_symbol_record *slot;
  slot = target;
  for (uint32_t i = 0; i < kCount; ++i) {
    relocs[i] = {&slot, 0, 0, &xcoff_howto_table[R_POS]};
    pointers[i] = &relocs[i];
  }
  zem_set_section_relocs(out.handle, data, pointers, kCount);
  ASSERT_TRUE(out.close({target})) << zem_error_text(zem_current_error());

  const std::string bytes = testkit::read_file(dir / "o.o");
  EXPECT_EQ(be16_at(bytes, 2), 2);                  // the section and its overflow header
  EXPECT_EQ(be16_at(bytes, 48 + 32), 0xffff);       // s_nreloc
  EXPECT_EQ(be16_at(bytes, 48 + 34), 0xffff);       // s_nlnno
  // The overflow header follows the single real section header, at 88. Its field at +32 holds a
  // one-based section number instead of a relocation count.
  const size_t overflow = 48 + 40;
  EXPECT_EQ(bytes.substr(overflow, 7), ".ovrflo");
  EXPECT_EQ(be32_at(bytes, overflow + 8), kCount);  // s_paddr
  EXPECT_EQ(be16_at(bytes, overflow + 32), 1);      // the section it completes
  EXPECT_EQ(be32_at(bytes, overflow + 36), STYP_OVRFLO);
  Handle back = open_xcoff(dir / "o.o");
  ASSERT_NE(back, nullptr);
  // Reading folds the overflow header back in: two headers in the file give one section with the
  // full 70000 relocations.
  EXPECT_EQ(back->section_count, 1u);
  EXPECT_EQ(back->first_section->reloc_count, kCount);
  testkit::CommandResult r = testkit::run({"llvm-readobj-19", "--section-headers", (dir / "o.o").string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(XcoffWriteLayout, SymbolOrderNamesAndStrings) {
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  Output out(dir / "o.o");
  zem_section_record *text = out.section(".text", 0x113, 8);
  zem_symbol_record *undefined = out.symbol("undefined_9", &zem_und_section, 0, 0);
  zem_symbol_record *data = out.symbol("exactly8", text, 4, ZEM_SYM_GLOBAL);
  zem_symbol_record *function = out.symbol("func", text, 0, ZEM_SYM_GLOBAL | ZEM_SYM_FUNCTION);
  zem_symbol_record *local = out.symbol("local", text, 2, ZEM_SYM_LOCAL);
  zem_symbol_record *weak = out.symbol("weak", text, 6, ZEM_SYM_WEAK);
  // The undefined symbol is first in this list and last in the file, and func and local move ahead
  // of exactly8, so the writer sorts symbols instead of keeping the caller's order.
  ASSERT_TRUE(out.close({undefined, data, function, local, weak}));
  Handle back = open_xcoff(dir / "o.o");
  ASSERT_NE(back, nullptr);
  std::vector<zem_symbol_record *> symbols = symbols_of(back.get());
  std::vector<std::string> names;
  for (zem_symbol_record *s : symbols) names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{"func", "local", "exactly8", "weak", "undefined_9"}));
  EXPECT_EQ(coff_native_of(symbols[3])->sym.n_sclass, C_NT_WEAK);
  EXPECT_EQ(coff_native_of(symbols[1])->sym.n_sclass, C_STAT);
  EXPECT_EQ(symbols[2]->value, 4u);
  // One long name: the table is its length word and "undefined_9".
  const std::string bytes = testkit::read_file(dir / "o.o");
  const uint32_t symptr = be32_at(bytes, 8), nsyms = be32_at(bytes, 12);
  EXPECT_EQ(nsyms, 5u);
  // The length word counts its own four bytes, and the 11 characters of the name are followed by a
  // null, which makes 16. The table starts right after the five 18-byte symbol entries.
  EXPECT_EQ(be32_at(bytes, symptr + 18 * nsyms), 4u + 12u);
  // Eight characters fill the inline field, so this name has no terminator and stays out of the
  // string table. It is entry 2 because no symbol here has auxiliary entries.
  EXPECT_EQ(bytes.substr(symptr + 2 * 18, 8), "exactly8");
}

TEST(XcoffWriteLayout, ExecutableSectionsKeepTheirPageOffsets) {
  testkit::TempDir dir;
  // Without a section before it .text would start at 0x84 (20 + 72 + 40) and
  // goes to 0x128; after one that ends at 0x200 it goes to 0x1128.
  struct Case {
    uint32_t before, position;
  };
  for (const Case &c : {Case{0, 0x128}, Case{0x154, 0x1128}}) {
    const uint32_t before = c.before;
    SCOPED_TRACE(before);
    Output out(dir / "x.o");
    // With two section headers .pad1 starts at 0xac, so 0x154 bytes bring its end to 0x200.
    if (before != 0) out.section(".pad1", 0x103, before);
    zem_section_record *text = out.section(".text", 0x113, 8);
    // The file position has to share the low 12 bits of this address, 0x128. The first such
    // position from 0x200 on is 0x1128.
    text->address = 0x10000128;
    text->alignment_power = 2;
    // The tests above set no entry address and get the 28-byte auxiliary header; with one, the
    // checks below expect 72 bytes and F_EXEC.
    zem_set_entry_address(out.handle, 0x10000128);
    ASSERT_TRUE(out.close());
    const std::string bytes = testkit::read_file(dir / "x.o");
    const size_t text_header = 20 + 72 + (before != 0 ? 40 : 0);
    EXPECT_EQ(be32_at(bytes, text_header + 20), c.position);  // s_scnptr
    if (before != 0) {  // the gap joins the section before
      // The size in the header grows from 0x154 to the whole distance up to .text: 0x1128 - 0xac =
      // 0x107c.
      EXPECT_EQ(be32_at(bytes, 20 + 72 + 16), c.position - be32_at(bytes, 20 + 72 + 20));
    }
    EXPECT_EQ(be16_at(bytes, 16), 72);
    EXPECT_TRUE(be16_at(bytes, 18) & F_EXEC);
    EXPECT_EQ(be32_at(bytes, 20 + 16), 0xffffffffu);  // o_entry without an entry section
  }
}

TEST(XcoffWriteLayout, RtinitObject) {
  REQUIRE_TOOL("llvm-readobj-19");
  testkit::TempDir dir;
  zem_file *out = zem_open_write((dir / "rt.o").c_str(), "aixcoff-rs6000");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xcoff_rs6000_backend.generate_rtinit(out, "init", "fini_long_12", false));
  // The generator has already put the object's bytes in the file, so the handle is closed without
  // the usual writing step.
  zem_close_handle_unwritten(out);
  Handle back = open_xcoff(dir / "rt.o");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->section_count, 1u);
  // The 5 and 13 are the two names with their nulls; the sum, 82, goes up to 88.
  EXPECT_EQ(back->first_section->size, 88u);  // 64 + 5 + 13 raised to 8
  EXPECT_EQ(back->first_section->reloc_count, 2u);
  std::vector<zem_symbol_record *> symbols = symbols_of(back.get());
  std::vector<std::string> names;
  for (zem_symbol_record *s : symbols) names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{".data", "__rtinit", "init", "fini_long_12"}));
  // Four symbols with one auxiliary entry each make eight, which is why fini_long_12 has index 6
  // in the relocation below.
  EXPECT_EQ(xcoff_data(back.get())->raw_symbol_count, 8u);
  testkit::CommandResult r =
      testkit::run({"llvm-readobj-19", "--symbols", "--relocations", (dir / "rt.o").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testkit::contains(r.out, "0x28 R_POS fini_long_12(6) 0x1F")) << r.out;
  // The PowerPC record makes none. It is in no target list, so the handle
  // is opened under the list's XCOFF name and then given that record.
  zem_file *none = zem_open_write((dir / "no.o").c_str(), "aixcoff-rs6000");
  ASSERT_NE(none, nullptr);
  none->target = &zem_xcoff_powermac_target;
  EXPECT_FALSE(xcoff_backend(none)->generate_rtinit(none, "init", nullptr, false));
  zem_close_handle_unwritten(none);
}

TEST(XcoffWriteLayout, SectionHeaderEncoderReportsOverflow) {
  // A lambda converts to a plain handler pointer only without captures, so the string it fills
  // must be static, and it is cleared in case the test runs again.
  static std::string formats;
  formats.clear();
  zem_error_handler saved =
      zem_install_error_handler([](const char *format, va_list) { formats += format; });
  xcoff_section_header header{};
  memcpy(header.s_name, ".data", 5);
  header.s_nreloc = 70000;
  header.s_nlnno = 70000;
  uint8_t bytes[40];
  // Failure is reported by the 0 returned, yet the count is still stored, with 70000 cut to
  // 0xffff.
  EXPECT_EQ(xcoff_encode_section_header(nullptr, &header, bytes), 0u);
  zem_install_error_handler(saved);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_FILE_TRUNCATED);
  EXPECT_EQ(zem_get_be16(bytes + 32), 0xffff);
  // The handler appends bare formats with no separator, so this is two messages joined, the
  // line-number one first.
  EXPECT_EQ(formats, "%s: warning: %s: line number overflow: 0x%lx > 0xffff"
                     "%s: %s: reloc overflow: 0x%lx > 0xffff");
}

// Reading a hand-made XCOFF symbol table: name forms, storage classes,
// indexes that point outside the table, line-number tables (out of order,
// entries before any function) and the source lookups built on them.
#include <gtest/gtest.h>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"

using namespace xcoff_test;
namespace xb = xcoff_build;

namespace {

// See the index comments: two functions whose line numbers come in
// descending address order, names of every form, common, weak and
// out-of-range references.
std::string fixture() {
  xb::Object o;
  xb::Section text;
  text.name = ".text";
  text.data = std::string(0x200, '\0');
  text.relocs = xb::reloc(0x20, 12, 0x1f, R_POS) + xb::reloc(0x24, 500, 0x1f, R_POS) +
                xb::reloc(0x28, -1, 0x1f, R_POS);
  text.lines = xb::line(0x4, 7) +                          // before any function: dropped
               xb::line(7, 0) + xb::line(0x104, 2) + xb::line(0x108, 3) +  // B
               xb::line(2, 0) + xb::line(0x14, 2);        // A, lower address
  o.sections.push_back(text);
  o.symbols =
      xb::symbol(".file", 0, -2, 0, C_FILE, 1) + xb::file_aux("src.c") +               // 0
      xb::symbol(".A", 0x10, 1, 0x20, C_EXT, 2) + xb::function_aux(0x10, 0, 7) +       // 2
      xb::csect(0x10, 0x11, XMC_PR) +                                                 //
      xb::symbol(".bf", 0x10, 1, 0, C_FCN, 1) + xb::lnno_aux(10) +                     // 5
      xb::symbol(".B", 0x100, 1, 0x20, C_EXT, 2) + xb::function_aux(0x10, 0, 12) +     // 7
      xb::csect(0x10, 0x11, XMC_PR) +                                                 //
      xb::symbol(".bf", 0x100, 1, 0, C_FCN, 1) + xb::lnno_aux(20) +                    // 10
      xb::symbol("exactly8", 0, 1, 0, C_HIDEXT, 1) + xb::csect(4, 0x11, XMC_RW) +     // 12
      xb::symbol("", 0x30, 1, 0, C_EXT, 1, 4) + xb::csect(4, 0x11, XMC_RW) +          // 14
      xb::symbol("", 0x40, 1, 0, C_STAT, 0, 17) +                                     // 16
      xb::symbol("comm", 8, 0, 0, C_EXT, 1) + xb::csect(8, 0x13, XMC_RW) +            // 17
      xb::symbol("weak", 0, 0, 0, C_WEAKEXT, 1) + xb::csect(0, 0, XMC_PR) +           // 19
      xb::symbol("ld", 0x10, 1, 0, C_EXT, 1) + xb::csect(99, 0x12, XMC_PR);           // 21
  o.strings = std::string("longer_name9\0", 13);
  return o.bytes();
}

struct Lookup {
  const char *file = nullptr, *function = nullptr;
  uint32_t line = 0;
};

Lookup lookup(zem_file *h, std::vector<zem_symbol_record *> &symbols, uint32_t offset) {
  Lookup l;
  EXPECT_TRUE(h->target->find_source_line(h, symbols.data(), h->first_section, offset, &l.file,
                                          &l.function, &l.line, nullptr));
  return l;
}

}  // namespace

TEST(XcoffSymbols, NamesClassesAndReferences) {
  testkit::TempDir dir;
  testkit::write_file(dir / "s.o", fixture());
  Handle h = open_xcoff(dir / "s.o");
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> symbols = symbols_of(h.get());
  ASSERT_EQ(symbols.size(), 11u);
  auto named = [&](size_t i) { return std::string(symbols[i]->name); };
  EXPECT_EQ(named(0), "src.c");
  EXPECT_EQ(named(5), "exactly8");
  EXPECT_EQ(named(6), "longer_name9");
  EXPECT_EQ(named(7), "<corrupt>");  // offset at the table's end
  // Function, common, weak undefined.
  EXPECT_EQ(symbols[1]->flags & (ZEM_SYM_FUNCTION | ZEM_SYM_GLOBAL),
            ZEM_SYM_FUNCTION | ZEM_SYM_GLOBAL);
  EXPECT_TRUE(zem_is_com_section(symbols[8]->section));
  EXPECT_EQ(symbols[8]->value, 8u);
  EXPECT_TRUE(zem_is_und_section(symbols[9]->section));
  EXPECT_TRUE(symbols[9]->flags & ZEM_SYM_WEAK);
  EXPECT_TRUE(symbols[5]->flags & ZEM_SYM_LOCAL);
  // An XTY_LD entry naming a csect outside the table keeps its index.
  const coff_native_symbol *ld = coff_native_of(symbols[10]);
  EXPECT_FALSE(ld[1].fix_flags & COFF_FIX_LENGTH);
  EXPECT_EQ(ld[1].aux.csect.x_scnlen, 99u);

  // Relocations: a good index, one outside the table (reported), and none.
  static std::string formats;
  formats.clear();
  zem_error_handler saved =
      zem_install_error_handler([](const char *format, va_list) { formats += format; });
  zem_section_record *text = h->first_section;
  std::vector<zem_reloc_record *> relocs(4);
  ASSERT_EQ(h->target->read_section_relocs(h.get(), text, relocs.data(), symbols.data()), 3);
  zem_install_error_handler(saved);
  EXPECT_EQ(formats, "%B: warning: illegal symbol index %ld in relocs");
  EXPECT_EQ(*relocs[0]->symbol_slot, symbols[5]);
  EXPECT_EQ(*relocs[1]->symbol_slot, zem_abs_section.symbol);
  EXPECT_EQ(*relocs[2]->symbol_slot, zem_abs_section.symbol);
  EXPECT_EQ(relocs[0]->address, 0x20u);
}

TEST(XcoffSymbols, LineNumbersAndSourceLookups) {
  testkit::TempDir dir;
  testkit::write_file(dir / "s.o", fixture());
  Handle h = open_xcoff(dir / "s.o");
  ASSERT_NE(h, nullptr);
  std::vector<zem_symbol_record *> symbols = symbols_of(h.get());
  zem_section_record *text = h->first_section;
  // The entry before any function is dropped; functions come by address.
  ASSERT_EQ(text->line_number_count, 5u);
  EXPECT_EQ(text->line_numbers[0].u.symbol, reinterpret_cast<coff_symbol *>(symbols[1]));
  EXPECT_EQ(text->line_numbers[2].u.symbol, reinterpret_cast<coff_symbol *>(symbols[3]));
  EXPECT_EQ(h->target->symbol_line_numbers(h.get(), symbols[3]), &text->line_numbers[2]);

  struct Case {
    uint32_t offset;
    const char *function;
    uint32_t line;
  };
  // Increasing offsets continue from the cache, a smaller one starts again,
  // and a place far past the last function start finds nothing.
  for (const Case &c : {Case{0x14, ".A", 11}, Case{0x104, ".B", 21}, Case{0x108, ".B", 22},
                        Case{0x14, ".A", 11}, Case{0x300, nullptr, 0}}) {
    SCOPED_TRACE(c.offset);
    Lookup l = lookup(h.get(), symbols, c.offset);
    ASSERT_NE(l.file, nullptr);
    EXPECT_STREQ(l.file, "src.c");
    if (c.function == nullptr)
      EXPECT_EQ(l.function, nullptr);
    else
      EXPECT_STREQ(l.function, c.function);
    EXPECT_EQ(l.line, c.line);
  }
}

TEST(XcoffSymbols, BadTablesAreReported) {
  testkit::TempDir dir;
  zem_error_handler quiet = zem_install_error_handler([](const char *, va_list) {});
  // A string table whose length word is below 4.
  xb::Object o;
  xb::Section text;
  text.name = ".text";
  text.data = "abcd";
  o.sections.push_back(text);
  o.symbols = xb::symbol("", 0, 1, 0, C_EXT, 0, 4);
  o.string_table = false;
  std::string bytes = o.bytes() + std::string("\0\0\0\x02", 4);
  testkit::write_file(dir / "b.o", bytes);
  Handle h = open_xcoff(dir / "b.o");
  ASSERT_NE(h, nullptr);
  EXPECT_LT(h->target->symbol_table_size(h.get()), 0);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
  // Without any string table the table reads as empty.
  testkit::write_file(dir / "c.o", o.bytes());
  Handle c = open_xcoff(dir / "c.o");
  ASSERT_NE(c, nullptr);
  std::vector<zem_symbol_record *> symbols = symbols_of(c.get());
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_STREQ(symbols[0]->name, "<corrupt>");
  // A symbol count that runs past the file is refused before any read.
  o.string_table = true;
  o.nsyms = 0x10000000;
  testkit::write_file(dir / "d.o", o.bytes());
  Handle d = open_xcoff(dir / "d.o");
  ASSERT_NE(d, nullptr);
  EXPECT_LT(d->target->symbol_table_size(d.get()), 0);
  zem_install_error_handler(quiet);
}

TEST(XcoffSymbols, DecodedRelocationsAreCachedAndSymbolsPrinted) {
  testkit::TempDir dir;
  testkit::write_file(dir / "s.o", fixture());
  Handle h = open_xcoff(dir / "s.o");
  ASSERT_NE(h, nullptr);
  zem_section_record *text = h->first_section;
  xcoff_reloc_entry *cached = coff_read_internal_relocs(h.get(), text, true, nullptr, false, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached[1].r_symndx, 500);
  EXPECT_EQ(coff_read_internal_relocs(h.get(), text, true, nullptr, false, nullptr), cached);
  xcoff_reloc_entry copy[3] = {};
  EXPECT_EQ(coff_read_internal_relocs(h.get(), text, false, nullptr, true, copy), copy);
  EXPECT_EQ(copy[2].r_symndx, -1);
  EXPECT_EQ(copy[0].r_vaddr, 0x20u);

  std::vector<zem_symbol_record *> symbols = symbols_of(h.get());
  // The canonical relocations are made from the cached entries, which stay
  // the section's.
  std::vector<zem_reloc_record *> relocs(text->reloc_count + 1);
  h->target->read_section_relocs(h.get(), text, relocs.data(), symbols.data());
  EXPECT_EQ(coff_read_internal_relocs(h.get(), text, true, nullptr, false, nullptr), cached);
  EXPECT_EQ(cached[0].r_vaddr, 0x20u);
  EXPECT_EQ(cached[1].r_symndx, 500);
  char *text_out = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text_out, &size);
  h->target->print_symbol(h.get(), stream, symbols[1], 2);
  fputc('|', stream);
  h->target->print_symbol(h.get(), stream, symbols[1], 1);
  fclose(stream);
  const std::string printed(text_out, size);
  free(text_out);
  EXPECT_EQ(printed.rfind("[  2](sec  1)(fl 0x00)(ty  20)(scl   2) (nx 2) 0x", 0), 0u) << printed;
  EXPECT_TRUE(testkit::contains(printed, "\nAUX tagndx 0 ttlsiz 0x10 lnnos 0 next 7\n")) << printed;
  EXPECT_TRUE(testkit::contains(
      printed, "\nAUX val    16 prmhsh 0 snhsh 0 typ 1 algn 2 clss 0 stb 0 snstb 0\n.A :\n   2 : "))
      << printed;
  EXPECT_TRUE(testkit::contains(printed, "|coff n l")) << printed;
}

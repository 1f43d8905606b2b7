// A shared object's loader section read as dynamic symbols and relocations,
// and loader headers whose counts or string offsets leave the section.
#include <gtest/gtest.h>

#include "xcoff_build.h"
#include "xcoff_fixtures.h"

using namespace xcoff_test;
namespace xb = xcoff_build;

using xb::Loader;
using xb::shared_object;

// Builds small XCOFF objects, writes them to a temporary directory and reads them back through the
// target's dynamic symbol and relocation calls. The calls depend on one another: the size call
// bounds the vector of pointers, the symbol read fills it, and the relocation read takes those
// symbols to resolve its targets. The second test spoils one loader field at a time and shows
// which of the first two calls notices.
TEST(XcoffDynamic, LoaderSymbolsAndRelocations) {
  testkit::TempDir dir;
  testkit::write_file(dir / "shr.o", shared_object(Loader{}));
  Handle h = open_xcoff(dir / "shr.o");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->file_flags & ZEM_F_DYNAMIC);
  std::vector<zem_symbol_record *> symbols(h->target->dynamic_symbol_table_size(h.get()) /
                                           sizeof(void *));
  ASSERT_EQ(h->target->read_dynamic_symbol_table(h.get(), symbols.data()), 2);
  EXPECT_STREQ(symbols[0]->name, "exported_weak_name");
  EXPECT_EQ(symbols[0]->flags, ZEM_SYM_WEAK);
  EXPECT_STREQ(symbols[0]->section->name, ".data");
  EXPECT_EQ(symbols[0]->value, 4u);
  EXPECT_STREQ(symbols[1]->name, "plain");
  EXPECT_EQ(symbols[1]->flags, 0u);
  std::vector<zem_reloc_record *> relocs(h->target->dynamic_relocs_size(h.get()) / sizeof(void *));
  ASSERT_EQ(h->target->read_dynamic_relocs(h.get(), relocs.data(), symbols.data()), 2);
  // The first relocation refers to a section and gets that section's own symbol; the second refers
  // to a loader symbol and gets the record from the caller's vector.
  EXPECT_EQ(*relocs[0]->symbol_slot, zem_find_section(h.get(), ".data")->symbol);
  EXPECT_EQ(*relocs[1]->symbol_slot, symbols[0]);
  EXPECT_EQ(relocs[1]->howto, &xcoff_dynamic_reloc_howto);

  // A regular object has no dynamic symbols.
  testkit::write_file(dir / "plain.o", xb::Object{}.bytes());
  Handle plain = open_xcoff(dir / "plain.o");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->target->dynamic_symbol_table_size(plain.get()), -1);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

TEST(XcoffDynamic, LoaderFieldsOutsideTheSectionAreRefused) {
  testkit::TempDir dir;
  struct Case {
    const char *what;
    Loader loader;
    bool readable;
  };
  Loader many, far, long_table, outside_name;
  // At 24 bytes for each loader symbol this count needs 0x180000000 bytes, more than 32 bits can
  // hold.
  many.nsyms = 0x10000000;
  far.nreloc = 100;
  long_table.stlen = 1000;
  outside_name.name_offset = 500;
  for (const Case &c : {Case{"symbol count", many, false}, Case{"relocation count", far, false},
                        Case{"string table length", long_table, false},
                        Case{"name offset", outside_name, true}}) {
    SCOPED_TRACE(c.what);
    testkit::write_file(dir / "shr.o", shared_object(c.loader));
    Handle h = open_xcoff(dir / "shr.o");
    ASSERT_NE(h, nullptr);
    const int64_t bytes = h->target->dynamic_symbol_table_size(h.get());
    // Bad counts and lengths are refused here, before a vector is sized from them.
    EXPECT_EQ(bytes >= 0, c.readable);
    if (bytes < 0) {
      EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);
      continue;
    }
    std::vector<zem_symbol_record *> symbols(bytes / sizeof(void *));
    ASSERT_EQ(h->target->read_dynamic_symbol_table(h.get(), symbols.data()), 2);
    // A bad name offset costs only that symbol its name; both symbols are still returned.
    EXPECT_STREQ(symbols[0]->name, "<corrupt>");
  }
}

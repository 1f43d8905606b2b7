// The cross-reference table: its printed layout, the entries it leaves out,
// and the as-needed save and restore.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_fixture.h"

namespace {

class CrefTest : public drivertest::EngineTest {
 protected:
  std::string table() {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    cref_print_table(stream);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
  }

  // A global defined in `file`'s data, as the link hash table holds it.
  const char *define(const char *name, zem_file *file) {
    zem_link_hash_entry *h = zem_link_hash_lookup(qv_link_params.hash, name, true, true, false);
    h->type = ZEM_LINK_DEFINED;
    h->def_section = data(file);
    h->def_value = 0;
    return h->root.string;
  }
  zem_section_record *data(zem_file *file) {
    zem_section_record *s = zem_find_section(file, ".data");
    s->output_section = s;  // kept in the output
    return s;
  }

  const std::string header = "\nCross Reference Table\n\nSymbol" + std::string(44, ' ') + "File\n";
};

TEST_F(CrefTest, EmptyTable) { EXPECT_EQ(table(), header + "No symbols\n"); }

TEST_F(CrefTest, DefinersThenCommonsThenReferences) {
  make_output();
  zem_file *a = binary_input("a.bin"), *b = binary_input("b.bin"), *c = binary_input("c.bin");
  const char *shared = define("shared", a);
  cref_add_reference(shared, c, &zem_und_section, 0);
  cref_add_reference(shared, b, &zem_com_section, 4);
  cref_add_reference(shared, a, data(a), 0);
  const char *alone = define("alone", b);
  cref_add_reference(alone, b, data(b), 0);
  // Names and the first file share a line; the file column is 50.
  const std::string column(50, ' ');
  EXPECT_EQ(table(), header + "alone" + std::string(45, ' ') + "b.bin\n" + "shared" +
                         std::string(44, ' ') + "a.bin\n" + column + "b.bin\n" + column +
                         "c.bin\n");
}

TEST_F(CrefTest, SymbolsOfDiscardedSectionsAreLeftOut) {
  make_output();
  zem_file *a = binary_input("a.bin");
  const char *gone = define("gone", a);
  cref_add_reference(gone, a, data(a), 0);
  data(a)->output_section = nullptr;
  EXPECT_EQ(table(), header);
}

TEST_F(CrefTest, UnneededAsNeededLibraryLeavesTheTableAsItWas) {
  make_output();
  zem_file *a = binary_input("a.bin"), *b = binary_input("b.bin"), *lib = binary_input("lib.bin");
  const char *one = define("one", a);
  cref_add_reference(one, a, data(a), 0);
  cref_add_reference(one, b, &zem_und_section, 0);
  const std::string before = table();

  ASSERT_TRUE(cref_as_needed_action(lib, 0));
  cref_add_reference(one, lib, data(lib), 0);  // a new reference on an old entry
  for (int i = 0; i < 200; ++i) {             // enough new entries to grow the table
    const std::string name = "lib_symbol_" + std::to_string(i);
    cref_add_reference(define(name.c_str(), lib), lib, data(lib), 0);
  }
  EXPECT_NE(table(), before);
  EXPECT_TRUE(cref_as_needed_action(lib, 1));
  EXPECT_EQ(table(), before);

  // A needed library keeps what it added.
  ASSERT_TRUE(cref_as_needed_action(lib, 0));
  cref_add_reference(one, lib, &zem_und_section, 0);
  EXPECT_TRUE(cref_as_needed_action(lib, 2));
  EXPECT_NE(table().find("lib.bin"), std::string::npos);
  EXPECT_FALSE(cref_as_needed_action(lib, 3));
}

TEST_F(CrefTest, AsNeededBeforeAnyReferenceDropsTheTable) {
  make_output();
  zem_file *lib = binary_input("lib.bin");
  ASSERT_TRUE(cref_as_needed_action(lib, 0));
  cref_add_reference(define("x", lib), lib, data(lib), 0);
  EXPECT_TRUE(cref_as_needed_action(lib, 1));
  EXPECT_EQ(table(), header + "No symbols\n");
}

}  // namespace

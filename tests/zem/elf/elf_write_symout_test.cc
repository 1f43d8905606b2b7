// The symbol table written without a link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/elf/elf-layout.h"

using namespace elfwrite_test;

namespace {

constexpr uint32_t kData = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;

// A test calls sym for each symbol, then lay_out once, then compares the decoded table with
// number. The order of the sym calls is the input order of the symbols.
class SymbolOutput : public ::testing::Test {
 protected:
  TestElfFormat format;
  Handle h = elf_handle(format);
  std::vector<zem_symbol_record *> symbols;

  zem_symbol_record *sym(const char *name, zem_section_record *section, uint32_t value,
                         uint32_t flags, zem_file *owner = nullptr) {
    // A symbol can belong to an input handle and still be listed in the output's table, as happens
    // when input symbols are passed through.
    zem_file *o = owner != nullptr ? owner : h.get();
    zem_symbol_record *s = o->target->new_symbol(o);
    s->name = name;
    s->section = section;
    s->value = value;
    s->flags = flags;
    symbols.push_back(s);
    return s;
  }
  // Lays the output out and reads back its symbol table by name.
  std::vector<zem_elf_raw_symbol> lay_out() {
    // The closing null stays in the vector, so a second call would count it as a symbol. Call this
    // once per test.
    symbols.push_back(nullptr);
    EXPECT_TRUE(zem_install_symbol_table(h.get(), symbols.data(),
                                         static_cast<uint32_t>(symbols.size() - 1)));
    // The layout alone fills the symbol table in memory, so nothing has to be written to read it
    // back. Null parameters mean there is no link.
    EXPECT_TRUE(zem_elf_lay_out_output_file(h.get(), nullptr));
    const zem_elf_section_header &symtab = zem_elf_data(h.get())->symtab_header;
    // An ELF32 symbol takes 16 bytes, so the size divided by 16 gives the number of entries, the
    // null one included.
    std::vector<zem_elf_raw_symbol> out(symtab.sh_size / 16);
    for (size_t i = 0; i < out.size(); ++i)
      zem_elf32_swap_sym_in(h.get(), symtab.contents + 16 * i, nullptr, &out[i]);
    return out;
  }
  // The position of a symbol in the output table (its user_data).
  static uint32_t number(const zem_symbol_record *s) {
    // The pointer field holds a plain integer. It is 0 for a symbol that was left out, which
    // cannot be confused with a real position because entry 0 is the null symbol.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->user_data));
  }
};

}  // namespace

TEST_F(SymbolOutput, LocalsComeFirstWhateverTheInputOrder) {
  zem_symbol_record *g1 = sym("g1", &zem_abs_section, 1, ZEM_SYM_GLOBAL);
  zem_symbol_record *l1 = sym("l1", &zem_abs_section, 2, ZEM_SYM_LOCAL);
  zem_symbol_record *g2 = sym("g2", &zem_abs_section, 3, ZEM_SYM_GLOBAL);
  sym("l2", &zem_abs_section, 4, ZEM_SYM_LOCAL);
  // No flags at all on a defined symbol makes it a local.
  zem_symbol_record *l3 = sym("l3", &zem_abs_section, 5, 0);
  std::vector<zem_elf_raw_symbol> table = lay_out();
  ASSERT_EQ(table.size(), 6u);
  // sh_info is the index of the first symbol that is not local: the null entry and three locals
  // make 4. Within each half the input order is kept, so g1 gets 4 and g2 gets 5.
  EXPECT_EQ(zem_elf_data(h.get())->symtab_header.sh_info, 4u);
  EXPECT_EQ(number(l1), 1u);
  EXPECT_EQ(number(l3), 3u);
  EXPECT_EQ(number(g1), 4u);
  EXPECT_EQ(number(g2), 5u);
  EXPECT_EQ(table[4].st_value, 1u);
  EXPECT_EQ(table[4].st_shndx, ZEM_SHN_ABS);
  // The binding is in the high four bits and the type in the low four: global is 1 and no type is
  // 0, giving 0x10.
  EXPECT_EQ(table[4].st_info, 0x10);
}

TEST_F(SymbolOutput, BindingsTypesAndCommonSymbols) {
  zem_section_record *data = zem_add_section_with_flags(h.get(), ".data", kData);
  data->size = 8;
  // A nonzero address shows that the writer does not add it to symbol values in a relocatable
  // file.
  data->address = 0x1000;
  zem_symbol_record *weak = sym("w", data, 4, ZEM_SYM_WEAK | ZEM_SYM_GLOBAL | ZEM_SYM_FUNCTION);
  zem_symbol_record *unique = sym("u", data, 0, ZEM_SYM_UNIQUE | ZEM_SYM_OBJECT);
  // The value of a common symbol is its size. In the file the size goes to st_size, and st_value
  // holds the alignment instead.
  zem_symbol_record *big = sym("big", &zem_com_section, 24, ZEM_SYM_GLOBAL);
  zem_symbol_record *small = sym("small", &zem_com_section, 6, ZEM_SYM_GLOBAL);
  zem_symbol_record *tls = sym("t", data, 0, ZEM_SYM_GLOBAL | ZEM_SYM_THREAD_LOCAL);
  std::vector<zem_elf_raw_symbol> t = lay_out();
  const zem_elf_raw_symbol &w = t[number(weak)];
  EXPECT_EQ(w.st_info, 0x22);        // weak function
  EXPECT_EQ(w.st_value, 4u);         // relocatable: section-relative
  // Binding 10 is the unique one and type 1 an object, so the byte is 0xa1.
  EXPECT_EQ(t[number(unique)].st_info, 0xa1);
  EXPECT_EQ(t[number(big)].st_value, 16u);
  EXPECT_EQ(t[number(big)].st_size, 24u);
  EXPECT_EQ(t[number(big)].st_shndx, ZEM_SHN_COMMON);
  EXPECT_EQ(t[number(big)].st_info, 0x11);
  // The expected alignments fit the size rounded up to a power of two but held at 16: 6 gives 8,
  // and 24 would give 32 but gets 16.
  EXPECT_EQ(t[number(small)].st_value, 8u);
  EXPECT_EQ(t[number(tls)].st_info, 0x16);
  // The section got a section symbol of its own although none was given.
  const zem_elf_output_data *od = zem_elf_data(h.get())->output;
  ASSERT_NE(od->section_symbols[data->index], nullptr);
  // A local binding of 0 and the section type 3. Its name offset is 0 because a section symbol
  // takes its name from its section.
  EXPECT_EQ(t[number(od->section_symbols[data->index])].st_info, 0x03);
  EXPECT_EQ(t[number(od->section_symbols[data->index])].st_name, 0u);
}

TEST_F(SymbolOutput, InputSectionSymbolsAndValuesInAnExecutable) {
  h->file_flags |= ZEM_F_EXECUTABLE;
  zem_section_record *out = zem_add_section_with_flags(h.get(), ".data", kData);
  out->size = 0x80;
  out->address = out->load_address = 0x2000;
  Handle in = elf_handle(format, ZEM_DIR_READ);
  zem_section_record *first = zem_add_section_with_flags(in.get(), ".data", kData);
  zem_section_record *second = zem_add_section_with_flags(in.get(), ".data.b", kData);
  // Two input sections share one output section, the second starting 0x40 bytes in. Only the
  // symbol of the one at offset 0 can stand for the output section, so the other is dropped.
  first->output_section = second->output_section = out;
  first->output_offset = 0;
  second->output_offset = 0x40;
  zem_symbol_record *kept = sym(".data", first, 0, ZEM_SYM_SECTION, in.get());
  zem_symbol_record *dropped = sym(".data.b", second, 0, ZEM_SYM_SECTION, in.get());
  zem_symbol_record *inside = sym("x", second, 8, ZEM_SYM_GLOBAL, in.get());
  std::vector<zem_elf_raw_symbol> t = lay_out();
  EXPECT_NE(number(kept), 0u);
  EXPECT_EQ(number(dropped), 0u);
  EXPECT_EQ(t.size(), 3u);  // null, .data, x
  // In an executable the value is an address: 0x2000 for the output section, 0x40 for the input
  // section's offset and 8 for the symbol's own value.
  EXPECT_EQ(t[number(inside)].st_value, 0x2048u);
}

TEST_F(SymbolOutput, ImportLibraryKeepsDefinedGlobalsOfTheLink) {
  zem_link_hash_table *table = _zem_generic_new_link_hash_table(h.get());
  ASSERT_NE(table, nullptr);
  // The lookup is told to create the entry, so each call adds one name with the state a link would
  // have left it in.
  auto define = [&](const char *name, uint8_t type, bool by_linker) {
    zem_link_hash_entry *e = zem_link_hash_lookup(table, name, true, false, false);
    e->type = type;
    e->linker_defined = by_linker;
  };
  define("kept", ZEM_LINK_DEFINED, false);
  define("weak", ZEM_LINK_DEFWEAK, false);
  define("undefined", ZEM_LINK_UNDEFINED, false);
  define("made_by_linker", ZEM_LINK_DEFINED, true);
  // Each rejected symbol fails for a different reason: a local flag, an undefined state, an entry
  // made by the linker itself, and a name that has no entry in the table.
  zem_symbol_record *list[] = {
      sym("kept", &zem_abs_section, 0, ZEM_SYM_GLOBAL),
      sym("local", &zem_abs_section, 0, ZEM_SYM_LOCAL),
      sym("undefined", &zem_und_section, 0, 0),
      sym("weak", &zem_abs_section, 0, ZEM_SYM_WEAK),
      sym("made_by_linker", &zem_abs_section, 0, ZEM_SYM_GLOBAL),
      sym("unknown", &zem_abs_section, 0, ZEM_SYM_GLOBAL),
      nullptr,
  };
  zem_link_params params{};
  params.hash = table;
  // The list is compacted in place and keeps its order. The result counts the survivors, and a
  // null is stored after the last of them.
  EXPECT_EQ(zem_elf_filter_implib_symbols(h.get(), &params, list, 6), 2);
  EXPECT_STREQ(list[0]->name, "kept");
  EXPECT_STREQ(list[1]->name, "weak");
  EXPECT_EQ(list[2], nullptr);
  // Even with nothing to filter, the terminator is written to the first slot.
  EXPECT_EQ(zem_elf_filter_implib_symbols(h.get(), &params, list, 0), 0);
  EXPECT_EQ(list[0], nullptr);
  // The table was created by hand for this test, so it is released by hand as well.
  _zem_release_link_hash_table(h.get());
}

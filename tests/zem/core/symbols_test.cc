/*
 * Checks how symbols are classified, summarised and attached to a file. The first two tests build
 * sections and symbols on the stack, without any file, and feed tables of flag combinations to the
 * class letter and the printed summary. The last one uses a real in-memory file and switches its
 * target and direction in place to reach the refusing paths, putting each back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "zem/targets/target_list.h"
#include "zem_fixtures.h"

namespace {

using Handle = std::unique_ptr<zem_file, zemtest::HandleCloser>;

// Everything not passed in stays zero, so a section made here has no owner and its class can come
// only from its name, flags and address.
zem_section_record section_named(const char *name, uint32_t flags, uint32_t address = 0) {
  zem_section_record s{};
  s.name = name;
  s.flags = flags;
  s.address = address;
  return s;
}

TEST(ZemSymbols, ClassLetters) {
  zem_section_record data = section_named(".data", ZEM_SEC_DATA | ZEM_SEC_HAS_CONTENTS);
  zem_section_record rodata = section_named(".rodata", ZEM_SEC_DATA | ZEM_SEC_READONLY);
  // This one carries no small-data flag yet is expected to give 'G', so a known name decides the
  // letter. The odd names further down match no known section and fall back to their flags.
  zem_section_record sdata2 = section_named(".sdata2", ZEM_SEC_DATA);
  zem_section_record odd_code = section_named("mycode", ZEM_SEC_CODE);
  zem_section_record odd_small = section_named("small", ZEM_SEC_DATA | ZEM_SEC_SMALL_DATA);
  zem_section_record odd_sbss = section_named("zero", ZEM_SEC_SMALL_DATA);
  zem_section_record odd_bss = section_named("zero", 0);
  zem_section_record odd_debug = section_named("notes", ZEM_SEC_HAS_CONTENTS | ZEM_SEC_DEBUGGING);
  zem_section_record odd_ro = section_named("notes", ZEM_SEC_HAS_CONTENTS | ZEM_SEC_READONLY);
  zem_section_record odd_plain = section_named("notes", ZEM_SEC_HAS_CONTENTS);
  zem_section_record common = section_named("COMMON", ZEM_SEC_IS_COMMON);

  // Ordinary letters are upper case for global and lower case for local symbols. Special cases
  // come before that: undefined, common, indirect, weak and unique symbols have letters of their
  // own, and a debugging section gives 'N' even for a local symbol. A symbol that is neither local
  // nor global, or has no section, gives '?'.
  const struct {
    uint32_t flags;
    zem_section_record *section;
    char letter;
  } cases[] = {
      {ZEM_SYM_GLOBAL, &data, 'D'},
      {ZEM_SYM_LOCAL, &rodata, 'r'},
      {ZEM_SYM_WEAK | ZEM_SYM_OBJECT, &zem_und_section, 'v'},
      {ZEM_SYM_WEAK, &zem_und_section, 'w'},
      {ZEM_SYM_GLOBAL, &zem_und_section, 'U'},
      {ZEM_SYM_GLOBAL, &sdata2, 'G'},
      {ZEM_SYM_GLOBAL, &zem_com_section, 'C'},
      {ZEM_SYM_GLOBAL, &common, 'C'},
      {ZEM_SYM_GLOBAL, &zem_ind_section, 'I'},
      {ZEM_SYM_GLOBAL | ZEM_SYM_INDIRECT_FUNCTION, &data, 'i'},
      {ZEM_SYM_WEAK | ZEM_SYM_OBJECT, &data, 'V'},
      {ZEM_SYM_WEAK, &data, 'W'},
      {ZEM_SYM_UNIQUE | ZEM_SYM_GLOBAL, &data, 'u'},
      {0, &data, '?'},
      {ZEM_SYM_LOCAL, &zem_abs_section, 'a'},
      {ZEM_SYM_GLOBAL, &zem_abs_section, 'A'},
      {ZEM_SYM_LOCAL, nullptr, '?'},
      {ZEM_SYM_LOCAL, &odd_code, 't'},
      {ZEM_SYM_LOCAL, &odd_small, 'g'},
      {ZEM_SYM_LOCAL, &odd_sbss, 's'},
      {ZEM_SYM_GLOBAL, &odd_bss, 'B'},
      {ZEM_SYM_LOCAL, &odd_debug, 'N'},
      {ZEM_SYM_LOCAL, &odd_ro, 'n'},
      {ZEM_SYM_LOCAL, &odd_plain, '?'},
  };
  for (const auto &c : cases) {
    zem_symbol_record symbol{nullptr, "s", 0, c.flags, c.section, nullptr};
    EXPECT_EQ(zem_symbol_class(&symbol), c.letter)
        << (c.section ? c.section->name : "(none)") << " flags " << std::hex << c.flags;
  }
  // Case matters: 'v' and 'w' are undefined weak symbols while 'V' and 'W' are defined ones, and
  // 'u' is a unique symbol, unlike 'U'.
  for (char letter : std::string("Uvw")) EXPECT_TRUE(zem_is_undefined_class(letter));
  for (char letter : std::string("uDVWa?")) EXPECT_FALSE(zem_is_undefined_class(letter));
}

TEST(ZemSymbols, InformationAndSummary) {
  zem_section_record text = section_named(".text", ZEM_SEC_CODE, 0x1000);
  zem_symbol_record main_sym{nullptr, "main", 0x100, ZEM_SYM_GLOBAL | ZEM_SYM_FUNCTION, &text, nullptr};
  zem_symbol_brief info{};
  zem_fill_symbol_info(&main_sym, &info);
  EXPECT_EQ(info.type, 'T');
  // A symbol's value is relative to its section: 0x1000 + 0x100.
  EXPECT_EQ(info.value, 0x1100u);
  EXPECT_STREQ(info.name, "main");
  zem_symbol_record undefined{nullptr, "ext", 0x20, ZEM_SYM_GLOBAL, &zem_und_section, nullptr};
  zem_fill_symbol_info(&undefined, &info);
  // An undefined symbol reports 0 rather than its stored 0x20. The record still held 0x1100 from
  // the call before, so the zero was really written.
  EXPECT_EQ(info.value, 0u);

  // After the address and a space come seven fixed columns, blank when unset: scope, weak,
  // constructor, warning, indirect, debugging or dynamic, and kind. Being both local and global
  // prints '!' in the scope column. Trailing blanks are part of the expected text.
  const struct {
    uint32_t flags;
    const char *text;
  } cases[] = {
      {ZEM_SYM_GLOBAL | ZEM_SYM_FUNCTION, "00001100 g     F"},
      {ZEM_SYM_LOCAL | ZEM_SYM_GLOBAL, "00001100 !      "},
      {ZEM_SYM_UNIQUE | ZEM_SYM_WEAK | ZEM_SYM_CONSTRUCTOR | ZEM_SYM_WARNING | ZEM_SYM_INDIRECT |
           ZEM_SYM_DEBUGGING | ZEM_SYM_FILE,
       "00001100 uwCWIdf"},
      {ZEM_SYM_LOCAL | ZEM_SYM_INDIRECT_FUNCTION | ZEM_SYM_DYNAMIC | ZEM_SYM_OBJECT, "00001100 l   iDO"},
  };
  for (const auto &c : cases) {
    main_sym.flags = c.flags;
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    zem_print_symbol_summary(nullptr, stream, &main_sym);
    // The text and length are only sure to be up to date once the stream is flushed or closed, so
    // closing comes before the comparison. The buffer then belongs to the test.
    fclose(stream);
    EXPECT_STREQ(text, c.text);
    free(text);
  }
}

TEST(ZemSymbols, SymbolTablesAndLocalLabels) {
  Handle handle(zemtest::memory_output(&zem_srec_target));
  zem_symbol_record *symbol = zem_srec_target.new_symbol(handle.get());
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(symbol->owner, handle.get());
  EXPECT_EQ(symbol->flags, 0u);
  symbol->name = ".L12";
  EXPECT_TRUE(zem_symbol_is_local_label(handle.get(), symbol));
  // The global flag outweighs the name: .L12 stops counting as a local label.
  symbol->flags = ZEM_SYM_GLOBAL;
  EXPECT_FALSE(zem_symbol_is_local_label(handle.get(), symbol));

  zem_symbol_record *table[] = {symbol, nullptr};
  EXPECT_TRUE(zem_install_symbol_table(handle.get(), table, 1));
  // The file keeps the caller's array itself, not a copy, so the array must live as long as the
  // file uses it. The count leaves out the closing null.
  EXPECT_EQ(handle->symbols, table);
  EXPECT_EQ(handle->symbol_count, 1u);

  // The generic compact reader fails cleanly when the format has no symbols.
  handle->target = &zem_verilog_target;
  // A non-null start value makes the null check below show that the failing reader cleared it.
  void *array = reinterpret_cast<void *>(1);
  uint32_t entry_size = 0;
  zem_set_error(ZEM_ERR_NONE);
  EXPECT_EQ(_zem_generic_read_compact_symbols(handle.get(), false, &array, &entry_size), -1);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_NO_SYMBOLS);
  EXPECT_EQ(_zem_generic_read_compact_symbols(handle.get(), true, &array, &entry_size), -1);
  // A compact entry here is the address of a table slot, so turning it into a symbol just reads
  // the pointer stored there.
  EXPECT_EQ(_zem_generic_compact_to_symbol(handle.get(), false, &table[0], nullptr), symbol);
  handle->target = &zem_srec_target;

  // A symbol table can be installed only on a file being written, so the same call that worked
  // above is now refused.
  handle->direction = ZEM_DIR_READ;
  EXPECT_FALSE(zem_install_symbol_table(handle.get(), table, 1));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  handle->direction = ZEM_DIR_WRITE;
}

}  // namespace

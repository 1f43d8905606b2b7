// The external forms of XCOFF records: which form an auxiliary entry takes,
// the name forms of symbols and loader symbols, and the names a link puts
// into the string table and the loader string table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "xcoff_fixtures.h"
#include "zem/core/endian.h"
#include "zem/core/hash.h"

using namespace xcoff_test;

TEST(XcoffForms, AuxiliaryEntryForms) {
  using F = xcoff_aux_form;
  struct Case {
    uint8_t sclass;
    uint16_t type;
    int index, count;
    F form;
  };
  for (const Case &c : {Case{C_FILE, 0, 2, 3, F::file}, Case{C_STAT, 0, 0, 1, F::section},
                        Case{C_STAT, 1, 0, 1, F::general}, Case{C_EXT, 0x20, 0, 2, F::general},
                        Case{C_EXT, 0x20, 1, 2, F::csect}, Case{C_WEAKEXT, 0, 0, 1, F::csect},
                        Case{C_HIDEXT, 0, 0, 1, F::csect}, Case{C_FCN, 0, 0, 1, F::general}}) {
    EXPECT_EQ(xcoff_aux_form_of(c.type, c.sclass, c.index, c.count), c.form)
        << int(c.sclass) << " " << c.index;
  }
  // A C_FILE entry with an inline name of exactly 14 characters keeps them all.
  uint8_t bytes[18] = {};
  memcpy(bytes, "fourteen_chars", 14);
  xcoff_aux_entry aux{};
  xcoff_decode_aux_entry(nullptr, bytes, 0, C_FILE, 0, 3, &aux);
  EXPECT_EQ(std::string(aux.file.x_fname, 14), "fourteen_chars");
  // Encoding clears what the form does not name.
  memset(bytes, 0xaa, sizeof bytes);
  aux = {};
  aux.csect.x_scnlen = 8;
  aux.csect.x_smtyp = 0x11;
  aux.csect.x_smclas = XMC_RW;
  EXPECT_EQ(xcoff_encode_aux_entry(nullptr, &aux, 0, C_EXT, 0, 1, bytes), 18u);
  const uint8_t expected[18] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x11, XMC_RW, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(bytes, expected, 18), 0);
}

TEST(XcoffForms, NameForms) {
  // First byte 0: the offset form, whatever bytes 1-3 hold.
  uint8_t symbol[18] = {0, 1, 2, 3, 0, 0, 0, 9};
  xcoff_symbol_entry entry;
  xcoff_decode_symbol(nullptr, symbol, &entry);
  EXPECT_EQ(entry.n_zeroes, 0u);
  EXPECT_EQ(entry.n_offset, 9u);
  // A loader symbol whose first word is not 0 is inline even with a first 0 byte.
  uint8_t loader[24] = {0, 'a', 'b', 0, 0, 0, 0, 0};
  xcoff_loader_symbol ls;
  xcoff_decode_loader_symbol(nullptr, loader, &ls);
  EXPECT_NE(ls.l_zeroes, 0u);
  EXPECT_EQ(ls.l_name[1], 'a');
}

TEST(XcoffForms, LinkOutputNames) {
  zem_string_table *strings = zem_strtab_create();
  ASSERT_NE(strings, nullptr);
  xcoff_symbol_entry entry{};
  ASSERT_TRUE(xcoff_put_symbol_name(nullptr, strings, &entry, "exactly8"));
  EXPECT_NE(entry.n_zeroes, 0u);
  EXPECT_EQ(std::string(entry.n_name, 8), "exactly8");
  ASSERT_TRUE(xcoff_put_symbol_name(nullptr, strings, &entry, "ninechars"));
  EXPECT_EQ(entry.n_zeroes, 0u);
  EXPECT_EQ(entry.n_offset, 4u);
  zem_strtab_release(strings);

  xcoff_loader_strings loader{};
  xcoff_loader_symbol symbol{};
  ASSERT_TRUE(xcoff_put_loader_symbol_name(nullptr, &loader, &symbol, "twenty_characters_xx"));
  EXPECT_EQ(loader.used, 23u);
  EXPECT_EQ(symbol.l_offset, 2u);
  EXPECT_EQ(zem_get_be16(loader.buffer), 21);
  ASSERT_TRUE(xcoff_put_loader_symbol_name(nullptr, &loader, &symbol, "another_long_name"));
  EXPECT_EQ(symbol.l_offset, 25u);
  EXPECT_GE(loader.capacity, 64u);
  free(loader.buffer);
}

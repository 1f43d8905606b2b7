// The names and hashes a merge takes from the lookahead: they must be those
// the merge would work out itself, or the merge would look in the wrong
// bucket and make a second entry for a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zem/core/hash.h"
#include "zem/elflink/elflink-name-lookahead.h"

namespace {

struct Table {
  zem_hash_table table{};
  Table() {
    EXPECT_TRUE(
        zem_hash_table_init_sized(&table, zem_hash_base_new_entry, sizeof(zem_hash_entry), 31));
  }
  ~Table() { zem_hash_table_release(&table); }
};

// A string table and symbols naming it: symbol i names "name<i>"; a test
// may point a symbol elsewhere.
struct Symbols {
  std::string strings{'\0'};
  std::vector<zem_elf_raw_symbol> list;
  zem_elf_section_header header{};

  explicit Symbols(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      zem_elf_raw_symbol symbol{};
      symbol.st_name = static_cast<uint32_t>(strings.size());
      strings += "name" + std::to_string(i);
      strings += '\0';
      list.push_back(symbol);
    }
    header.sh_type = ZEM_SHT_STRTAB;
    header.sh_size = static_cast<uint32_t>(strings.size());
    header.contents = reinterpret_cast<uint8_t *>(strings.data());
  }
  const char *name(uint32_t i) const { return strings.data() + list[i].st_name; }
};

// Each symbol's name comes with the hash the merge would work out itself.
void expect_every_name(elf_name_lookahead &lookahead, const Symbols &s, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const zem_hashed_name got = lookahead.at(i);
    ASSERT_EQ(got.name, s.name(i)) << i;
    EXPECT_EQ(got.hash, zem_hash_string(s.name(i))) << i;
  }
}

TEST(ElfNameLookahead, EveryNameComesWithItsOwnHashPastTheRing) {
  Table t;
  Symbols s(100);  // several turns of the ring
  elf_name_lookahead lookahead(&t.table, &s.header, s.list.data(), 100, nullptr);
  expect_every_name(lookahead, s, 100);
}

TEST(ElfNameLookahead, HashesWorkedOutAheadAreTakenAsGiven) {
  Table t;
  Symbols s(40);
  std::vector<zem_elf32_hashed_name> hashed(40);
  for (uint32_t i = 0; i < 40; ++i) hashed[i] = {1000 + i, s.list[i].st_name};
  elf_name_lookahead lookahead(&t.table, &s.header, s.list.data(), 40, hashed.data());
  for (uint32_t i = 0; i < 40; ++i) {
    const zem_hashed_name got = lookahead.at(i);
    ASSERT_EQ(got.name, s.name(i)) << i;
    EXPECT_EQ(got.hash, 1000 + i) << i;
  }
}

TEST(ElfNameLookahead, NamesItCannotTakeSafelyComeWithoutAHash) {
  Table t;
  Symbols s(40);
  s.list[3].st_name = 0;                                        // no name
  s.list[5].st_name = static_cast<uint32_t>(s.strings.size());  // past the table
  s.list[30].st_name = 0xffffffffu;
  elf_name_lookahead lookahead(&t.table, &s.header, s.list.data(), 40, nullptr);
  for (uint32_t i = 0; i < 40; ++i) {
    const zem_hashed_name got = lookahead.at(i);
    if (i == 3 || i == 5 || i == 30) {
      EXPECT_EQ(got.name, nullptr) << i;
    } else {
      ASSERT_EQ(got.name, s.name(i)) << i;
      EXPECT_EQ(got.hash, zem_hash_string(s.name(i))) << i;
    }
  }
}

TEST(ElfNameLookahead, StringsLoadedOnlyAfterTheStartAreTakenThen) {
  Table t;
  Symbols s(40);
  uint8_t *bytes = s.header.contents;
  s.header.contents = nullptr;  // read at the first name, as the merge loop does
  elf_name_lookahead lookahead(&t.table, &s.header, s.list.data(), 40, nullptr);
  s.header.contents = bytes;
  expect_every_name(lookahead, s, 40);
}

TEST(ElfNameLookahead, WithoutATableOrAStringTableNothingIsTaken) {
  Table t;
  Symbols s(20);
  // Held bytes of another kind need not end in a NUL: a group's cells.
  Symbols cells(20);
  cells.header.sh_type = ZEM_SHT_GROUP;
  elf_name_lookahead no_table(nullptr, &s.header, s.list.data(), 20, nullptr);
  elf_name_lookahead no_strings(&t.table, nullptr, s.list.data(), 20, nullptr);
  elf_name_lookahead not_strings(&t.table, &cells.header, cells.list.data(), 20, nullptr);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(no_table.at(i).name, nullptr);
    EXPECT_EQ(no_strings.at(i).name, nullptr);
    EXPECT_EQ(not_strings.at(i).name, nullptr);
  }
}

}  // namespace

// Relocation tables read ahead of the final link: a table is handed over
// only as the serial read would give it, and only when the section still
// has what it was read for; otherwise the main thread reads it itself.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "final_link_fixture.h"
#include "zem/elflink/elflink-reloc-tables-ahead.h"
#include "zem/elflink/elflink-relocate-ahead.h"

namespace elflinktest {
namespace {

using owned_relocs = std::unique_ptr<zem_elf_reloc_record, decltype(&free)>;

class RelocTablesAheadTest : public ElfFinalLinkTest {
 protected:
  // An input with relocations in two sections, placed in the output.
  zem_file *placed_input() {
    if (!start(ZEM_OUTPUT_EXECUTABLE)) return nullptr;
    zem_file *f = input("a.s",
                        ".text\n.long g, h+4, 0\nf: .long f\n.data\n.long h\n"
                        ".globl g, h\ng: h: .long 0\n");
    if (f == nullptr || !zem_elf_add_file_symbols(f, &params_)) return nullptr;
    for (const char *name : {".text", ".data"}) {
      gather(name, ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS, 0x10000);
      zem_find_section(f, name)->linker_mark = 1;
    }
    return f;
  }

  static bool same_as_serial(zem_file *f, zem_section_record *s, const zem_elf_reloc_record *ahead) {
    owned_relocs serial(elf_load_private_relocs(f, s), free);
    return ahead != nullptr && serial != nullptr &&
           memcmp(ahead, serial.get(), elf_reloc_array_bytes(f, s)) == 0;
  }
};

TEST_F(RelocTablesAheadTest, TablesReadAheadAreThoseOfTheSerialRead) {
  zem_file *f = placed_input();
  ASSERT_NE(f, nullptr);
  elf_reloc_tables_ahead tables(f, nullptr);
  ASSERT_FALSE(tables.empty());
  ASSERT_NE(tables.source(), nullptr);
  tables.read_all();
  for (const char *name : {".text", ".data"}) {
    zem_section_record *s = zem_find_section(f, name);
    ASSERT_NE(s->reloc_count, 0u) << name;
    elf_named_symbols named;
    owned_relocs ahead(tables.take(s, &named), free);
    EXPECT_TRUE(same_as_serial(f, s, ahead.get())) << name;
    EXPECT_EQ(tables.take(s), nullptr) << name << " is taken once";
    // The symbols named: exactly those of the relocations.
    std::vector<uint64_t> want(named.named.size());
    for (uint32_t r = 0; ahead != nullptr && r < s->reloc_count; ++r) {
      const uint32_t index = zem_elf_r_sym(ahead.get()[r].r_info);
      ASSERT_LT(index / 64, want.size()) << name;
      want[index / 64] |= uint64_t{1} << (index % 64);
    }
    EXPECT_FALSE(named.named.empty()) << name;
    EXPECT_EQ(named.named, want) << name;
  }
}

TEST_F(RelocTablesAheadTest, LargeTablesNoteTheirRelocationsBySymbol) {
  ASSERT_TRUE(start(ZEM_OUTPUT_EXECUTABLE));
  zem_file *f = input("big.s",
                      ".text\n.rept 200\n.long g, h+4, g\n.endr\nf: .long f\n"
                      ".globl g, h\ng: h: .long 0\n");
  ASSERT_TRUE(f != nullptr && zem_elf_add_file_symbols(f, &params_));
  gather(".text", ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS, 0x10000);
  zem_section_record *s = zem_find_section(f, ".text");
  s->linker_mark = 1;
  elf_reloc_tables_ahead tables(f, nullptr);
  tables.read_all();
  elf_named_symbols named;
  owned_relocs relocs(tables.take(s, &named), free);
  ASSERT_NE(relocs, nullptr);
  ASSERT_EQ(named.positions.size(), s->reloc_count);
  ASSERT_FALSE(named.first.empty());
  // Each symbol's relocations, ascending, and every relocation once.
  std::vector<bool> seen(s->reloc_count);
  for (uint32_t index = 0; index + 1 < named.first.size(); ++index) {
    for (uint32_t k = named.first[index]; k < named.first[index + 1]; ++k) {
      const uint32_t r = named.positions[k];
      EXPECT_EQ(zem_elf_r_sym(relocs.get()[r].r_info), index);
      EXPECT_TRUE(k == named.first[index] || named.positions[k - 1] < r);
      EXPECT_FALSE(seen[r]);
      seen[r] = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), s->reloc_count);
}

// What happens to the section or the input between the reading ahead and
// the taking, and whether the table read ahead is still handed over.
TEST_F(RelocTablesAheadTest, ChangedOrUnreadTablesAreLeftToTheSerialRead) {
  const struct {
    const char *what;
    // Before the tables are asked for, after they are read, and to undo.
    std::function<void(zem_file *, zem_section_record *)> before, after, undo;
  } cases[] = {
      {"fewer symbols than the relocations name: the read gives up",
       [](zem_file *f, zem_section_record *) { zem_elf_data(f)->symtab_header.sh_size = 16; },
       nullptr,
       nullptr},
      {"another count",
       nullptr,
       [](zem_file *, zem_section_record *s) { --s->reloc_count; },
       [](zem_file *, zem_section_record *s) { ++s->reloc_count; }},
      {"another table size",
       nullptr,
       [](zem_file *, zem_section_record *s) { zem_elf_section_data(s)->rela.header->sh_size -= 12; },
       [](zem_file *, zem_section_record *s) { zem_elf_section_data(s)->rela.header->sh_size += 12; }},
      {"taken before any worker read it", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    zem_file *f = placed_input();
    ASSERT_NE(f, nullptr);
    zem_section_record *text = zem_find_section(f, ".text");
    const uint32_t symbols_size = zem_elf_data(f)->symtab_header.sh_size;
    if (c.before) c.before(f, text);
    elf_reloc_tables_ahead tables(f, nullptr);
    const bool read = c.before || c.after;
    if (read) tables.read_all();
    if (c.after) c.after(f, text);
    EXPECT_EQ(owned_relocs(tables.take(text), free), nullptr);
    if (!read) tables.read_all();  // finds the table claimed
    if (c.undo) c.undo(f, text);
    zem_elf_data(f)->symtab_header.sh_size = symbols_size;
    // The next section's table is handed over all the same.
    zem_section_record *data = zem_find_section(f, ".data");
    owned_relocs ahead(tables.take(data), free);
    EXPECT_EQ(ahead != nullptr, !c.before) << "no table of an input whose read gave up";
    if (ahead != nullptr) {
      EXPECT_TRUE(same_as_serial(f, data, ahead.get()));
    }
  }
}

}  // namespace
}  // namespace elflinktest

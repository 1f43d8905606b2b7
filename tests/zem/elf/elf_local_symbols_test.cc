// The local symbols of a scanned input, asked for one by one through the
// cache that holds one input's table at a time.
#include "elf_fixtures.h"

namespace {

using elftest::Handle;
using elftest::SectionSpec;

// Indexes: 1 .text, 2 .data, 3 .strtab, 4 .symtab. Symbols: 0 null, 1 the
// section .text, 2 a local object in .data worth `value`, 3 a global
// function.
Handle open_object(const testkit::TempDir &dir, const std::string &name, bool big,
                   uint32_t value) {
  const std::vector<SectionSpec> sections = {
      {.name = ".text", .type = 1, .flags = 6, .contents = {0, 0, 0, 0}},
      {.name = ".data", .type = 1, .flags = 3, .contents = {0, 0, 0, 0}},
      {.name = ".strtab", .type = 3, .contents = elftest::text(std::string("\0obj\0fn\0", 8))},
      {.name = ".symtab", .type = 2,
       .contents = elftest::symbols(big, {{0, 0, 0, 0, 0},
                                          {0, 0, 0, 3, 1},
                                          {1, value, 4, 1, 2},
                                          {5, value + 8, 0, (1 << 4) | 2, 1}}),
       .link = 3, .info = 3, .align = 4, .entsize = 16},
  };
  return elftest::open_elf(elftest::write_temp(dir, name, elftest::build_elf(big, 20, sections)),
                           elftest::record_for(big));
}

struct Expected {
  uint32_t index;
  uint32_t value;
  uint8_t info;
  uint32_t shndx;
};

TEST(ElfLocalSymbols, InputsTakenInTurnEachGiveTheirOwnSymbols) {
  for (bool big : {true, false}) {
    testkit::TempDir dir;
    Handle first = open_object(dir, "a.o", big, 0x100);
    Handle second = open_object(dir, "b.o", big, 0x200);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    zem_elf_local_sym_cache cache{};
    // Index 3 lies past the locals: it is read alone.
    for (zem_file *file : {first.get(), second.get(), first.get()}) {
      const uint32_t base = file == first.get() ? 0x100 : 0x200;
      for (const Expected &e : {Expected{2, base, 1, 2}, Expected{1, 0, 3, 1},
                                Expected{3, base + 8, (1 << 4) | 2, 1}}) {
        const zem_elf_raw_symbol *symbol = zem_elf_get_cached_local_sym(&cache, file, e.index);
        ASSERT_NE(symbol, nullptr) << e.index;
        EXPECT_EQ(symbol->st_value, e.value) << e.index;
        EXPECT_EQ(symbol->st_info, e.info) << e.index;
        EXPECT_EQ(symbol->st_shndx, e.shndx) << e.index;
      }
    }
    zem_elf_release_local_sym_cache(&cache);
  }
}

}  // namespace

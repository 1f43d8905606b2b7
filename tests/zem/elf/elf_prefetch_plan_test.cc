// What a worker prepares ahead of an ELF object: everything the main thread
// reads of it but the bodies of debugging sections, their relocations and
// large sections; nothing of files that are not relocatable ELF32.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "testkit.h"
#include "zem/core/hash.h"
#include "zem/elf/elf-prefetch-plan.h"

namespace {

using elftest::SectionSpec;

// Byte i is seed + 13 * i modulo 256, so filled(3, 1) is 1, 14, 27. A different seed for each
// section makes bytes taken from the wrong place visible when whole files are compared.
std::vector<uint8_t> filled(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// Gives null when the plan function turns the file down. The descriptor is closed before
// returning, so callers cannot count on it when they use the result.
std::unique_ptr<zem_prefetched_file> read_ahead(const std::string &path) {
  const int descriptor = host_open_descriptor_for_reading(path.c_str());
  auto file = zem_prefetched_file::read(descriptor, zem_elf32_prefetch_plan);
  host_close_descriptor(descriptor);
  return file;
}

// Asks for the plan alone, without reading the file ahead. The caller passes the size, which must
// be that of the file at `path`.
std::vector<zem_byte_range> plan_of(const std::string &path, uint64_t size) {
  const int descriptor = host_open_descriptor_for_reading(path.c_str());
  auto plan = zem_elf32_prefetch_plan(zem_prefetch_source(descriptor, size));
  host_close_descriptor(descriptor);
  return plan;
}

// Whether one range of the plan covers the `count` bytes at `at`.
bool planned(const std::vector<zem_byte_range> &plan, uint64_t at, uint64_t count) {
  // A single range has to hold all the bytes. Bytes shared between two touching ranges count as
  // not covered, and so do bytes that are covered only in part.
  for (const zem_byte_range &r : plan)
    if (r.start <= at && at + count <= r.start + r.length) return true;
  return false;
}

}  // namespace

TEST(ElfPrefetchPlan, HoldsWhatTheMainThreadReadsInBothByteOrders) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big" : "little");
    testkit::TempDir dir;
    // A section's index is its position here plus one, as index 0 is the null section. The `info`
    // of a relocation section names its target by that index, so 2 is .debug_info and 1 is .text.
    const std::vector<SectionSpec> sections = {
        {.name = ".text", .type = 1, .contents = filled(300, 1)},
        {.name = ".debug_info", .type = 1, .contents = filled(900, 2)},
        {.name = ".rela.debug_info", .type = 4, .contents = filled(240, 3), .info = 2},
        {.name = ".rela.text", .type = 4, .contents = filled(120, 4), .info = 1},
        {.name = ".debug_str", .type = 1, .contents = filled(700, 5)},
        {.name = ".bss", .type = 8, .contents = {}, .nobits_size = 4096},
        {.name = ".data", .type = 1, .contents = filled(80000, 6)},
    };
    const std::vector<uint8_t> raw = elftest::build_elf(big, 20, sections);
    const std::string bytes(raw.begin(), raw.end());
    // Where section `index` of the file starts, from its section header.
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      // Byte i is worth 8 * (3 - i) bits of shift in a big-endian file and 8 * i in a
      // little-endian one.
      for (int i = 0; i < 4; ++i) v |= uint32_t{raw[at + i]} << (8 * (big ? 3 - i : i));
      return v;
    };
    auto offset_of = [&](const SectionSpec &s) {
      // Takes the position from the address of the spec, so it works only for references to
      // elements of `sections` itself, not for copies.
      const size_t index = 1 + static_cast<size_t>(&s - sections.data());
      // In an ELF32 file, offset 32 of the header holds the start of the section header table,
      // each entry is 40 bytes, and the section's file offset is 16 bytes into its entry.
      return size_t{u32(u32(32) + index * 40 + 16)};
    };
    const std::string path = elftest::write_temp(dir, "a.o", raw);
    const std::vector<zem_byte_range> plan = plan_of(path, bytes.size());
    EXPECT_TRUE(planned(plan, 0, 52)) << "header";
    // The table is at the end of the file and has nine entries: the null one, the seven listed
    // above and one added by the builder.
    EXPECT_TRUE(planned(plan, bytes.size() - 9 * 40, 9 * 40)) << "section headers";
    EXPECT_TRUE(planned(plan, offset_of(sections[0]), 300)) << ".text";
    EXPECT_TRUE(planned(plan, offset_of(sections[3]), 120)) << ".rela.text";
    // The start of a debugging section is planned although its body is not, so the checks on the
    // body have to look well past the first 64 bytes.
    EXPECT_TRUE(planned(plan, offset_of(sections[1]), 64)) << "head of .debug_info";
    EXPECT_FALSE(planned(plan, offset_of(sections[1]) + 400, 12)) << "body of .debug_info";
    EXPECT_FALSE(planned(plan, offset_of(sections[4]) + 200, 12)) << "body of .debug_str";
    EXPECT_FALSE(planned(plan, offset_of(sections[2]), 12)) << ".rela.debug_info";
    // Here it is the size of 80000 bytes that keeps the section out, not its name or type.
    EXPECT_FALSE(planned(plan, offset_of(sections[6]), 12)) << "a large .data";
    // Whatever the plan, the whole file is there to read.
    auto file = read_ahead(path);
    ASSERT_NE(file, nullptr);
    std::string all(bytes.size(), '\0');
    // Covers the sections left out of the plan as well, so a reader never has to know which bytes
    // were prepared.
    EXPECT_TRUE(file->copy(0, all.data(), static_cast<int64_t>(all.size())));
    EXPECT_EQ(all, bytes);
  }
}

// Relocation entries, each naming symbol `symbols[i]`, in the byte order.
std::vector<uint8_t> entries(bool big, uint32_t entry_size, std::vector<uint32_t> symbols) {
  std::vector<uint8_t> bytes;
  for (uint32_t symbol : symbols) {
    // The three words are the offset, the symbol index in the upper 24 bits with type 1 below it,
    // and the addend. Symbol 9 becomes 0x901.
    const uint32_t words[] = {0x10, symbol << 8 | 1, 0};
    // An entry size of 12 writes all three words and 8 leaves the addend out. The size must be a
    // multiple of four no greater than 12, or the entries come out wrong or `words` is overrun.
    for (uint32_t w = 0; w < entry_size / 4; ++w)
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(words[w] >> (8 * (big ? 3 - i : i))));
  }
  return bytes;
}

// Null either because the path is not a regular file or because the digest function refused it;
// callers cannot tell which. The size is taken from the open descriptor, not from the path.
std::unique_ptr<zem_prefetch_digest> digest_of(const std::string &path) {
  const int descriptor = host_open_descriptor_for_reading(path.c_str());
  const std::optional<host_file_identity> identity = host_regular_file_identity(descriptor);
  std::unique_ptr<zem_prefetch_digest> digest;
  if (identity)
    digest = zem_elf32_digest_object(zem_prefetch_source(descriptor, static_cast<uint64_t>(identity->size)));
  host_close_descriptor(descriptor);
  return digest;
}

// Tables of sections that are not loaded are converted ahead, with their
// highest symbol index; those of loaded sections and those the serial read
// refuses are not.
TEST(ElfPrefetchPlan, ChecksTheRelocationsOfSectionsNotLoaded) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big" : "little");
    testkit::TempDir dir;
    // Only .text has the flag for sections that occupy memory, 2 within 6, so only its relocations
    // count as those of a loaded section. Tables sit at the even indexes 2, 4, 6 and 8, each right
    // after the section that its `info` names.
    const std::vector<SectionSpec> sections = {
        {.name = ".text", .flags = 6, .contents = filled(64, 1)},
        {.name = ".rela.text", .type = 4, .contents = entries(big, 12, {4}), .info = 1, .entsize = 12},
        {.name = ".debug_info", .contents = filled(64, 2)},
        {.name = ".rela.debug_info", .type = 4, .contents = entries(big, 12, {5, 9, 3}), .info = 3, .entsize = 12},
        {.name = ".debug_line", .contents = filled(64, 3)},
        {.name = ".rel.debug_line", .type = 9, .contents = entries(big, 8, {0, 0}), .info = 5, .entsize = 8},
        {.name = ".debug_str", .contents = filled(64, 4)},
        {.name = ".rela.debug_str", .type = 4, .contents = entries(big, 12, {1}), .info = 7, .entsize = 7},
    };
    const std::vector<uint8_t> raw = elftest::build_elf(big, 20, sections);
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= uint32_t{raw[at + i]} << (8 * (big ? 3 - i : i));
      return v;
    };
    // The offset of section `index` (1 + its position above).
    auto offset_of = [&](size_t index) { return u32(u32(32) + index * 40 + 16); };
    const auto digest = digest_of(elftest::write_temp(dir, "a.o", raw));
    // The cast gives null both for a missing digest and for one of another kind, so the one
    // assertion below covers both.
    const auto *object = dynamic_cast<const zem_elf32_object_digest *>(digest.get());
    ASSERT_NE(object, nullptr);
    // Points into `digest`, which has to stay alive while it is used.
    const zem_elf32_checked_relocs *checked = &object->relocs;
    EXPECT_EQ(checked->big_endian, big);
    // A table is looked up by file offset, size and entry size together. Three entries of 12 bytes
    // make 36, and the highest of the symbols 5, 9 and 3 is 9, which is neither the first nor the
    // last.
    const auto *info = checked->find(offset_of(4), 36, 12);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->highest_symbol, 9u);
    // The offset and entry size are right, but a table of two entries is not the one that was
    // checked.
    EXPECT_EQ(checked->find(offset_of(4), 24, 12), nullptr) << "another size";
    const auto *line = checked->find(offset_of(6), 16, 8);
    ASSERT_NE(line, nullptr);
    // A table naming only symbol 0 still has a record, so a highest symbol of 0 is not the same as
    // having found nothing.
    EXPECT_EQ(line->highest_symbol, 0u);
    EXPECT_EQ(checked->find(offset_of(2), 12, 12), nullptr) << "a loaded section's";
    EXPECT_EQ(checked->find(offset_of(8), 12, 7), nullptr) << "an entry size the read refuses";
  }
}

// Symbol table entries, each naming the string at `names[i]`, in the byte
// order.
std::vector<uint8_t> symbol_entries(bool big, const std::vector<uint32_t> &names) {
  std::vector<uint8_t> bytes;
  for (uint32_t name : names) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(name >> (8 * (big ? 3 - i : i))));
    // The other 12 bytes of the 16-byte entry stay zero, binding included. What makes a symbol
    // global in the test below is its index being at or above the `info` of the symbol table, not
    // its own entry.
    bytes.insert(bytes.end(), 12, 0);
  }
  return bytes;
}

// The globals' names hashed ahead are those the main thread would hash: of
// the string table as loaded, with a NUL after it; offered only for the
// very tables they were read from.
TEST(ElfPrefetchPlan, HashesTheGlobalNamesOfTheSymbolTable) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big ? "big" : "little");
    testkit::TempDir dir;
    // "local", "alpha", then "omega" running to the table's end unended.
    const std::string strings = std::string("\0local\0alpha\0omega", 19);
    // Symbol 0 is the null symbol and 1 is "local"; the globals start at 2, the table's `info`. Of
    // these, 2 is "alpha" at offset 7, 3 has name offset 0, 4 is "omega" at 13, 5 starts exactly
    // at the end of the 19-byte table and 6 lies far beyond it.
    const std::vector<SectionSpec> sections = {
        {.name = ".symtab", .type = 2, .contents = symbol_entries(big, {0, 1, 7, 0, 13, 19, 300}),
         .link = 2, .info = 2, .entsize = 16},
        {.name = ".strtab", .type = 3, .contents = std::vector<uint8_t>(strings.begin(), strings.end())},
    };
    const std::vector<uint8_t> raw = elftest::build_elf(big, 20, sections);
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= uint32_t{raw[at + i]} << (8 * (big ? 3 - i : i));
      return v;
    };
    // Only the offset and size are filled in, which is enough for the lookups below to recognise a
    // table. `contents` stays null, as for a table that has not been loaded.
    auto header_of = [&](size_t index) {
      zem_elf_section_header h{};
      h.sh_offset = u32(u32(32) + index * 40 + 16);
      h.sh_size = u32(u32(32) + index * 40 + 20);
      return h;
    };
    const auto digest = digest_of(elftest::write_temp(dir, "a.o", raw));
    const auto *object = dynamic_cast<const zem_elf32_object_digest *>(digest.get());
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->names.has_value());
    const zem_elf_section_header symtab = header_of(1), strtab = header_of(2);
    // The result is an array that starts at the first global, so entry 0 is symbol 2 and entry 2
    // is symbol 4.
    const zem_elf32_hashed_name *hashed = object->names->matching(symtab, 2, strtab);
    ASSERT_NE(hashed, nullptr);
    EXPECT_EQ(hashed[0].hash, zem_hash_string("alpha"));
    EXPECT_EQ(hashed[2].hash, zem_hash_string("omega")) << "ended by the NUL after the table";
    EXPECT_EQ(hashed[2].offset, 13u);

    // A global's name is known by its place in the loaded string table.
    zem_elf_section_header loaded = strtab;
    // Stands for the string table in memory. `loaded` points into this string, so it must be
    // neither changed nor destroyed while `loaded` is in use.
    std::string held = strings;
    loaded.contents = reinterpret_cast<uint8_t *>(held.data());
    EXPECT_EQ(loaded.sh_size, 19u);
    // The name pointer has to be the table's contents plus the symbol's own name offset, here 13
    // for symbol 4.
    EXPECT_EQ(object->names->name_hash(loaded, 4, held.data() + 13), zem_hash_string("omega"));
    EXPECT_EQ(object->names->name_hash(loaded, 1, held.data() + 1), std::nullopt) << "a local";
    EXPECT_EQ(object->names->name_hash(loaded, 4, held.data() + 7), std::nullopt) << "another name";
    // The same characters at another address are refused: the pointer is what is compared, not the
    // text.
    EXPECT_EQ(object->names->name_hash(loaded, 4, "omega"), std::nullopt) << "elsewhere";
    // Offset 19 equals the table's size, so it is already outside, although the pointer itself is
    // valid because a std::string keeps a NUL there.
    EXPECT_EQ(object->names->name_hash(loaded, 5, held.data() + 19), std::nullopt) << "past the table";
    // The table has seven symbols, so 6 is the last valid index.
    EXPECT_EQ(object->names->name_hash(loaded, 7, held.data() + 13), std::nullopt) << "no symbol";
    EXPECT_EQ(object->names->name_hash(strtab, 4, held.data() + 13), std::nullopt) << "not loaded";

    zem_elf_section_header other_strings = strtab;
    // One byte shorter with the same offset and contents: the size alone is enough to make it a
    // different table, both here and in matching() below.
    other_strings.sh_size -= 1;
    other_strings.contents = loaded.contents;
    EXPECT_EQ(object->names->name_hash(other_strings, 4, held.data() + 13), std::nullopt);
    zem_elf_section_header other_symbols = symtab;
    // Moves the start on by one 16-byte entry and leaves the size alone, so here it is the offset
    // that differs.
    other_symbols.sh_offset += 16;
    EXPECT_EQ(object->names->matching(symtab, 0, strtab), nullptr) << "another first global";
    EXPECT_EQ(object->names->matching(symtab, 2, other_strings), nullptr) << "another string table";
    EXPECT_EQ(object->names->matching(other_symbols, 2, strtab), nullptr) << "another symbol table";
  }
}

TEST(ElfPrefetchPlan, NothingOfFilesThatAreNoRelocatableElf32) {
  const std::vector<uint8_t> object = elftest::build_elf(true, 20, {{.name = ".text", .contents = filled(64, 1)}});
  std::vector<uint8_t> elf64 = object;
  // Byte 4 of an ELF file gives its class, and 2 means 64-bit. The rest stays as it was, so the
  // class alone must lead to the refusal.
  elf64[4] = 2;
  // Drops the last section header, 40 bytes, while the file header still announces the whole
  // table.
  std::vector<uint8_t> cut_table(object.begin(), object.end() - 40);
  // The executable differs from `object` only in the last argument, the file type 2. The short
  // file stops at 40 bytes, inside the 52-byte ELF32 header, so its fields must not be read before
  // the length is checked.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"an executable", elftest::build_elf(true, 20, {{.name = ".text", .contents = filled(64, 1)}}, 2)},
      {"a 64-bit file", elf64},
      {"a table past the end", cut_table},
      {"an archive", elftest::text("!<arch>\n")},
      {"a short file", std::vector<uint8_t>(object.begin(), object.begin() + 40)},
  };
  for (const Case &c : cases) {
    testkit::TempDir dir;
    const std::string path = elftest::write_temp(dir, "f", c.bytes);
    // Reading ahead and digesting are separate ways in, and both have to turn down the same files.
    EXPECT_EQ(read_ahead(path), nullptr) << c.what;
    EXPECT_EQ(digest_of(path), nullptr) << c.what;
  }
}

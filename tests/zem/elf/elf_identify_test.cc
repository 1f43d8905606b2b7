// Recognition of ELF32 files: what is accepted, what is refused with which
// error, and that truncated or mutated objects never crash the reader.
#include <cstdlib>
#include <random>

#include "elf_fixtures.h"

namespace {

using elftest::Bytes;
using elftest::Handle;
using elftest::SectionSpec;

// Builds the smallest object these tests share. Its table has three section headers of 40 bytes
// each: the null header, .text at table offset 40 and the name table at 80. Those offsets, the
// count of 3 and the name index 2 are hard-coded in the tests below, so adding a section here
// breaks them.
std::vector<uint8_t> small_object(bool big, uint16_t machine = 20) {
  return elftest::build_elf(big, machine,
                            {{.name = ".text", .type = 1, .flags = 6, .contents = {0, 0, 0, 0}}});
}

// Offsets of file-header fields.
constexpr size_t kType = 16, kMachine = 18, kPhoff = 28, kShoff = 32, kPhentsize = 42,
                 kPhnum = 44, kShentsize = 46, kShnum = 48, kShstrndx = 50;

// Composes e_shoff from the four bytes at offset 32 in the file's own byte order: 00 00 01 00
// gives 0x100 in a big-endian file, 00 01 00 00 gives the same in a little-endian one.
uint32_t shoff_of(const std::vector<uint8_t> &f, bool big) {
  Bytes b(big);
  b.data = f;
  return big ? (f[32] << 24 | f[33] << 16 | f[34] << 8 | f[35])
             : (f[35] << 24 | f[34] << 16 | f[33] << 8 | f[32]);
}

struct Refusal {
  const char *what;
  // Edits a fresh object in place; it may also change the length of the data.
  std::function<void(Bytes &)> change;
  zem_error_code error;
};

TEST(ElfIdentify, AcceptsAnObjectOfItsByteOrderAndAnyMachine) {
  testkit::TempDir dir;
  for (bool big : {true, false}) {
    // A number read in the wrong order would not compare equal below: 0x9025 would come back as
    // 0x2590.
    for (uint16_t machine : {20, 3, 0x9025}) {
      const std::string path = elftest::write_temp(dir, "o.o", small_object(big, machine));
      Handle h = elftest::open_elf(path, elftest::record_for(big));
      ASSERT_NE(h, nullptr) << machine;
      EXPECT_EQ(zem_elf_data(h.get())->file_header.e_machine, machine);
      zem_section_record *text = zem_find_section(h.get(), ".text");
      ASSERT_NE(text, nullptr);
      // The fixture's sh_flags of 6 are alloc and execute without write, hence both READONLY and
      // CODE; type 1 brings the contents and load flags.
      EXPECT_EQ(text->flags, ZEM_SEC_HAS_CONTENTS | ZEM_SEC_ALLOC | ZEM_SEC_LOAD |
                                 ZEM_SEC_READONLY | ZEM_SEC_CODE);
      // The other byte order refuses the same file.
      EXPECT_EQ(elftest::open_elf(path, elftest::record_for(!big)), nullptr);
      EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
    }
  }
}

TEST(ElfIdentify, RefusesBrokenHeadersWithTheirErrors) {
  // Valid header indices run from 0 to 2, so an sh_link of 3 is the first bad one. In the wrapping
  // case, 0xfffffff0 plus 3 * 40 bytes is 0x68 in 32 bits, which would look like an end inside the
  // file. The edits to section headers test data[5], the encoding byte, so that one lambda serves
  // both byte orders.
  const std::vector<Refusal> cases = {
      {"short file", [](Bytes &b) { b.data.resize(40); }, ZEM_ERR_WRONG_FORMAT},
      {"bad magic", [](Bytes &b) { b.data[1] = 'X'; }, ZEM_ERR_WRONG_FORMAT},
      {"64-bit class", [](Bytes &b) { b.data[4] = 2; }, ZEM_ERR_WRONG_FORMAT},
      {"bad version", [](Bytes &b) { b.data[6] = 0; }, ZEM_ERR_WRONG_FORMAT},
      {"bad encoding", [](Bytes &b) { b.data[5] = 3; }, ZEM_ERR_WRONG_FORMAT},
      {"core file", [](Bytes &b) { b.put16(kType, 4); }, ZEM_ERR_WRONG_FORMAT},
      {"relocatable without section headers", [](Bytes &b) { b.put32(kShoff, 0); },
       ZEM_ERR_WRONG_FORMAT},
      {"bad section header size", [](Bytes &b) { b.put16(kShentsize, 64); }, ZEM_ERR_WRONG_FORMAT},
      {"section headers past the end", [](Bytes &b) { b.put32(kShoff, 0x7ffffff0); },
       ZEM_ERR_FILE_TRUNCATED},
      {"section count past the end", [](Bytes &b) { b.put16(kShnum, 0xfeff); },
       ZEM_ERR_FILE_TRUNCATED},
      {"section table wraps", [](Bytes &b) { b.put32(kShoff, 0xfffffff0); },
       ZEM_ERR_FILE_TRUNCATED},
      {"program headers past the end",
       [](Bytes &b) {
         // The offset alone is not enough: the count must be nonzero for there to be a table, and
         // 32 is the proper ELF32 entry size, so that the position is what gets refused. The table
         // would span 96 bytes from 0x100000.
         b.put32(kPhoff, 0x100000);
         b.put16(kPhnum, 3);
         b.put16(kPhentsize, 32);
       },
       ZEM_ERR_FILE_TRUNCATED},
      {"sh_link equal to the count",
       [](Bytes &b) { b.put32(shoff_of(b.data, b.data[5] == 2) + 40 + 24, 3); },
       ZEM_ERR_WRONG_FORMAT},
      {"name offset past the names",
       [](Bytes &b) { b.put32(shoff_of(b.data, b.data[5] == 2) + 40, 0x1000); },
       ZEM_ERR_WRONG_FORMAT},
      {"string table past the end",
       [](Bytes &b) { b.put32(shoff_of(b.data, b.data[5] == 2) + 80 + 16, 0x7fff0000); },
       ZEM_ERR_FILE_TRUNCATED},
  };
  testkit::TempDir dir;
  for (bool big : {true, false}) {
    for (const Refusal &c : cases) {
      SCOPED_TRACE(c.what);
      Bytes b(big);
      // Rebuilt for each case, so no edit carries over into the next one.
      b.data = small_object(big);
      c.change(b);
      const std::string path = elftest::write_temp(dir, "bad.o", b.data);
      // Messages from the reader are swallowed, since the error code is what counts. Each capture
      // has to end before the next begins, because googletest allows one stderr capture at a time.
      testing::internal::CaptureStderr();
      EXPECT_EQ(elftest::open_elf(path, elftest::record_for(big)), nullptr);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(zem_current_error(), c.error) << zem_error_text(zem_current_error());
    }
  }
}

// Unlike the broken headers above, a bad e_shstrndx does not refuse the file: it opens with a
// warning, the index is reset to 0 and no section records are made.
TEST(ElfIdentify, CorruptStringTableIndexIsWarnedAndIgnored) {
  testkit::TempDir dir;
  Bytes b(true);
  b.data = small_object(true);
  // The object has three headers, so 9 lies beyond the last valid index, 2.
  b.put16(kShstrndx, 9);
  const std::string path = elftest::write_temp(dir, "o.o", b.data);
  testing::internal::CaptureStderr();
  Handle h = elftest::open_elf(path, &elftest::kElfBig);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(err.find("has a corrupt string table index - ignoring"), std::string::npos) << err;
  EXPECT_EQ(zem_elf_data(h.get())->file_header.e_shstrndx, 0u);
  EXPECT_EQ(h->section_count, 0u);
}

// Section headers are read many at a time: every header of a long table
// arrives whole and in its place, and a bad one past the first read still
// refuses the file.
TEST(ElfIdentify, LongSectionTablesAreReadWhole) {
  testkit::TempDir dir;
  // With the null header and the name table the files hold 256, 257, 258, 259 and 602 headers, so
  // the counts step across 256 and one goes far past it.
  for (uint32_t count : {254u, 255u, 256u, 257u, 600u}) {
    SCOPED_TRACE(count);
    std::vector<SectionSpec> sections;
    for (uint32_t i = 0; i < count; ++i)
      sections.push_back({.name = ".s" + std::to_string(i), .type = 1, .flags = 2,
                          .contents = std::vector<uint8_t>(i % 7 + 1, 0)});
    Bytes b(true);
    b.data = elftest::build_elf(true, 20, sections);
    const std::string path = elftest::write_temp(dir, "many.o", b.data);
    {
      // The inner block closes this handle before the same path is overwritten further down.
      Handle h = elftest::open_elf(path, &elftest::kElfBig);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(h->section_count, count);
      uint32_t i = 0;
      // Name and size both depend on the position, so a swapped or repeated header shows up:
      // section 8 must be .s8 with 8 % 7 + 1 = 2 bytes. The bound on i ends the walk even if the
      // list were longer than the count.
      for (zem_section_record *s = h->first_section; s != nullptr && i < count; s = s->next, ++i) {
        EXPECT_EQ(std::string(s->name), ".s" + std::to_string(i));
        EXPECT_EQ(s->size, i % 7 + 1) << s->name;
      }
    }
    // The last section's sh_link equal to the count of headers.
    b.put32(shoff_of(b.data, true) + 40 * count + 24, count + 2);
    // For 600 sections the changed field is at table offset 40 * 600 + 24 = 24024, and the value
    // 602 is one past the last valid index.
    elftest::write_temp(dir, "many.o", b.data);
    EXPECT_EQ(elftest::open_elf(path, &elftest::kElfBig), nullptr);
    EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  }
}

// ELF's extended numbering: when e_shnum is 0 the count comes from sh_size of header 0, and when
// e_shstrndx is 0xffff the name index comes from its sh_link.
TEST(ElfIdentify, SectionCountAndNameIndexFromSectionHeaderZero) {
  testkit::TempDir dir;
  Bytes b(false);
  b.data = small_object(false);
  const uint32_t shoff = shoff_of(b.data, false);
  b.put16(kShnum, 0);
  b.put16(kShstrndx, 0xffff);
  b.put32(shoff + 20, 3);  // header 0: sh_size holds the count
  b.put32(shoff + 24, 2);  // and sh_link the name-table index
  const std::string path = elftest::write_temp(dir, "o.o", b.data);
  Handle h = elftest::open_elf(path, &elftest::kElfLittle);
  ASSERT_NE(h, nullptr);
  // This count includes the null header and the name table, while the handle's own section_count
  // counts section records.
  EXPECT_EQ(zem_elf_data(h.get())->section_count, 3u);
  // The reader stores the resolved index, so later code does not meet the 0xffff escape.
  EXPECT_EQ(zem_elf_data(h.get())->file_header.e_shstrndx, 2u);
  EXPECT_NE(zem_find_section(h.get(), ".text"), nullptr);

  b.put32(shoff + 20, 0);  // a count of 0 there is refused
  elftest::write_temp(dir, "o.o", b.data);
  EXPECT_EQ(elftest::open_elf(path, &elftest::kElfLittle), nullptr);
}

TEST(ElfIdentify, ExecutableProgramHeadersLoadAddressesAndPaging) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "p.s", R"(
    .text
    .globl _start
_start: blr
    .data
d:  .long 1
)");
  const auto object = testkit::compile(dir / "p.s", "powerpc-unknown-eabi");
  const std::string exe = (dir / "p").string();
  // Load addresses differ from run addresses by a different amount in each section, 0x70000 for
  // .text and 0x60100 for .data, so one offset applied to both would fail.
  testkit::write_file(dir / "p.ld", R"(SECTIONS {
  .text 0x10000 : AT(0x80000) { *(.text) }
  .data 0x20000 : AT(0x80100) { *(.data) }
})");
  const auto linked = testkit::run({"ld.lld-19", "-T", (dir / "p.ld").string(), object.string(),
                                    "-o", exe});
  ASSERT_EQ(linked.status, 0) << linked.err;
  Handle h = elftest::open_elf(exe, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->file_flags & ZEM_F_EXECUTABLE);
  EXPECT_NE(zem_elf_data(h.get())->program_headers, nullptr);
  // _start is the first thing in .text, so the entry point equals the section's address.
  EXPECT_EQ(h->start_address, 0x10000u);
  zem_section_record *text = zem_find_section(h.get(), ".text");
  zem_section_record *data = zem_find_section(h.get(), ".data");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(text->address, 0x10000u);
  // ELF section headers have no load address; it has to be worked out from the program header that
  // covers the section.
  EXPECT_EQ(text->load_address, 0x80000u);
  EXPECT_EQ(data->load_address, 0x80100u);
  EXPECT_EQ(zem_elf_program_headers_size(h.get()),
            32 * int64_t{zem_elf_data(h.get())->file_header.e_phnum});

  // Without section headers the program headers are still read.
  std::string bytes = testkit::read_file(exe);
  Bytes b(true);
  b.data.assign(bytes.begin(), bytes.end());
  // All three section fields are cleared together, so the header consistently says there is no
  // table. A relocatable file in this state is refused above, but an executable can still be
  // described by its program headers.
  b.put32(kShoff, 0);
  b.put16(kShnum, 0);
  b.put16(kShstrndx, 0);
  const std::string bare = elftest::write_temp(dir, "bare", b.data);
  Handle stripped = elftest::open_elf(bare, &elftest::kElfBig);
  ASSERT_NE(stripped, nullptr);
  EXPECT_EQ(stripped->section_count, 0u);
  EXPECT_NE(zem_elf_data(stripped.get())->program_headers, nullptr);
}

// A seeded mutation loop over real objects: every mutant is either refused
// with an error or read completely (symbols and relocations included).
TEST(ElfIdentify, MutatedObjectsNeverCrashTheReader) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  // Two template instantiations, a thread-local variable and an indexed array give the seeds a
  // varied set of sections, symbols and relocations to damage.
  testkit::write_file(dir / "m.cc", R"(
template <typename T> __attribute__((noinline)) T twice(T x) { return x + x; }
__thread int tls = 1;
int data[3] = {1, 2, 3};
int use(int a) { return twice(a) + twice<long>(a) + data[a] + tls; }
)");
  std::vector<std::pair<bool, std::string>> seeds;
  for (const char *triple : {"powerpc-linux-gnu", "powerpcle-linux-gnu"}) {
    const auto object = testkit::compile(dir / "m.cc", triple,
                                         {"-O0", "-ffunction-sections", "-g", "-gdwarf-4"});
    // The flag travels with the bytes because the record used to open a mutant must match its byte
    // order.
    seeds.emplace_back(std::string(triple) == "powerpc-linux-gnu", testkit::read_file(object));
  }
  // A longer campaign: ELF_FUZZ_ROUNDS and ELF_FUZZ_SEED in the environment.
  const char *rounds_text = std::getenv("ELF_FUZZ_ROUNDS");
  const char *seed_text = std::getenv("ELF_FUZZ_SEED");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 1500;
  // The generator's sequence is fixed by its seed, so a failing run can be repeated by giving the
  // same seed and at least as many rounds.
  std::mt19937 random(seed_text != nullptr ? static_cast<unsigned>(std::atol(seed_text)) : 20261216u);
  const std::string path = (dir / "mutant.o").string();
  testing::internal::CaptureStderr();
  for (int round = 0; round < rounds; ++round) {
    // Even rounds damage the big-endian object, odd rounds the little-endian one.
    const auto &[big, seed] = seeds[round % seeds.size()];
    std::string mutant = seed;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // Half of the edits hit the file header or the section header table
      // (at the end of these objects), where offsets and counts live.
      const size_t tail = std::min<size_t>(mutant.size(), 1200);
      // Half of the positions fall anywhere, three eighths in the last 1200 bytes and one eighth
      // in the 52-byte file header. The size is taken anew for each edit because an earlier one
      // may have shortened the file.
      const size_t at = random() % 2 ? random() % mutant.size()
                        : random() % 4 ? mutant.size() - 1 - random() % tail
                                       : random() % std::min<size_t>(mutant.size(), 52);
      switch (random() % 4) {
        case 0: mutant[at] = static_cast<char>(random()); break;
        case 1: mutant[at] ^= static_cast<char>(1u << (random() % 8)); break;
        case 2: mutant[at] = static_cast<char>(random() % 2 ? 0xff : 0); break;
        default:
          // Keeps the byte at the chosen position, so the file never becomes empty and the modulo
          // above never divides by zero. One edit in 16 truncates; the other three sixteenths that
          // reach this case change nothing.
          if (random() % 4 == 0) mutant.resize(at + 1);
          break;
      }
    }
    testkit::write_file(path, mutant);
    Handle h = elftest::open_elf(path, elftest::record_for(big));
    // A refusal is a good outcome here; the round ends and the next mutant is tried.
    if (h == nullptr) continue;
    const int64_t size = zem_elf_symbol_table_size(h.get());
    if (size < 0) continue;
    // The size query answers in bytes of pointers, hence the division. The extra slot keeps the
    // buffer non-empty even when the answer is 0.
    std::vector<zem_symbol_record *> symbols(static_cast<size_t>(size) / sizeof(void *) + 1);
    if (zem_elf_read_symbol_table(h.get(), symbols.data()) < 0) continue;
    for (zem_section_record *s = h->first_section; s != nullptr; s = s->next) {
      // A table that does not fit in the file is refused by the size query.
      const int64_t bytes = zem_elf_section_relocs_size(h.get(), s);
      if (bytes < 0) continue;
      std::vector<zem_reloc_record *> relocs(static_cast<size_t>(bytes) / sizeof(void *));
      // Relocations are given the symbol array, so the symbols have to be read first. The result
      // is ignored, as a refused table is as acceptable as a complete one.
      zem_elf_read_section_relocs(h.get(), s, relocs.data(), symbols.data());
    }
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace

// Mutated debug sections never crash the readers: a seeded loop of byte
// mutations over a hand-made unit and over clang-19's DWARF 4 output, with
// lookups by place, by symbol and through inlined callers. Every message is
// a "Dwarf Error: " message, and an object reports at most once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testkit.h"
#include "tests/zem/dwarf_units.h"
#include "zem/core/linker.h"
#include "zem/core/stabs.h"
#include "zem/dwarf/dwarf1.h"
#include "zem/dwarf/dwarf2.h"
#include "zem/dwarf/stabs-lines.h"

using namespace dwarftest;

namespace {

using Sections = std::map<std::string, std::vector<uint8_t>>;

// Rounds per test: short for every check, longer with DWARF_FUZZ_ROUNDS set.
uint32_t rounds(uint32_t normal) {
  // The variable is read as decimal and overrides the count of every test alike. Text without
  // leading digits reads as 0, so no round runs at all, and tests that require a minimum number of
  // hits then fail.
  const char *text = std::getenv("DWARF_FUZZ_ROUNDS");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : normal;
}

Sections hand_made_sections() {
  // Both units go into one buffer, so .debug_info holds two units with different address ranges,
  // and the second, of version 2, covers 0x800 to 0x900.
  Bytes info;
  standard_unit(info);
  UnitOptions second;
  second.version = 2;
  second.low = 0x800;
  second.high = 0x900;
  standard_unit(info, second);
  Bytes ranges;
  // One range, 0x100 to 0x200, followed by the pair of zeros that ends a DWARF range list.
  ranges.u32(0x100).u32(0x200).u32(0).u32(0);
  Bytes strings;
  strings.str("").str("name");
  return {{".debug_info", info.data()},
          {".debug_abbrev", standard_abbrevs(true).data()},
          {".debug_line", line_table(true, 4, standard_program(true)).data()},
          {".debug_ranges", ranges.data()},
          {".debug_str", strings.data()}};
}

// DWARF 4 sections of a small clang-19 program, when the tools are there.
Sections clang_sections() {
  // An empty map means no usable output; the caller turns it into a skipped test, not a failure.
  if (!testkit::have_tool("clang-19") || !testkit::have_tool("ld.lld-19") ||
      !testkit::have_tool("llvm-objcopy-19"))
    return {};
  testkit::TempDir dir;
  testkit::write_file(dir / "t.c",
                      "extern void sink(int);\n"
                      "static inline __attribute__((always_inline)) void leaf(int x) { sink(x); }\n"
                      "static inline __attribute__((always_inline)) void mid(int x) { leaf(x + 1); }\n"
                      "void top(int n) { for (int i = 0; i < n; i++) mid(i); }\n"
                      "void sink(int x) { __asm__ volatile(\"\" :: \"r\"(x)); }\n");
  // The program defines sink itself, so it links alone. The link below puts .text at 0x100, which
  // is where the caller's lookups start.
  const auto object = testkit::compile(dir / "t.c", "powerpc-linux-gnu", {"-g", "-gdwarf-4", "-O2"});
  const auto exe = dir / "t.exe";
  if (testkit::run({"ld.lld-19", "-e", "top", "-Ttext=0x100", object.string(), "-o",
                    exe.string()}).status != 0)
    return {};
  Sections out;
  for (const char *name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str",
                           ".debug_ranges"}) {
    const auto file = dir / (std::string(name + 1) + ".bin");
    // objcopy writes its output object to scratch, so the executable stays unchanged for the next
    // section. A section it cannot dump leaves no file and is simply absent from the map.
    testkit::run({"llvm-objcopy-19", "--dump-section", std::string(name) + "=" + file.string(),
                  exe.string(), (dir / "scratch").string()});
    if (testkit::fs::exists(file)) {
      const std::string bytes = testkit::read_file(file);
      out[name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
  }
  return out;
}

void mutate(std::vector<uint8_t> &bytes, std::mt19937 &random) {
  // An earlier mutation may have cut the section down to nothing, and the modulo below needs a
  // size other than zero.
  if (bytes.empty()) return;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    const size_t at = random() % bytes.size();
    switch (random() % 5) {
      case 0: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
      case 1: bytes[at] = 0; break;
      case 2: bytes[at] = 0xff; break;
      case 3: bytes[at] = static_cast<uint8_t>(random()); break;
      // Since at is below the size, this drops at least one byte: 12 bytes cut at 5 keep bytes 0
      // to 4. The remaining edits are given up because a cut at 0 leaves nothing to index.
      default: bytes.resize(at); return;  // truncated
    }
  }
}

void check_messages(const MessageCapture &capture) {
  EXPECT_LE(capture.messages().size(), 1u) << capture.all();
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message has the prefix.
  for (const std::string &m : capture.messages()) EXPECT_EQ(m.rfind("Dwarf Error: ", 0), 0u) << m;
}

// Answers how many place lookups found a line.
int run_lookups(const Sections &base, uint32_t seed, uint32_t low, uint32_t high) {
  // Every choice below, from the section to the address steps, comes from this one generator, so a
  // failing seed can be replayed by itself. Plain modulo keeps the choices the same across
  // standard libraries, which the standard distributions do not promise.
  std::mt19937 random(seed);
  Sections sections = base;
  auto it = sections.begin();
  std::advance(it, random() % sections.size());
  mutate(it->second, random);
  // About one round in three damages a second time, possibly in the section already hit.
  if (random() % 3 == 0) {
    auto other = sections.begin();
    std::advance(other, random() % sections.size());
    mutate(other->second, random);
  }
  MemoryObject object;
  // The section starts at address 0, so the offsets passed to the lookups equal the addresses in
  // the debug data.
  zem_section_record *text = object.code(".text", high, 0);
  object.handle()->file_flags |= ZEM_F_EXECUTABLE;
  // A section truncated to zero bytes is still added, so present but empty sections are tried too.
  for (const auto &[name, bytes] : sections) object.add(name.c_str(), bytes);
  MessageCapture capture;
  // All lookups of the round share this slot, which must start as null and carries the reader's
  // state from call to call until the release.
  void *slot = nullptr;
  int found = 0;
  // Steps run from 4 to 15 bytes, so addresses in the middle of an instruction are asked for as
  // well.
  for (uint32_t a = low; a < high; a += 4 + random() % 12) {
    const char *file, *function;
    uint32_t line;
    found += dwarf2_locate_nearest_line(object.handle(), nullptr, nullptr, text, a, &file,
                                        &function, &line, nullptr, dwarf2_section_names, 0, &slot);
    // Walking out to the last caller makes damaged inlining data prove that the walk ends; a cycle
    // would hang here.
    while (dwarf2_next_inliner_level(object.handle(), &file, &function, &line, &slot)) {
    }
  }
  for (const char *name : {"outer", "top", "gvar", "inner"}) {
    // Lookup by symbol passes no section and address 0; the place comes from the symbol's name,
    // value and section. The names need not exist in the data, and the answers are not counted.
    zem_symbol_record sym{object.handle(), name, low, ZEM_SYM_FUNCTION, text, nullptr};
    const char *file;
    uint32_t line;
    dwarf2_locate_nearest_line(object.handle(), nullptr, &sym, nullptr, 0, &file, nullptr, &line,
                               nullptr, dwarf2_section_names, 0, &slot);
  }
  // Released before the messages are checked, while the object is still alive, so anything
  // reported up to and including the release counts.
  dwarf2_release_debug_state(object.handle(), &slot);
  check_messages(capture);
  return found;
}

TEST(DwarfFuzz, MutatedHandMadeUnits) {
  const Sections base = hand_made_sections();
  int found = 0;
  for (uint32_t seed = 1; seed <= rounds(400); ++seed) {
    SCOPED_TRACE(seed);
    // The walk starts at 0xf0, just below the 0x100 range, and runs to the end of the second unit.
    found += run_lookups(base, seed, 0xf0, 0x900);
    // Stops at the first bad seed, so the trace names just that one.
    if (HasFailure()) return;
  }
  // Guards against a reader that passes by rejecting everything: over 400 rounds this asks for
  // more than 2.5 hits a round on average.
  EXPECT_GT(found, 1000);
}

TEST(DwarfFuzz, MutatedClangOutput) {
  const Sections base = clang_sections();
  if (base.empty() || base.count(".debug_info") == 0) GTEST_SKIP() << "no clang-19 output";
  int found = 0;
  for (uint32_t seed = 1; seed <= rounds(400); ++seed) {
    SCOPED_TRACE(seed);
    found += run_lookups(base, seed, 0x100, 0x200);
    if (HasFailure()) return;
  }
  // Most mutations leave much of the data readable.
  EXPECT_GT(found, 300);
}

// File ranges of an object's debug sections (offset, size), from llvm-readelf-19.
std::vector<std::pair<size_t, size_t>> debug_ranges(const testkit::fs::path &object) {
  const testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-S", "-W", object.string()});
  std::vector<std::pair<size_t, size_t>> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // The index column may hold a blank, as in "[ 1]", which would shift the fields, so parsing
    // starts after the bracket.
    const size_t close = line.find(']');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string name, type;
    unsigned long address, offset, size;
    // The hex base stays set for address, offset and size. Relocation tables start with ".rela"
    // and do not match; empty sections are left out because the caller takes a random number
    // modulo the size.
    if (fields >> name >> type >> std::hex >> address >> offset >> size &&
        name.rfind(".debug_", 0) == 0 && size != 0)
      out.emplace_back(offset, size);
  }
  return out;
}

// Whole objects whose debug sections (not their headers) are mutated, read
// through the library's ELF reader with relocations applied.
TEST(DwarfFuzz, MutatedClangObjects) {
  if (!testkit::have_tool("clang-19") || !testkit::have_tool("llvm-readelf-19"))
    GTEST_SKIP() << "no clang-19";
  testkit::TempDir dir;
  testkit::write_file(dir / "t.c",
                      "extern void sink(int);\n"
                      "static inline __attribute__((always_inline)) void leaf(int x) { sink(x); }\n"
                      "void top(int n) { for (int i = 0; i < n; i++) leaf(i); }\n"
                      "int var = 3;\n");
  const auto object = testkit::compile(dir / "t.c", "powerpc-linux-gnu", {"-g", "-gdwarf-4", "-O2"});
  const std::string original = testkit::read_file(object);
  // Measured once on the original: the edits replace bytes in place, so the offsets hold for every
  // round.
  const auto ranges = debug_ranges(object);
  ASSERT_FALSE(ranges.empty());
  const auto mutated = dir / "m.o";
  for (uint32_t seed = 1; seed <= rounds(60); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Each round starts from a clean copy, so damage does not add up across seeds.
    std::string bytes = original;
    for (int edits = 1 + static_cast<int>(random() % 6); edits > 0; --edits) {
      // Sections are picked with equal chance whatever their size. With offset 0x200 and size 0x40
      // the byte changed lies between 0x200 and 0x23f.
      const auto &range = ranges[random() % ranges.size()];
      bytes[range.first + random() % range.second] = static_cast<char>(random());
    }
    testkit::write_file(mutated, bytes);
    zem_file *handle = zem_open_read(mutated.string().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    // Only the debug readers are under test, so an object the ELF reader turns down is closed and
    // the round passed over.
    if (!zem_identify_format(handle, ZEM_KIND_OBJECT) || !zem_ensure_symbols_loaded(handle)) {
      zem_close_handle(handle);
      continue;
    }
    zem_section_record *text = zem_find_section(handle, ".text");
    // Capturing starts after the object is identified, so only messages from the lookups and the
    // release are judged.
    MessageCapture capture;
    void *slot = nullptr;
    for (uint32_t a = 0; text != nullptr && a < text->size; a += 4) {
      const char *file, *function;
      uint32_t line;
      dwarf2_locate_nearest_line(handle, handle->symbols, nullptr, text, a, &file, &function,
                                 &line, nullptr, dwarf2_section_names, 0, &slot);
      while (dwarf2_next_inliner_level(handle, &file, &function, &line, &slot)) {
      }
    }
    // The release takes the handle, so it must come before the close.
    dwarf2_release_debug_state(handle, &slot);
    zem_close_handle(handle);
    check_messages(capture);
    if (HasFailure()) return;
  }
}

TEST(DwarfFuzz, RandomDwarf1AndStabs) {
  for (uint32_t seed = 1; seed <= rounds(300); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto noise = [&](size_t n) {
      std::vector<uint8_t> bytes(n);
      // Roughly three bytes in four are below 16; the others take any value.
      for (uint8_t &b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 16);
      return bytes;
    };
    // Even seeds make a big-endian object, odd seeds a little-endian one.
    MemoryObject object(seed % 2 == 0);
    zem_section_record *text = object.code(".text", 0x1000);
    object.add(".debug", noise(random() % 200));
    object.add(".line", noise(random() % 100));
    // Whole 12-byte stab records, from none to 19; the string table is sized independently, so
    // string indexes may point past its end.
    object.add(".stab", noise(12 * (random() % 20)));
    object.add(".stabstr", noise(random() % 64));
    void *dwarf1 = nullptr, *stabs = nullptr;
    // The addresses jump back and forth, so each reader's cached state is reused out of order. The
    // results are ignored: returning without a crash is the whole check.
    for (int i = 0; i < 20; ++i) {
      const uint32_t a = random() % 0x1000;
      const char *file, *function;
      uint32_t line;
      bool found;
      dwarf1_nearest_source_line(object.handle(), nullptr, text, a, &file, &function, &line,
                                 &dwarf1);
      _zem_stabs_locate_line(object.handle(), nullptr, text, a, &found, &file, &function, &line,
                             &stabs);
    }
    dwarf1_release_debug_state(&dwarf1);
    _zem_stabs_release_line_info(&stabs);
  }
}

}  // namespace

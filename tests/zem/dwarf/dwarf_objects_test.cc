// The DWARF reader on real debug information made by clang-19: the file,
// function and line of every instruction, inlined callers included, agree
// with llvm-addr2line-19, in both byte orders and for DWARF versions 2, 3
// and 4. The sections come from executables linked by ld.lld-19 (so they
// are already relocated) and are handed to the reader in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testkit.h"
#include "tests/zem/dwarf_bytes.h"
#include "zem/core/linker.h"
#include "zem/core/zem.h"
#include "zem/dwarf/dwarf2.h"

namespace {

namespace fs = testkit::fs;

constexpr const char *kSource = R"(extern void sink(int);
int global_var = 5;

static inline __attribute__((always_inline)) void leaf(int x) {
  sink(x * 2);
}

static inline __attribute__((always_inline)) void mid(int x) {
  leaf(x + 1);
  sink(x);
}

void top(int n) {
  for (int i = 0; i < n; i++)
    mid(i + global_var);
}

int other(int q) {
  sink(q);
  return q + 1;
}
)";

// Kept in a source of its own so that the calls in the main program cannot be inlined away.
constexpr const char *kSink = "void sink(int x) { __asm__ volatile(\"\" :: \"r\"(x)); }\n";

using Frames = std::vector<std::string>;  // "function file:line", innermost first

std::string frame(const char *function, const char *file, uint32_t line) {
  return std::string(function != nullptr ? function : "??") + " " +
         (file != nullptr ? file : "??") + ":" + std::to_string(line);
}

// The reference answers for every address, from one llvm-addr2line-19 run.
std::map<uint32_t, Frames> reference(const fs::path &exe, uint32_t start, uint32_t size) {
  // With -a each answer starts with its address, -f adds function names and -i adds the inlined
  // callers, innermost first.
  std::vector<std::string> argv = {"llvm-addr2line-19", "-a", "-f", "-i", "-e", exe.string()};
  // All addresses go into one command line, which saves starting a process for each instruction.
  for (uint32_t a = start; a < start + size; a += 4) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", a);
    argv.push_back(hex);
  }
  const testkit::CommandResult r = testkit::run(argv);
  std::map<uint32_t, Frames> out;
  std::istringstream in(r.out);
  std::string text, function, place;
  uint32_t address = 0;
  while (std::getline(in, text)) {
    // A line starting with "0x" opens the answer for a new address. No C function name can start
    // with a digit, so it cannot be mistaken for one.
    if (text.rfind("0x", 0) == 0) {
      address = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
      continue;
    }
    // Each frame takes two lines, the function and then its place. Frames are appended in output
    // order, which keeps the innermost first.
    std::getline(in, place);
    out[address].push_back(text + " " + place);
  }
  return out;
}

// The address and size of a section, from llvm-readelf-19.
bool section_place(const fs::path &exe, const std::string &name, uint32_t *address,
                   uint32_t *size) {
  const testkit::CommandResult r = testkit::run({"llvm-readelf-19", "-S", "-W", exe.string()});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Without a bracket, find gives npos and adding 1 wraps to 0, so the whole line is parsed and
    // then fails the name comparison.
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string section, type;
    unsigned long a, offset, s;
    if (fields >> section >> type >> std::hex >> a >> offset >> s && section == name) {
      *address = static_cast<uint32_t>(a);
      *size = static_cast<uint32_t>(s);
      // On a match both outputs are set; otherwise they keep the caller's values, which are zeros
      // in Built.
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> dump_section(const fs::path &exe, const std::string &name,
                                  const fs::path &dir) {
  const fs::path out = dir / (name.substr(1) + ".bin");
  // The copy objcopy makes goes to scratch, leaving the executable as it was linked.
  testkit::run({"llvm-objcopy-19", "--dump-section", name + "=" + out.string(), exe.string(),
                (dir / "scratch").string()});
  // A section the program does not have comes back as an empty vector, which the callers leave out
  // of the object.
  const std::string bytes = fs::exists(out) ? testkit::read_file(out) : std::string();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The executable lies in the caller's temporary directory, so its path is good only while that
// directory exists; the section bytes are copies.
struct Built {
  fs::path exe;
  uint32_t text_address = 0, text_size = 0;
  std::map<std::string, std::vector<uint8_t>> sections;
};

Built build(const fs::path &dir, const char *triple, const char *dwarf) {
  Built b;
  testkit::write_file(dir / "t.c", kSource);
  testkit::write_file(dir / "s.c", kSink);
  // Only this source gets debug information. The other is compiled without -g, so the addresses of
  // sink have no line to compare.
  const fs::path t = testkit::compile(dir / "t.c", triple, {"-g", dwarf, "-O2"});
  const fs::path s = testkit::compile(dir / "s.c", triple, {"-O2"});
  b.exe = dir / "t.exe";
  // Naming top as the entry point lets the program link without startup code.
  const testkit::CommandResult r = testkit::run(
      {"ld.lld-19", "-e", "top", t.string(), s.string(), "-o", b.exe.string()});
  // Assertions that return early need a void function, so a failed link is recorded here and
  // building goes on; callers must check the sections before relying on them.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(section_place(b.exe, ".text", &b.text_address, &b.text_size));
  for (const char *name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str",
                           ".debug_ranges"})
    b.sections[name] = dump_section(b.exe, name, dir);
  return b;
}

// The parameters are the byte order, true for big-endian, and the compiler flag that selects the
// DWARF version.
class ClangDebugInfo
    : public ::testing::TestWithParam<std::tuple<bool, const char *>> {};

TEST_P(ClangDebugInfo, PlacesAgreeWithTheReference) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  REQUIRE_TOOL("llvm-addr2line-19");
  const auto [big, dwarf] = GetParam();
  testkit::TempDir dir;
  const Built b = build(dir.path(), big ? "powerpc-linux-gnu" : "powerpcle-linux-gnu", dwarf);
  ASSERT_FALSE(b.sections.at(".debug_info").empty());

  dwarftest::MemoryObject object(big, b.exe.string().c_str());
  // The linker has already applied the relocations, so the object is marked as an executable and
  // its sections are taken as they stand.
  object.handle()->file_flags |= ZEM_F_EXECUTABLE;
  // Unlike the reference tool, the reader is asked by offset into .text: with .text at 0x1000,
  // offset 8 is compared with the answer for 0x1008.
  zem_section_record *text = object.code(".text", b.text_size, b.text_address);
  for (const auto &[name, bytes] : b.sections)
    if (!bytes.empty()) object.add(name.c_str(), bytes);

  const std::map<uint32_t, Frames> expected = reference(b.exe, b.text_address, b.text_size);
  void *slot = nullptr;
  int compared = 0, inlined = 0;
  // PowerPC instructions are four bytes long, so this visits each one.
  for (uint32_t offset = 0; offset < b.text_size; offset += 4) {
    const uint32_t address = b.text_address + offset;
    SCOPED_TRACE(address);
    const char *file = nullptr, *function = nullptr;
    uint32_t line = 0;
    const bool found = dwarf2_locate_nearest_line(object.handle(), nullptr, nullptr, text, offset,
                                                  &file, &function, &line, nullptr,
                                                  dwarf2_section_names, 0, &slot);
    // The reference was asked for the same addresses; at() throws if its output lacks one, which
    // fails the test instead of comparing with nothing.
    const Frames &want = expected.at(address);
    // Line 0 rows are not answers of this reader; "??" is no debug information.
    if (want[0].ends_with(":0")) continue;
    ASSERT_TRUE(found);
    Frames got = {frame(function, file, line)};
    // The walk continues from the lookup just made, through the same slot, so no other lookup may
    // come between. Each step overwrites the place with that of the next caller.
    while (dwarf2_next_inliner_level(object.handle(), &file, &function, &line, &slot))
      got.push_back(frame(function, file, line));
    EXPECT_EQ(got, want);
    ++compared;
    // More than two frames means leaf within mid within top, the nested case.
    if (got.size() > 2) ++inlined;
  }
  // Skipped addresses compare nothing, so without these minimums a run that skipped everything
  // would pass.
  EXPECT_GT(compared, 10);
  EXPECT_GT(inlined, 0);
  dwarf2_release_debug_state(object.handle(), &slot);
}

// The parameterised tests run under the OrdersAndVersions prefix, so this plain test can share the
// suite name.
TEST(ClangDebugInfo, DefaultDwarf5GivesTheVersionMessageOnce) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("ld.lld-19");
  testkit::TempDir dir;
  const Built b = build(dir.path(), "powerpc-linux-gnu", "-g");
  dwarftest::MemoryObject object(true, b.exe.string().c_str());
  object.handle()->file_flags |= ZEM_F_EXECUTABLE;
  zem_section_record *text = object.code(".text", b.text_size, b.text_address);
  for (const auto &[name, bytes] : b.sections)
    if (!bytes.empty()) object.add(name.c_str(), bytes);
  dwarftest::MessageCapture capture;
  void *slot = nullptr;
  // Every instruction is looked up, so a reader that complained on each call would leave many
  // messages.
  for (uint32_t offset = 0; offset < b.text_size; offset += 4) {
    const char *file, *function;
    uint32_t line;
    EXPECT_FALSE(dwarf2_locate_nearest_line(object.handle(), nullptr, nullptr, text, offset, &file,
                                            &function, &line, nullptr, dwarf2_section_names, 0,
                                            &slot));
  }
  // Fatal, because the next check reads the first message and needs it to exist.
  ASSERT_EQ(capture.messages().size(), 1u) << capture.all();
  EXPECT_EQ(capture.messages()[0],
            "Dwarf Error: found dwarf version '5', this reader only handles version 2, 3 and 4 "
            "information.");
  dwarf2_release_debug_state(object.handle(), &slot);
}

// The same through the library's own reading of relocatable objects: the
// debug sections are relocated by the reader, and the object's sections get
// temporary addresses while it works.
TEST_P(ClangDebugInfo, RelocatableObjectsAgreeWithTheReference) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-addr2line-19");
  const auto [big, dwarf] = GetParam();
  testkit::TempDir dir;
  testkit::write_file(dir / "t.c", kSource);
  const fs::path object = testkit::compile(
      dir / "t.c", big ? "powerpc-linux-gnu" : "powerpcle-linux-gnu", {"-g", dwarf, "-O2"});
  zem_file *handle = zem_open_read(object.string().c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  // Relocating the debug sections takes the PowerPC relocation descriptions.
  if (!zem_identify_format(handle, ZEM_KIND_OBJECT) ||
      std::string(handle->target->name).rfind("elf32-powerpc", 0) != 0) {
    // The skip leaves the test at once, so the handle is closed first.
    zem_close_handle(handle);
    GTEST_SKIP() << "the PowerPC ELF records do not read this object yet";
  }
  ASSERT_TRUE(zem_ensure_symbols_loaded(handle));
  zem_section_record *text = zem_find_section(handle, ".text");
  ASSERT_NE(text, nullptr);
  // The .text of an unlinked object is at address 0, so offsets and addresses are the same here.
  const std::map<uint32_t, Frames> expected = reference(object, 0, text->size);
  void *slot = nullptr;
  int compared = 0;
  for (uint32_t offset = 0; offset < text->size; offset += 4) {
    SCOPED_TRACE(offset);
    const char *file = nullptr, *function = nullptr;
    uint32_t line = 0;
    const bool found = dwarf2_locate_nearest_line(handle, handle->symbols, nullptr, text, offset,
                                                  &file, &function, &line, nullptr,
                                                  dwarf2_section_names, 0, &slot);
    // Checked after each lookup, before any skipping: a temporary address left behind would
    // disturb the next lookup and any other user of the handle.
    for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next)
      ASSERT_EQ(s->address, 0u) << s->name;
    const Frames &want = expected.at(offset);
    if (want[0].ends_with(":0")) continue;
    ASSERT_TRUE(found);
    Frames got = {frame(function, file, line)};
    while (dwarf2_next_inliner_level(handle, &file, &function, &line, &slot))
      got.push_back(frame(function, file, line));
    EXPECT_EQ(got, want);
    ++compared;
  }
  EXPECT_GT(compared, 10);
  // The debug state is released through the handle, so it goes before the handle does.
  dwarf2_release_debug_state(handle, &slot);
  zem_close_handle(handle);
}

// Two byte orders times three versions give six runs of each parameterised test.
INSTANTIATE_TEST_SUITE_P(OrdersAndVersions, ClangDebugInfo,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values("-gdwarf-2", "-gdwarf-3",
                                                              "-gdwarf-4")));

}  // namespace

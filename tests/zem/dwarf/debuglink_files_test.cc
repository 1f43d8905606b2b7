// Separate debug files made with llvm-objcopy-19 are found and read: by the
// debug link beside the stripped file, and by the build id under the global
// debug directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/testkit.h"
#include "tests/zem/dwarf_bytes.h"
#include "zem/core/zem.h"
#include "zem/dwarf/debuglink.h"
#include "zem/dwarf/dwarf2.h"

namespace {

namespace fs = testkit::fs;
using dwarftest::Bytes;
using dwarftest::MemoryObject;

// Runs the reader against debug information kept in another file, reached by debug link, by build
// id or as a supplement of strings. The first two tests compile and split a real program, then
// look up offset 0 of .text through an in-memory object that has the stripped file's path. The
// last one writes its DWARF sections by hand and takes only the function name from a real file.
// Each test first asks whether the library can recognise the file it made, and skips if not.
constexpr const char *kSource =
    "extern void sink(int);\n"
    "void top(int n) {\n"
    "  sink(n);\n"
    "}\n"
    "void sink(int x) { __asm__ volatile(\"\" :: \"r\"(x)); }\n";

struct Files {
  fs::path stripped, debug;
  uint32_t text_address = 0, text_size = 0;
};

void must_run(const std::vector<std::string> &argv) {
  const testkit::CommandResult r = testkit::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// An executable split into a stripped file and its debug file, both given
// the build-id note `note`.
void make_files(const fs::path &dir, const Bytes &note, Files *out) {
  testkit::write_file(dir / "t.c", kSource);
  const fs::path object =
      testkit::compile(dir / "t.c", "powerpc-linux-gnu", {"-g", "-gdwarf-4", "-O1"});
  const fs::path exe = dir / "t.exe";
  must_run({"ld.lld-19", "-e", "top", "-Ttext=0x10000", object.string(), "-o", exe.string()});
  testkit::write_file(dir / "note.bin", std::string(note.data().begin(), note.data().end()));
  out->debug = dir / "t.debug";
  out->stripped = dir / "t.stripped";
  const std::string add_note = ".note.vok.build-id=" + (dir / "note.bin").string();
  must_run({"llvm-objcopy-19", "--only-keep-debug", "--add-section", add_note, exe.string(),
            out->debug.string()});
  must_run({"llvm-objcopy-19", "--strip-debug", exe.string(), out->stripped.string()});
  out->text_address = 0x10000;
  const testkit::CommandResult size = testkit::run({"llvm-size-19", "-A", exe.string()});
  for (size_t at = size.out.find(".text"); at != std::string::npos;) {
    unsigned long s = 0, a = 0;
    if (sscanf(size.out.c_str() + at, ".text %lu %lu", &s, &a) == 2) {
      out->text_size = static_cast<uint32_t>(s);
      out->text_address = static_cast<uint32_t>(a);
    }
    break;
  }
}

// True when the library recognises the file as an object.
bool recognised(const fs::path &file) {
  zem_file *handle = zem_open_read(file.string().c_str(), nullptr);
  if (handle == nullptr) return false;
  // Opening alone does not show that the format is known; this call decides it. The handle is
  // closed on either answer, and only a failed open leaves nothing to close.
  const bool ok = zem_identify_format(handle, ZEM_KIND_OBJECT);
  zem_close_handle(handle);
  return ok;
}

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body or
// another void function. The do-while makes it a single statement that takes a semicolon.
#define REQUIRE_RECOGNISED(file)                                                    \
  do {                                                                              \
    if (!recognised(file))                                                          \
      GTEST_SKIP() << "the library does not recognise PowerPC ELF debug files yet"; \
  } while (0)

// The stripped input as the reader sees it: its .text and the section that
// names the debug file.
struct StrippedInput {
  StrippedInput(const Files &files, const char *section, const std::vector<uint8_t> &bytes)
      : object(true, files.stripped.string().c_str()) {
    object.handle()->file_flags |= ZEM_F_EXECUTABLE;
    text = object.code(".text", files.text_size, files.text_address);
    object.add(section, bytes);
  }
  ~StrippedInput() { dwarf2_release_debug_state(object.handle(), &slot); }
  // The offset counts from the start of .text, so 0 means text_address itself. On failure place
  // keeps its old value and the three outputs are not read. Repeated calls share the state in
  // slot.
  bool lookup(uint32_t offset, std::string *place) {
    const char *file, *function;
    uint32_t line;
    const bool found = dwarf2_locate_nearest_line(object.handle(), nullptr, nullptr, text, offset,
                                                  &file, &function, &line, nullptr,
                                                  dwarf2_section_names, 0, &slot);
    if (found) *place = std::string(function ? function : "??") + ":" + std::to_string(line);
    return found;
  }
  MemoryObject object;
  zem_section_record *text;
  void *slot = nullptr;
};

Bytes vok_note(const std::vector<uint8_t> &id) {
  Bytes note;
  note.u32(4).u32(static_cast<uint32_t>(id.size())).u32(3).str("VOK").raw(id);
  return note;
}

class SeparateDebugFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL("clang-19");
    REQUIRE_TOOL("ld.lld-19");
    REQUIRE_TOOL("llvm-objcopy-19");
  }
  testkit::TempDir dir_;
};

TEST_F(SeparateDebugFiles, FoundThroughTheDebugLink) {
  Files files;
  make_files(dir_.path(), vok_note(std::vector<uint8_t>(20, 1)), &files);
  REQUIRE_RECOGNISED(files.debug);
  // The CRC covers the whole debug file, so it is taken only after objcopy has added the note; a
  // later change to the file would make the link stale.
  const std::string contents = testkit::read_file(files.debug);
  const uint32_t crc = zem_crc32_update(0, reinterpret_cast<const uint8_t *>(contents.data()),
                                        contents.size());
  Bytes link;
  link.str("t.debug");
  while (link.size() % 4 != 0) link.u8(0);
  link.u32(crc);
  StrippedInput input(files, ".vok_debuglink", link.data());
  char *path = zem_locate_debuglink_file(input.object.handle(), nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), files.debug.string());
  free(path);
  std::string place;
  ASSERT_TRUE(input.lookup(0, &place));
  EXPECT_EQ(place, "top:4");
}

TEST_F(SeparateDebugFiles, FoundThroughTheBuildIdEvenWithADebugLink) {
  std::vector<uint8_t> id(20);
  // The cast wraps the sum to a byte: the id runs ab, cd, ef and then 0x111 becomes 11. The first
  // two values must stay, because the folder "ab" and the check for "cd" below rely on them.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xab + 0x22 * i);
  Files files;
  make_files(dir_.path(), vok_note(id), &files);
  REQUIRE_RECOGNISED(files.debug);
  const fs::path global = dir_.path() / "global";
  fs::create_directories(global / ".build-id" / "ab");
  // ".build-id/", the first byte, "/", the other bytes in hex, ".debug".
  std::string rest;
  char hex[3];
  for (size_t i = 1; i < id.size(); ++i) {
    snprintf(hex, sizeof hex, "%02x", id[i]);
    rest += hex;
  }
  EXPECT_EQ(rest.substr(0, 2), "cd");
  fs::rename(files.debug, global / ".build-id" / "ab" / (rest + ".debug"));
  const char *saved = dwarf2_global_debug_dir;
  const std::string global_text = global.string();
  // Set only after the possible skip above, since leaving the test early would keep this pointer
  // into global_text after the string is gone. For the same reason the checks that follow are
  // EXPECT ones.
  dwarf2_global_debug_dir = global_text.c_str();
  {
    StrippedInput input(files, ".note.vok.build-id", vok_note(id).data());
    // A debug link that names nothing is not needed.
    input.object.add(".vok_debuglink", Bytes().str("gone.debug").u32(0).data());
    char *path = zem_locate_build_id_debug_file(input.object.handle(), global_text.c_str());
    EXPECT_NE(path, nullptr);
    free(path);
    std::string place;
    EXPECT_TRUE(input.lookup(0, &place));
    EXPECT_EQ(place, "top:4");
  }
  {
    // Another id finds no file: no debug information, and no message.
    dwarftest::MessageCapture capture;
    // Twenty bytes again, so the note is as well formed as the one that was found and only the
    // missing file makes the lookup fail.
    StrippedInput input(files, ".note.vok.build-id", vok_note(std::vector<uint8_t>(20, 9)).data());
    std::string place;
    EXPECT_FALSE(input.lookup(0, &place));
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
  }
  dwarf2_global_debug_dir = saved;
}

TEST_F(SeparateDebugFiles, SupplementaryFileGivesAlternateStrings) {
  // The supplementary file: any object with a .debug_str of its own.
  testkit::write_file(dir_.path() / "empty.c", "int unused;\n");
  const fs::path empty = testkit::compile(dir_.path() / "empty.c", "powerpc-linux-gnu", {});
  Bytes strings;
  // The empty string takes offset 0 with its NUL, which puts the name at offset 1, the value the
  // function entry below refers to.
  strings.str("").str("from_the_supplement");
  testkit::write_file(dir_.path() / "strings.bin",
                      std::string(strings.data().begin(), strings.data().end()));
  const fs::path supplement = dir_.path() / "sup.debug";
  must_run({"llvm-objcopy-19", "--add-section",
            ".debug_str=" + (dir_.path() / "strings.bin").string(), empty.string(),
            supplement.string()});
  REQUIRE_RECOGNISED(supplement);

  // No a.o is written: the path only supplies the folder in which "sup.debug" is to be found.
  MemoryObject input(true, (dir_.path() / "a.o").string().c_str());
  input.handle()->file_flags |= ZEM_F_EXECUTABLE;
  zem_section_record *text = input.code(".text", 0x100, 0x1000);
  Bytes abbrev;
  // Abbreviation 1 is the unit, with children; abbreviation 2 is the function, without. The
  // function's name has form 0x1f21, an offset into the supplement's .debug_str instead of this
  // object's own. The high address has a constant form, so it is a length: 0x100 from 0x1000 ends
  // at 0x1100.
  abbrev.uleb(1).uleb(0x11).u8(1).uleb(0x10).uleb(0x06).uleb(0x11).uleb(0x01).uleb(0x12);
  abbrev.uleb(0x06).uleb(0).uleb(0);
  abbrev.uleb(2).uleb(0x2e).u8(0).uleb(0x03).uleb(0x1f21).uleb(0x11).uleb(0x01).uleb(0x12);
  abbrev.uleb(0x06).uleb(0).uleb(0).uleb(0);
  input.add(".debug_abbrev", abbrev);
  Bytes info;
  info.u32(0).u16(4).u32(0).u8(4);
  info.uleb(1).u32(0).u32(0x1000).u32(0x100);
  info.uleb(2).u32(1).u32(0x1000).u32(0x100);
  info.uleb(0);
  // The length leaves out its own 4 bytes, so it is patched once the entries are complete: 38
  // bytes in all give 34.
  info.set32(0, static_cast<uint32_t>(info.size() - 4));
  input.add(".debug_info", info);
  Bytes line;
  line.u32(0).u16(2).u32(0).u8(1).u8(1).u8(0xfb).u8(14).u8(13);
  // Operand counts for the standard opcodes. There must be 12, one less than the opcode base of 13
  // written just before.
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) line.u8(n);
  line.u8(0).str("a.c").uleb(0).uleb(0).uleb(0).u8(0);
  // The header length counts from behind its own field, which ends at offset 10. It must be set
  // before the line program is appended: the header is 36 bytes here, which gives 26.
  line.set32(6, static_cast<uint32_t>(line.size() - 10));
  line.u8(0).uleb(5).u8(2).u32(0x1000).u8(3).sleb(4).u8(1).u8(2).uleb(0x100).u8(0).uleb(1).u8(1);
  line.set32(0, static_cast<uint32_t>(line.size() - 4));
  input.add(".debug_line", line);
  input.add(".vok_debugaltlink", Bytes().str("sup.debug").u8(1).u8(2));
  void *slot = nullptr;
  const char *file, *function;
  uint32_t number;
  EXPECT_TRUE(dwarf2_locate_nearest_line(input.handle(), nullptr, nullptr, text, 4, &file,
                                         &function, &number, nullptr, dwarf2_section_names, 0,
                                         &slot));
  EXPECT_STREQ(function, "from_the_supplement");
  EXPECT_EQ(number, 5u);
  // Released last, so the function name is compared while the reader's state still exists.
  dwarf2_release_debug_state(input.handle(), &slot);
}

}  // namespace

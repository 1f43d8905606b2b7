// Separate debug files made with llvm-objcopy-19 are found and read: by the
// debug link beside the stripped file, and by the build id under the global
// debug directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/testkit.h"
#include "tests/zem/dwarf_bytes.h"
#include "zem/debuglink.h"
#include "zem/dwarf2.h"

namespace {

namespace fs = testkit::fs;
using dwarftest::Bytes;
using dwarftest::MemoryObject;

// Compiles a small C program, splits the executable into a stripped file and a debug file, and
// checks that the line reader gets from the first to the second. The real files come first, and
// the link or note is then derived from them. An in-memory object takes the stripped file's path
// and carries the sections that lead to the debug file, and lookups ask for the function and line
// at offset 0 of .text.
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

// ASSERT_EQ returns from the function it stands in, so this one must return void. A failed tool
// ends only this call, and make_files carries on with its next step.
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
  // The break lets this run at most once. A line such as ".text 32 65536" gives size 32 and
  // address 0x10000; without a match the address set above stands and the size stays 0.
  for (size_t at = size.out.find(".text"); at != std::string::npos;) {
    unsigned long s = 0, a = 0;
    if (sscanf(size.out.c_str() + at, ".text %lu %lu", &s, &a) == 2) {
      out->text_size = static_cast<uint32_t>(s);
      out->text_address = static_cast<uint32_t>(a);
    }
    break;
  }
}

// The stripped input as the reader sees it: its .text and the section that
// names the debug file.
struct StrippedInput {
  StrippedInput(const Files &files, const char *section, const std::vector<uint8_t> &bytes)
      : object(true, files.stripped.string().c_str()) {
    object.handle()->file_flags |= ZEM_F_EXECUTABLE;
    text = object.code(".text", files.text_size, files.text_address);
    object.add(section, bytes);
  }
  // This body runs before the members are destroyed, so the handle is still valid while the state
  // that lookups left in slot is released.
  ~StrippedInput() { dwarf2_release_debug_state(object.handle(), &slot); }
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

// The three words are the size of the owner (4, for "VOK" and its NUL), the size of the id and the
// type. A 4-byte id makes 12 + 4 + 4 = 20 bytes.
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
  make_files(dir_.path(), vok_note({1, 2, 3, 4}), &files);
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
  EXPECT_EQ(place, "top:2");
}

TEST_F(SeparateDebugFiles, FoundThroughTheBuildIdEvenWithADebugLink) {
  const std::vector<uint8_t> id = {0xab, 0xcd, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Files files;
  make_files(dir_.path(), vok_note(id), &files);
  const fs::path global = dir_.path() / "global";
  fs::create_directories(global / ".build-id" / "ab");
  // The first id byte names the folder and the other seven name the file. Moving the file leaves
  // no copy beside the stripped one, so only the build id can lead to it.
  fs::rename(files.debug, global / ".build-id" / "ab" / "cd010203040506.debug");
  const char *saved = dwarf2_global_debug_dir;
  const std::string global_text = global.string();
  // This is a bare pointer into global_text, which must outlive the lookups below. The checks here
  // are EXPECT ones: a failed ASSERT would return before the saved value is restored.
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
    EXPECT_EQ(place, "top:2");
  }
  {
    // Another id finds no file: no debug information, and no message.
    dwarftest::MessageCapture capture;
    // This id asks for .build-id/09/090909.debug, which was never made. The capture is declared
    // first, so it outlives the input and covers its release too.
    StrippedInput input(files, ".note.vok.build-id", vok_note({9, 9, 9, 9}).data());
    std::string place;
    EXPECT_FALSE(input.lookup(0, &place));
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
  }
  dwarf2_global_debug_dir = saved;
}

}  // namespace

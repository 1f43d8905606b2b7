// Compressed debug sections of clang-19 objects decompress to the bytes the
// LLVM tools give for the same sections.
#include <cstdlib>

#include "elf_fixtures.h"
#include "zem/core/compress.h"

namespace {

using elftest::Handle;

// Objects with zlib-packed debug sections are compiled on the spot and opened with the decompress
// flag. The first test walks the sections marked as compressed and compares size, alignment and
// contents with a copy unpacked by llvm-objcopy, once for each PowerPC byte order. The second
// damages one section's compression header and expects the open to fail when decompression is
// asked for, but to succeed without it.
TEST(ElfCompressed, DebugSectionsDecompressLikeObjcopy) {
  REQUIRE_TOOL("clang-19");
  REQUIRE_TOOL("llvm-objcopy-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "z.c", R"(
struct point { int x, y; };
static int sum(struct point *p) { return p->x + p->y; }
int api(int a) { struct point p = {a, 2 * a}; return sum(&p); }
)");
  for (const char *triple : {"powerpc-linux-gnu", "powerpcle-linux-gnu"}) {
    SCOPED_TRACE(triple);
    const bool big = std::string(triple) == "powerpc-linux-gnu";
    const std::string packed =
        testkit::compile(dir / "z.c", triple, {"-g", "-gdwarf-4", "-gz=zlib"}).string();
    const std::string plain = (dir / "plain.o").string();
    const auto r = testkit::run({"llvm-objcopy-19", "--decompress-debug-sections", packed, plain});
    ASSERT_EQ(r.status, 0) << r.err;

    Handle z = elftest::open_elf(packed, elftest::record_for(big), ZEM_F_DECOMPRESS);
    Handle p = elftest::open_elf(plain, elftest::record_for(big));
    ASSERT_NE(z, nullptr);
    ASSERT_NE(p, nullptr);
    int compared = 0;
    for (zem_section_record *s = z->first_section; s != nullptr; s = s->next) {
      // The section header keeps its compressed flag after a decompressing open, so it still tells
      // which sections to compare.
      if (!(zem_elf_section_data(s)->header.sh_flags & ZEM_SHF_COMPRESSED)) continue;
      SCOPED_TRACE(s->name);
      EXPECT_EQ(s->compress_status, ZEM_COMPRESS_STORED);
      zem_section_record *want = zem_find_section(p.get(), s->name);
      ASSERT_NE(want, nullptr);
      // The size is already the unpacked one before any contents are read. It must match here
      // because the comparison below uses it as the length of the result.
      ASSERT_EQ(s->size, want->size);
      EXPECT_EQ(s->alignment_power, want->alignment_power);
      std::vector<uint8_t> expected(want->size);
      ASSERT_TRUE(zem_read_section_contents(p.get(), want, expected.data(), 0, want->size));
      uint8_t *got = nullptr;
      // With a null pointer passed in, the buffer is allocated by the call, and the test frees it.
      ASSERT_TRUE(zem_get_full_section_contents(z.get(), s, &got));
      EXPECT_EQ(std::vector<uint8_t>(got, got + s->size), expected);
      free(got);
      ++compared;
    }
    // Without this count the test would pass even if no section had been compressed.
    EXPECT_GE(compared, 2);
  }
}

TEST(ElfCompressed, BadCompressionHeaderFailsTheSection) {
  REQUIRE_TOOL("clang-19");
  testkit::TempDir dir;
  testkit::write_file(dir / "z.c", "int api(int a) { return a + 1; }\n");
  const std::string packed =
      testkit::compile(dir / "z.c", "powerpc-linux-gnu", {"-g", "-gdwarf-4", "-gz=zlib"}).string();
  Handle h = elftest::open_elf(packed, &elftest::kElfBig);
  ASSERT_NE(h, nullptr);
  zem_section_record *info = zem_find_section(h.get(), ".debug_info");
  ASSERT_NE(info, nullptr);
  // The offset is copied out because the section record goes away with the handle.
  const int64_t at = info->file_position;
  h.reset();
  std::string bytes = testkit::read_file(packed);
  // The type is a 4-byte big-endian word at the start of the section, so offset 3 is its low byte:
  // 00 00 00 01 becomes 00 00 00 07.
  bytes[static_cast<size_t>(at) + 3] = 7;  // ch_type: not zlib
  const std::string broken = (dir / "broken.o").string();
  testkit::write_file(broken, bytes);
  testing::internal::CaptureStderr();
  EXPECT_EQ(elftest::open_elf(broken, &elftest::kElfBig, ZEM_F_DECOMPRESS), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "unable to initialize decompress status for section .debug_info"),
            std::string::npos);
  // Without decompression the section is read as it is stored.
  EXPECT_NE(elftest::open_elf(broken, &elftest::kElfBig), nullptr);
}

}  // namespace

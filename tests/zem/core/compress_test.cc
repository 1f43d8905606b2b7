/*
 * Exercises section compression both ways: debug sections stored deflated are inflated when read,
 * and output sections are deflated in memory. Helpers build the stored form with zlib's own
 * compress, so the expected bytes do not come from the library under test. Reading takes two steps
 * that share the section record: initialising the decompress status checks the header and records
 * both sizes, then fetching the full contents inflates the stream. Writing is one call, which
 * picks the header form from the handle's flags and may leave the contents plain.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/compress.h"
#include "zem/core/endian.h"
#include "zem/core/errors.h"

using namespace elfwrite_test;

namespace {

// compressBound gives the largest size the result can need. compress then overwrites size with the
// length really used, and the vector is cut to that, so no padding follows the stream.
std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t> &plain) {
  uLongf size = compressBound(plain.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, plain.data(), plain.size()), Z_OK);
  out.resize(size);
  return out;
}

// The values climb slowly and wrap at a byte, so the whole repeats every 1280 bytes (1280 * 7 / 5
// = 1792 = 7 * 256). Larger patterns therefore deflate well, while a misplaced byte still shows up
// in a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 / 5);
  return v;
}

// "ZLIB", the 8-byte big-endian size, then the stream.
std::vector<uint8_t> zlib_form(const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> out(12);
  memcpy(out.data(), "ZLIB", 4);
  zem_put_be64(plain.size(), out.data() + 4);
  std::vector<uint8_t> z = deflate_bytes(plain);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

}  // namespace

TEST(Compress, InflateAcceptsConcatenatedStreamsAndNeedsExactSize) {
  std::vector<uint8_t> a = pattern(300), b(200, 'x');
  std::vector<uint8_t> za = deflate_bytes(a), zb = deflate_bytes(b);
  std::vector<uint8_t> both = za;
  both.insert(both.end(), zb.begin(), zb.end());
  // 500 is the sum of both plain sizes, 300 and 200. The second stream must continue at offset
  // 300, where the first one ended.
  std::vector<uint8_t> out(500);
  ASSERT_TRUE(zem_inflate_buffer(both.data(), both.size(), out.data(), out.size()));
  EXPECT_EQ(0, memcmp(out.data(), a.data(), 300));
  EXPECT_EQ(0, memcmp(out.data() + 300, b.data(), 200));
  // Too small and too large outputs both fail, as does garbage.
  std::vector<uint8_t> small(499), large(501);
  EXPECT_FALSE(zem_inflate_buffer(both.data(), both.size(), small.data(), small.size()));
  EXPECT_FALSE(zem_inflate_buffer(both.data(), both.size(), large.data(), large.size()));
  uint8_t junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_FALSE(zem_inflate_buffer(junk, sizeof junk, out.data(), 10));
}

TEST(Compress, ZlibFormInputDecompressesTransparently) {
  TestElfFormat format;
  Handle h = elf_handle(format, ZEM_DIR_READ);
  std::vector<uint8_t> plain = pattern(0x1000);
  std::vector<uint8_t> stored = zlib_form(plain);
  zem_section_record *s = stored_section(h.get(), ".debug_info", stored.data(), stored.size(), 0);
  EXPECT_TRUE(zem_check_section_compressed(h.get(), s));
  ASSERT_TRUE(zem_init_section_decompress_status(h.get(), s));
  // After initialisation size means the inflated length, which callers use for their buffers, and
  // the stored length moves to compressed_size.
  EXPECT_EQ(s->size, 0x1000u);
  EXPECT_EQ(s->compressed_size, stored.size());
  EXPECT_EQ(s->compress_status, ZEM_COMPRESS_STORED);
  uint8_t *out = nullptr;
  ASSERT_TRUE(zem_get_full_section_contents(h.get(), s, &out));
  EXPECT_EQ(0, memcmp(out, plain.data(), plain.size()));
  // Passing a null out pointer makes the call allocate the buffer, which then belongs to the
  // caller.
  free(out);
  // A second initialisation is refused: the section is marked already.
  EXPECT_FALSE(zem_init_section_decompress_status(h.get(), s));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

// The same 23 bytes stand in both sections, so only the name can make the answers differ. In
// .debug_str a string may begin with these letters, and the 'X' where the size's top byte would be
// marks it as text.
TEST(Compress, DebugStrThatMerelyStartsWithZlibTextIsPlain) {
  TestElfFormat format;
  Handle h = elf_handle(format, ZEM_DIR_READ);
  uint8_t text[] = "ZLIBXYZW and more text";
  zem_section_record *str = memory_section(h.get(), ".debug_str", text, sizeof text);
  zem_section_record *info = memory_section(h.get(), ".debug_info", text, sizeof text);
  int header = 99;
  uint32_t size = 0;
  EXPECT_FALSE(zem_is_section_compressed_with_header(h.get(), str, &header, &size));
  EXPECT_EQ(size, sizeof text);
  EXPECT_TRUE(zem_is_section_compressed_with_header(h.get(), info, &header, &size));
  EXPECT_EQ(header, 0);
}

TEST(Compress, CorruptStreamsAndHeadersAreRefused) {
  TestElfFormat format;
  Handle h = elf_handle(format, ZEM_DIR_READ);
  // A "ZLIB" header promising more than the stream holds.
  std::vector<uint8_t> stored = zlib_form(pattern(64));
  // The stream inflates to 64 bytes and the header now says 65. Initialisation still succeeds,
  // since the mismatch only shows when the contents are inflated.
  zem_put_be64(65, stored.data() + 4);
  zem_section_record *s = stored_section(h.get(), ".debug_line", stored.data(), stored.size(), 0);
  ASSERT_TRUE(zem_init_section_decompress_status(h.get(), s));
  uint8_t *out = nullptr;
  EXPECT_FALSE(zem_get_full_section_contents(h.get(), s, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zem_current_error(), ZEM_ERR_BAD_VALUE);

  // An ELF compression header whose alignment disagrees with the section's.
  uint8_t elf_form[12 + 16] = {};
  // The three words are the compression type, the inflated size and the alignment. The header asks
  // for 8-byte alignment while the section's power of 2 means 4 bytes, so the two disagree.
  zem_put_be32(1, elf_form);
  zem_put_be32(64, elf_form + 4);
  zem_put_be32(8, elf_form + 8);
  zem_section_record *e = stored_section(h.get(), ".debug_abbrev", elf_form, sizeof elf_form, 4096);
  e->alignment_power = 2;
  zem_elf_section_data(e)->header.sh_flags |= ZEM_SHF_COMPRESSED;
  EXPECT_EQ(zem_compression_header_size(h.get(), e), 12u);
  EXPECT_FALSE(zem_init_section_decompress_status(h.get(), e));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);
  int header = 0;
  uint32_t size = 0;
  EXPECT_TRUE(zem_is_section_compressed_with_header(h.get(), e, &header, &size));
  // The section counts as compressed because of its flag, but -1 reports that its header is
  // unusable, where 0 meant the "ZLIB" form. The plain yes-or-no check below answers false for the
  // same section.
  EXPECT_EQ(header, -1);
  EXPECT_FALSE(zem_check_section_compressed(h.get(), e));

  // A size no stream of this length can inflate to.
  std::vector<uint8_t> huge = zlib_form(pattern(64));
  // Almost 4 GiB from a stream of a few dozen bytes is beyond any deflate ratio, so this fails at
  // initialisation, before a buffer of that size is asked for.
  zem_put_be64(0xfffffff0u, huge.data() + 4);
  zem_section_record *hs = stored_section(h.get(), ".debug_loc", huge.data(), huge.size(), 12288);
  EXPECT_FALSE(zem_init_section_decompress_status(h.get(), hs));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_WRONG_FORMAT);

  // A section too short to hold a header at all.
  uint8_t tiny[3] = {'Z', 'L', 'I'};
  zem_section_record *t = stored_section(h.get(), ".debug_ranges", tiny, sizeof tiny, 8192);
  EXPECT_FALSE(zem_init_section_decompress_status(h.get(), t));
}

TEST(Compress, OutputSectionsCompressInEitherHeaderForm) {
  for (bool elf_header : {false, true}) {
    SCOPED_TRACE(elf_header ? "ELF header" : "ZLIB header");
    TestElfFormat format;
    Handle h = elf_handle(format, ZEM_DIR_WRITE);
    // The first flag alone asks for the "ZLIB" form; the second one added to it selects the ELF
    // header.
    h->file_flags |= ZEM_F_COMPRESS | (elf_header ? ZEM_F_COMPRESS_ELF_HEADER : 0);
    zem_section_record *s = zem_add_section(h.get(), ".debug_info");
    s->size = 4096;
    s->alignment_power = 2;
    std::vector<uint8_t> plain = pattern(4096);
    auto *buffer = static_cast<uint8_t *>(malloc(4096));
    memcpy(buffer, plain.data(), 4096);
    ASSERT_TRUE(zem_compress_output_section(h.get(), s, buffer));
    EXPECT_EQ(s->compress_status, ZEM_COMPRESS_IN_MEMORY);
    ASSERT_LT(s->size, 4096u);
    const bool flagged = (zem_elf_section_data(s)->header.sh_flags & ZEM_SHF_COMPRESSED) != 0;
    // The section flag must go with the ELF form only, since a "ZLIB" section is known by its name
    // and first bytes.
    EXPECT_EQ(flagged, elf_header);
    if (elf_header) {
      EXPECT_EQ(zem_get_be32(s->contents), 1u);
      EXPECT_EQ(zem_get_be32(s->contents + 4), 4096u);
      // The alignment word holds bytes, not the power: 1 << 2 = 4.
      EXPECT_EQ(zem_get_be32(s->contents + 8), 4u);
    } else {
      EXPECT_EQ(0, memcmp(s->contents, "ZLIB", 4));
      EXPECT_EQ(zem_get_be64(s->contents + 4), 4096u);
    }
    std::vector<uint8_t> back(4096);
    // Both headers take 12 bytes, 4 + 8 for "ZLIB" and its size or 3 * 4 for the ELF words, so the
    // stream starts at the same place in either form.
    ASSERT_TRUE(zem_inflate_buffer(s->contents + 12, s->size - 12, back.data(), back.size()));
    EXPECT_EQ(back, plain);
  }
}

TEST(Compress, IncompressibleContentsStayAsTheyAre) {
  TestElfFormat format;
  Handle h = elf_handle(format, ZEM_DIR_WRITE);
  h->file_flags |= ZEM_F_COMPRESS;
  zem_section_record *s = zem_add_section(h.get(), ".debug_info");
  s->size = 100;
  auto *buffer = static_cast<uint8_t *>(malloc(100));
  uint32_t x = 12345;
  // Taking bits 16 to 23 of a linear congruential sequence gives bytes without repeats that
  // deflate could use. With the header added the result would be longer than the 100 bytes it
  // replaces.
  for (int i = 0; i < 100; ++i) buffer[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  EXPECT_TRUE(zem_compress_output_section(h.get(), s, buffer));
  EXPECT_EQ(s->compress_status, ZEM_COMPRESS_NONE);
  EXPECT_EQ(s->size, 100u);
  // When nothing is gained the section points at the caller's own buffer, so the test frees it and
  // clears the pointer before the handle is closed.
  EXPECT_EQ(s->contents, buffer);
  free(buffer);
  s->contents = nullptr;
}

TEST(Compress, WrongStatesAreInvalidOperations) {
  TestElfFormat format;
  Handle in = elf_handle(format, ZEM_DIR_READ);
  zem_section_record *s = zem_add_section(in.get(), ".debug_info");
  s->size = 16;
  uint8_t bytes[16] = {};
  // Compressing an output section of a handle open for reading is refused.
  EXPECT_FALSE(zem_compress_output_section(in.get(), s, bytes));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
  // With the direction right for an input section, the empty size is what makes precompression
  // refuse it.
  s->size = 0;
  EXPECT_FALSE(zem_precompress_input_section(in.get(), s));
  EXPECT_EQ(zem_current_error(), ZEM_ERR_INVALID_OPERATION);
}

/*
 * Merges small hand-made sections and checks what is left of them: sizes and flags, the place
 * where each probed input offset lands, and the bytes written out. The tests share one output
 * section, a list of merge groups, and a slot per input that receives its merge record. Sections
 * go in through add(), which extends the group list; finish() then lays out the merged items, and
 * mapping or writing comes after that, since both use the finished layout. A section that cannot
 * merge leaves its slot null and has no record to map or write with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/merge.h"
#include "zem/core/zemio.h"

using namespace elfwrite_test;

namespace {

// Inputs with one mergeable section each, all mapped to one output section.
class MergeFixture : public ::testing::Test {
 protected:
  TestElfFormat format;
  Handle output = elf_handle(format, ZEM_DIR_WRITE);
  zem_section_record *out = zem_add_section(output.get(), ".rodata");
  std::vector<Handle> inputs;
  std::vector<std::string> bytes;
  // Sized once, because add() hands out the address of an element. One test can add at most eight
  // inputs.
  std::vector<void *> slots = std::vector<void *>(8, nullptr);
  zem_merge_group *groups = nullptr;

  // The list is still null when no section was accepted, so the release call has to take an empty
  // list too.
  void TearDown() override { _zem_release_merge_groups(groups); }

  zem_section_record *add(const std::string &data, uint32_t flags, uint32_t entry_size,
                          uint32_t power = 0) {
    inputs.push_back(elf_handle(format, ZEM_DIR_READ));
    bytes.push_back(data);
    std::string &kept = bytes.back();
    zem_section_record *s = memory_section(
        inputs.back().get(), ".rodata.str",
        reinterpret_cast<uint8_t *>(kept.data()), static_cast<uint32_t>(kept.size()),
        ZEM_SEC_MERGE | flags);
    // Entry size and alignment have to be in place before the add call below, which decides from
    // them whether the section can merge.
    s->entry_size = entry_size;
    s->alignment_power = power;
    s->output_section = out;
    const size_t i = inputs.size() - 1;
    // Success does not mean that the section merges: a refused one also returns true and is told
    // apart by its null slot.
    EXPECT_TRUE(_zem_add_merge_section(inputs.back().get(), &groups, s, &slots[i]));
    return s;
  }
  zem_merge_section *record(size_t i) { return static_cast<zem_merge_section *>(slots[i]); }

  // Where offset `o` of input i lands: the section's input index and offset.
  std::pair<zem_section_record *, uint32_t> map(size_t i, zem_section_record *s, uint32_t o) {
    // The call may redirect `s` to the section that holds the kept copy, so it runs before the
    // pair is built. Reading `s` first would name the section asked about instead of the holder.
    uint32_t r = _zem_merged_section_offset(output.get(), &s, record(i), o);
    return {s, r};
  }
  void finish() { ASSERT_TRUE(_zem_finish_merge_groups(output.get(), nullptr, groups, nullptr)); }
};

// The explicit length keeps embedded NULs, where the one-argument string constructor would stop at
// the first. It also lets a test leave out the last terminator.
std::string str(const char *s, size_t n) { return std::string(s, n); }

}  // namespace

TEST_F(MergeFixture, StringsAndTheirTailsAreStoredOnceAcrossInputs) {
  zem_section_record *a = add(str("abc\0bc\0", 7), ZEM_SEC_STRINGS, 1);
  zem_section_record *b = add(str("bc\0abc\0", 7), ZEM_SEC_STRINGS, 1);
  finish();
  EXPECT_EQ(a->size, 4u);  // "abc\0" only
  // Both strings of b are found in a, so b adds no bytes and is dropped from the output.
  EXPECT_EQ(b->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP), ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP);
  EXPECT_EQ(map(0, a, 0), std::make_pair(a, 0u));
  EXPECT_EQ(map(0, a, 4), std::make_pair(a, 1u));  // "bc" points into "abc"
  EXPECT_EQ(map(1, b, 0), std::make_pair(a, 1u));
  EXPECT_EQ(map(1, b, 3), std::make_pair(a, 0u));
  EXPECT_EQ(map(1, b, 4), std::make_pair(a, 1u));  // inside "abc" of input 2 -> "bc" part
}

TEST_F(MergeFixture, MisalignedTailIsNotMerged) {
  // "abcd" at 0 and "cd" at 8, both 4-aligned: "cd" would sit at offset 2.
  zem_section_record *a = add(str("abcd\0\0\0\0cd\0", 11), ZEM_SEC_STRINGS, 1, 2);
  finish();
  EXPECT_EQ(a->size, 12u);  // 5, padded to 8, 3 more, raised to a multiple of 4
  EXPECT_EQ(map(0, a, 8).second, 8u);
}

TEST_F(MergeFixture, UnterminatedLastStringAndTrailingPadding) {
  zem_section_record *a = add(str("xcd\0ab", 6), ZEM_SEC_STRINGS, 1);
  zem_section_record *b = add(str("ab\0\0", 4), ZEM_SEC_STRINGS, 1);
  finish();
  // "ab" without its terminator merges with "ab\0" of the other input.
  EXPECT_EQ(map(1, b, 0).first, map(0, a, 4).first);
  EXPECT_EQ(map(1, b, 0).second, map(0, a, 4).second);
  // Offset 3 (the second NUL) maps to the terminator of "ab" via the empty string.
  auto [sec, off] = map(1, b, 3);
  auto [sec_ab, off_ab] = map(1, b, 0);
  EXPECT_EQ(sec, sec_ab);
  // The empty string is a tail of "ab": it starts where the two characters end, at +2.
  EXPECT_EQ(off, off_ab + 2);
}

TEST_F(MergeFixture, EqualConstantsFromThreeInputsEndUpOnce) {
  const std::string k = str("\0\0\0\x2a\0\0\0\x07", 8);
  zem_section_record *s[3];
  // Input 1 holds the two constants swapped, so they have to be matched item by item: comparing
  // whole sections or equal offsets would not find them.
  for (int i = 0; i < 3; ++i) s[i] = add(i == 1 ? k.substr(4) + k.substr(0, 4) : k, 0, 4, 2);
  finish();
  EXPECT_EQ(s[0]->size, 8u);
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(s[i]->flags & ZEM_SEC_EXCLUDE);
  for (int i = 0; i < 3; ++i) {
    const uint32_t of42 = i == 1 ? 4 : 0, of7 = i == 1 ? 0 : 4;
    EXPECT_EQ(map(i, s[i], of42), std::make_pair(s[0], 0u));
    // An offset inside an item keeps its distance from the item's start: the second constant is
    // kept at 4, so 4 + 2 gives 6.
    EXPECT_EQ(map(i, s[i], of7 + 2), std::make_pair(s[0], 6u));  // inside an item
  }
}

TEST_F(MergeFixture, SectionsThatCannotMergeStayOrdinary) {
  struct Case {
    const char *what;
    uint32_t flags, entry_size, power;
  } cases[] = {
      {"relocations", ZEM_SEC_RELOC, 4, 2},
      {"entry size 0", 0, 0, 0},
      {"constants smaller than their alignment", 0, 2, 2},
      {"entry size not a multiple of the alignment", 0, 6, 2},
      {"excluded", ZEM_SEC_EXCLUDE, 4, 2},
      {"size not a multiple of the entry size", 0, 8, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Twelve bytes are a multiple of the entry sizes 2, 4 and 6 but not of 8, so only the last
    // case is refused for its size. In the fourth case the alignment is 1 << 2 = 4, which does not
    // divide 6.
    add(std::string(12, 'q'), cases[i].flags, cases[i].entry_size, cases[i].power);
    EXPECT_EQ(slots[i], nullptr);
  }
  EXPECT_EQ(groups, nullptr);
}

TEST_F(MergeFixture, WritesTheMergedBytesAtTheOutputPosition) {
  zem_section_record *a = add(str("hello\0lo\0", 9), ZEM_SEC_STRINGS, 1);
  zem_section_record *b = add(str("world\0", 6), ZEM_SEC_STRINGS, 1);
  finish();
  out->file_position = 16;
  a->output_offset = 0;
  // The size is read after finish(): "lo" is a tail of "hello", so a shrank from 9 bytes to 6 and
  // b follows at 6, which is 22 in the file.
  b->output_offset = a->size;
  ASSERT_TRUE(_zem_write_merged_section(output.get(), a, record(0)));
  ASSERT_TRUE(_zem_write_merged_section(output.get(), b, record(1)));
  auto *mem = static_cast<zem_memory_buffer *>(output->stream);
  ASSERT_GE(mem->size, 16u + 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mem->data) + 16, 12), str("hello\0world\0", 12));
  EXPECT_FALSE(_zem_write_merged_section(output.get(), a, nullptr));
}

TEST_F(MergeFixture, OffsetBeyondTheEndMapsToTheMergedEnd) {
  zem_section_record *a = add(str("abc\0", 4), ZEM_SEC_STRINGS, 1);
  finish();
  testing::internal::CaptureStderr();
  EXPECT_EQ(map(0, a, 9), std::make_pair(a, 4u));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("access beyond end of merged section (9)"),
            std::string::npos);
  // An offset equal to the input size also maps to the merged end. The capture is over by now, so
  // nothing is claimed here about a message.
  EXPECT_EQ(map(0, a, 4), std::make_pair(a, 4u));
}

TEST_F(MergeFixture, WideCharacterStrings) {
  // Two-byte characters: "ab" and its tail "b".
  zem_section_record *a = add(str("a\0b\0\0\0b\0\0\0", 10), ZEM_SEC_STRINGS, 2, 1);
  finish();
  // "ab" takes two characters and a two-byte terminator, 6 bytes in all. Its tail "b" starts one
  // character in, at byte 2.
  EXPECT_EQ(a->size, 6u);
  EXPECT_EQ(map(0, a, 6).second, 2u);
}

TEST_F(MergeFixture, SectionToBeCompressedCollectsTheMergedBytesInMemory) {
  zem_section_record *a = add(str("abc\0", 4), ZEM_SEC_STRINGS, 1);
  finish();
  zem_elf_section_header &h = zem_elf_section_data(out)->header;
  uint8_t buffer[8];
  // The filler shows which bytes the write leaves alone: 4 bytes at output offset 2 fill 2 to 5,
  // so 0, 1, 6 and 7 must still be 0x55.
  memset(buffer, 0x55, sizeof buffer);
  h.sh_offset = -1;
  h.sh_size = sizeof buffer;
  h.contents = buffer;
  out->flags |= ZEM_SEC_COMPRESS_ON_OUTPUT;
  a->output_offset = 2;
  ASSERT_TRUE(_zem_write_merged_section(output.get(), a, record(0)));
  // The literal is split after \x55 because a, b and c are hex digits and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 8), str("\x55\x55" "abc\0\x55\x55", 8));
  // The buffer is local to this test while the output handle lives until the fixture is destroyed,
  // so the header must not go on pointing at it.
  h.contents = nullptr;
}

TEST_F(MergeFixture, StringsOfEveryLengthAroundTheHashWordsMatchTheirCopies) {
  // Strings of 1 to 20 characters, each with neighbours that differ in the
  // first, a middle or the last character (in and out of the first and the
  // last eight), as in input A and, in the reverse order, in input B: B
  // adds nothing, and each of its strings lands where A's copy does.
  std::vector<std::string> strings;
  for (size_t length = 1; length <= 20; ++length) {
    std::string s;
    // Letters step by 7 modulo 26, so no letter repeats within 20 characters. Length 3 gives "dkr"
    // (3, 10, 17).
    for (size_t k = 0; k < length; ++k) s += static_cast<char>('a' + (k * 7 + length) % 26);
    strings.push_back(s);
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      std::string t = s;
      t[at] = static_cast<char>(t[at] == 'Z' ? 'Y' : 'Z');
      strings.push_back(t);
    }
  }
  std::string a_bytes, b_bytes;
  std::vector<uint32_t> a_at, b_at;
  for (const std::string &s : strings) {
    a_at.push_back(static_cast<uint32_t>(a_bytes.size()));
    a_bytes += s + '\0';
  }
  for (size_t i = strings.size(); i-- > 0;) {
    b_at.push_back(static_cast<uint32_t>(b_bytes.size()));
    b_bytes += strings[i] + '\0';
  }
  zem_section_record *a = add(a_bytes, ZEM_SEC_STRINGS, 1);
  zem_section_record *b = add(b_bytes, ZEM_SEC_STRINGS, 1);
  finish();
  EXPECT_EQ(b->flags & ZEM_SEC_EXCLUDE, ZEM_SEC_EXCLUDE);
  for (size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(strings[i]);
    const auto in_a = map(0, a, a_at[i]);
    // Only the section is fixed, not the offset: the one-character "Z" is also a tail of the
    // longer strings that end in Z, so the merge may place it inside one of them.
    EXPECT_EQ(in_a.first, a);
    // B was written backwards, so string i of A is entry size - 1 - i of B.
    EXPECT_EQ(map(1, b, b_at[strings.size() - 1 - i]), in_a);
  }
}

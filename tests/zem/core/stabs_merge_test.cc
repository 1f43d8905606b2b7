// Merging the stabs of several inputs: one string table, repeated header
// blocks excluded, later unit headers dropped, entries of discarded
// functions removed, and the compacted output entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zem/dwarf_bytes.h"
#include "zem/core/stabs.h"

using namespace dwarftest;

namespace {

struct Entry {
  uint8_t type;
  std::string text;
  uint32_t value;
};

// One input's ".stab" and ".stabstr" for a list of entries; the strings of
// the unit start with the empty string.
struct Input {
  explicit Input(const std::vector<Entry> &entries) : object(true) {
    std::vector<uint8_t> strings{0};
    Bytes stabs;
    for (const Entry &e : entries) {
      uint32_t index = 0;
      if (!e.text.empty()) {
        index = static_cast<uint32_t>(strings.size());
        strings.insert(strings.end(), e.text.begin(), e.text.end());
        strings.push_back(0);
      }
      stabs.u32(index).u8(e.type).u8(0).u16(0).u32(e.value);
    }
    // The unit header announces the size of the unit's strings.
    if (!entries.empty() && entries[0].type == ZEM_STAB_UNIT)
      stabs.set32(8, static_cast<uint32_t>(strings.size()));
    stab = object.add(".stab", stabs);
    stabstr = object.add(".stabstr", strings);
  }
  MemoryObject object;
  zem_section_record *stab;
  zem_section_record *stabstr;
  zem_stab_section_info *info = nullptr;
};

std::vector<Entry> unit_with_header(const char *type_text) {
  return {{ZEM_STAB_UNIT, "a.c", 0},
          {ZEM_STAB_BEGIN_INCLUDE, "h.h", 0},
          {0x80, type_text, 0},
          {0x80, "y:t(0,2)", 0},
          {ZEM_STAB_END_INCLUDE, "", 0},
          {ZEM_STAB_FUNCTION, "f:F1", 0x10},
          {ZEM_STAB_FUNCTION, "", 0x20}};
}

class StabsMerge : public ::testing::Test {
 protected:
  ~StabsMerge() override {
    if (info_.strings != nullptr) {
      info_.stabstr = nullptr;  // nothing to write: only release
      zem_strtab_release(info_.strings);
      zem_hash_table_release(info_.includes);
      free(info_.includes);
    }
  }
  zem_stab_link_info info_{};
};

TEST_F(StabsMerge, RepeatedHeaderBecomesAnExclusion) {
  Input first(unit_with_header("x:t(1,1)=r(1,1);0;1;"));
  Input second(unit_with_header("x:t(7,1)=r(7,1);0;1;"));  // only file numbers differ
  ASSERT_TRUE(_zem_stabs_merge_input(first.object.handle(), &info_, first.stab, first.stabstr,
                                     &first.info, nullptr));
  ASSERT_NE(info_.stabstr, nullptr);
  EXPECT_EQ(first.stab->size, 7u * 12);
  ASSERT_TRUE(_zem_stabs_merge_input(second.object.handle(), &info_, second.stab, second.stabstr,
                                     &second.info, nullptr));
  // The second unit keeps: begin (now an exclusion) and the two function
  // entries; its unit header and the block's contents are gone.
  EXPECT_EQ(second.stab->size, 3u * 12);
  ASSERT_NE(second.info->exclusions, nullptr);
  EXPECT_EQ(second.info->exclusions->type, ZEM_STAB_EXCLUDED_INCLUDE);
  EXPECT_EQ(second.info->exclusions->value, first.info->exclusions->value);
  EXPECT_EQ(first.info->exclusions->type, ZEM_STAB_BEGIN_INCLUDE);
  EXPECT_EQ(second.info->string_index[0], ZEM_STAB_DROPPED);
  EXPECT_EQ(second.info->skips[5], 4u * 12);
  EXPECT_TRUE(second.stabstr->flags & ZEM_SEC_EXCLUDE);
  // Equal strings share one index.
  EXPECT_EQ(second.info->string_index[5], first.info->string_index[5]);
  EXPECT_EQ(info_.stabstr->size, zem_strtab_total_size(info_.strings));

  // The written first input: its unit header carries the strings' size and
  // the entry count of the output minus one.
  std::vector<uint8_t> contents(first.stab->contents, first.stab->contents + 7 * 12);
  // Write into the input's own (in-memory) section as the output.
  zem_section_record *target = first.stab;
  target->output_section = target;
  target->output_offset = 0;
  const uint32_t kept = first.stab->size;
  target->size = kept;
  ASSERT_TRUE(_zem_stabs_write_section(first.object.handle(), &info_, target, &first.info,
                                       contents.data()));
  EXPECT_EQ(zem_get_be32(contents.data() + 8), info_.stabstr->size);
  EXPECT_EQ(zem_get_be16(contents.data() + 6), kept / 12 - 1);
}

TEST_F(StabsMerge, InvalidStringIndexFailsTheInput) {
  Input input({{ZEM_STAB_UNIT, "a.c", 0}, {ZEM_STAB_FUNCTION, "f:F1", 0}});
  zem_put_be32(0x1000, input.stab->contents + 12);
  MessageCapture capture;
  EXPECT_FALSE(_zem_stabs_merge_input(input.object.handle(), &info_, input.stab, input.stabstr,
                                      &input.info, nullptr));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find("Stabs entry has invalid string index."), std::string::npos);
}

TEST_F(StabsMerge, NotStabsLikeSectionsAreLeftAlone) {
  Input input({{ZEM_STAB_UNIT, "a.c", 0}});
  input.stab->size = 13;
  EXPECT_TRUE(_zem_stabs_merge_input(input.object.handle(), &info_, input.stab, input.stabstr,
                                     &input.info, nullptr));
  EXPECT_EQ(input.info, nullptr);
  EXPECT_EQ(info_.stabstr, nullptr);
}

bool deleted_at(uint32_t position, void *cookie) {
  return position == *static_cast<uint32_t *>(cookie);
}

TEST_F(StabsMerge, DiscardedFunctionsLoseTheirEntries) {
  Input input({{ZEM_STAB_UNIT, "a.c", 0},
               {ZEM_STAB_FUNCTION, "f:F1", 0x10},
               {0x44, "", 1},
               {ZEM_STAB_FUNCTION, "", 0x8},
               {ZEM_STAB_FUNCTION, "g:F1", 0x20},
               {0x44, "", 2},
               {ZEM_STAB_FUNCTION, "", 0x8},
               {ZEM_STAB_STATIC, "v:S1", 0x30}});
  ASSERT_TRUE(_zem_stabs_merge_input(input.object.handle(), &info_, input.stab, input.stabstr,
                                     &input.info, nullptr));
  // f's value field is at entry 1, offset 8.
  uint32_t position = 1 * 12 + 8;
  EXPECT_TRUE(_zem_stabs_drop_discarded(input.object.handle(), input.stab, input.info, deleted_at,
                                        &position));
  EXPECT_EQ(input.stab->size, 5u * 12);
  for (uint32_t i : {1u, 2u, 3u}) EXPECT_EQ(input.info->string_index[i], ZEM_STAB_DROPPED) << i;
  EXPECT_NE(input.info->string_index[4], ZEM_STAB_DROPPED);
  // A static variable outside functions is dropped when its section went.
  position = 7 * 12 + 8;
  EXPECT_TRUE(_zem_stabs_drop_discarded(input.object.handle(), input.stab, input.info, deleted_at,
                                        &position));
  EXPECT_EQ(input.info->string_index[7], ZEM_STAB_DROPPED);
  EXPECT_EQ(input.info->skips[7], 3u * 12);
  position = 0;
  EXPECT_FALSE(_zem_stabs_drop_discarded(input.object.handle(), input.stab, input.info, deleted_at,
                                         &position));
}

}  // namespace

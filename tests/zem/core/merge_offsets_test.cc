// Offsets into merged string sections, checked against the merged bytes:
// whatever input offset a relocation names, the merged place must hold the
// same remaining characters. Enough strings to outgrow the table's first
// size, tails of other strings, duplicates across inputs, and a string
// whose first copy gives way to a more strictly aligned one.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "zem/core/merge.h"
#include "zem/core/zemio.h"

using namespace elfwrite_test;

namespace {

class MergedOffsets : public ::testing::Test {
 protected:
  TestElfFormat format;
  Handle output = elf_handle(format, ZEM_DIR_WRITE);
  zem_section_record *out = zem_add_section(output.get(), ".rodata");
  std::vector<Handle> inputs;
  std::deque<std::string> bytes;
  std::deque<void *> slots;
  std::vector<zem_section_record *> sections;
  zem_merge_group *groups = nullptr;

  void TearDown() override { _zem_release_merge_groups(groups); }

  void add(std::string data, uint32_t power) {
    inputs.push_back(elf_handle(format, ZEM_DIR_READ));
    bytes.push_back(std::move(data));
    std::string &kept = bytes.back();
    zem_section_record *s = memory_section(inputs.back().get(), ".rodata.str",
                                           reinterpret_cast<uint8_t *>(kept.data()),
                                           static_cast<uint32_t>(kept.size()),
                                           ZEM_SEC_MERGE | ZEM_SEC_STRINGS);
    s->entry_size = 1;
    s->alignment_power = power;
    s->output_section = out;
    slots.push_back(nullptr);
    ASSERT_TRUE(_zem_add_merge_section(inputs.back().get(), &groups, s, &slots.back()));
    sections.push_back(s);
  }

  // Merges, lays the inputs out one after the other and writes them.
  std::string merge_and_write() {
    EXPECT_TRUE(_zem_finish_merge_groups(output.get(), nullptr, groups, nullptr));
    uint32_t at = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
      zem_section_record *s = sections[i];
      if (s->flags & ZEM_SEC_EXCLUDE) continue;
      const uint32_t align = uint32_t{1} << s->alignment_power;
      at = (at + align - 1) & ~(align - 1);
      s->output_offset = at;
      at += s->size;
      EXPECT_TRUE(_zem_write_merged_section(output.get(), s,
                                            static_cast<zem_merge_section *>(slots[i])));
    }
    auto *mem = static_cast<zem_memory_buffer *>(output->stream);
    return std::string(reinterpret_cast<char *>(mem->data), std::min<uint32_t>(mem->size, at));
  }

  // Every offset inside a string of every input maps to the same characters
  // (looked up in `order`, each taken modulo the input's size; ascending
  // when empty).
  void expect_every_offset_maps(const std::string &image,
                                const std::vector<uint32_t> &order = {}) {
    for (size_t i = 0; i < sections.size(); ++i) {
      const std::string &in = bytes[i];
      for (uint32_t n = 0; n < in.size(); ++n) {
        const uint32_t o = order.empty() ? n : order[n] % in.size();
        if (in[o] == '\0' && (o == 0 || in[o - 1] == '\0')) continue;  // padding
        zem_section_record *s = sections[i];
        const uint32_t mapped = _zem_merged_section_offset(
            output.get(), &s, static_cast<zem_merge_section *>(slots[i]), o);
        const char *rest = in.c_str() + o;
        const size_t where = s->output_offset + mapped;
        ASSERT_LE(where + strlen(rest) + 1, image.size()) << "input " << i << " offset " << o;
        ASSERT_EQ(image.compare(where, strlen(rest) + 1, rest, strlen(rest) + 1), 0)
            << "input " << i << " offset " << o << " (\"" << rest << "\")";
      }
    }
  }
};

}  // namespace

TEST_F(MergedOffsets, ThousandsOfStringsWithTailsAndDuplicates) {
  // 40 inputs of 600 names from a vocabulary of 24000, with names that end
  // other names ("x_12" ends "idx_12"): about 20000 distinct strings.
  uint32_t seed = 5;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 40; ++i) {
    std::string data;
    for (int k = 0; k < 600; ++k) {
      const uint32_t word = next() >> 8;
      const char *prefixes[] = {"", "id", "x", "function_"};
      data += std::string(prefixes[word % 4]) + "x_" + std::to_string(word / 4 % 6000);
      data += '\0';
    }
    add(data, 0);
  }
  expect_every_offset_maps(merge_and_write());
}

TEST_F(MergedOffsets, ACopyGivingWayToAStricterOneStillMaps) {
  // "cd" first at offset 3 (aligned to 1), then at offset 0 of an input
  // aligned to 4: the second copy is kept and the first input's references
  // follow it.
  add(std::string("ab\0cd\0\0", 8), 2);
  add(std::string("cd\0\0", 4), 2);
  add(std::string("xcd\0", 4), 2);
  const std::string image = merge_and_write();
  expect_every_offset_maps(image);
  zem_section_record *s = sections[0];
  const uint32_t mapped = _zem_merged_section_offset(
      output.get(), &s, static_cast<zem_merge_section *>(slots[0]), 3);
  EXPECT_EQ((s->output_offset + mapped) % 4, 0u);
}

TEST_F(MergedOffsets, LookupsInAnyOrderAcrossPaddingAndTinySections) {
  // Strings aligned to 4 leave padding between them; one input holds a
  // single string, one a single character. Offsets are looked up backwards
  // and in a scattered order, and padding offsets answer the same whatever
  // was looked up before.
  uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 6; ++i) {
    std::string data;
    for (int k = 0; k < 300; ++k) {
      data += "s" + std::string(next() >> 28, 'q') + std::to_string(next() % 500);
      data += '\0';
      while (data.size() % 4 != 0) data += '\0';
    }
    add(data, 2);
  }
  add(std::string("only\0\0\0\0", 8), 2);
  add(std::string("z\0", 2), 0);
  const std::string image = merge_and_write();

  std::vector<uint32_t> backwards, scattered;
  for (uint32_t o = 0; o < 1u << 16; ++o) {
    backwards.push_back((1u << 16) - 1 - o);
    scattered.push_back(o * 40503u);
  }
  auto all_answers = [&](const std::vector<uint32_t> &order) {
    std::vector<std::pair<zem_section_record *, uint32_t>> answers;
    for (size_t i = 0; i < sections.size(); ++i)
      for (uint32_t o = 0; o < bytes[i].size(); ++o) {
        zem_section_record *s = sections[i];
        const uint32_t mapped = _zem_merged_section_offset(
            output.get(), &s, static_cast<zem_merge_section *>(slots[i]),
            order[o] % bytes[i].size());
        answers.emplace_back(s, mapped);
      }
    return answers;
  };
  const auto first = all_answers(scattered);
  expect_every_offset_maps(image, backwards);
  expect_every_offset_maps(image, scattered);
  expect_every_offset_maps(image);
  EXPECT_EQ(all_answers(scattered), first);
}

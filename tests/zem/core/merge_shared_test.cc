// Merging on the pool's workers gives what merging on one thread gives:
// every section's size and flags, where every input offset lands, the
// merged bytes, and the calls of the remove hook, for strings of every
// character size, their tails, constants, copies that give way to more
// strictly aligned ones, and sections excluded after they were added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "elf_write_fixtures.h"
#include "support/work_pool.h"
#include "zem/core/compress.h"
#include "zem/core/merge.h"
#include "zem/core/zemio.h"

using namespace elfwrite_test;

namespace {

struct input {
  std::string bytes;
  uint32_t flags;  // ZEM_SEC_STRINGS or 0
  uint32_t entry_size;
  uint32_t power;
  bool excluded = false;  // after it was added, as garbage collection does
};

// What a merge leaves: per input whether it stays merged, its flags and
// size, and the section index and offset each of its offsets maps to; the
// laid out and written bytes; the inputs the remove hook was called for.
struct outcome {
  std::vector<bool> merged;
  std::vector<uint32_t> flags, sizes;
  std::vector<std::vector<std::pair<size_t, uint32_t>>> places;
  std::string image;
  std::vector<size_t> removed;
  bool operator==(const outcome &) const = default;
};

std::vector<zem_section_record *> hook_calls;
void record_removal(zem_file *, zem_section_record *s) { hook_calls.push_back(s); }

// How the groups' items are merged: in the pass itself, or ahead in groups
// of their own that the pass takes (the same sections, or all but the last
// of each group: then the pass may not take them).
enum class ahead { none, same_sections, fewer_sections };

// Merges the records ahead, each group of one class in a group of its own.
std::vector<std::pair<zem_merge_group, std::vector<zem_merge_section *>>> merge_ahead(
    const std::vector<zem_merge_section *> &records, work_pool &pool, ahead how) {
  std::vector<std::pair<zem_merge_group, std::vector<zem_merge_section *>>> groups;
  for (zem_merge_section *r : records) {
    auto same = std::find_if(groups.begin(), groups.end(), [r](const auto &g) {
      const zem_section_record *a = g.second[0]->input, *b = r->input;
      constexpr uint32_t kinds = ZEM_SEC_MERGE | ZEM_SEC_STRINGS;
      return a->entry_size == b->entry_size && a->alignment_power == b->alignment_power &&
             (a->flags & kinds) == (b->flags & kinds);
    });
    if (same == groups.end()) same = groups.insert(groups.end(), {zem_merge_group{}, {}});
    same->second.push_back(r);
  }
  for (auto &[group, sections] : groups) {
    if (how == ahead::fewer_sections) sections.pop_back();
    if (sections.empty()) continue;
    EXPECT_TRUE(_zem_gather_merge_group(&group, sections));
    _zem_merge_group_items(&group, {pool, 0});
  }
  return groups;
}

outcome merge(const std::vector<input> &inputs, unsigned workers, ahead how = ahead::none) {
  work_pool pool(workers);
  TestElfFormat format;
  Handle output = elf_handle(format, ZEM_DIR_WRITE);
  zem_section_record *out = zem_add_section(output.get(), ".rodata");
  std::vector<Handle> handles;
  std::deque<std::string> bytes;
  std::deque<void *> slots;
  std::vector<zem_section_record *> sections;
  zem_merge_group *groups = nullptr;
  handles.reserve(inputs.size());
  std::vector<zem_merge_section *> records;
  for (const input &in : inputs) {
    handles.push_back(elf_handle(format, ZEM_DIR_READ));
    std::string &kept = bytes.emplace_back(in.bytes);
    zem_section_record *s = memory_section(handles.back().get(), ".rodata.m",
                                           reinterpret_cast<uint8_t *>(kept.data()),
                                           static_cast<uint32_t>(kept.size()),
                                           ZEM_SEC_MERGE | in.flags);
    s->entry_size = in.entry_size;
    s->alignment_power = in.power;
    s->output_section = out;
    sections.push_back(s);
    if (how == ahead::none) {
      EXPECT_TRUE(_zem_add_merge_section(handles.back().get(), &groups, s, &slots.emplace_back()));
      if (in.excluded) s->flags |= ZEM_SEC_EXCLUDE;
      continue;
    }
    bool failed = false;
    zem_merge_section *record = _zem_new_merge_record(handles.back().get(), s, &failed);
    EXPECT_NE(record, nullptr);
    uint8_t *contents = record->contents;
    EXPECT_TRUE(zem_get_full_section_contents(handles.back().get(), s, &contents));
    if (in.excluded) s->flags |= ZEM_SEC_EXCLUDE;
    records.push_back(record);
  }
  if (how != ahead::none) {
    auto merged = merge_ahead(records, pool, how);
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_TRUE(_zem_join_merge_group(handles[i].get(), &groups, records[i],
                                        &slots.emplace_back(), true));
    for (zem_merge_group *g = groups; g != nullptr; g = g->next)
      for (auto &[ahead_group, ahead_sections] : merged)
        if (!ahead_sections.empty() && ahead_sections[0] == g->last_section->next) {
          EXPECT_EQ(_zem_take_merged_items(g, &ahead_group, ahead_sections),
                    how == ahead::same_sections);
        }
    for (auto &[ahead_group, ahead_sections] : merged) {
      if (ahead_group.table == nullptr) continue;
      _zem_forget_merged_items(ahead_sections);
      _zem_release_merge_groups(&ahead_group);
    }
  }
  const auto index_of = [&](const zem_section_record *s) {
    return static_cast<size_t>(std::find(sections.begin(), sections.end(), s) - sections.begin());
  };
  hook_calls.clear();
  EXPECT_TRUE(_zem_finish_merge_groups_with({pool, 0}, output.get(), groups, record_removal));
  outcome r;
  for (zem_section_record *s : hook_calls) r.removed.push_back(index_of(s));
  uint32_t at = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    zem_section_record *s = sections[i];
    auto *record = static_cast<zem_merge_section *>(slots[i]);
    r.merged.push_back(record != nullptr);
    r.flags.push_back(s->flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP));
    r.sizes.push_back(s->size);
    auto &places = r.places.emplace_back();
    if (record == nullptr) continue;
    for (uint32_t o = 0; o < bytes[i].size(); ++o) {
      zem_section_record *holder = s;
      const uint32_t mapped = _zem_merged_section_offset(output.get(), &holder, record, o);
      places.emplace_back(index_of(holder), mapped);
    }
    if (s->flags & ZEM_SEC_EXCLUDE) continue;
    const uint32_t align = uint32_t{1} << s->alignment_power;
    at = (at + align - 1) & ~(align - 1);
    s->output_offset = at;
    at += s->size;
    EXPECT_TRUE(_zem_write_merged_section(output.get(), s, record));
  }
  auto *mem = static_cast<zem_memory_buffer *>(output->stream);
  r.image.assign(reinterpret_cast<char *>(mem->data), std::min<uint32_t>(mem->size, at));
  _zem_release_merge_groups(groups);
  return r;
}

std::string str(const char *s, size_t n) { return std::string(s, n); }

// Names from a small vocabulary with prefixes that make tails of each other
// ("x_12" ends "idx_12"), `count` to a section: many duplicates across
// sections, and with `power` above 0 padding that aligns every string.
std::vector<input> many_names(int sections, int count, uint32_t power, uint32_t seed) {
  std::vector<input> inputs;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < sections; ++i) {
    std::string data;
    for (int k = 0; k < count; ++k) {
      const uint32_t word = next() >> 8;
      const char *prefixes[] = {"", "id", "x", "function_", "q"};
      data += std::string(prefixes[word % 5]) + "x_" + std::to_string(word / 5 % 9000);
      data += '\0';
      while (data.size() % (1u << power) != 0) data += '\0';
    }
    inputs.push_back({data, ZEM_SEC_STRINGS, 1, power});
  }
  return inputs;
}

struct merge_case {
  const char *what;
  std::vector<input> inputs;
};

std::vector<merge_case> cases() {
  const std::string k8 = str("\0\0\0\x2a\0\0\0\x07", 8);
  std::vector<merge_case> all = {
      {"strings and their tails across inputs",
       {{str("abc\0bc\0c\0", 9), ZEM_SEC_STRINGS, 1, 0},
        {str("bc\0abc\0zabc\0", 12), ZEM_SEC_STRINGS, 1, 0},
        {str("xcd\0ab", 6), ZEM_SEC_STRINGS, 1, 0}}},
      // "cd" at an odd offset, then at one aligned to 4, then to 2: the
      // second copy is kept; likewise "ab" at an odd offset, then aligned
      // to 2 in sections aligned to 2.
      {"copies giving way to more strictly aligned ones",
       {{str("ab\0cd\0\0\0", 8), ZEM_SEC_STRINGS, 1, 2},
        {str("cd\0\0", 4), ZEM_SEC_STRINGS, 1, 2},
        {str("z\0cd\0\0\0\0", 8), ZEM_SEC_STRINGS, 1, 2},
        {str("z\0\0ab\0", 6), ZEM_SEC_STRINGS, 1, 1},
        {str("ab\0\0", 4), ZEM_SEC_STRINGS, 1, 1},
        {str("xab\0", 4), ZEM_SEC_STRINGS, 1, 1}}},
      {"constants of several sizes and alignments",
       {{k8 + k8.substr(4) + k8.substr(0, 4), 0, 4, 2},
        {k8, 0, 8, 3},
        {k8.substr(4) + k8.substr(0, 4) + k8, 0, 8, 3},
        {k8 + k8, 0, 16, 4},
        {k8 + k8, 0, 16, 3},
        {k8, 0, 4, 2}}},
      {"strings of two- and four-byte characters",
       {{str("a\0b\0\0\0b\0\0\0", 10), ZEM_SEC_STRINGS, 2, 1},
        {str("b\0\0\0a\0b\0\0\0\0\0", 12), ZEM_SEC_STRINGS, 2, 1},
        {str("a\0\0\0b\0\0\0\0\0\0\0b\0\0\0\0\0\0\0", 20), ZEM_SEC_STRINGS, 4, 2},
        {str("b\0\0\0\0\0\0\0", 8), ZEM_SEC_STRINGS, 4, 2}}},
      {"sections excluded after they were added",
       {{str("one\0two\0", 8), ZEM_SEC_STRINGS, 1, 0, true},
        {str("two\0three\0", 10), ZEM_SEC_STRINGS, 1, 0},
        {str("one\0", 4), ZEM_SEC_STRINGS, 1, 0, true},
        {str("ne\0", 3), ZEM_SEC_STRINGS, 1, 0}}},
      {"every section excluded", {{str("gone\0", 5), ZEM_SEC_STRINGS, 1, 0, true}}},
      // Enough distinct strings for the tail sort to be shared as well.
      {"thousands of names with tails and duplicates", many_names(40, 700, 0, 5)},
      {"thousands of aligned names", many_names(30, 600, 2, 9)},
  };
  std::vector<input> mixed = many_names(12, 500, 0, 3);
  for (input &in : mixed) in.excluded = in.bytes.size() % 3 == 0;
  mixed.push_back({str("ne\0", 3), ZEM_SEC_STRINGS, 1, 3});
  all.push_back({"many names, some sections excluded, one copy aligned to 8", mixed});
  return all;
}

// Field by field, so that a failure shows what differs.
void expect_same_outcome(const outcome &got, const outcome &want) {
  EXPECT_EQ(got.merged, want.merged);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.sizes, want.sizes);
  EXPECT_EQ(got.removed, want.removed);
  EXPECT_TRUE(got.places == want.places);
  EXPECT_TRUE(got.image == want.image);
}

}  // namespace

TEST(MergeOnWorkers, SameOutcomeAsOnOneThread) {
  for (const merge_case &c : cases()) {
    SCOPED_TRACE(c.what);
    const outcome alone = merge(c.inputs, 0);
    const outcome shared = merge(c.inputs, 3);
    expect_same_outcome(shared, alone);
  }
}

TEST(MergeOnWorkers, ItemsMergedAheadGiveTheSameOutcome) {
  for (const merge_case &c : cases()) {
    for (ahead how : {ahead::same_sections, ahead::fewer_sections}) {
      SCOPED_TRACE(std::string(c.what) + (how == ahead::same_sections ? ", same" : ", fewer"));
      const outcome alone = merge(c.inputs, 0);
      const outcome taken = merge(c.inputs, 3, how);
      expect_same_outcome(taken, alone);
    }
  }
}

TEST(MergeOnWorkers, TheCasesMergeAsExpected) {
  // The comparison above is only worth as much as the cases: they do merge.
  const std::vector<merge_case> all = cases();
  const outcome tails = merge(all[0].inputs, 3);
  EXPECT_EQ(tails.image, str("zabc\0xcd\0ab\0", 12));
  EXPECT_EQ(tails.places[0][0], std::make_pair(size_t{1}, 1u));  // "abc" inside "zabc"
  EXPECT_EQ(tails.flags[0], uint32_t{ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP});
  const outcome aligned = merge(all[1].inputs, 3);
  EXPECT_EQ(aligned.places[0][3], std::make_pair(size_t{1}, 0u));
  EXPECT_EQ(aligned.places[2][2], std::make_pair(size_t{1}, 0u));
  EXPECT_EQ(aligned.places[3][3], std::make_pair(size_t{4}, 0u));
  const outcome excluded = merge(all[4].inputs, 3);
  EXPECT_EQ(excluded.removed, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(excluded.image, str("two\0three\0ne\0", 13));
}

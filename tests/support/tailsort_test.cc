#include "support/tailsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The order by characters from the last one backwards, a tail first.
bool reverse_less(const std::string &a, const std::string &b) {
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) <
                                               static_cast<unsigned char>(y);
                                      });
}

std::vector<std::string> sorted_by_tailsort(std::vector<std::string> strings) {
  std::vector<const std::string *> refs;
  for (const std::string &s : strings) refs.push_back(&s);
  tailsort(refs.data(), refs.data() + refs.size(),
           [](const std::string *s) { return std::string_view(*s); });
  std::vector<std::string> out;
  for (const std::string *s : refs) out.push_back(*s);
  return out;
}

void expect_reverse_order(const std::vector<std::string> &input) {
  std::vector<std::string> expected = input;
  std::stable_sort(expected.begin(), expected.end(), reverse_less);
  EXPECT_EQ(sorted_by_tailsort(input), expected);
}

}  // namespace

TEST(Tailsort, SmallSetsAndTheirCorners) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"only"},
      {"abc", "bc", "c", ""},
      {"", "", "x", ""},
      {"same", "same", "same"},
      // Bytes above 0x7f sort after ASCII ones.
      {"a\xff", "a\x01", "\xff", "b\x80z", "z"},
      // Embedded zero bytes are characters like any other.
      {std::string("a\0b", 3), std::string("\0b", 2), "b", std::string("c\0", 2)},
      // Lengths and differences on both sides of every seventh character.
      {"abcdefg", "xabcdefg", "bcdefg", "zabcdefg", "abcdefgh", "yxabcdefg", "qwertyuiopabcdefg",
       "qwertyuiopabcdefh", "wertyuiopabcdefg", "", "g", "fg", "abcdefghijklmn", "bcdefghijklmn",
       "abcdefghijklmn", "\x80" "bcdefghijklmn", "Xbcdefghijklmn", "cdefghijklmn"},
  };
  for (const auto &c : cases) expect_reverse_order(c);
}

TEST(Tailsort, ManyNamesWithLongSharedEndings) {
  // Names like those of a large program: shared suffixes longer than the
  // insertion-sort threshold, duplicates, and tails of other names.
  std::mt19937 random(7);
  std::vector<std::string> names;
  const std::string endings[] = {"_impl_helper_function", "_t", "", "long_common_suffix_0123456789"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int prefix = static_cast<int>(random() % 6);
    for (int k = 0; k < prefix; ++k) s += static_cast<char>('a' + random() % 3);
    s += endings[random() % 4];
    names.push_back(s);
  }
  expect_reverse_order(names);
}

TEST(Tailsort, LargeSetsThroughTheRadixSort) {
  // Sets large enough for the radix sort: runs that share their last seven
  // or fourteen characters (sorted again deeper, again by the radix sort
  // when large), many copies of one string, a string that is a tail of
  // thousands of others, the empty string, and the extreme byte values in
  // every position of a chunk.
  std::mt19937 random(11);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back(std::to_string(random() % 5000) + "_0123456");
  for (int i = 0; i < 3000; ++i)
    names.push_back(std::to_string(random() % 5000) + "abcdefg" + "hijklmn");
  for (int i = 0; i < 2000; ++i) names.push_back("same_string");
  names.push_back("0123456");
  names.push_back("");
  names.push_back("");
  for (int i = 0; i < 3000; ++i) {
    std::string s(static_cast<size_t>(random() % 16), '\0');
    for (char &c : s) c = static_cast<char>(random() % 3 == 0 ? 0xff : random() % 2);
    names.push_back(s);
  }
  std::shuffle(names.begin(), names.end(), random);
  expect_reverse_order(names);
  // All equal: no digit differs.
  expect_reverse_order(std::vector<std::string>(5000, "x"));
}

TEST(Tailsort, SharedAmongThreadsTheSameOrder) {
  // Different strings, enough to be shared: the empty string, single
  // characters (alone in their buckets of the first distribution), runs that
  // share their last two characters, bytes 0 and 0xff at either end, and a
  // bucket of most strings.
  std::mt19937 random(3);
  std::vector<std::string> strings = {"", std::string(1, '\0'), "\xff", "a", "ba"};
  for (int i = 0; i < 30000; ++i) {
    std::string s = std::to_string(random() % 1000000);
    switch (random() % 4) {
      case 0: s += "_ta"; break;
      case 1: s += std::string(1, '\0') + "\xff"; break;
      case 2: s = "\xff" + s; break;
      default: break;
    }
    strings.push_back(s);
  }
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  std::shuffle(strings.begin(), strings.end(), random);
  std::vector<std::string> expected = strings;
  std::sort(expected.begin(), expected.end(), reverse_less);
  for (unsigned workers : {0u, 3u}) {
    work_pool pool(workers);
    std::vector<const std::string *> refs;
    for (const std::string &s : strings) refs.push_back(&s);
    tailsort_shared(refs.data(), refs.data() + refs.size(),
                    [](const std::string *s) { return std::string_view(*s); }, pool);
    std::vector<std::string> sorted;
    for (const std::string *s : refs) sorted.push_back(*s);
    EXPECT_EQ(sorted, expected) << workers << " workers";
  }
}

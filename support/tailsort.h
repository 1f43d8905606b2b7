// Sorting byte strings by their characters read from the last one
// backwards, with a string that is a tail of another placed before it: the
// order in which string tables find strings that end other strings. A
// multikey quicksort partitions on a few characters at a time, kept beside
// each key, instead of comparing whole suffixes: sets of many similar names
// (that share long endings) sort in about n log n steps, and the strings
// themselves are read once per few characters rather than once per step.
// Large ranges are ordered on those characters by a radix sort instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <new>
#include <vector>

namespace tailsort_detail {

struct Key {
  const unsigned char *end;  // one past the last character
  uint32_t length;
  uint32_t index;  // position of the element before sorting
  uint64_t chunk;  // characters from the current depth on (see sort_keys)
};

// Sorts [first, last) in reverse-character order; false (and the keys in
// some order) when memory ran out.
bool sort_keys(Key *first, Key *last);

}  // namespace tailsort_detail

// Sorts [first, last) in reverse-character order. `bytes(element)` gives the
// element's characters as a std::string_view, which must stay valid while
// sorting. Equal strings keep no particular order among themselves. When
// memory for the sort cannot be had the range is left as it was (the
// callers only find fewer tails then).
template <class T, class Bytes>
void tailsort(T *first, T *last, Bytes bytes) {
  using tailsort_detail::Key;
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return;
  std::vector<Key> keys;
  try {
    keys.resize(n);
  } catch (const std::bad_alloc &) {
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string_view s = bytes(first[i]);
    keys[i] = {reinterpret_cast<const unsigned char *>(s.data()) + s.size(),
               static_cast<uint32_t>(s.size()), static_cast<uint32_t>(i), 0};
  }
  if (!tailsort_detail::sort_keys(keys.data(), keys.data() + n)) return;
  // The copy is made only now: the sort's own scratch space is gone.
  std::vector<T> sorted;
  try {
    sorted.reserve(n);
  } catch (const std::bad_alloc &) {
    return;
  }
  for (const Key &k : keys) sorted.push_back(first[k.index]);
  std::copy(sorted.begin(), sorted.end(), first);
}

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
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "support/work_pool.h"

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

// Below this many elements a sort is not worth sharing among threads.
inline constexpr size_t kSharedSortMinimum = 8192;

// The buckets of the first distribution: one per pair of last two
// characters, each character counted as its value plus one and 0 past the
// string's first, in the order of the sort.
inline constexpr uint32_t kCharValues = 257;
inline constexpr uint32_t kEndBuckets = kCharValues * kCharValues;

inline uint32_t end_bucket(std::string_view s) {
  const size_t n = s.size();
  const uint32_t last = n >= 1 ? static_cast<unsigned char>(s[n - 1]) + 1u : 0;
  const uint32_t before = n >= 2 ? static_cast<unsigned char>(s[n - 2]) + 1u : 0;
  return last * kCharValues + before;
}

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

// The order of tailsort, for strings that are all different, with the work
// shared by the pool's workers and the calling thread. The elements are first
// distributed by their last two characters, which already puts every bucket
// in its place in the order; runs of neighbouring buckets of about equal
// sizes are then sorted on their own threads. (Equal strings may come out in
// another order among themselves than tailsort leaves them.)
template <class T, class Bytes>
void tailsort_shared(T *first, T *last, Bytes bytes, work_pool &pool) {
  using namespace tailsort_detail;
  const size_t n = static_cast<size_t>(last - first);
  const size_t threads = size_t{pool.workers()} + 1;
  if (threads == 1 || n < kSharedSortMinimum) return tailsort(first, last, bytes);
  // Left uninitialised: every element is written before it is read, the
  // buckets by the threads that compute them.
  std::unique_ptr<uint32_t[]> bucket_of;
  std::vector<size_t> starts, cuts;
  std::unique_ptr<T[]> distributed;
  try {
    bucket_of.reset(new uint32_t[n]);
    starts.assign(kEndBuckets + 1, 0);
    cuts.reserve(threads * 4 + 2);
    distributed.reset(new T[n]);
  } catch (const std::bad_alloc &) {
    return tailsort(first, last, bytes);
  }
  // The characters are far apart in memory: they are read on every thread.
  const size_t slice = n / threads + 1;
  run_each(pool, threads, [&](size_t r) {
    for (size_t i = r * slice; i < std::min(n, (r + 1) * slice); ++i)
      bucket_of[i] = end_bucket(bytes(first[i]));
  });
  for (size_t i = 0; i < n; ++i) ++starts[bucket_of[i] + 1];
  for (uint32_t b = 0; b < kEndBuckets; ++b) starts[b + 1] += starts[b];
  // Runs of whole buckets, a few per thread so that the threads finish
  // together.
  const size_t share = n / (threads * 4) + 1;
  cuts.push_back(0);
  for (uint32_t b = 1; b <= kEndBuckets; ++b)
    if (starts[b] - cuts.back() >= share || (b == kEndBuckets && starts[b] != cuts.back()))
      cuts.push_back(starts[b]);
  for (size_t i = 0; i < n; ++i) distributed[starts[bucket_of[i]]++] = first[i];
  std::copy(distributed.get(), distributed.get() + n, first);
  run_each(pool, cuts.size() - 1,
           [&](size_t r) { tailsort(first + cuts[r], first + cuts[r + 1], bytes); });
}

// Multikey quicksort of strings by their reversed characters.
//
// Each key carries a chunk: the next kChunkChars characters from the end
// (from the range's depth on), each stored as its value plus one in 9 bits,
// with 0 past the string's first character. Comparing chunks as numbers
// compares those characters in order with an ended string first, so a range
// is partitioned on whole chunks, and only a range whose keys share a chunk
// goes kChunkChars characters deeper (reloading the chunks once).
#include "support/tailsort.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tailsort_detail {

namespace {

constexpr uint32_t kChunkChars = 7;  // 7 × 9 bits fit in 63
constexpr uint64_t kCharMask = 0x1ff;

// Below this many keys a range is finished by insertion sort.
constexpr std::ptrdiff_t kSmallRange = 12;

struct Range {
  Key *first;
  Key *last;
  uint32_t depth;    // the keys agree on this many last characters
  bool chunks_valid;  // the keys' chunks start at `depth`
};

uint64_t chunk_at(const Key &k, uint32_t depth) {
  uint64_t chunk = 0;
  for (uint32_t i = 0; i < kChunkChars; ++i) {
    const uint32_t d = depth + i;
    const uint64_t c = d < k.length ? uint64_t{k.end[-1 - static_cast<std::ptrdiff_t>(d)]} + 1 : 0;
    chunk = (chunk << 9) | c;
  }
  return chunk;
}

// A chunk that holds the end of its string (its last character slot is 0).
bool ends_string(uint64_t chunk) { return (chunk & kCharMask) == 0; }

// Order of two keys whose chunks at `depth` are loaded.
bool less_from(const Key &a, const Key &b, uint32_t depth) {
  uint64_t ca = a.chunk, cb = b.chunk;
  for (;;) {
    if (ca != cb) return ca < cb;
    if (ends_string(ca)) return false;  // equal strings
    depth += kChunkChars;
    ca = chunk_at(a, depth);
    cb = chunk_at(b, depth);
  }
}

void insertion_sort(Key *first, Key *last, uint32_t depth) {
  for (Key *i = first + 1; i < last; ++i) {
    const Key k = *i;
    Key *j = i;
    for (; j > first && less_from(k, j[-1], depth); --j) *j = j[-1];
    *j = k;
  }
}

uint64_t median_of_three(uint64_t a, uint64_t b, uint64_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

bool sort_keys(Key *first, Key *last) try {
  // An explicit stack: long shared endings would nest the equal ranges
  // one level per chunk.
  std::vector<Range> pending{{first, last, 0, false}};
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    if (r.last - r.first < 2) continue;
    if (!r.chunks_valid)
      for (Key *k = r.first; k < r.last; ++k) k->chunk = chunk_at(*k, r.depth);
    if (r.last - r.first < kSmallRange) {
      insertion_sort(r.first, r.last, r.depth);
      continue;
    }
    const uint64_t pivot = median_of_three(r.first->chunk, r.first[(r.last - r.first) / 2].chunk,
                                           r.last[-1].chunk);
    // Three-way partition: [first, lt) below, [lt, gt) equal, [gt, last) above.
    Key *lt = r.first, *i = r.first, *gt = r.last;
    while (i < gt) {
      const uint64_t c = i->chunk;
      if (c < pivot)
        std::swap(*lt++, *i++);
      else if (c > pivot)
        std::swap(*i, *--gt);
      else
        ++i;
    }
    pending.push_back({r.first, lt, r.depth, true});
    pending.push_back({gt, r.last, r.depth, true});
    // Keys whose shared chunk holds their end are equal strings.
    if (!ends_string(pivot)) pending.push_back({lt, gt, r.depth + kChunkChars, false});
  }
  return true;
} catch (const std::bad_alloc &) {
  return false;
}

}  // namespace tailsort_detail

// Multikey quicksort of strings by their reversed characters.
//
// Each key carries a chunk: the next kChunkChars characters from the end
// (from the range's depth on), each stored as its value plus one in 9 bits,
// with 0 past the string's first character. Comparing chunks as numbers
// compares those characters in order with an ended string first, so a range
// is partitioned on whole chunks, and only a range whose keys share a chunk
// goes kChunkChars characters deeper (reloading the chunks once). Large
// ranges are ordered on their chunks by a radix sort, smaller ones by a
// three-way quicksort.
#include "support/tailsort.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace tailsort_detail {

namespace {

constexpr uint32_t kChunkChars = 7;  // 7 × 9 bits fit in 63
constexpr uint64_t kCharMask = 0x1ff;

// Below this many keys a range is finished by insertion sort.
constexpr std::ptrdiff_t kSmallRange = 12;

// From this many keys on a range is sorted on its chunks by a radix sort:
// a quicksort moves every key once per level, about log2(n) times, the
// radix sort once per digit.
constexpr std::ptrdiff_t kRadixRange = 1024;
constexpr int kDigitBits = 11;
constexpr int kDigits = (63 + kDigitBits - 1) / kDigitBits;
constexpr uint32_t kDigitValues = uint32_t{1} << kDigitBits;

// Scratch space of the radix sort: one bucket count per value of each digit
// and room for the keys of the largest range.
struct RadixSpace {
  std::vector<uint32_t> counts;
  std::vector<Key> keys;
};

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

// Sorts [first, last) by chunk, least significant digit first; a digit that
// all keys share needs no pass.
void radix_sort(Key *first, Key *last, RadixSpace &space) {
  const auto n = static_cast<uint32_t>(last - first);
  if (space.keys.size() < n) space.keys.resize(n);
  space.counts.assign(size_t{kDigits} * kDigitValues, 0);
  for (const Key *k = first; k < last; ++k)
    for (int d = 0; d < kDigits; ++d)
      ++space.counts[d * kDigitValues + ((k->chunk >> (d * kDigitBits)) & (kDigitValues - 1))];
  Key *from = first, *to = space.keys.data();
  for (int d = 0; d < kDigits; ++d) {
    uint32_t *count = space.counts.data() + d * kDigitValues;
    const int shift = d * kDigitBits;
    if (count[(first->chunk >> shift) & (kDigitValues - 1)] == n) continue;
    uint32_t sum = 0;
    for (uint32_t v = 0; v < kDigitValues; ++v) sum += std::exchange(count[v], sum);
    for (const Key *k = from; k < from + n; ++k)
      to[count[(k->chunk >> shift) & (kDigitValues - 1)]++] = *k;
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + n, first);
}

}  // namespace

bool sort_keys(Key *first, Key *last) try {
  // An explicit stack: long shared endings would nest the equal ranges
  // one level per chunk.
  std::vector<Range> pending{{first, last, 0, false}};
  RadixSpace space;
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
    if (r.last - r.first >= kRadixRange) {
      radix_sort(r.first, r.last, space);
      // Each run of one chunk goes deeper, unless the chunk holds the end
      // of its (then equal) strings.
      for (Key *run = r.first; run < r.last;) {
        Key *end = run + 1;
        while (end < r.last && end->chunk == run->chunk) ++end;
        if (end - run > 1 && !ends_string(run->chunk))
          pending.push_back({run, end, r.depth + kChunkChars, false});
        run = end;
      }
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

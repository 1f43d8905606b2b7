// Whether two sections of ELF inputs define the same symbols: what decides
// whether a link-once section and a single-member group replace each other,
// and which member of a kept group stands for a discarded group member.
// Each input's defined symbols are grouped by section once and kept, with
// what the matches learn, until the final link ends.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr const char *kSource = "zem/elflink-symbol-match";

struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};
using BucketBlock = std::unique_ptr<elf_symbol_buckets, FreeDeleter>;
using RawSymbols = std::unique_ptr<zem_elf_raw_symbol, FreeDeleter>;

// The bucket caches of the inputs, alive until the final link releases them.
std::unordered_map<const zem_file *, BucketBlock> &bucket_cache() {
  static std::unordered_map<const zem_file *, BucketBlock> cache;
  return cache;
}

// The symbols of one section of an input, from its buckets or its raw table.
struct SectionSymbols {
  std::vector<elf_named_symbol> list;
  bool names_ok = true;
};

const elf_symbol_bucket *find_bucket(const elf_symbol_buckets *buckets, uint32_t index) {
  const elf_symbol_bucket *begin = buckets + 1;
  const elf_symbol_bucket *end = begin + buckets[0].count;
  const elf_symbol_bucket *it = std::lower_bound(
      begin, end, index,
      [](const elf_symbol_bucket &b, uint32_t wanted) { return b.section_index < wanted; });
  return it != end && it->section_index == index ? it : nullptr;
}

const char *symbol_name(zem_file *input, uint32_t offset) {
  return zem_elf_string_or_empty(input, zem_elf_data(input)->symtab_header.sh_link, offset);
}

void add_named(zem_file *input, SectionSymbols *out, uint32_t name, uint8_t info, uint8_t other) {
  const char *text = symbol_name(input, name);
  // A name that cannot be read makes the sections count as different.
  if (text == nullptr) {
    out->names_ok = false;
    return;
  }
  out->list.push_back({text, info, other});
}

SectionSymbols from_bucket(zem_file *input, const elf_symbol_bucket *bucket) {
  SectionSymbols out;
  out.list.reserve(bucket->count);
  for (uint32_t i = 0; i < bucket->count && out.names_ok; ++i)
    add_named(input, &out, bucket->first[i].name, bucket->first[i].info, bucket->first[i].other);
  return out;
}

SectionSymbols from_raw(zem_file *input, const zem_elf_raw_symbol *symbols, uint32_t count,
                        uint32_t index) {
  SectionSymbols out;
  for (uint32_t i = 0; i < count && out.names_ok; ++i)
    if (symbols[i].st_shndx == index)
      add_named(input, &out, symbols[i].st_name, symbols[i].st_info, symbols[i].st_other);
  return out;
}

bool same_symbols(SectionSymbols a, SectionSymbols b) {
  if (!a.names_ok || !b.names_ok || a.list.empty() || a.list.size() != b.list.size())
    return false;
  elf_sort_symbols_by_name(a.list);
  elf_sort_symbols_by_name(b.list);
  return elf_same_sorted_symbols(a.list, b.list);
}

// The sorted symbols of sections met as the first (kept) side of a match
// with both bucket caches present. One kept group member is matched against
// the copies discarded in every later input, so its list is built and sorted
// once. Lives as long as the bucket caches it was read from; a list whose
// names could not all be read is not kept, so every call reports it again.
std::unordered_map<const zem_section_record *, std::vector<elf_named_symbol>> &sorted_cache() {
  static std::unordered_map<const zem_section_record *, std::vector<elf_named_symbol>> cache;
  return cache;
}

const std::vector<elf_named_symbol> *sorted_of(const zem_section_record *section) {
  const auto known = sorted_cache().find(section);
  return known != sorted_cache().end() ? &known->second : nullptr;
}

// The fast path of the matcher, on both inputs' bucket caches.
bool match_buckets(zem_section_record *a, uint32_t ia, const elf_symbol_buckets *ba,
                   zem_section_record *b, uint32_t ib, const elf_symbol_buckets *bb) {
  auto known = sorted_cache().find(a);
  const bool cached_a = known != sorted_cache().end();
  const elf_symbol_bucket *bucket_a = cached_a ? nullptr : find_bucket(ba, ia);
  const elf_symbol_bucket *bucket_b = find_bucket(bb, ib);
  const size_t count_a = cached_a             ? known->second.size()
                         : bucket_a != nullptr ? bucket_a->count
                                               : 0;
  if (bucket_b == nullptr || count_a == 0 || bucket_b->count != count_a) return false;
  // b's names are read before a's, so that unreadable names are reported in
  // the same order whether a's list is cached or not.
  SectionSymbols sb = from_bucket(b->owner, bucket_b);
  if (!cached_a) {
    SectionSymbols sa = from_bucket(a->owner, bucket_a);
    if (!sa.names_ok) return false;
    elf_sort_symbols_by_name(sa.list);
    known = sorted_cache().emplace(a, std::move(sa.list)).first;
  }
  if (!sb.names_ok) return false;
  elf_sort_symbols_by_name(sb.list);
  return elf_same_sorted_symbols(known->second, sb.list);
}

RawSymbols read_symbols(zem_file *input) {
  return RawSymbols(zem_elf_get_elf_syms(input, &zem_elf_data(input)->symtab_header,
                                         elf_matcher_symbol_count(input), 0, nullptr, nullptr,
                                         nullptr));
}

elf_symbol_buckets *cached(const zem_file *input) {
  auto it = bucket_cache().find(input);
  return it != bucket_cache().end() ? it->second.get() : nullptr;
}

// The places of the defined symbols in the table, by section index and in
// table order within one index. Indexes below a bound set by the table's
// size are counted into place; the others (reserved indexes, and any past
// the sections an input can have) are few and sorted after them.
std::vector<uint32_t> by_section_index(uint32_t count, const zem_elf_raw_symbol *symbols) {
  const uint64_t bound = uint64_t{count} * 4 + 64;
  std::vector<uint32_t> starts;  // of each index counted: its size, then its next place
  std::vector<uint64_t> rare;    // index above, place below
  uint32_t counted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = symbols[i].st_shndx;
    if (index == 0) continue;
    if (index < bound) {
      if (index >= starts.size()) starts.resize(index + 1);
      ++starts[index];
      ++counted;
    } else {
      rare.push_back(uint64_t{index} << 32 | i);
    }
  }
  uint32_t place = 0;
  for (uint32_t &start : starts) place += std::exchange(start, place);
  std::vector<uint32_t> order(counted + rare.size());
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = symbols[i].st_shndx;
    if (index != 0 && index < bound) order[starts[index]++] = i;
  }
  std::sort(rare.begin(), rare.end());
  for (size_t k = 0; k < rare.size(); ++k) order[counted + k] = static_cast<uint32_t>(rare[k]);
  return order;
}

// The names of an input whose symbols were just grouped are compared next,
// for each of its sections discarded in favour of a kept copy: the string
// table, already loaded, is fetched on the way.
void fetch_names(const zem_file *input) {
  const zem_elf_file_data *data = zem_elf_data(input);
  const uint32_t link = data->symtab_header.sh_link;
  if (data->section_headers == nullptr || link >= data->section_count) return;
  const zem_elf_section_header *table = data->section_headers[link];
  if (table == nullptr || table->contents == nullptr) return;
  constexpr uint64_t kLine = 64;
  constexpr uint64_t kMostFetched = uint64_t{1} << 18;
  const uint64_t bytes = std::min<uint64_t>(table->sh_size, kMostFetched);
  for (uint64_t at = 0; at < bytes; at += kLine) __builtin_prefetch(table->contents + at);
}

elf_symbol_buckets *cache(const zem_file *input, uint32_t count, const zem_elf_raw_symbol *raw) {
  elf_symbol_buckets *built = elf_build_symbol_buckets(count, raw);
  if (built != nullptr) {
    bucket_cache()[input] = BucketBlock(built);
    fetch_names(input);
  }
  return built;
}

// ---- kept groups ----
//
// One kept group is matched against its discarded copies in every later
// input, and reading its members' records and caches anew for each copy
// waits on memory long left. What a match reads of a member stays the same
// until the caches are released, so it is read once; a member whose symbols
// are not in the caches yet is matched by the full matcher, which may read
// them (and report what it cannot read), and noted afterwards.

// A member of a kept group, as the matcher sees it.
struct KeptMember {
  zem_section_record *section;
  uint32_t type;   // its section type
  uint32_t count;  // its defined symbols; 0 when it can match nothing
  // Its symbols sorted by name, once a match has made them.
  const std::vector<elf_named_symbol> *sorted;
};

// The members of a kept group from its first one, as far as they could be
// noted; `complete` once every member of the ring is.
struct KeptGroup {
  std::vector<KeptMember> members;
  bool complete = false;
};

std::unordered_map<const zem_section_record *, KeptGroup> &kept_groups() {
  static std::unordered_map<const zem_section_record *, KeptGroup> groups;
  return groups;
}

// The member as the full matcher would find it, when that reads nothing
// but its records and the caches.
std::optional<KeptMember> note_member(zem_section_record *member) {
  zem_file *input = member->owner;
  const zem_elf_section_extra *extra = zem_elf_section_data(member);
  if (input == nullptr || !zem_elf_is_elf_handle(input) || extra == nullptr)
    return KeptMember{member, 0, 0, nullptr};
  const uint32_t type = extra->header.sh_type;
  const uint32_t index = zem_elf_section_index_of(input, member);
  if (!elf_matcher_valid_index(index) || elf_matcher_symbol_count(input) == 0)
    return KeptMember{member, type, 0, nullptr};
  const elf_symbol_buckets *buckets = cached(input);
  if (buckets == nullptr) return std::nullopt;
  const elf_symbol_bucket *bucket = find_bucket(buckets, index);
  return KeptMember{member, type, bucket != nullptr ? bucket->count : 0, sorted_of(member)};
}

// The discarded section matched against the members of a kept group. Its
// names are read once, when a member first gets as far as comparing them.
struct DiscardedCopy {
  zem_section_record *section;
  uint32_t type;
  const elf_symbol_bucket *bucket;
  std::vector<elf_named_symbol> sorted;
  bool read = false;
  bool unreadable = false;
};

// The copy, when its input's buckets are cached and the full matcher would
// take its fast path against any member whose input's are.
std::optional<DiscardedCopy> discarded_copy(zem_section_record *section) {
  zem_file *input = section->owner;
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (input == nullptr || !zem_elf_is_elf_handle(input) || extra == nullptr) return std::nullopt;
  const uint32_t index = zem_elf_section_index_of(input, section);
  const elf_symbol_buckets *buckets = cached(input);
  if (!elf_matcher_valid_index(index) || elf_matcher_symbol_count(input) == 0 || buckets == nullptr)
    return std::nullopt;
  return DiscardedCopy{section, extra->header.sh_type, find_bucket(buckets, index), {}};
}

// zem_elf_match_section_symbols(member, copy) from what is noted.
bool match_noted(KeptMember &member, DiscardedCopy &copy, zem_link_params *params) {
  if (member.type != copy.type || member.count == 0 || copy.bucket == nullptr ||
      copy.bucket->count != member.count)
    return false;
  // The full matcher sorts the member's symbols, or reports again each time
  // the copy's names cannot be read.
  if (member.sorted == nullptr || copy.unreadable) {
    const bool same = zem_elf_match_section_symbols(member.section, copy.section, params);
    member.sorted = sorted_of(member.section);
    return same;
  }
  if (!copy.read) {
    SectionSymbols symbols = from_bucket(copy.section->owner, copy.bucket);
    copy.read = true;
    copy.unreadable = !symbols.names_ok;
    if (copy.unreadable) return false;
    copy.sorted = std::move(symbols.list);
    elf_sort_symbols_by_name(copy.sorted);
  }
  return elf_same_sorted_symbols(*member.sorted, copy.sorted);
}

// The first member of `group` that the full matcher finds to define the
// same symbols as `section`, asking it of each member around the ring.
zem_section_record *match_one_by_one(zem_section_record *group, zem_section_record *section,
                                     zem_link_params *params) {
  zem_section_record *first = elf_next_in_group(group);
  for (zem_section_record *m = first; m != nullptr;) {
    if (zem_elf_match_section_symbols(m, section, params)) return m;
    m = elf_next_in_group(m);
    if (m == first) break;
  }
  return nullptr;
}

}  // namespace

int elf_cmp_symbol_names(const char *a, const char *b) { return strcmp(a, b); }

void elf_sort_symbols_by_name(std::span<elf_named_symbol> symbols) {
  std::sort(symbols.begin(), symbols.end(),
            [](const elf_named_symbol &x, const elf_named_symbol &y) {
              return elf_cmp_symbol_names(x.name, y.name) < 0;
            });
}

// Equal position by position.
bool elf_same_sorted_symbols(std::span<const elf_named_symbol> a,
                             std::span<const elf_named_symbol> b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const elf_named_symbol &x = a[i];
    const elf_named_symbol &y = b[i];
    if (x.info != y.info || x.other != y.other || strcmp(x.name, y.name) != 0) return false;
  }
  return true;
}

elf_symbol_buckets *elf_build_symbol_buckets(uint32_t count, const zem_elf_raw_symbol *symbols) {
  const std::vector<uint32_t> order = by_section_index(count, symbols);
  const auto index_at = [&](size_t i) { return symbols[order[i]].st_shndx; };
  uint32_t buckets = 0;
  for (size_t i = 0; i < order.size(); ++i)
    if (i == 0 || index_at(i) != index_at(i - 1)) ++buckets;

  const size_t heads_bytes = sizeof(elf_symbol_bucket) * (buckets + 1);
  const size_t bytes = heads_bytes + sizeof(elf_compact_symbol) * order.size();
  auto *block = static_cast<uint8_t *>(malloc(bytes));
  if (block == nullptr) return nullptr;
  auto *heads = reinterpret_cast<elf_symbol_bucket *>(block);
  auto *compact = reinterpret_cast<elf_compact_symbol *>(block + heads_bytes);
  heads[0] = {nullptr, buckets, 0};
  elf_symbol_bucket *head = heads;
  for (size_t i = 0; i < order.size(); ++i) {
    const zem_elf_raw_symbol &s = symbols[order[i]];
    if (i == 0 || s.st_shndx != index_at(i - 1)) *++head = {&compact[i], 0, s.st_shndx};
    compact[i] = {s.st_name, s.st_info, s.st_other};
    ++head->count;
  }
  ZEM_ASSERT(kSource, head == heads + buckets);
  return heads;
}

void zem_elf_release_symbol_buckets() {
  kept_groups().clear();
  sorted_cache().clear();
  bucket_cache().clear();
}

bool zem_elf_match_section_symbols(zem_section_record *a, zem_section_record *b,
                                   zem_link_params *params) {
  zem_file *fa = a->owner;
  zem_file *fb = b->owner;
  if (fa == nullptr || fb == nullptr || !zem_elf_is_elf_handle(fa) || !zem_elf_is_elf_handle(fb))
    return false;
  const zem_elf_section_extra *xa = zem_elf_section_data(a);
  const zem_elf_section_extra *xb = zem_elf_section_data(b);
  if (xa == nullptr || xb == nullptr || xa->header.sh_type != xb->header.sh_type) return false;
  const uint32_t ia = zem_elf_section_index_of(fa, a);
  const uint32_t ib = zem_elf_section_index_of(fb, b);
  if (!elf_matcher_valid_index(ia) || !elf_matcher_valid_index(ib)) return false;
  const uint32_t ca = elf_matcher_symbol_count(fa);
  const uint32_t cb = elf_matcher_symbol_count(fb);
  if (ca == 0 || cb == 0) return false;

  const bool keep = !params->reduce_memory_overheads;
  elf_symbol_buckets *ba = cached(fa);
  RawSymbols raw_a;
  RawSymbols raw_b;
  if (ba == nullptr) {
    raw_a = read_symbols(fa);
    if (raw_a == nullptr) return false;
    if (keep) ba = cache(fa, ca, raw_a.get());
  }
  // Looked up only now: for two sections of one input, caching the buckets
  // of the second would replace (and free) the block the first points to.
  elf_symbol_buckets *bb = fb == fa ? ba : cached(fb);
  if (ba == nullptr || bb == nullptr) {
    raw_b = read_symbols(fb);
    if (raw_b == nullptr) return false;
    if (bb == nullptr && ba != nullptr && keep) bb = cache(fb, cb, raw_b.get());
  }

  if (ba != nullptr && bb != nullptr) return match_buckets(a, ia, ba, b, ib, bb);
  if (raw_a == nullptr) {
    raw_a = read_symbols(fa);
    if (raw_a == nullptr) return false;
  }
  // b's names are read first, as on the fast path.
  SectionSymbols sb = from_raw(fb, raw_b.get(), cb, ib);
  return same_symbols(from_raw(fa, raw_a.get(), ca, ia), std::move(sb));
}

zem_section_record *zem_elf_matching_group_member(zem_section_record *group,
                                                  zem_section_record *section,
                                                  zem_link_params *params) {
  std::optional<DiscardedCopy> copy = discarded_copy(section);
  if (!copy) return match_one_by_one(group, section, params);
  KeptGroup &kept = kept_groups()[group];
  for (KeptMember &member : kept.members)
    if (match_noted(member, *copy, params)) return member.section;
  if (kept.complete) return nullptr;
  // On around the ring from the last member noted, noting the members as
  // long as none is left out.
  zem_section_record *first = elf_next_in_group(group);
  zem_section_record *m =
      kept.members.empty() ? first : elf_next_in_group(kept.members.back().section);
  if (!kept.members.empty() && m == first) m = nullptr;
  bool noting = true;
  while (m != nullptr) {
    const bool same = zem_elf_match_section_symbols(m, section, params);
    if (noting) {
      const std::optional<KeptMember> noted = note_member(m);
      noting = noted.has_value();
      if (noting) kept.members.push_back(*noted);
    }
    if (same) return m;
    m = elf_next_in_group(m);
    if (m == first) break;
  }
  kept.complete = noting;
  return nullptr;
}

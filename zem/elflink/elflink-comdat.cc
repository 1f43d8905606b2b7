// Link-once sections and COMDAT groups: the first copy of each key met in
// link order stays, later copies get *ABS* as output section and remember
// the kept copy. A single-member group and a link-once section with the
// same key replace each other when they define the same symbols.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/linker_services.h"
#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr const char *kSource = "zem/elflink-comdat";
constexpr std::string_view kLinkonce = ".vok.linkonce.";
constexpr std::string_view kLinkonceText = ".vok.linkonce.t.";
constexpr std::string_view kLinkonceReadonly = ".vok.linkonce.r.";
constexpr uint32_t kSymbolSize = 16;
// Widened indexes from here on are reserved values, not sections.
constexpr uint32_t kFirstReservedIndex = 0xfffffeff;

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

bool starts_with(const char *name, std::string_view prefix) {
  return strncmp(name, prefix.data(), prefix.size()) == 0;
}

bool is_group_section(const zem_section_record *s) { return (s->flags & ZEM_SEC_GROUP) != 0; }

zem_section_record *first_member(const zem_section_record *group) {
  const zem_elf_section_extra *extra = zem_elf_section_data(group);
  return extra != nullptr ? extra->next_in_group : nullptr;
}

bool is_group_member(const zem_section_record *s) {
  return !is_group_section(s) && first_member(s) != nullptr;
}

bool single_member(const zem_section_record *group) {
  const zem_section_record *first = first_member(group);
  return first != nullptr && first_member(first) == first;
}

void discard(zem_section_record *s, zem_section_record *kept) {
  s->output_section = &zem_abs_section;
  s->kept_section = kept;
}

const char *key_of(const zem_section_record *s) {
  if (is_group_section(s)) {
    const zem_section_record *first = first_member(s);
    if (first != nullptr && zem_elf_section_data(first)->group.name != nullptr)
      return zem_elf_section_data(first)->group.name;
  }
  if (starts_with(s->name, kLinkonce)) {
    if (const char *dot = strchr(s->name + kLinkonce.size(), '.')) return dot + 1;
  }
  return s->name;
}

// Every member of `group`, from its first one once around the ring.
void discard_members(zem_section_record *group, zem_section_record *kept) {
  zem_section_record *first = first_member(group);
  zem_section_record *member = first;
  while (member != nullptr) {
    discard(member, kept);
    member = first_member(member);
    if (member == first) break;
  }
}

// Steps after no earlier copy matched outright.
void apply_single_member_rule(zem_section_record *section, zem_linkonce_entry *entry,
                              zem_link_params *params) {
  if (is_group_section(section)) {
    if (!single_member(section)) return;
    zem_section_record *member = first_member(section);
    for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
      if (is_group_section(l->section) ||
          !zem_elf_match_section_symbols(l->section, member, params))
        continue;
      discard(member, l->section);
      section->output_section = &zem_abs_section;
      return;
    }
    return;
  }
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    if (!is_group_section(l->section) || !single_member(l->section)) continue;
    zem_section_record *member = first_member(l->section);
    if (!zem_elf_match_section_symbols(member, section, params)) continue;
    discard(section, member);
    return;
  }
}

// Read-only link-once data goes with the link-once text of the same key.
void apply_readonly_rule(zem_section_record *section, zem_linkonce_entry *entry) {
  if (is_group_section(section) || !starts_with(section->name, kLinkonceReadonly)) return;
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    if (is_group_section(l->section) || !starts_with(l->section->name, kLinkonceText)) continue;
    if (l->section->owner != section->owner) discard(section, nullptr);
    return;
  }
}

// ---- symbol matching ----

struct NamedSymbol {
  const char *name;
  uint8_t info;
  uint8_t other;
};

// The symbols of one section of an input, from its buckets or its raw table.
struct SectionSymbols {
  std::vector<NamedSymbol> list;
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

void sort_by_name(std::vector<NamedSymbol> *list) {
  std::sort(list->begin(), list->end(), [](const NamedSymbol &x, const NamedSymbol &y) {
    return elf_cmp_symbol_names(x.name, y.name) < 0;
  });
}

// Two lists sorted by name: equal position by position.
bool same_sorted(const std::vector<NamedSymbol> &a, const std::vector<NamedSymbol> &b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const NamedSymbol &x = a[i];
    const NamedSymbol &y = b[i];
    if (x.info != y.info || x.other != y.other || strcmp(x.name, y.name) != 0) return false;
  }
  return true;
}

bool same_symbols(SectionSymbols a, SectionSymbols b) {
  if (!a.names_ok || !b.names_ok || a.list.empty() || a.list.size() != b.list.size())
    return false;
  sort_by_name(&a.list);
  sort_by_name(&b.list);
  return same_sorted(a.list, b.list);
}

// The sorted symbols of sections met as the first (kept) side of a match
// with both bucket caches present. One kept group member is matched against
// the copies discarded in every later input, so its list is built and sorted
// once. Lives as long as the bucket caches it was read from; a list whose
// names could not all be read is not kept, so every call reports it again.
std::unordered_map<const zem_section_record *, std::vector<NamedSymbol>> &sorted_cache() {
  static std::unordered_map<const zem_section_record *, std::vector<NamedSymbol>> cache;
  return cache;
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
    sort_by_name(&sa.list);
    known = sorted_cache().emplace(a, std::move(sa.list)).first;
  }
  if (!sb.names_ok) return false;
  sort_by_name(&sb.list);
  return same_sorted(known->second, sb.list);
}

uint32_t symbol_count(const zem_file *input) {
  return zem_elf_data(input)->symtab_header.sh_size / kSymbolSize;
}

RawSymbols read_symbols(zem_file *input) {
  return RawSymbols(zem_elf_get_elf_syms(input, &zem_elf_data(input)->symtab_header,
                                         symbol_count(input), 0, nullptr, nullptr, nullptr));
}

elf_symbol_buckets *cached(const zem_file *input) {
  auto it = bucket_cache().find(input);
  return it != bucket_cache().end() ? it->second.get() : nullptr;
}

elf_symbol_buckets *cache(const zem_file *input, uint32_t count, const zem_elf_raw_symbol *raw) {
  elf_symbol_buckets *built = elf_build_symbol_buckets(count, raw);
  if (built != nullptr) bucket_cache()[input] = BucketBlock(built);
  return built;
}

}  // namespace

bool elf_cmp_symbol_section_index(const zem_elf_raw_symbol *a, const zem_elf_raw_symbol *b) {
  return a->st_shndx < b->st_shndx;
}

int elf_cmp_symbol_names(const char *a, const char *b) { return strcmp(a, b); }

elf_symbol_buckets *elf_build_symbol_buckets(uint32_t count, const zem_elf_raw_symbol *symbols) {
  std::vector<const zem_elf_raw_symbol *> defined;
  defined.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    if (symbols[i].st_shndx != 0) defined.push_back(&symbols[i]);
  std::stable_sort(defined.begin(), defined.end(), elf_cmp_symbol_section_index);
  uint32_t buckets = 0;
  for (size_t i = 0; i < defined.size(); ++i)
    if (i == 0 || defined[i]->st_shndx != defined[i - 1]->st_shndx) ++buckets;

  const size_t heads_bytes = sizeof(elf_symbol_bucket) * (buckets + 1);
  const size_t bytes = heads_bytes + sizeof(elf_compact_symbol) * defined.size();
  auto *block = static_cast<uint8_t *>(malloc(bytes));
  if (block == nullptr) return nullptr;
  auto *heads = reinterpret_cast<elf_symbol_bucket *>(block);
  auto *compact = reinterpret_cast<elf_compact_symbol *>(block + heads_bytes);
  heads[0] = {nullptr, buckets, 0};
  elf_symbol_bucket *head = heads;
  for (size_t i = 0; i < defined.size(); ++i) {
    const zem_elf_raw_symbol *s = defined[i];
    if (i == 0 || s->st_shndx != defined[i - 1]->st_shndx) *++head = {&compact[i], 0, s->st_shndx};
    compact[i] = {s->st_name, s->st_info, s->st_other};
    ++head->count;
  }
  ZEM_ASSERT(kSource, head == heads + buckets);
  return heads;
}

void zem_elf_release_symbol_buckets() {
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
  auto valid = [](uint32_t index) { return index != 0 && index < kFirstReservedIndex; };
  if (!valid(ia) || !valid(ib)) return false;
  const uint32_t ca = symbol_count(fa);
  const uint32_t cb = symbol_count(fb);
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
  zem_section_record *first = first_member(group);
  for (zem_section_record *m = first; m != nullptr;) {
    if (zem_elf_match_section_symbols(m, section, params)) return m;
    m = first_member(m);
    if (m == first) break;
  }
  return nullptr;
}

bool _zem_elf_check_already_linked(zem_file *, zem_section_record *section,
                                   zem_link_params *params) {
  if (zem_is_abs_section(section->output_section) || (section->flags & ZEM_SEC_LINK_ONCE) == 0 ||
      is_group_member(section))
    return false;
  if (zem_linkonce_table.buckets == nullptr && !zem_already_linked_table_setup()) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  zem_linkonce_entry *entry = zem_already_linked_find_or_add(key_of(section));
  if (entry == nullptr) {
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
    return false;
  }

  const bool group = is_group_section(section);
  for (zem_linkonce_link *l = entry->first; l != nullptr; l = l->next) {
    const bool same_kind =
        l->group == group && (group || strcmp(l->section->name, section->name) == 0);
    if (!same_kind && !l->from_plugin_file) continue;
    if (!_zem_handle_already_linked(section, l, params)) return false;
    if (group) discard_members(section, l->section);
    return true;
  }

  apply_single_member_rule(section, entry, params);
  if (!zem_is_abs_section(section->output_section)) apply_readonly_rule(section, entry);
  if (!zem_already_linked_record_section(entry, section))
    params->callbacks->on_error_message("%F%P: already_linked_table: %E\n");
  return zem_is_abs_section(section->output_section);
}

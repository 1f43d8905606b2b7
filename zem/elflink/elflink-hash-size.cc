// Sizing `.dynsym`, `.vok.version`, `.hash` and `.vok.hash` once the dynamic
// symbols are known, building the whole `.vok.hash` (its symbols renumbered
// so that each bucket's symbols follow each other), finishing `.dynstr` and
// turning every recorded string index into its offset.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/elflink/elflink-dynamic-list.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr const char *kSource = "elflink-hash-size.cc";
// The four header words: bucket count, index of the first hashed symbol, Bloom word count and
// second Bloom shift.
constexpr uint32_t kVokHeaderSize = 16;
constexpr uint32_t kVokBloomShift = 5;  // log2 of the 32-bit Bloom word
constexpr uint32_t kVerdefSize = 20;
constexpr uint32_t kVerdauxSize = 8;
constexpr uint32_t kVerneedSize = 16;
constexpr uint32_t kVernauxSize = 16;

// The name that a hash section hashes: the part before the version.
std::string_view unversioned_name(const zem_elf_link_symbol *h) {
  std::string_view name = h->root.root.string;
  if (h->version_state == ZEM_ELF_VERSION_DEFAULT || h->version_state == ZEM_ELF_VERSION_HIDDEN)
    name = name.substr(0, name.find('@'));
  return name;
}

// The hash functions take a C string, so a name cut at its version is copied to get a terminator;
// an uncut name is hashed where it stands. A versioned foo@@V2 is hashed as foo.
template <typename F>
uint32_t hash_of(const zem_elf_link_symbol *h, F hash) {
  const std::string_view name = unversioned_name(h);
  if (name.size() == strlen(h->root.root.string)) return hash(h->root.root.string);
  return hash(std::string(name).c_str());
}

// A missing section is reported here and comes back as null; the callers then leave that section
// out and carry on without failing.
zem_section_record *owner_section(zem_elf_link_table *table, const char *name) {
  zem_section_record *s = zem_find_linker_created_section(table->dynamic_owner, name);
  if (s == nullptr) _zem_report_assertion(kSource, __LINE__);
  return s;
}

bool give_zeroed_contents(zem_file *output, zem_section_record *section, uint64_t size) {
  section->size = static_cast<uint32_t>(size);
  // One byte is asked for when size is 0, so that a null result means only that the allocation
  // failed.
  section->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, size != 0 ? size : 1));
  return section->contents != nullptr;
}

void put32(const zem_file *output, uint8_t *place, uint32_t value) {
  output->target->write_header_32(value, place);
}

// ---- `.hash` ----

struct SysvWalk {
  std::vector<uint32_t> codes;
};

// Collects a hash for each symbol with a dynamic index; -1 marks a symbol that has none. The list
// in the walk serves the bucket choice, while the copy on the symbol outlives it.
bool elf_collect_sysv_hash(zem_link_hash_entry *entry, void *argument) {
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->dynsym_index == -1) return true;
  const uint32_t code = hash_of(h, zem_elf_sysv_hash);
  h->alias_or_hash.hash = code;
  static_cast<SysvWalk *>(argument)->codes.push_back(code);
  return true;
}

// size is the section's sh_entsize, as the width of a `.hash` word depends on the target; a width
// other than 1, 2, 4 or 8 aborts.
void write_hash_word(const zem_file *output, uint8_t *place, uint32_t size, uint32_t value) {
  const zem_target_record *t = output->target;
  switch (size) {
    case 1: *place = static_cast<uint8_t>(value); break;
    case 2: t->write_header_16(static_cast<uint16_t>(value), place); break;
    case 4: t->write_header_32(value, place); break;
    case 8: t->write_header_64(value, place); break;
    default: ZEM_ABORT(kSource, "write_hash_word");
  }
}

bool size_sysv_hash(zem_file *output, zem_link_params *params, zem_elf_link_table *table,
                    uint32_t symbol_count) {
  SysvWalk walk;
  elf_walk_dynamic_symbols(table, elf_collect_sysv_hash, &walk);
  const uint32_t buckets = elf_choose_bucket_count(params, walk.codes.data(),
                                                   static_cast<uint32_t>(walk.codes.size()), false);
  if (buckets == 0) return false;
  table->hash_bucket_count = buckets;
  zem_section_record *hash = owner_section(table, ".hash");
  if (hash == nullptr) return true;
  const uint32_t entry_size = zem_elf_section_data(hash)->header.sh_entsize;
  // Two leading words, one per bucket and one chain word per dynamic symbol, index 0 included:
  // with 4-byte words, 3 buckets and 10 symbols, 4 * (2 + 3 + 10) = 60 bytes. Only the two leading
  // words are filled in here; the rest stays zero.
  if (!give_zeroed_contents(output, hash,
                            uint64_t{entry_size} * (2 + uint64_t{buckets} + symbol_count)))
    return false;
  write_hash_word(output, hash->contents, entry_size, buckets);
  write_hash_word(output, hash->contents + entry_size, entry_size, symbol_count);
  return true;
}

// ---- `.vok.hash` ----

struct VokWalk {
  zem_elf_link_table *table;
  zem_elf_symbol_hash_filter_fn filter;
  std::vector<uint32_t> codes;
  std::vector<uint32_t> by_index;  // the hash of each hashed symbol, by dynamic index
  int64_t min_index = -1;
  // Placement state.
  uint32_t buckets = 0;
  // The index of the first hashed symbol once they have all been moved to the end of the table.
  uint32_t symbias = 0;
  uint32_t shift2 = 0;
  uint32_t mask_words = 0;
  std::vector<uint32_t> counts;
  // For each bucket, the index its next symbol will get; 0 for an empty bucket, which is
  // unambiguous because index 0 is the null symbol.
  std::vector<uint32_t> starts;
  std::vector<uint32_t> bloom;
  uint8_t *chains = nullptr;
  const zem_file *output = nullptr;
  uint32_t next_rejected = 0;
};

bool elf_collect_vok_hash(zem_link_hash_entry *entry, void *argument) {
  auto *walk = static_cast<VokWalk *>(argument);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->dynsym_index == -1 || !walk->filter(h)) return true;
  const uint32_t code = hash_of(h, zem_elf_djb_hash);
  walk->codes.push_back(code);
  // Keyed by the index the symbol has now; the placing walk looks it up before giving the symbol a
  // new one.
  walk->by_index[static_cast<uint32_t>(h->dynsym_index)] = code;
  if (walk->min_index == -1 || h->dynsym_index < walk->min_index) walk->min_index = h->dynsym_index;
  return true;
}

// The second walk gives out the final indexes. With 6 indexes and hashed symbols at 2 and 4,
// symbias is 4: the hashed ones take 4 and 5, the rejected ones at 3 and 5 take 2 and 3, and the
// one at 1, below min_index, stays.
bool elf_place_in_vok_hash(zem_link_hash_entry *entry, void *argument) {
  auto *walk = static_cast<VokWalk *>(argument);
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->dynsym_index == -1) return true;
  if (!walk->filter(h)) {
    if (h->dynsym_index >= walk->min_index)
      h->dynsym_index = static_cast<int32_t>(walk->next_rejected++);
    return true;
  }
  const uint32_t code = walk->by_index[static_cast<uint32_t>(h->dynsym_index)];
  const uint32_t bucket = code % walk->buckets;
  const uint32_t mask = (1u << kVokBloomShift) - 1;
  // mask_words is a power of two, so the mask picks a word; two bits of that word are then set,
  // and a lookup that finds either one clear can stop without reading a chain.
  uint32_t &word = walk->bloom[(code >> kVokBloomShift) & (walk->mask_words - 1)];
  word |= 1u << (code & mask);
  word |= 1u << ((code >> walk->shift2) & mask);
  // The low bit of a chain word marks the last symbol of its bucket, at the cost of one hash bit;
  // counts holds how many are still to be placed. For a bucket given 0x1235 and then 0x2340, the
  // words are 0x1234 and 0x2341.
  const uint32_t chain = walk->counts[bucket] == 1 ? code | 1 : code & ~1u;
  put32(walk->output, walk->chains + 4 * uint64_t{walk->starts[bucket] - walk->symbias}, chain);
  --walk->counts[bucket];
  h->dynsym_index = static_cast<int32_t>(walk->starts[bucket]++);
  return true;
}

// The log2 of the Bloom filter's size in bits: one 32-bit word at the least, and roughly 5 to 11
// bits per hashed symbol from 4 symbols up. For 6 symbols k is 2 and the bit below the top one is
// set, giving 6, or 64 bits; for 4 it is clear, giving 5, or 32 bits.
uint32_t bloom_bits_log2(uint32_t hashed) {
  if (hashed < 4) return 5;
  uint32_t k = 0;
  while ((hashed >> (k + 1)) != 0) ++k;
  return ((hashed >> (k - 1)) & 1) != 0 ? k + 4 : k + 3;
}

bool size_vok_hash(zem_file *output, zem_link_params *params, zem_elf_link_table *table,
                   uint32_t symbol_count) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  VokWalk walk;
  walk.table = table;
  walk.filter = hooks->symbol_hash_filter != nullptr
                    ? zem_elf_hook<zem_elf_symbol_hash_filter_fn>(hooks->symbol_hash_filter)
                    : _zem_elf_hash_symbol_filter;
  walk.by_index.assign(symbol_count, 0);
  elf_walk_dynamic_symbols(table, elf_collect_vok_hash, &walk);
  const uint32_t hashed = static_cast<uint32_t>(walk.codes.size());
  const uint32_t buckets = elf_choose_bucket_count(params, walk.codes.data(), hashed, true);
  if (buckets == 0) return false;
  zem_section_record *section = owner_section(table, ".vok.hash");
  if (section == nullptr) return true;

  // Even with nothing to hash, a loader needs a well-formed table: one empty bucket and one Bloom
  // word of 0, which turns away every name.
  if (hashed == 0) {
    ZEM_ASSERT(kSource, walk.min_index == -1);
    if (!give_zeroed_contents(output, section, kVokHeaderSize + 4 + 4)) return false;
    put32(output, section->contents, 1);
    put32(output, section->contents + 4, 1);
    put32(output, section->contents + 8, 1);
    return true;
  }
  ZEM_ASSERT(kSource, walk.min_index != -1);
  walk.output = output;
  walk.buckets = buckets;
  // The filter's log2 size doubles as the shift for the second Bloom bit. It is at least 5, so
  // mask_words is at least 1.
  walk.shift2 = bloom_bits_log2(hashed);
  walk.mask_words = 1u << (walk.shift2 - kVokBloomShift);
  walk.symbias = symbol_count - hashed;
  walk.counts.assign(buckets, 0);
  for (uint32_t code : walk.codes) ++walk.counts[code % buckets];
  walk.starts.assign(buckets, 0);
  // Hands each bucket in use a run of consecutive indexes: with symbias 4 and counts 2, 0, 3 the
  // starts are 4, 0, 6 and running ends at 9, the symbol count.
  uint32_t running = walk.symbias;
  for (uint32_t b = 0; b < buckets; ++b) {
    if (walk.counts[b] == 0) continue;
    walk.starts[b] = running;
    running += walk.counts[b];
  }
  ZEM_ASSERT(kSource, running == symbol_count);
  const uint64_t size =
      kVokHeaderSize + 4 * uint64_t{walk.mask_words} + 4 * (uint64_t{buckets} + hashed);
  if (!give_zeroed_contents(output, section, size)) return false;
  uint8_t *p = section->contents;
  put32(output, p, buckets);
  put32(output, p + 4, walk.symbias);
  put32(output, p + 8, walk.mask_words);
  put32(output, p + 12, walk.shift2);
  uint8_t *bucket_words = p + kVokHeaderSize + 4 * uint64_t{walk.mask_words};
  // Written before the placing walk, which moves starts on as it hands out indexes.
  for (uint32_t b = 0; b < buckets; ++b) put32(output, bucket_words + 4 * uint64_t{b}, walk.starts[b]);
  walk.chains = bucket_words + 4 * uint64_t{buckets};
  walk.bloom.assign(walk.mask_words, 0);
  walk.next_rejected = static_cast<uint32_t>(walk.min_index);
  elf_walk_dynamic_symbols(table, elf_place_in_vok_hash, &walk);
  for (uint32_t w = 0; w < walk.mask_words; ++w)
    put32(output, p + kVokHeaderSize + 4 * uint64_t{w}, walk.bloom[w]);
  return true;
}

// ---- `.dynstr` offsets ----

bool elf_finalize_dynstr_offset(zem_link_hash_entry *entry, void *argument) {
  // dynstr_offset holds a string index before this and a byte offset after it, so a second pass
  // would look up an offset as an index.
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  if (h->dynsym_index != -1)
    h->dynstr_offset = zem_elf_strtab_take_offset(static_cast<zem_elf_strtab *>(argument),
                                                  h->dynstr_offset);
  return true;
}

bool names_a_string(uint32_t tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_SONAME:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_DEPAUDIT:
    case DT_AUDIT:
    case DT_AUXILIARY:
    case DT_FILTER:
      return true;
    default:
      return false;
  }
}

void rewrite_dynamic_strings(zem_elf_link_table *table, zem_section_record *dynamic,
                             uint32_t length) {
  zem_file *owner = table->dynamic_owner;
  const zem_elf_class_layout *layout = zem_elf_layout_of(owner);
  for (uint32_t at = 0; at + layout->dyn_size <= dynamic->size; at += layout->dyn_size) {
    zem_elf_dyn_record dyn{};
    layout->swap_dyn_in(owner, dynamic->contents + at, &dyn);
    if (names_a_string(dyn.d_tag))
      dyn.d_val = zem_elf_strtab_take_offset(table->dynstr, dyn.d_val);
    else if (dyn.d_tag == DT_STRSZ)
      dyn.d_val = length;
    else
      continue;
    layout->swap_dyn_out(owner, &dyn, dynamic->contents + at);
  }
}

// Rewrites one 32-bit string index of a version record in place.
void rewrite_name(const zem_file *output, zem_elf_strtab *strings, uint8_t *place) {
  const zem_target_record *t = output->target;
  t->write_header_32(zem_elf_strtab_take_offset(strings, t->read_header_u32(place)), place);
}

void rewrite_version_definitions(const zem_file *output, zem_elf_strtab *strings,
                                 zem_section_record *section) {
  const zem_target_record *t = output->target;
  uint8_t *p = section->contents;
  uint8_t *end = p + section->size;
  while (p != nullptr && p + kVerdefSize <= end) {
    const uint32_t count = t->read_header_u16(p + 6);
    const uint32_t aux = t->read_header_u32(p + 12);
    const uint32_t next = t->read_header_u32(p + 16);
    uint8_t *q = p + kVerdefSize;
    // Names are rewritten only when the aux entries follow the record directly, 20 bytes on.
    if (aux == kVerdefSize) {
      for (uint32_t i = 0; i < count && q + kVerdauxSize <= end; ++i, q += kVerdauxSize)
        rewrite_name(output, strings, q);
    }
    if (next == 0) break;
    // The records are taken to lie back to back: the next one starts where the aux entries ended,
    // and next only tells whether there is one.
    p = q;
  }
}

void rewrite_version_references(const zem_file *output, zem_elf_strtab *strings,
                                zem_section_record *section) {
  const zem_target_record *t = output->target;
  uint8_t *p = section->contents;
  uint8_t *end = p + section->size;
  while (p != nullptr && p + kVerneedSize <= end) {
    const uint32_t count = t->read_header_u16(p + 2);
    const uint32_t next = t->read_header_u32(p + 12);
    // The file name sits at byte 4 of the record and each version name at byte 8 of its 16-byte
    // aux entry.
    rewrite_name(output, strings, p + 4);
    uint8_t *q = p + kVerneedSize;
    for (uint32_t i = 0; i < count && q + kVernauxSize <= end; ++i, q += kVernauxSize)
      rewrite_name(output, strings, q + 8);
    if (next == 0) break;
    p = q;
  }
}

// `.dynstr` is final: every index recorded so far becomes an offset.
bool finish_dynstr(zem_file *output, zem_link_params *params, zem_elf_link_table *table) {
  zem_section_record *dynstr = owner_section(table, ".dynstr");
  // Offsets and the final length hold only once the strings are merged, so this comes before any
  // of the rewriting.
  zem_elf_strtab_merge_suffixes(table->dynstr);
  const uint32_t length = zem_elf_strtab_length(table->dynstr);
  if (zem_section_record *dynamic = owner_section(table, ".dynamic"))
    rewrite_dynamic_strings(table, dynamic, length);
  for (zem_local_dynsym_entry *e = table->local_dynsyms; e != nullptr; e = e->next)
    e->symbol.st_name = zem_elf_strtab_take_offset(table->dynstr, e->symbol.st_name);
  elf_walk_dynamic_symbols(table, elf_finalize_dynstr_offset, table->dynstr);
  const zem_elf_file_data *data = zem_elf_data(output);
  if (data->verdef_count != 0)
    if (zem_section_record *s = owner_section(table, ".vok.version_d"))
      rewrite_version_definitions(output, table->dynstr, s);
  if (data->verneed_count != 0)
    if (zem_section_record *s = owner_section(table, ".vok.version_r"))
      rewrite_version_references(output, table->dynstr, s);
  if (dynstr != nullptr) dynstr->size = length;
  // Runs spare_dynamic_tags + 1 times, so `.dynamic` gets at least one closing DT_NULL. These come
  // last, as a loader stops at the first one and would not read a tag added after it.
  for (uint32_t i = 0; i <= params->spare_dynamic_tags; ++i)
    if (!_zem_elf_append_dynamic_tag(params, DT_NULL, 0)) return false;
  return true;
}

}  // namespace

bool zem_elf_size_dynsym_hash_dynstr(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || !zem_elf_is_elf_handle(output)) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  // The default section skip rule reads the text section chosen here, so the choice comes before
  // the numbering.
  if (hooks->init_section_indexes != nullptr)
    zem_elf_hook<zem_elf_init_section_indexes_fn>(hooks->init_section_indexes)(output, params);
  else
    _zem_elf_choose_text_symbol_section(output, params);
  if (!table->dynamic_sections_made || table->dynamic_owner == nullptr) return true;

  const uint32_t count = elf_number_dynamic_symbols(output, params, nullptr);
  if (zem_section_record *versym = owner_section(table, ".vok.version");
      versym != nullptr && (versym->flags & ZEM_SEC_EXCLUDE) == 0) {
    if (!give_zeroed_contents(output, versym, 2 * uint64_t{count}) ||
        !_zem_elf_append_dynamic_tag(params, DT_VERSYM, 0))
      return false;
  }
  if (table->dynsym_section == nullptr) {
    _zem_report_assertion(kSource, __LINE__);
  } else if (!give_zeroed_contents(output, table->dynsym_section,
                                   uint64_t{count} * zem_elf_layout_of(output)->sym_size)) {
    return false;
  }
  table->hash_bucket_count = 0;
  if (params->emit_sysv_hash && !size_sysv_hash(output, params, table, count)) return false;
  // This renumbers symbols, which does not upset `.hash`, as size_sysv_hash has stored hashes and
  // counts but no indexes.
  if (params->emit_vok_hash && !size_vok_hash(output, params, table, count)) return false;
  return finish_dynstr(output, params, table);
}

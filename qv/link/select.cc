// Section selection: which inputs and sections an input-section description
// selects, in which order its walker visits them, how SORT variants compare
// sections, and the sections no description may select.
#include "qv/link/select.h"

#include <algorithm>
#include <cctype>
#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "qv/link/inputs.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"
#include "support/filenames.h"
#include "support/work_pool.h"
#include "zem/core/archive.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/elflink/elflink-sections.h"

namespace {

constexpr const char *kSource = "qv/qvlang";

// The separator of an archive:member pattern, or null. A ':' right after a
// leading drive letter belongs to a path, so the next one is taken.
const char *member_separator(const char *pattern) {
  const char separator = qv_link_params.path_separator;
  const char *at = std::strchr(pattern, separator);
  if (at != nullptr && separator == ':' && at == pattern + 1 &&
      std::isalpha(static_cast<unsigned char>(pattern[0])) && (pattern[0] & 0x80) == 0)
    at = std::strchr(at + 1, separator);
  return at;
}

const char *archive_name_of(const lang_input_node *input) {
  const zem_file *file = input->file;
  if (file == nullptr || file->containing_archive == nullptr) return nullptr;
  return file->containing_archive->file_name;
}

// Matches "ARCHIVE<sep>MEMBER" against one input; `separator` points into
// `pattern`. The two parts are matched as separate strings.
bool archive_pattern_matches(const char *pattern, const char *separator,
                             const lang_input_node *input) {
  const char *member_part = separator + 1;
  if (*member_part != '\0' && lang_name_match(member_part, input->file_name) != 0) return false;
  const char *archive = archive_name_of(input);
  const bool archive_part_empty = separator == pattern;
  if (archive_part_empty) return archive == nullptr;
  if (archive == nullptr) return false;
  const std::string archive_part(pattern, separator);
  return lang_name_match(archive_part.c_str(), archive) == 0;
}

bool file_excluded(const lang_name_list *list, const lang_input_node *input) {
  for (; list != nullptr; list = list->next) {
    if (const char *sep = member_separator(list->name)) {
      if (archive_pattern_matches(list->name, sep, input)) return true;
      continue;
    }
    if (lang_name_match(list->name, input->file_name) == 0) return true;
    if (const char *archive = archive_name_of(input))
      if (lang_name_match(list->name, archive) == 0) return true;
  }
  return false;
}

struct walk_call {
  lang_wildcard_node *wildcard;
  lang_select_fn fn;
  void *data;
  lang_input_node *input;
  bool unplaced_only;  // the index may leave out sections placed already
};

// A name's key and a place in a list, in the order of keys, then places.
struct keyed_position {
  uint64_t key;
  uint32_t position;
  auto operator<=>(const keyed_position &) const = default;
};

}  // namespace

// The sections of one input by the first eight characters of their names:
// a pattern whose first characters are literal (or a plain name) can only
// match sections whose keys start with them. Every input is walked once per
// input-section description, so without it an input of many sections (a
// C++ object has hundreds, most in COMDAT groups) costs descriptions ×
// sections name comparisons; eight characters tell apart the families of
// one prefix (".text.hot", ".text.exit", and the ".text._Z..." of C++).
struct lang_section_index {
  using entry = keyed_position;  // position: in `sections`
  // The section list the index was made from; a changed list is indexed again.
  zem_section_record *first, *last;
  uint32_t count;
  uint32_t size;                  // of the three arrays
  zem_section_record **sections;  // in the input's order
  entry *by_key;                  // sorted
  // Per section: it had an output section when indexed (a discarded copy
  // of a COMDAT group, an excluded section). Placing it again does nothing,
  // and a C++ input has more of them than of any other section.
  bool *placed;
};

namespace {

// Inputs with fewer sections are simply scanned. An input is walked once
// per input-section description (a hundred or more in the built-in
// scripts), so even a few sections repay their index.
constexpr uint32_t kIndexedSectionCount = 8;

// The first eight characters of a name, zeros after its end: the key of
// both indexes.
uint64_t long_name_key(const char *name) {
  uint64_t key = 0;
  bool ended = false;
  for (int i = 0; i < 8; ++i) {
    ended = ended || name[i] == '\0';
    key = (key << 8) | (ended ? 0u : static_cast<unsigned char>(name[i]));
  }
  return key;
}

// The long keys, from `low` to `high`, that the sections a pattern can
// match have; false when the pattern does not fix its first four
// characters.
struct key_range {
  uint64_t low, high;
  bool operator==(const key_range &o) const = default;
};
bool pattern_range(const char *pattern, key_range *range) {
  if (pattern == nullptr) return false;
  size_t literal = 8;
  if (lang_has_wildcard(pattern)) {
    literal = std::strcspn(pattern, "?*[\\");
    if (literal < 4) return false;
  }
  // A plain name, or eight literal characters, fixes the whole key.
  const uint64_t free_bits = literal >= 8 ? 0 : (uint64_t{1} << (8 * (8 - literal))) - 1;
  range->low = long_name_key(pattern) & ~free_bits;
  range->high = range->low | free_bits;
  return true;
}

// An input's sections in order and their keys sorted, as its index holds them.
struct index_entries {
  std::vector<zem_section_record *> sections;
  std::vector<lang_section_index::entry> by_key;
  std::vector<bool> placed;
};

bool worth_an_index(const lang_input_node *input) {
  return input->file->section_count >= kIndexedSectionCount;
}

bool index_is_current(const lang_input_node *input) {
  const zem_file *file = input->file;
  const lang_section_index *index = input->section_index;
  return index != nullptr && index->first == file->first_section &&
         index->last == file->last_section && index->count == file->section_count;
}

// One walk over the records: an input's section list is long and its
// records lie far apart. Only reads the records.
void find_entries(const zem_file *file, index_entries &into) {
  into.sections.clear();
  into.by_key.clear();
  into.placed.clear();
  zem_elf_record_prefetch prefetch(file);
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) {
    prefetch.step();
    into.by_key.push_back({long_name_key(s->name), static_cast<uint32_t>(into.sections.size())});
    into.sections.push_back(s);
    into.placed.push_back(s->output_section != nullptr);
  }
  std::sort(into.by_key.begin(), into.by_key.end());
}

lang_section_index *store_index(lang_input_node *input, const index_entries &entries) {
  const zem_file *file = input->file;
  const auto n = static_cast<uint32_t>(entries.sections.size());
  auto *index = static_cast<lang_section_index *>(lang_text_alloc(sizeof(lang_section_index)));
  index->first = file->first_section;
  index->last = file->last_section;
  index->count = file->section_count;
  index->size = n;
  index->sections =
      static_cast<zem_section_record **>(lang_text_alloc(sizeof(zem_section_record *) * n));
  index->by_key = static_cast<lang_section_index::entry *>(
      lang_text_alloc(sizeof(lang_section_index::entry) * n));
  index->placed = static_cast<bool *>(lang_text_alloc(sizeof(bool) * n));
  std::copy(entries.sections.begin(), entries.sections.end(), index->sections);
  std::copy(entries.by_key.begin(), entries.by_key.end(), index->by_key);
  std::copy(entries.placed.begin(), entries.placed.end(), index->placed);
  input->section_index = index;
  return index;
}

lang_section_index *index_of(lang_input_node *input) {
  if (!worth_an_index(input)) return nullptr;
  if (index_is_current(input)) return input->section_index;
  static index_entries entries;
  find_entries(input->file, entries);
  return store_index(input, entries);
}

// Indexes the inputs that need it: workers walk their records side by side.
void index_all(const std::vector<lang_input_node *> &inputs) {
  std::vector<lang_input_node *> wanted;
  for (lang_input_node *input : inputs)
    if (!input->just_symbols && input->file != nullptr && worth_an_index(input) &&
        !index_is_current(input))
      wanted.push_back(input);
  std::vector<index_entries> entries(wanted.size());
  run_each(work_pool::shared(), wanted.size(),
           [&](std::size_t i) { find_entries(wanted[i]->file, entries[i]); });
  for (std::size_t i = 0; i < wanted.size(); ++i) store_index(wanted[i], entries[i]);
}

// A pattern's key range, and whether a key within it settles the match
// without the name: so it does for a plain name shorter than a key, and for
// a literal prefix of at most eight characters that a final '*' ends.
// Reading the names of thousands of candidates, which lie far apart, is
// most of what a walk costs.
struct pattern_keys {
  key_range range;
  bool settles;
};

bool pattern_keys_of(const lang_wildcard_spec *spec, pattern_keys *keys) {
  if (!pattern_range(spec->name, &keys->range)) return false;
  const lang_section_pattern &shape = spec->shape;
  keys->settles = shape.kind == lang_section_pattern::kLiteral
                      ? std::strlen(spec->name) < 8
                      : shape.kind == lang_section_pattern::kOneStar && shape.suffix_length == 0 &&
                            shape.prefix_length <= 8;
  return true;
}

enum class verdict { no, yes, ask_name };

verdict key_verdict(const pattern_keys &keys, uint64_t key) {
  if (key < keys.range.low || key > keys.range.high) return verdict::no;
  return keys.settles ? verdict::yes : verdict::ask_name;
}

struct candidate {
  zem_section_record *section;
  uint64_t key;
};

// The sections of the input that may match one of the patterns of `specs`,
// in the input's order, with the patterns' keys; false when some pattern
// fixes no key (then every section must be looked at). The walk's
// `unplaced_only` leaves out the sections placed when the input was indexed.
bool candidate_sections(const walk_call &call, const lang_wildcard_spec *const *specs,
                        int count, pattern_keys *keys, std::vector<candidate> *out) {
  lang_section_index *index = index_of(call.input);
  if (index == nullptr) return false;
  key_range ranges[4];
  int distinct = 0;
  for (int i = 0; i < count; ++i) {
    if (i >= 4 || !pattern_keys_of(specs[i], &keys[i])) return false;
    ranges[distinct++] = keys[i].range;
  }
  // A range within another adds no section: dropping it keeps the
  // positions of one range, already in order (".text.*" holds the keys of
  // ".text.unlikely" and ".text.unlikely.*").
  auto within = [](const key_range &inner, const key_range &outer) {
    return outer.low <= inner.low && inner.high <= outer.high;
  };
  for (int i = 0; i < distinct;) {
    bool covered = false;
    for (int j = 0; j < distinct && !covered; ++j)
      covered = j != i && within(ranges[i], ranges[j]) && (ranges[i] != ranges[j] || j < i);
    if (covered)
      ranges[i] = ranges[--distinct];
    else
      ++i;
  }
  static std::vector<lang_section_index::entry> found;
  found.clear();
  const lang_section_index::entry *begin = index->by_key, *end = begin + index->size;
  for (int i = 0; i < distinct; ++i) {
    const auto *from = std::lower_bound(begin, end, lang_section_index::entry{ranges[i].low, 0});
    for (const auto *e = from; e != end && e->key <= ranges[i].high; ++e)
      if (!call.unplaced_only || !index->placed[e->position]) found.push_back(*e);
  }
  // One key's positions are in order already; those of several keys are
  // merged (the ranges left do not overlap).
  auto by_position = [](const lang_section_index::entry &a, const lang_section_index::entry &b) {
    return a.position < b.position;
  };
  if (!std::is_sorted(found.begin(), found.end(), by_position))
    std::sort(found.begin(), found.end(), by_position);
  out->clear();
  // The walk reads each candidate's record next; they lie far apart.
  for (const lang_section_index::entry &e : found) {
    __builtin_prefetch(index->sections[e.position]);
    out->push_back({index->sections[e.position], e.key});
  }
  return true;
}

void consider(const walk_call &call, lang_wildcard_spec *spec, zem_section_record *section) {
  if (spec != nullptr && file_excluded(spec->excluded_files, call.input)) return;
  call.fn(call.wildcard, spec, section, call.wildcard->section_flags, call.input, call.data);
}

bool spec_matches(const lang_wildcard_spec *spec, const char *name) {
  if (spec->name == nullptr) return true;
  if (spec->shape.kind == lang_section_pattern::kUnplanned)
    return lang_name_match(spec->name, name) == 0;
  return lang_section_pattern_matches(spec->shape, spec->name, name);
}

void visit_general(const walk_call &call, zem_section_record *s) {
  lang_wildcard_node *w = call.wildcard;
  if (w->sections == nullptr) {
    call.fn(w, nullptr, s, w->section_flags, call.input, call.data);
    return;
  }
  for (lang_wildcard_spec *spec = w->sections; spec != nullptr; spec = spec->next)
    if (spec_matches(spec, s->name)) consider(call, spec, s);
}

// visit_general for a candidate, whose key settles most patterns.
void visit_candidate(const walk_call &call, const candidate &c, const pattern_keys *keys) {
  int i = 0;
  for (lang_wildcard_spec *spec = call.wildcard->sections; spec != nullptr; spec = spec->next) {
    const verdict v = key_verdict(keys[i++], c.key);
    if (v == verdict::yes || (v == verdict::ask_name && spec_matches(spec, c.section->name)))
      consider(call, spec, c.section);
  }
}

void walk_general(const walk_call &call) {
  lang_wildcard_node *w = call.wildcard;
  const lang_wildcard_spec *specs[4];
  int count = 0;
  for (lang_wildcard_spec *spec = w->sections; spec != nullptr && count <= 4; spec = spec->next)
    if (count++ < 4) specs[count - 1] = spec;
  // The selection callbacks never add or remove sections of the input.
  std::vector<candidate> candidates;
  pattern_keys keys[4];
  if (w->sections != nullptr &&
      candidate_sections(call, specs, count, keys, &candidates)) {
    for (const candidate &c : candidates) visit_candidate(call, c, keys);
    return;
  }
  for (zem_section_record *s = call.input->file->first_section; s != nullptr; s = s->next)
    visit_general(call, s);
}

// A simple prefix pattern "abcd...*" (at least four literal characters,
// none of them NUL): every character up to the '*'. A shorter name fails at
// its NUL. This runs for every section of every input and pattern, so it
// stays a plain loop.
bool prefix_matches(const char *pattern, const char *name) {
  for (size_t i = 0; pattern[i] != '*'; ++i)
    if (pattern[i] != name[i]) return false;
  return true;
}

// The only section of that name in the input; null when there is none.
// `duplicate` is set when the input has a second one (the sections of later
// inputs do not count: the walk is per input, and looking through them all
// for every input would cost inputs × inputs lookups).
zem_section_record *unique_named(zem_file *file, const char *name, bool *duplicate) {
  zem_section_record *s = zem_find_section(file, name);
  if (s != nullptr && zem_find_next_section_same_name(nullptr, s) != nullptr) *duplicate = true;
  return s;
}

void walk_specialised(const walk_call &call) {
  lang_wildcard_node *w = call.wildcard;
  lang_wildcard_spec *const *d = w->walker_data;
  zem_file *file = call.input->file;
  const int names = w->walker == LANG_WALK_ONE_LITERAL              ? 1
                    : w->walker == LANG_WALK_FOUR_TWO_WILDCARDS ? 2
                    : w->walker == LANG_WALK_ONE_WILDCARD       ? 0
                                                                : 1;
  const int prefixes = (w->walker == LANG_WALK_THREE_TWO_WILDCARDS ||
                        w->walker == LANG_WALK_FOUR_TWO_WILDCARDS)
                           ? 2
                           : (w->walker == LANG_WALK_ONE_LITERAL ? 0 : 1);
  std::vector<candidate> candidates;
  pattern_keys keys[4];
  const bool indexed =
      candidate_sections(call, d, names + prefixes, keys, &candidates);
  // Most inputs have none of the sections a description names: the index
  // tells at once, without a lookup per name.
  if (indexed && candidates.empty()) return;
  bool duplicate = false;
  zem_section_record *named[2] = {nullptr, nullptr};
  if (indexed) {
    // A named section is among the candidates: its name has the key.
    for (const candidate &c : candidates)
      for (int i = 0; i < names; ++i) {
        const verdict v = key_verdict(keys[i], c.key);
        if (v == verdict::yes ||
            (v == verdict::ask_name && std::strcmp(c.section->name, d[i]->name) == 0)) {
          duplicate = duplicate || named[i] != nullptr;
          named[i] = c.section;
        }
      }
  } else {
    for (int i = 0; i < names; ++i) named[i] = unique_named(file, d[i]->name, &duplicate);
  }
  if (duplicate) return walk_general(call);
  if (prefixes == 0) {
    if (named[0] != nullptr) consider(call, d[0], named[0]);
    return;
  }
  // `key` is null when the section is not a candidate of the index.
  auto visit = [&](zem_section_record *s, const uint64_t *key) {
    for (int i = 0; i < names; ++i)
      if (s == named[i]) return consider(call, d[i], s);
    for (int i = 0; i < prefixes; ++i) {
      const verdict v = key != nullptr ? key_verdict(keys[names + i], *key) : verdict::ask_name;
      if (v == verdict::yes ||
          (v == verdict::ask_name && prefix_matches(d[names + i]->name, s->name)))
        return consider(call, d[names + i], s);
    }
  };
  if (indexed) {
    for (const candidate &c : candidates) visit(c.section, &c.key);
    return;
  }
  for (zem_section_record *s = file->first_section; s != nullptr; s = s->next) visit(s, nullptr);
}

void walk_input(const walk_call &call) {
  if (call.input->just_symbols || call.input->file == nullptr) return;
  if (call.wildcard->walker == LANG_WALK_GENERAL)
    walk_general(call);
  else
    walk_specialised(call);
}

// Walks one chosen input: an archive stands for its members in the link.
void walk_chosen(walk_call call) {
  if (file_excluded(call.wildcard->excluded_files, call.input)) return;
  zem_file *file = call.input->file;
  if (file != nullptr && file->kind == ZEM_KIND_ARCHIVE) {
    for (zem_file *m = zem_archive_next_member(file, nullptr); m != nullptr;
         m = zem_archive_next_member(file, m)) {
      auto *member = static_cast<lang_input_node *>(m->user_data);
      if (member == nullptr || member->file != m) continue;
      call.input = member;
      walk_input(call);
    }
    return;
  }
  walk_input(call);
}

// While every input-section description is mapped, one index over all the
// inputs' sections by long key: a description whose patterns all fix a key
// range visits only the inputs that have a section in one of its ranges, in
// the order of the walk, instead of every input (descriptions × inputs
// steps, each touching the input's own index). Eight characters keep the
// many descriptions that name sections most inputs lack (".text.exit",
// ".debug_srcinfo", ".rodata1") from visiting every input of a family.
struct walk_index {
  using entry = keyed_position;  // position: in `inputs`
  std::vector<lang_input_node *> inputs;  // in the order walk_chosen visits them
  std::vector<entry> by_key;              // sorted, each pair once
};
walk_index *active_index = nullptr;

void index_input(walk_index *index, lang_input_node *input) {
  const auto position = static_cast<uint32_t>(index->inputs.size());
  index->inputs.push_back(input);
  if (input->just_symbols || input->file == nullptr) return;
  // The input's own index (mostly made already by the walks for KEEP) has
  // its keys in order: no need to walk its sections again.
  if (const lang_section_index *own = index_of(input)) {
    for (uint32_t i = 0; i < own->size; ++i)
      if (i == 0 || own->by_key[i].key != own->by_key[i - 1].key)
        index->by_key.push_back({own->by_key[i].key, position});
    return;
  }
  for (zem_section_record *s = input->file->first_section; s != nullptr; s = s->next)
    index->by_key.push_back({long_name_key(s->name), position});
}

// Walks a description through the index; false when it cannot be (its
// inputs are chosen by name, some are excluded, or a pattern fixes no key).
bool walk_indexed(walk_call call) {
  lang_wildcard_node *w = call.wildcard;
  if (active_index == nullptr || w->file_pattern != nullptr || w->excluded_files != nullptr ||
      w->sections == nullptr)
    return false;
  key_range ranges[4];
  int count = 0;
  for (lang_wildcard_spec *spec = w->sections; spec != nullptr; spec = spec->next) {
    key_range range;
    if (count == 4 || !pattern_range(spec->name, &range)) return false;
    if (std::find(ranges, ranges + count, range) == ranges + count) ranges[count++] = range;
  }
  std::vector<uint32_t> positions;
  const std::vector<walk_index::entry> &by_key = active_index->by_key;
  bool ordered = true;
  for (int i = 0; i < count; ++i) {
    auto at = std::lower_bound(by_key.begin(), by_key.end(), walk_index::entry{ranges[i].low, 0});
    for (; at != by_key.end() && at->key <= ranges[i].high; ++at) {
      ordered = ordered && (positions.empty() || positions.back() < at->position);
      positions.push_back(at->position);
    }
  }
  if (!ordered) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  }
  for (uint32_t p : positions) {
    call.input = active_index->inputs[p];
    walk_input(call);
  }
  return true;
}

struct visit_adapter {
  lang_section_visit_fn visit;
  void *data;
};

void adapt(lang_wildcard_node *w, lang_wildcard_spec *, zem_section_record *s,
           lang_section_flag_filter *, lang_input_node *input, void *data) {
  auto *a = static_cast<visit_adapter *>(data);
  a->visit(w, input, s, a->data);
}

uint32_t digits_key(const char *digits) {
  if (*digits == '\0') return 0;
  uint32_t value = 0;
  for (const char *p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  return value;
}

int by_name(const zem_section_record *a, const zem_section_record *b) {
  return std::strcmp(a->name, b->name);
}
int by_alignment(const zem_section_record *a, const zem_section_record *b) {
  return static_cast<int>(b->alignment_power) - static_cast<int>(a->alignment_power);
}

void adjust_sort(lang_node *first);

void adjust_spec_sort(lang_wildcard_spec *spec, int32_t option) {
  for (; spec != nullptr; spec = spec->next) {
    if (spec->sort == LANG_SORT_NONE)
      spec->sort = option == QV_SORT_SECTION_NAME ? LANG_SORT_BY_NAME : LANG_SORT_BY_ALIGNMENT;
    else if (spec->sort == LANG_SORT_BY_NAME && option == QV_SORT_SECTION_ALIGNMENT)
      spec->sort = LANG_SORT_BY_NAME_ALIGNMENT;
    else if (spec->sort == LANG_SORT_BY_ALIGNMENT && option == QV_SORT_SECTION_NAME)
      spec->sort = LANG_SORT_BY_ALIGNMENT_NAME;
  }
}

void adjust_sort(lang_node *first) {
  for (lang_node *n = first; n != nullptr; n = n->next) {
    switch (n->kind) {
      case LANG_OUTPUT_SECTION: {
        auto *o = static_cast<lang_output_node *>(n);
        if (std::strcmp(o->name, ".init") != 0 && std::strcmp(o->name, ".fini") != 0)
          adjust_sort(o->children.head);
        break;
      }
      case LANG_WILDCARD:
        adjust_spec_sort(static_cast<lang_wildcard_node *>(n)->sections,
                         qv_run_options.sort_section);
        break;
      case LANG_GROUP: adjust_sort(static_cast<lang_group_node *>(n)->children.head); break;
      case LANG_CONSTRUCTORS: adjust_sort(lang_constructor_list.head); break;
      default: break;
    }
  }
}

struct readonly_test {
  lang_output_node *statement;
};

void note_writable(lang_wildcard_node *, lang_wildcard_spec *, zem_section_record *s,
                   lang_section_flag_filter *, lang_input_node *, void *data) {
  auto *test = static_cast<readonly_test *>(data);
  if (!test->statement->all_input_readonly) return;
  if (lang_is_unique_section(s, test->statement) || s->output_section != nullptr) return;
  if ((s->flags & ZEM_SEC_READONLY) == 0) test->statement->all_input_readonly = 0;
}

void readonly_walk(lang_node *first, readonly_test *test) {
  for (lang_node *n = first; n != nullptr && test->statement->all_input_readonly; n = n->next) {
    switch (n->kind) {
      case LANG_WILDCARD:
        lang_walk_wildcard(static_cast<lang_wildcard_node *>(n), note_writable, test, true);
        break;
      case LANG_GROUP: readonly_walk(static_cast<lang_group_node *>(n)->children.head, test); break;
      case LANG_CONSTRUCTORS: readonly_walk(lang_constructor_list.head, test); break;
      default: break;
    }
  }
}

}  // namespace

bool lang_has_wildcard(const char *text) { return std::strpbrk(text, "?*[") != nullptr; }

bool lang_is_archive_member_pattern(const char *pattern) {
  return member_separator(pattern) != nullptr;
}

int lang_name_match(const char *pattern, const char *name) {
  if (lang_has_wildcard(pattern)) return wildcard_match(pattern, name, 0);
  return std::strcmp(pattern, name);
}

void lang_begin_indexed_walks() {
  delete active_index;
  active_index = new walk_index;
  std::vector<lang_input_node *> inputs;
  for (lang_input_node *n = lang_loaded_chain; n != nullptr; n = n->next_loaded) {
    zem_file *file = n->file;
    if (file == nullptr || file->kind != ZEM_KIND_ARCHIVE) {
      inputs.push_back(n);
      continue;
    }
    for (zem_file *m = zem_archive_next_member(file, nullptr); m != nullptr;
         m = zem_archive_next_member(file, m)) {
      auto *member = static_cast<lang_input_node *>(m->user_data);
      if (member != nullptr && member->file == m) inputs.push_back(member);
    }
  }
  index_all(inputs);
  for (lang_input_node *input : inputs) index_input(active_index, input);
  std::vector<walk_index::entry> &by_key = active_index->by_key;
  std::sort(by_key.begin(), by_key.end());
  by_key.erase(std::unique(by_key.begin(), by_key.end()), by_key.end());
}

zem_section_record *const *lang_indexed_sections(lang_input_node *input, uint32_t *count) {
  const lang_section_index *index = index_of(input);
  if (index == nullptr) return nullptr;
  *count = index->size;
  return index->sections;
}

void lang_end_indexed_walks() {
  delete active_index;
  active_index = nullptr;
}

void lang_walk_wildcard(lang_wildcard_node *wildcard, lang_select_fn fn, void *data,
                        bool unplaced_only) {
  walk_call call{wildcard, fn, data, nullptr, unplaced_only};
  if (walk_indexed(call)) return;
  const char *pattern = wildcard->file_pattern;
  if (pattern == nullptr || member_separator(pattern) != nullptr || lang_has_wildcard(pattern)) {
    const char *sep = pattern != nullptr ? member_separator(pattern) : nullptr;
    for (lang_input_node *n = lang_loaded_chain; n != nullptr; n = n->next_loaded) {
      if (pattern != nullptr) {
        if (sep != nullptr ? !archive_pattern_matches(pattern, sep, n)
                           : wildcard_match(pattern, n->file_name, 0) != 0)
          continue;
      }
      call.input = n;
      walk_chosen(call);
    }
    return;
  }
  if (lang_input_node *n = lang_find_input_by_name(pattern)) {
    call.input = n;
    walk_chosen(call);
  }
}

void lang_walk_wildcard_sections(lang_wildcard_node *wildcard, lang_section_visit_fn visit,
                                 void *data) {
  visit_adapter a{visit, data};
  lang_walk_wildcard(wildcard, adapt, &a);
}

bool lang_is_unique_section(zem_section_record *section, lang_output_node *statement) {
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE) {
    zem_file *owner = section->owner;
    if (owner != nullptr && owner->target->in_section_group != nullptr &&
        owner->target->in_section_group(owner, section))
      return statement == nullptr || std::strcmp(statement->name, "/DISCARD/") != 0;
  }
  for (lang_section_name *u = lang_unique_sections; u != nullptr; u = u->next)
    if (lang_name_match(u->name, section->name) == 0) return true;
  return false;
}

uint32_t lang_init_priority(const char *name) {
  for (const char *prefix : {".init_array.", ".fini_array."})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0)
      return digits_key(name + std::strlen(prefix));
  for (const char *prefix : {".ctors.", ".dtors."})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
      const char *digits = name + std::strlen(prefix);
      if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return 0;
      return 65535 - digits_key(digits);
    }
  return 0;
}

int compare_section(uint32_t sort, const zem_section_record *a, const zem_section_record *b) {
  int r;
  switch (sort) {
    case LANG_SORT_BY_NAME: return by_name(a, b);
    case LANG_SORT_BY_ALIGNMENT: return by_alignment(a, b);
    case LANG_SORT_BY_NAME_ALIGNMENT:
      r = by_name(a, b);
      return r != 0 ? r : by_alignment(a, b);
    case LANG_SORT_BY_ALIGNMENT_NAME:
      r = by_alignment(a, b);
      return r != 0 ? r : by_name(a, b);
    case LANG_SORT_BY_INIT_PRIORITY: {
      const uint32_t ka = lang_init_priority(a->name), kb = lang_init_priority(b->name);
      if (ka != 0 && kb != 0 && ka != kb) return ka < kb ? -1 : 1;
      return by_name(a, b);
    }
    default: msg_abort(kSource, __LINE__, "compare_section");
  }
}

void lang_apply_sort_option() {
  const int32_t option = qv_run_options.sort_section;
  if (option == QV_SORT_SECTION_NONE) return;
  if (option != QV_SORT_SECTION_NAME && option != QV_SORT_SECTION_ALIGNMENT)
    msg_internal_error(kSource, __LINE__);
  adjust_sort(lang_root_list.head);
}

void lang_check_readonly_inputs(lang_node *first, lang_output_node *statement) {
  statement->all_input_readonly = 1;
  readonly_test test{statement};
  readonly_walk(first, &test);
}

// Orphan placement of the PowerPC emulations: an input section that no
// script rule placed joins an output section of its name and kind, or goes
// after the statement that its flags and ELF type call for.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/emul/eelf32ppc.h"
#include "qv/link/mapping.h"
#include "qv/msg/config.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvtokens.h"
#include "support/work_pool.h"
#include "zem/core/hash.h"
#include "zem/core/section.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr uint32_t SHT_RELA = 4, SHT_NOTE = 7, SHT_REL = 9;
constexpr uint32_t SHF_EXCLUDE = 0x80000000;

enum Place : int {
  PLACE_TEXT, PLACE_RODATA, PLACE_TDATA, PLACE_DATA, PLACE_BSS,
  PLACE_REL, PLACE_INTERP, PLACE_SDATA, PLACE_COMMENT, PLACE_NONE = -1,
};

struct PlaceRow {
  const char *name;
  uint32_t flags;
};
constexpr PlaceRow kPlaces[kPpcOrphanPlaceCount] = {
    {".text", 0x11b}, {".rodata", 0x12b}, {".tdata", 0x523}, {".data", 0x123},
    {".bss", 0x1},    {nullptr, 0x12b},   {".interp", 0x12b}, {".sdata", 0x400123},
    {".comment", 0x100},
};

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool same_type(zem_section_record *candidate, zem_section_record *orphan) {
  return _zem_elf_same_section_type(candidate->owner, candidate, orphan->owner, orphan);
}

uint32_t elf_flags_of(const zem_section_record *section) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  return extra != nullptr ? extra->header.sh_flags : 0;
}

bool relocatable() { return qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE; }

// The next statement after `os` of the same name with a usable constraint.
lang_output_node *next_of_same_name(lang_output_node *os) {
  for (lang_output_node *n = os->next_output; n != nullptr; n = n->next_output)
    if (n->constraint >= 0 && std::strcmp(n->name, os->name) == 0) return n;
  return nullptr;
}

// Whether S may join the statement's existing output section.
bool joins_existing(const zem_section_record *os_section, zem_section_record *s, bool elf) {
  constexpr uint32_t kAllocLoad = ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  if (((os_section->flags ^ s->flags) & kAllocLoad) != 0) return false;
  if (relocatable() &&
      (!elf || ((elf_flags_of(os_section) ^ elf_flags_of(s)) & SHF_EXCLUDE) != 0))
    return false;
  return _zem_elf_same_section_type(os_section->owner, const_cast<zem_section_record *>(os_section),
                                    s->owner, s);
}

void attach(lang_output_node *os, zem_section_record *s) {
  lang_attach_input_section(&os->children, s, nullptr, os);
}

void prepare_places(ppc_emul_state &state) {
  if (state.orphan_places_ready) return;
  state.orphan_places_ready = true;
  for (unsigned i = 0; i < kPpcOrphanPlaceCount; ++i) {
    state.orphan_places[i].name = kPlaces[i].name;
    state.orphan_places[i].flags = kPlaces[i].flags;
    if (kPlaces[i].name == nullptr) continue;
    lang_output_node *os = lang_output_lookup(kPlaces[i].name, 0, false);
    state.orphan_after[i] = os;
    if (os != nullptr && os->flags == 0) os->flags = kPlaces[i].flags;
  }
}

// Which inputs of the link hold a section of a given name that no rule has
// placed, so that the namesakes of an orphan are found without a lookup in
// every later input (uniquely named orphans would cost orphans x inputs
// lookups). From a section it gives the sections of its name in the order
// of zem_find_next_section_same_name with the section's own input, leaving
// out only later inputs whose sections of the name were all placed when the
// index was made (namesakes already placed do not join an orphan). The index
// is made when first needed and again once a section appears anywhere but
// in the output, or the input list changes: placing orphans only adds output
// sections.
class namesake_index {
 public:
  zem_section_record *next(zem_section_record *s) {
    if (zem_section_record *same_input = zem_find_next_section_same_name(nullptr, s))
      return same_input;
    if (!current()) build();
    const auto found = position_.find(s->owner);
    if (found == position_.end()) return zem_find_next_section_same_name(s->owner, s);
    const uint32_t hash = zem_hash_string(s->name);
    // Equal hashes may belong to other names: the lookup in the input decides.
    for (auto it = std::upper_bound(by_hash_.begin(), by_hash_.end(),
                                    std::pair{hash, found->second});
         it != by_hash_.end() && it->first == hash; ++it)
      if (zem_section_record *first = zem_find_section(chain_[it->second], s->name)) return first;
    return nullptr;
  }

 private:
  // Sections made since the index was built, other than the output's own.
  bool current() const {
    const zem_file *output = qv_link_params.output;
    return built_ && output == output_ && qv_link_params.input_files == first_ &&
           qv_link_params.input_files_tail == tail_ &&
           zem_next_section_id() - next_id_ ==
               (output != nullptr ? output->section_count : 0) - output_sections_;
  }

  void build() {
    built_ = true;
    output_ = qv_link_params.output;
    output_sections_ = output_ != nullptr ? output_->section_count : 0;
    first_ = qv_link_params.input_files;
    tail_ = qv_link_params.input_files_tail;
    next_id_ = zem_next_section_id();
    chain_.clear();
    position_.clear();
    by_hash_.clear();
    std::vector<zem_section_record *> heads;
    for (zem_file *input = first_; input != nullptr;
         input = static_cast<zem_file *>(input->link_next_or_table)) {
      position_.emplace(input, static_cast<uint32_t>(chain_.size()));
      chain_.push_back(input);
      heads.push_back(input->first_section);
    }
    // Workers walk the lists, a batch of them each, as many as one walk
    // takes side by side, only reading the records; the sort below puts
    // their findings in one order.
    constexpr size_t kBatch = ZEM_SECTION_LISTS_TOGETHER;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found((heads.size() + kBatch - 1) /
                                                                  kBatch);
    run_each(work_pool::shared(), found.size(), [&](size_t b) {
      const size_t from = b * kBatch;
      zem_walk_section_lists_together(heads.data() + from, std::min(kBatch, heads.size() - from),
                                      [&](size_t i, zem_section_record *s) {
                                        if (s->output_section == nullptr)
                                          found[b].emplace_back(zem_hash_string(s->name),
                                                                static_cast<uint32_t>(from + i));
                                      });
    });
    for (const auto &batch : found) by_hash_.insert(by_hash_.end(), batch.begin(), batch.end());
    std::sort(by_hash_.begin(), by_hash_.end());
    by_hash_.erase(std::unique(by_hash_.begin(), by_hash_.end()), by_hash_.end());
  }

  bool built_ = false;
  const zem_file *output_ = nullptr;
  uint32_t output_sections_ = 0;
  zem_file *first_ = nullptr;
  zem_file **tail_ = nullptr;
  uint32_t next_id_ = 0;
  std::vector<zem_file *> chain_;
  std::unordered_map<const zem_file *, uint32_t> position_;
  std::vector<std::pair<uint32_t, uint32_t>> by_hash_;  // (name hash, chain position)
};

namesake_index namesakes;

// The flags of S together with those of its namesakes that will join it.
uint32_t merged_flags(zem_section_record *s) {
  uint32_t flags = s->flags;
  if (relocatable()) return flags;
  constexpr uint32_t kAllocLoad = ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
  for (zem_section_record *other = namesakes.next(s); other != nullptr;
       other = namesakes.next(other)) {
    zem_file *file = other->owner;
    if (other->output_section != nullptr || (other->flags & ZEM_SEC_EXCLUDE) ||
        ((other->flags ^ flags) & kAllocLoad) != 0 || (file->file_flags & ZEM_F_DYNAMIC))
      continue;
    auto *input = static_cast<lang_input_node *>(file->user_data);
    if (input == nullptr || input->just_symbols) continue;
    if (!_zem_elf_same_section_type(s->owner, s, file, other)) continue;
    const uint32_t readonly = flags & other->flags & ZEM_SEC_READONLY;
    flags = ((flags | other->flags) & ~ZEM_SEC_READONLY) | readonly;
  }
  return flags;
}

Place choose_place(const zem_section_record *s, uint32_t flags, bool elf, uint32_t type) {
  if ((flags & (ZEM_SEC_ALLOC | ZEM_SEC_DEBUGGING)) == 0) return PLACE_COMMENT;
  if ((flags & ZEM_SEC_ALLOC) == 0) return PLACE_NONE;
  const bool load = flags & ZEM_SEC_LOAD;
  if (load && (elf ? type == SHT_NOTE : starts_with(s->name, ".note"))) return PLACE_INTERP;
  if ((flags & (ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS | ZEM_SEC_THREAD_LOCAL)) == 0) return PLACE_BSS;
  if (flags & ZEM_SEC_SMALL_DATA) return PLACE_SDATA;
  if (flags & ZEM_SEC_THREAD_LOCAL) return PLACE_TDATA;
  if ((flags & ZEM_SEC_READONLY) == 0) return PLACE_DATA;
  if (load && (elf ? (type == SHT_RELA || type == SHT_REL) : starts_with(s->name, ".rel")))
    return PLACE_REL;
  if ((flags & ZEM_SEC_CODE) == 0) return PLACE_RODATA;
  return PLACE_TEXT;
}

// Where a relocation section goes: after the last allocated statement of
// its own kind (REL or RELA) before the PLT relocations, or failing that
// after the last allocated (read-only) statement.
lang_output_node *find_reloc_place(const zem_section_record *s, bool dynamic) {
  const bool rela = std::strlen(s->name) > 4 && s->name[4] == 'a';
  lang_output_node *last = nullptr, *last_alloc = nullptr, *last_ro_alloc = nullptr;
  lang_output_node *last_rel = nullptr, *last_rel_alloc = nullptr;
  for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output) {
    if (os->constraint >= 0 && starts_with(os->name, ".rel")) {
      const bool lookrela = os->name[4] == 'a';
      if (dynamic) break;
      const char *rest = os->name + (lookrela ? 5 : 4);
      if (std::strcmp(rest, ".plt") == 0) break;
      if (rela == lookrela || last_rel == nullptr) last_rel = os;
      if ((rela == lookrela || last_rel_alloc == nullptr) && os->section != nullptr &&
          (os->section->flags & ZEM_SEC_ALLOC))
        last_rel_alloc = os;
    }
    last = os;
    if (os->section != nullptr && (os->section->flags & ZEM_SEC_ALLOC)) {
      last_alloc = os;
      if (os->section->flags & ZEM_SEC_READONLY) last_ro_alloc = os;
    }
  }
  if (last_rel_alloc) return last_rel_alloc;
  if (last_rel) return last_rel;
  if (last_ro_alloc) return last_ro_alloc;
  if (last_alloc) return last_alloc;
  return last;
}

}  // namespace

lang_output_node *ppc_emul_place_orphan_section(ppc_emul e, zem_section_record *s,
                                                const char *name, int constraint) {
  ppc_emul_state &state = e.state;
  const bool elf = zem_elf_is_elf_handle(s->owner);
  const uint32_t type = elf ? zem_elf_section_data(s)->header.sh_type : 0;

  bool dynamic = false;
  if (!relocatable() && qv_link_params.combreloc && (s->flags & ZEM_SEC_ALLOC)) {
    if (elf ? type == SHT_RELA : (starts_with(s->name, ".rel") && s->name[4] == 'a')) {
      name = ".rela.dyn";
      dynamic = true;
    } else if (elf ? type == SHT_REL : starts_with(s->name, ".rel")) {
      name = ".rel.dyn";
      dynamic = true;
    }
  }

  if (constraint == 0) {
    lang_output_node *unmade = nullptr;
    lang_output_node *os = lang_output_lookup(name, 0, false);
    for (; os != nullptr; os = next_of_same_name(os)) {
      if (os->section == nullptr) {
        unmade = os;
        continue;
      }
      if (os->section->flags == 0 || joins_existing(os->section, s, elf)) {
        attach(os, s);
        return os;
      }
    }
    if (unmade != nullptr) {
      attach(unmade, s);
      return unmade;
    }
    // A statement of its own, apart from the existing ones of the name.
    if (lang_output_lookup(name, 0, false) != nullptr) constraint = SPECIAL;
  }

  prepare_places(state);

  const unsigned kind = qv_link_params.output_kind;
  if ((kind == ZEM_OUTPUT_EXECUTABLE || kind == ZEM_OUTPUT_PIE) &&
      starts_with(s->name, ".vok.warning.") && state.orphan_after[PLACE_TEXT] != nullptr) {
    attach(state.orphan_after[PLACE_TEXT], s);
    return state.orphan_after[PLACE_TEXT];
  }

  const uint32_t flags = merged_flags(s);
  const Place place = choose_place(s, flags, elf, type);
  lang_output_node *after = nullptr;
  lang_orphan_place *record = nullptr;
  if (place != PLACE_NONE) {
    record = &state.orphan_places[place];
    lang_output_node *&cached = state.orphan_after[place];
    if (cached == nullptr)
      cached = place == PLACE_REL ? find_reloc_place(s, dynamic)
                                  : lang_output_lookup(kPlaces[place].name, 0, false);
    after = cached;
    if (after == nullptr) after = lang_output_node_for_flags(s, flags, &cached, same_type);
    if (after == nullptr) after = lang_output_list;
  }
  return lang_place_orphan_section(s, name, constraint, after, record, nullptr, nullptr);
}

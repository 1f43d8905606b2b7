/*
 * Finds ahead of time, for each recorded copy of a group member, which member of the kept group
 * defines the same symbols. match claims the input, reads and sorts the symbols of its group
 * members, publishes them for the matching of other inputs, and then compares its copies using
 * what has been published so far. kept_member hands out an answer only once that work is done;
 * otherwise it calls off work not yet begun and returns nothing, without waiting. A case that the
 * published symbols cannot settle yields no answer, which differs from the answer that no member
 * matches.
 */
#include "zem/elflink/elflink-kept-copies-ahead.h"

#include <algorithm>
#include <new>
#include <span>

#include "support/tentative_work.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elflink/elflink-relocate-ahead.h"
#include "zem/elflink/elflink-sections.h"

namespace {

// match moves an object from waiting to claimed to done. give_up also sets claimed, with nobody
// working, so that a later match does nothing.
enum stage : uint8_t { kWaiting, kClaimed, kDone };

bool is_group_member(const zem_section_record *s) {
  const zem_elf_section_extra *extra = s != nullptr ? zem_elf_section_data(s) : nullptr;
  return extra != nullptr && extra->next_in_group != nullptr &&
         extra->header.sh_type != ZEM_SHT_GROUP;
}

}  // namespace

// The symbols defined in each group member of an input, in table order
// sorted by name, as the matcher sorts them.
class elf_group_member_symbols {
 public:
  uint32_t sections() const { return static_cast<uint32_t>(first_.size()) - 1; }
  // As the matcher counts the input's symbols.
  uint32_t symbol_count() const { return symbol_count_; }
  // The symbols of section `index` (below sections()).
  std::span<const elf_named_symbol> of(uint32_t index) const {
    return std::span<const elf_named_symbol>(sorted_).subspan(first_[index],
                                                             first_[index + 1] - first_[index]);
  }
  // Whether the names of section `index` could all be read.
  bool readable(uint32_t index) const {
    return !std::binary_search(unreadable_.begin(), unreadable_.end(), index);
  }

  // The symbols read through `source`; gives the work up on anything the
  // serial read would complain about.
  elf_group_member_symbols(zem_file *input, const elf_input_source &source, const char *strings,
                           uint32_t strings_size);

 private:
  uint32_t symbol_count_;
  std::vector<elf_named_symbol> sorted_;
  std::vector<uint32_t> first_;       // of each section index's symbols; one more at the end
  std::vector<uint32_t> unreadable_;  // section indexes, ascending
};

elf_group_member_symbols::elf_group_member_symbols(zem_file *input,
                                                   const elf_input_source &source,
                                                   const char *strings, uint32_t strings_size)
    : symbol_count_(elf_matcher_symbol_count(input)) {
  const zem_elf_file_data *data = zem_elf_data(input);
  const zem_elf_class_layout *layout = zem_elf_layout_of(input);
  const uint32_t sections = data->section_headers != nullptr ? data->section_count : 0;
  const uint32_t count = symbol_count_;
  std::vector<uint8_t> external(uint64_t{count} * layout->sym_size);
  if (!source.read(external.data(), external.size(),
                   static_cast<uint64_t>(data->symtab_header.sh_offset)))
    throw tentative_work_abandoned{};
  std::vector<zem_elf_raw_symbol> symbols(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!layout->swap_symbol_in(input, external.data() + uint64_t{i} * layout->sym_size, nullptr,
                                &symbols[i]))
      throw tentative_work_abandoned{};

  std::vector<uint8_t> member(sections);
  for (uint32_t i = 1; i < sections; ++i) {
    const zem_elf_section_header *h = data->section_headers[i];
    member[i] = h != nullptr && is_group_member(h->made_section);
  }
  const auto kept = [&](const zem_elf_raw_symbol &s) {
    return s.st_shndx < sections && member[s.st_shndx] != 0;
  };
  // Counts go in one place late so that the running sum turns them into starts. With 4 sections,
  // two symbols in section 1 and one in section 3, first_ goes from 0, 0, 2, 0, 1 to 0, 0, 2, 2,
  // 3, and section 3 owns the entry at 2.
  first_.assign(sections + 1, 0);
  for (const zem_elf_raw_symbol &s : symbols)
    if (kept(s)) ++first_[s.st_shndx + 1];
  for (uint32_t i = 0; i < sections; ++i) first_[i + 1] += first_[i];
  sorted_.resize(first_[sections]);
  // A moving copy of the starts, so that symbols land in table order within their section while
  // first_ stays as it is.
  std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
  for (const zem_elf_raw_symbol &s : symbols) {
    if (!kept(s)) continue;
    // Offset 0 is the empty name; one past the string table gives null and marks the whole section
    // unreadable, which keeps it from being sorted or compared by name.
    const char *name = s.st_name == 0 ? "" : s.st_name < strings_size ? strings + s.st_name : nullptr;
    // This stops only repeats in a row; the sort and unique below settle the rest, as readable
    // needs an ordered list for its binary search.
    if (name == nullptr && (unreadable_.empty() || unreadable_.back() != s.st_shndx))
      unreadable_.push_back(s.st_shndx);
    sorted_[next[s.st_shndx]++] = {name, s.st_info, s.st_other};
  }
  std::sort(unreadable_.begin(), unreadable_.end());
  unreadable_.erase(std::unique(unreadable_.begin(), unreadable_.end()), unreadable_.end());
  for (uint32_t i = 1; i < sections; ++i)
    if (first_[i + 1] - first_[i] > 1 && readable(i))
      elf_sort_symbols_by_name(std::span<elf_named_symbol>(sorted_).subspan(
          first_[i], first_[i + 1] - first_[i]));
}

void elf_noted_group_symbols::publish(const zem_file *input,
                                      std::shared_ptr<const elf_group_member_symbols> symbols) {
  std::lock_guard<std::mutex> hold(lock_);
  noted_[input] = std::move(symbols);
}

// An input not published gives null. The result shares ownership, so it stays valid after the lock
// is let go.
std::shared_ptr<const elf_group_member_symbols> elf_noted_group_symbols::of(
    const zem_file *input) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = noted_.find(input);
  return found != noted_.end() ? found->second : nullptr;
}

elf_kept_copies_ahead::elf_kept_copies_ahead(zem_file *input, elf_noted_group_symbols *noted)
    : input_(input), noted_(noted) {
  const zem_elf_file_data *data = zem_elf_data(input);
  const zem_elf_section_header &symtab = data->symtab_header;
  // Extended section indexes, a table out of the file's bounds or names not
  // loaded: the main thread's to read (and report).
  if (data->shndx_sections != nullptr || data->section_headers == nullptr ||
      symtab.sh_link >= data->section_count ||
      !zem_range_in_file(input, symtab.sh_offset,
                             uint64_t{elf_matcher_symbol_count(input)} *
                                 zem_elf_layout_of(input)->sym_size))
    return;
  const zem_elf_section_header *names = data->section_headers[symtab.sh_link];
  if (names == nullptr || names->contents == nullptr ||
      (names->sh_type != ZEM_SHT_STRTAB && names->sh_type < ZEM_SHT_LOOS))
    return;
  strings_ = reinterpret_cast<const char *>(names->contents);
  strings_size_ = names->sh_size;
}

elf_kept_copies_ahead::~elf_kept_copies_ahead() = default;

void elf_kept_copies_ahead::match(const elf_input_source &source) {
  uint8_t waiting = kWaiting;
  if (!stage_.compare_exchange_strong(waiting, kClaimed)) return;
  try {
    tentative_work_scope tentatively;
    auto mine = std::make_shared<const elf_group_member_symbols>(input_, source, strings_,
                                                                 strings_size_);
    // Published before the comparing, so that other inputs can use these symbols even while this
    // one is still at work.
    noted_->publish(input_, mine);
    match_copies(*mine);
  } catch (const tentative_work_abandoned &) {
  } catch (const std::bad_alloc &) {
  }
  // Done is set after a failure too; copies not reached by then stay as they were. The release
  // pairs with the acquire in kept_member, so that a reader seeing kDone also sees what was
  // written to copies_.
  stage_.store(kDone, std::memory_order_release);
}

void elf_kept_copies_ahead::give_up() {
  // Has no effect once a match has begun, which then runs to its end.
  uint8_t waiting = kWaiting;
  stage_.compare_exchange_strong(waiting, kClaimed);
}

namespace {

// The symbols of another input, looked up once for the copies that meet it.
class noted_inputs {
 public:
  explicit noted_inputs(const elf_noted_group_symbols &noted) : noted_(noted) {}
  const elf_group_member_symbols *of(const zem_file *input) {
    if (input != last_input_) {
      // Members in a row from one input take the lock once; a null answer is remembered as well.
      // Holding the shared pointer keeps the symbols alive until another input is asked for.
      last_input_ = input;
      last_ = noted_.of(input);
    }
    return last_.get();
  }

 private:
  const elf_noted_group_symbols &noted_;
  const zem_file *last_input_ = nullptr;
  std::shared_ptr<const elf_group_member_symbols> last_;
};

// What zem_elf_matching_group_member(group, section) answers, from the
// noted symbols; nothing where it would read more or report anything.
std::optional<zem_section_record *> matching_member(zem_section_record *group,
                                                    zem_section_record *section,
                                                    const elf_group_member_symbols &mine,
                                                    noted_inputs &others) {
  // An empty optional means undecided, while a null pointer means that the group holds no match.
  // An undecided member ends the search at once, as passing over it could return a later member,
  // or none, where it was the right one.
  if ((group->flags & ZEM_SEC_GROUP) == 0) return std::nullopt;
  const zem_elf_section_extra *xb = zem_elf_section_data(section);
  if (xb == nullptr) return std::nullopt;
  const uint32_t ib = static_cast<uint32_t>(xb->index);
  if (!elf_matcher_valid_index(ib) || ib >= mine.sections() || !mine.readable(ib))
    return std::nullopt;
  const std::span<const elf_named_symbol> b = mine.of(ib);
  zem_section_record *first = elf_next_in_group(group);
  for (zem_section_record *m = first; m != nullptr;) {
    const zem_file *owner = m->owner;
    const zem_elf_section_extra *xa = zem_elf_section_data(m);
    // A section without symbols matches nothing, so with b empty the loop just runs out.
    if (owner != nullptr && xa != nullptr && xa->header.sh_type == xb->header.sh_type &&
        !b.empty()) {
      // Only inputs noted, ELF objects all: the main thread sets flags
      // next to what tells the kind of any other.
      const elf_group_member_symbols *theirs = others.of(owner);
      if (theirs == nullptr) return std::nullopt;
      const uint32_t ia = static_cast<uint32_t>(xa->index);
      if (ia == 0) return std::nullopt;  // not an index of the input's own
      if (elf_matcher_valid_index(ia) && theirs->symbol_count() != 0) {
        if (ia >= theirs->sections()) return std::nullopt;
        const std::span<const elf_named_symbol> a = theirs->of(ia);
        // Differing counts rule a match out without names, so readability matters only when they
        // agree.
        if (a.size() == b.size()) {
          if (!theirs->readable(ia)) return std::nullopt;
          if (elf_same_sorted_symbols(a, b)) return m;
        }
      }
    }
    m = elf_next_in_group(m);
    // The member list can be a ring; coming back to first means that all have been tried.
    if (m == first) break;
  }
  return nullptr;
}

}  // namespace

void elf_kept_copies_ahead::match_copies(const elf_group_member_symbols &mine) {
  noted_inputs others(*noted_);
  for (copy &c : copies_) {
    const std::optional<zem_section_record *> member =
        matching_member(c.group, c.section, mine, others);
    if (!member) continue;
    c.member = *member;
    c.matched = true;
  }
}

std::optional<zem_section_record *> elf_kept_copies_ahead::kept_member(
    const zem_section_record *section) {
  if (stage_.load(std::memory_order_acquire) != kDone) {
    give_up();
    return std::nullopt;
  }
  // The search needs copies_ in ascending order of index. An answer counts only if the section is
  // the one that was matched and its kept_section is still the group it was compared with.
  const auto found = std::lower_bound(
      copies_.begin(), copies_.end(), section->index,
      [](const copy &c, uint32_t index) { return c.index < index; });
  if (found == copies_.end() || found->section != section || !found->matched ||
      section->kept_section != found->group)
    return std::nullopt;
  return found->member;
}

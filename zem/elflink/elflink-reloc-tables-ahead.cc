#include "zem/elflink/elflink-reloc-tables-ahead.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/tentative_work.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elflink/elflink-sections.h"
#include "zem/elflink/elflink-relocate-ahead.h"

namespace {

// What one input's tables may hold: the inputs read ahead are few, and a
// table past this is read by the main thread as before.
constexpr uint64_t kMostBytesPerInput = uint64_t{8} << 20;

enum stage : uint8_t { kWaiting, kClaimed, kDone };

// The fields of a relocation header that its read depends on.
struct header_seen {
  const zem_elf_section_header *header = nullptr;
  int64_t offset = 0;
  uint32_t size = 0;
  uint32_t entry_size = 0;

  explicit header_seen(const zem_elf_section_header *h) : header(h) {
    if (h == nullptr) return;
    offset = h->sh_offset;
    size = h->sh_size;
    entry_size = h->sh_entsize;
  }
  bool same_as(const zem_elf_section_header *h) const {
    return h == header &&
           (h == nullptr || (h->sh_offset == offset && h->sh_size == size && h->sh_entsize == entry_size));
  }
};

// A section that the final link may hand on with relocations of its own.
bool may_be_handed_on(const zem_section_record *s) {
  return s->linker_mark && (s->flags & ZEM_SEC_HAS_CONTENTS) != 0 &&
         (s->flags & ZEM_SEC_RELOC) != 0 && s->reloc_count != 0 && s->size != 0 &&
         (s->flags & (ZEM_SEC_LINKER_CREATED | ZEM_SEC_EXCLUDE | ZEM_SEC_REVERSE_COPY |
                      ZEM_SEC_IN_MEMORY | ZEM_SEC_CONSTRUCTOR)) == 0 &&
         s->contents == nullptr && s->output_section != nullptr;
}

}  // namespace

// A section's table as the main thread saw it when it asked for it.
struct elf_reloc_tables_ahead::seen {
  zem_section_record *section;
  const zem_elf_reloc_record *cached;
  header_seen rel;
  header_seen rela;
  uint32_t reloc_count;
};

struct elf_reloc_tables_ahead::table {
  std::atomic<uint8_t> stage{kWaiting};
  // Written by whoever claimed the table, read once it is done.
  std::unique_ptr<zem_elf_reloc_record, decltype(&free)> relocs{nullptr, free};
  elf_named_symbols symbols;
};

namespace {

// Tables from this size on note the positions by symbol too: the debugging
// sections name few symbols that need a look, in many relocations.
constexpr uint32_t kPositionsNotedFrom = 256;

elf_named_symbols symbols_named(const zem_elf_reloc_record *relocs, uint32_t count,
                                uint32_t symbol_count) {
  elf_named_symbols out;
  out.named.assign((uint64_t{symbol_count} + 63) / 64, 0);
  const bool grouped = count >= kPositionsNotedFrom;
  if (grouped) out.first.assign(uint64_t{symbol_count} + 1, 0);
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t index = zem_elf_r_sym(relocs[r].r_info);
    if (index >= symbol_count) return {};  // the main thread's to look at
    out.named[index / 64] |= uint64_t{1} << (index % 64);
    if (grouped) ++out.first[index + 1];
  }
  if (!grouped) return out;
  for (uint32_t i = 0; i < symbol_count; ++i) out.first[i + 1] += out.first[i];
  std::vector<uint32_t> next(out.first.begin(), out.first.end() - 1);
  out.positions.resize(count);
  for (uint32_t r = 0; r < count; ++r) out.positions[next[zem_elf_r_sym(relocs[r].r_info)]++] = r;
  return out;
}

}  // namespace

elf_reloc_tables_ahead::elf_reloc_tables_ahead(zem_file *input, elf_noted_group_symbols *noted)
    : input_(input), symbol_count_(elf_input_symbol_count(input)) {
  if (noted != nullptr) kept_copies_ = std::make_unique<elf_kept_copies_ahead>(input, noted);
  if (kept_copies_ != nullptr && !kept_copies_->readable()) kept_copies_.reset();
  uint64_t bytes = 0;
  bool full = false;
  zem_elf_record_prefetch prefetch(input, &zem_section_record::kept_section);
  for (zem_section_record *s = input->first_section; s != nullptr; s = s->next) {
    prefetch.step();
    if (kept_copies_ != nullptr) kept_copies_->note_section(s);
    if (full || !may_be_handed_on(s)) continue;
    const zem_elf_section_extra *extra = zem_elf_section_data(s);
    if (extra == nullptr) continue;
    // A table out of the file's bounds is the serial read's to report.
    bool in_file = true;
    for (const zem_elf_section_header *h : {extra->rel.header, extra->rela.header})
      in_file = in_file && (h == nullptr || zem_range_in_file(input, h->sh_offset, h->sh_size));
    if (!in_file) continue;
    bytes += elf_reloc_array_bytes(input, s);
    full = bytes > kMostBytesPerInput;
    if (full) continue;
    seen_.push_back({s, extra->relocs, header_seen(extra->rel.header),
                     header_seen(extra->rela.header), s->reloc_count});
  }
  if (empty() || (source_ = elf_open_input_source(input, ZEM_CACHE_NO_OPEN)) == nullptr) {
    seen_.clear();
    kept_copies_.reset();
    return;
  }
  tables_ = std::make_unique<table[]>(seen_.size());
}

elf_reloc_tables_ahead::~elf_reloc_tables_ahead() = default;

void elf_reloc_tables_ahead::read_all() {
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    table &t = tables_[i];
    uint8_t waiting = kWaiting;
    if (!t.stage.compare_exchange_strong(waiting, kClaimed)) continue;
    try {
      tentative_work_scope tentatively;
      t.relocs.reset(
          elf_read_relocations_ahead(input_, seen_[i].section, *source_, seen_[i].cached));
      t.symbols = symbols_named(t.relocs.get(), seen_[i].reloc_count, symbol_count_);
    } catch (const tentative_work_abandoned &) {
    } catch (const std::bad_alloc &) {
    }
    t.stage.store(kDone);
  }
}

void elf_reloc_tables_ahead::match_kept_copies() {
  if (kept_copies_ != nullptr) kept_copies_->match(*source_);
}

void elf_reloc_tables_ahead::give_up() {
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    uint8_t waiting = kWaiting;
    tables_[i].stage.compare_exchange_strong(waiting, kClaimed);
  }
  if (kept_copies_ != nullptr) kept_copies_->give_up();
}

std::optional<zem_section_record *> elf_reloc_tables_ahead::kept_member(
    const zem_section_record *section) {
  if (kept_copies_ == nullptr) return std::nullopt;
  return kept_copies_->kept_member(section);
}

bool elf_reloc_tables_ahead::unchanged(const seen &t) const {
  const zem_section_record *s = t.section;
  const zem_elf_section_extra *extra = zem_elf_section_data(s);
  return extra != nullptr && extra->relocs == t.cached && t.rel.same_as(extra->rel.header) &&
         t.rela.same_as(extra->rela.header) && s->reloc_count == t.reloc_count &&
         elf_input_symbol_count(input_) == symbol_count_;
}

zem_elf_reloc_record *elf_reloc_tables_ahead::take(zem_section_record *section,
                                                   elf_named_symbols *symbols) {
  std::size_t i = next_taken_;
  while (i < seen_.size() && seen_[i].section != section &&
         seen_[i].section->index <= section->index)
    ++i;
  if (i == seen_.size() || seen_[i].section != section) return nullptr;
  next_taken_ = i + 1;
  table &t = tables_[i];
  // A table being read is not waited for: a busy machine may have taken
  // the core from its worker, and the main thread reads it as fast.
  uint8_t waiting = kWaiting;
  if (t.stage.compare_exchange_strong(waiting, kClaimed) || waiting != kDone) return nullptr;
  if (!unchanged(seen_[i])) return nullptr;
  if (symbols != nullptr) *symbols = std::move(t.symbols);
  return t.relocs.release();
}

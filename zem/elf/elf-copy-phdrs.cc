// A segment map for a handle made from another ELF handle (the import
// library made from the linked output): the source's program headers are
// copied one for one when nothing they cover has changed, and otherwise
// rebuilt from the headers, moving sections between segments and
// splitting segments where the new load addresses demand it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

// Gives the destination a segment map when it has none and the source has program headers. If
// every section in a segment kept its addresses, size and flags, and the destination has no
// others, copy_map makes one plan per header. Otherwise Rewrite first merges overlapping headers
// and then distributes the sections by their output load addresses, making further plans where one
// range no longer holds them. The steps share the source's own header array, which merging changes
// in place, and the segment_mark of the sections, which each user has to clear.
constexpr const char *kSource = "zem/elf";
constexpr uint32_t kMaxAlignment = 0x40000000;

struct Copy {
  zem_file *src;
  zem_file *dst;
  zem_elf_file_header &eh;
  // The source's live array, not a copy: what merge_headers changes stays changed in the source.
  zem_elf_program_header *phdrs;
  bool zero_paddr;  // the format wants physical addresses of 0
  // Set when at least one source header has a nonzero p_paddr; otherwise the source's physical
  // addresses are taken as not given.
  bool paddr_known;

  // Depends on the marks in the plan, so they must be set first. A 52-byte file header and three
  // 32-byte entries give 52 + 96 = 148.
  uint32_t header_bytes(const zem_elf_segment_plan *n) const {
    return (n->includes_filehdr ? eh.e_ehsize : 0) +
           (n->includes_phdrs ? uint32_t{eh.e_phnum} * eh.e_phentsize : 0);
  }
};

// Either size can be the larger, so range tests use whichever reaches further.
uint32_t extent(const zem_elf_program_header &p) { return std::max(p.p_filesz, p.p_memsz); }

// Thread-local data without contents takes up address space only in the PT_TLS segment. Counting
// it elsewhere would push it over the end of a PT_LOAD.
uint32_t effective_size(const zem_section_record *s, const zem_elf_program_header &p) {
  if ((s->flags & ZEM_SEC_THREAD_LOCAL) && !(s->flags & ZEM_SEC_HAS_CONTENTS) &&
      p.p_type != ZEM_PT_TLS)
    return 0;
  return s->size;
}

const zem_elf_section_header &header_of(const zem_section_record *s) {
  return zem_elf_section_data(s)->header;
}

// The output section of a source section, when it belongs to the
// destination: a map never names sections of another file.
zem_section_record *output_in(const zem_section_record *s, const zem_file *dst) {
  zem_section_record *o = s->output_section;
  return o != nullptr && o->owner == dst ? o : nullptr;
}

bool in_source_segment(const zem_section_record *s, const zem_elf_program_header &p) {
  const zem_elf_section_extra *x = zem_elf_section_data(s);
  return x != nullptr && zem_elf_section_in_segment(&x->header, &p, true);
}

// Compares file offsets, since a note section need not have an address. The sums are 64-bit so
// that they cannot wrap.
bool note_in(const zem_section_record *s, const zem_elf_program_header &p) {
  if (p.p_type != ZEM_PT_NOTE || header_of(s).sh_type != ZEM_SHT_NOTE) return false;
  return s->file_position >= p.p_offset &&
         uint64_t(s->file_position) + s->size <= uint64_t{p.p_offset} + p.p_filesz;
}

// Whether the source's headers can be copied one for one.
bool unchanged(const Copy &c) {
  if (c.src->target != c.dst->target || c.zero_paddr) return false;
  for (uint32_t i = 0; i < c.eh.e_phnum; ++i) {
    const zem_elf_program_header &p = c.phdrs[i];
    // An interpreter or dynamic header with neither address nor memory size must go through the
    // rewrite, where merge_headers can fill in the interpreter's address.
    if ((p.p_type == ZEM_PT_INTERP || p.p_type == ZEM_PT_DYNAMIC) && p.p_paddr == 0 &&
        p.p_memsz == 0)
      return false;
  }
  for (zem_section_record *s = c.src->first_section; s != nullptr; s = s->next) {
    bool in_segment = false;
    for (uint32_t i = 0; i < c.eh.e_phnum && !in_segment; ++i)
      in_segment = in_source_segment(s, c.phdrs[i]);
    // Sections outside all segments may differ or be missing without affecting the map.
    if (!in_segment) continue;
    const zem_section_record *o = s->output_section;
    if (o == nullptr || o->flags != s->flags || o->address != s->address ||
        o->load_address != s->load_address || o->size != s->size ||
        o->size_before_relax != s->size_before_relax ||
        o->alignment_power != s->alignment_power)
      return false;
  }
  // Marks the destination sections that come from the source. One left unmarked has no place in
  // the source's headers and forces a rewrite.
  for (zem_section_record *s = c.src->first_section; s != nullptr; s = s->next)
    if (zem_section_record *o = output_in(s, c.dst)) o->segment_mark = 1;
  bool all = true;
  // Runs to the end even after a failure, because it also clears the marks just set.
  for (zem_section_record *d = c.dst->first_section; d != nullptr; d = d->next) {
    all = all && d->segment_mark;
    d->segment_mark = 0;
  }
  return all;
}

// load_has_phdrs carries over from header to header, so calls must follow header order: only the
// first PT_LOAD covering the table claims it. Other types, such as PT_PHDR, are marked without
// claiming it.
void set_header_marks(const Copy &c, zem_elf_segment_plan *n, const zem_elf_program_header &p,
                      bool &load_has_phdrs) {
  n->includes_filehdr = p.p_offset == 0 && p.p_filesz >= c.eh.e_ehsize;
  // With e_phoff 52 and three entries of 32 bytes the table ends at 148, so a segment from offset
  // 0 covers it if it has at least 148 file bytes.
  const uint64_t table_end = uint64_t{c.eh.e_phoff} + uint64_t{c.eh.e_phnum} * c.eh.e_phentsize;
  const bool covers = p.p_offset <= c.eh.e_phoff && uint64_t{p.p_offset} + p.p_filesz >= table_end;
  if (p.p_type == ZEM_PT_LOAD) {
    n->includes_phdrs = covers && !load_has_phdrs;
    load_has_phdrs = load_has_phdrs || n->includes_phdrs;
  } else {
    n->includes_phdrs = covers;
  }
}

zem_elf_segment_plan *copy_map(const Copy &c) {
  zem_elf_segment_plan *head = nullptr, **tail = &head;
  bool load_has_phdrs = false;
  for (uint32_t i = 0; i < c.eh.e_phnum; ++i) {
    const zem_elf_program_header &p = c.phdrs[i];
    std::vector<zem_section_record *> members;
    // The allocated section with the lowest load address, counted even when it has no output
    // section.
    const zem_section_record *lowest = nullptr;
    bool paddr_valid = c.paddr_known;
    for (zem_section_record *s = c.src->first_section; s != nullptr; s = s->next) {
      if (!in_source_segment(s, p)) continue;
      if (zem_section_record *o = output_in(s, c.dst)) members.push_back(o);
      if ((s->flags & ZEM_SEC_ALLOC) == 0) continue;
      if (lowest == nullptr || s->load_address < lowest->load_address) lowest = s;
      const zem_elf_section_header &h = header_of(s);
      // A loaded section's distance is taken from file offsets, that of one without loaded bytes
      // from virtual addresses. With p_offset 0x1000, sh_offset 0x1200 and p_paddr 0x8000, the
      // load address must be 0x8200 or p_paddr is not marked valid.
      const uint32_t offset = (s->flags & ZEM_SEC_LOAD) ? static_cast<uint32_t>(h.sh_offset - p.p_offset)
                                                        : h.sh_addr - p.p_vaddr;
      if (s->load_address - p.p_paddr != offset) paddr_valid = false;
    }
    zem_elf_segment_plan *n =
        zem_elf_new_segment_plan(c.dst, static_cast<uint32_t>(members.size()));
    if (n == nullptr) return nullptr;
    n->p_type = p.p_type;
    n->p_flags = p.p_flags;
    n->p_flags_valid = 1;
    n->p_paddr = p.p_paddr;
    n->p_paddr_valid = paddr_valid;
    n->p_align = p.p_align;
    n->p_align_valid = 1;
    // The memory size of these two is passed on explicitly instead of being left to the sections
    // in the plan.
    if (p.p_type == ZEM_PT_VOK_STACK || p.p_type == ZEM_PT_VOK_RELRO) {
      n->p_size = p.p_memsz;
      n->p_size_valid = 1;
    }
    set_header_marks(c, n, p, load_has_phdrs);
    std::copy(members.begin(), members.end(), n->sections);
    n->count = static_cast<uint32_t>(members.size());
    // The headers fill the space before the lowest section: a segment at 0x1000 whose first
    // section is at 0x1200 keeps 0x200 bytes for them.
    if (n->includes_filehdr && lowest != nullptr) n->header_size = lowest->address - p.p_vaddr;
    // Without headers in the segment, a gap before the lowest section is kept as an offset: load
    // address 0x8010 and p_paddr 0x8000 give 0x10.
    if (!n->includes_filehdr && !n->includes_phdrs && n->p_paddr_valid)
      n->p_vaddr_offset = (lowest != nullptr ? lowest->load_address : 0) - p.p_paddr;
    *tail = n;
    tail = &n->next;
  }
  return head;
}

// The largest PT_LOAD alignment of the source becomes the destination
// target's maximum page size; without a PT_LOAD there is nothing to take.
void take_page_size(const Copy &c) {
  uint32_t largest = 0;
  for (uint32_t i = 0; i < c.eh.e_phnum; ++i) {
    const zem_elf_program_header &p = c.phdrs[i];
    if (p.p_type != ZEM_PT_LOAD) continue;
    // An oversized alignment is reported and left out, so the other PT_LOAD headers still decide
    // the page size.
    if (p.p_align > kMaxAlignment) {
      _zem_emit_message(zem_translate("%B: warning: segment alignment of 0x%llx is too large"),
                        c.src, static_cast<unsigned long long>(p.p_align));
      continue;
    }
    largest = std::max(largest, p.p_align);
  }
  if (largest != 0 && largest != zem_max_page_size_for_target(c.dst->target->name))
    zem_set_max_page_size_for_target(c.dst->target->name, largest);
}

class Rewrite {
 public:
  // The page size is read once here, so take_page_size has to run before a Rewrite is constructed.
  explicit Rewrite(Copy &c) : c_(c), page_(zem_max_page_size_for_target(c.dst->target->name)) {}

  bool run(zem_elf_segment_plan **map) {
    // belongs() skips marked sections, so marks from earlier use must go before any header is
    // handled.
    for (zem_section_record *s = c_.src->first_section; s != nullptr; s = s->next)
      s->segment_mark = 0;
    if (c_.eh.e_phnum == 0) return true;
    merge_headers();
    for (uint32_t i = 0; i < c_.eh.e_phnum; ++i) {
      // Headers that merge_headers folded into another or dropped have this type.
      if (c_.phdrs[i].p_type == ZEM_PT_NULL) continue;
      if (!rewrite_header(c_.phdrs[i])) return false;
    }
    // Room for the program headers was reserved from the source's header count. If splitting made
    // more segments, the start moves down further: 5 plans against an estimate of 3, at 32 bytes
    // each, lower it by 64.
    if (header_node_ != nullptr && count_ > estimate_)
      header_node_->p_paddr -= (count_ - estimate_) * c_.eh.e_phentsize;
    *map = head_;
    return true;
  }

 private:
  bool belongs(const zem_section_record *s, const zem_elf_program_header &p) const {
    if (s->segment_mark || p.p_type == ZEM_PT_VOK_STACK) return false;
    const bool tls = (s->flags & ZEM_SEC_THREAD_LOCAL) != 0;
    // PT_TLS takes thread-local sections only, PT_LOAD takes both kinds, and other types take none
    // that are thread-local.
    if (p.p_type == ZEM_PT_TLS ? !tls : (p.p_type != ZEM_PT_LOAD && tls)) return false;
    bool inside = note_in(s, p);
    if (s->flags & ZEM_SEC_ALLOC) {
      // A zero p_paddr counts as not given, and the test falls back to virtual addresses.
      const uint32_t start = p.p_paddr != 0 ? s->load_address : s->address;
      const uint32_t base = p.p_paddr != 0 ? p.p_paddr : p.p_vaddr;
      inside = inside || (start >= base && uint64_t{start} + effective_size(s, p) <=
                                               uint64_t{base} + extent(p));
    }
    if (!inside) return false;
    // An empty section at the very start could just as well belong to whatever lies before, so
    // PT_DYNAMIC accepts one there only if it is .dynamic itself.
    if (p.p_type == ZEM_PT_DYNAMIC && s->size == 0 &&
        (p.p_paddr != 0 ? s->load_address == p.p_paddr : s->address == p.p_vaddr))
      return strcmp(s->name, ".dynamic") == 0;
    return true;
  }

  // Tests the output's load address against the plan's base, which may have moved, but with the
  // length of the source header. Core file notes without addresses pass on their file position
  // instead.
  bool fits(const zem_section_record *s, const zem_section_record *o,
            const zem_elf_segment_plan *n, const zem_elf_program_header &p) const {
    if (o->load_address >= n->p_paddr &&
        uint64_t{o->load_address} + effective_size(o, p) <= uint64_t{n->p_paddr} + extent(p))
      return true;
    return note_in(s, p) && c_.src->kind == ZEM_KIND_CORE && s->address == 0 &&
           s->load_address == 0;
  }

  // Ranges are half-open, so two that merely touch do not overlap: 0x1000 with size 0x1000 and a
  // start of 0x2000 are apart.
  static bool overlap(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
    return uint64_t{a} < uint64_t{b} + b_size && uint64_t{b} < uint64_t{a} + a_size;
  }

  void merge_headers() {
    for (uint32_t i = 0; i < c_.eh.e_phnum; ++i) {
      zem_elf_program_header &h = c_.phdrs[i];
      if (h.p_type == ZEM_PT_INTERP && h.p_vaddr == 0 && h.p_paddr == 0 && h.p_memsz == 0 &&
          h.p_filesz != 0) {
        // The interpreter header has file bytes but no address; it takes that of the first section
        // with contents lying inside its file range.
        for (const zem_section_record *s = c_.src->first_section; s != nullptr; s = s->next)
          if ((s->flags & ZEM_SEC_HAS_CONTENTS) && s->size != 0 &&
              s->file_position >= h.p_offset &&
              uint64_t(s->file_position) + s->size <= uint64_t{h.p_offset} + h.p_filesz) {
            h.p_vaddr = s->address;
            break;
          }
      } else if (h.p_type == ZEM_PT_VOK_RELRO) {
        // The source's RELRO range is not carried into a rewritten map.
        h.p_type = ZEM_PT_NULL;
      } else if (h.p_type == ZEM_PT_LOAD) {
        for (uint32_t j = 0; j < i; ++j) {
          zem_elf_program_header &g = c_.phdrs[j];
          // Merging needs an overlap in both virtual and physical addresses; an overlap in just
          // one leaves the pair separate.
          if (g.p_type != ZEM_PT_LOAD ||
              !overlap(g.p_vaddr, extent(g), h.p_vaddr, extent(h)) ||
              !overlap(g.p_paddr, extent(g), h.p_paddr, extent(h)))
            continue;
          if (g.p_vaddr < h.p_vaddr) {
            const uint64_t h_end = uint64_t{h.p_vaddr} + extent(h);
            const uint64_t g_end = uint64_t{g.p_vaddr} + extent(g);
            // The lower header grows to cover the other's end: 0x1000-0x3000 and 0x2000-0x4000 add
            // 0x1000 to both of its sizes.
            if (h_end > g_end) {
              g.p_filesz += static_cast<uint32_t>(h_end - g_end);
              g.p_memsz += static_cast<uint32_t>(h_end - g_end);
            }
            // The grown header may now overlap ones already compared, so the scan restarts. It
            // still ends, since each restart removes one PT_LOAD.
            h.p_type = ZEM_PT_NULL;
            i = 0;  // start again at the second header
            break;
          }
          // Here the later header starts no higher, so it absorbs the earlier one and goes on to
          // the remaining candidates.
          const uint64_t g_end = uint64_t{g.p_vaddr} + extent(g);
          const uint64_t h_end = uint64_t{h.p_vaddr} + extent(h);
          if (g_end > h_end) {
            h.p_filesz += static_cast<uint32_t>(g_end - h_end);
            h.p_memsz += static_cast<uint32_t>(g_end - h_end);
          }
          g.p_type = ZEM_PT_NULL;
        }
      }
    }
  }

  // Room is the most sections the plan may hold. The physical address is left for the caller to
  // set.
  zem_elf_segment_plan *new_node(const zem_elf_program_header &p, uint32_t room) {
    zem_elf_segment_plan *n = zem_elf_new_segment_plan(c_.dst, room);
    if (n == nullptr) return nullptr;
    n->p_type = p.p_type;
    n->p_flags = p.p_flags;
    n->p_flags_valid = 1;
    return n;
  }

  void append(zem_elf_segment_plan *n) {
    *tail_ = n;
    tail_ = &n->next;
    ++count_;
  }

  bool rewrite_header(const zem_elf_program_header &p) {
    std::vector<zem_section_record *> work;  // source sections with an output section
    const zem_section_record *first = nullptr;
    for (zem_section_record *s = c_.src->first_section; s != nullptr; s = s->next) {
      if (!belongs(s, p)) continue;
      // Sections without an output count here too, so that a dropped first section is noticed.
      if (first == nullptr) first = s;
      if (output_in(s, c_.dst) != nullptr) work.push_back(s);
    }
    zem_elf_segment_plan *n = new_node(p, static_cast<uint32_t>(work.size()));
    if (n == nullptr) return false;
    // If the segment's first section is gone, the old physical address no longer marks its start
    // and is not taken over.
    if (first == nullptr || output_in(first, c_.dst) != nullptr) {
      n->p_paddr = p.p_paddr;
      n->p_paddr_valid = c_.paddr_known;
    }
    // Must precede the loop below, which calls header_bytes on these marks.
    set_header_marks(c_, n, p, load_has_phdrs_);
    if (work.empty()) {
      if (p.p_type == ZEM_PT_LOAD)
        _zem_emit_message(
            zem_translate("%B: warning: Empty loadable segment detected, is this intentional ?"),
            c_.src);
      append(n);
      return true;
    }

    bool any_fits = false, all_fit = true, have_suggested = false;
    uint32_t matching = 0, suggested = 0;
    for (zem_section_record *s : work) {
      zem_section_record *o = output_in(s, c_.dst);
      // The source gave no physical addresses but the output has load addresses. A section sitting
      // right behind the headers shows the segment starts at p_vaddr: with 148 header bytes and
      // p_vaddr 0x1000 that is 0x1094.
      if (!c_.paddr_known && p.p_vaddr != 0 && !c_.zero_paddr && !any_fits &&
          o->load_address != 0 && o->address == p.p_vaddr + c_.header_bytes(n))
        n->p_paddr = p.p_vaddr;
      const bool fit = fits(s, o, n, p) ||
                       (c_.zero_paddr && o->address >= p.p_vaddr &&
                        uint64_t{o->address} + effective_size(o, p) <=
                            uint64_t{p.p_vaddr} + extent(p));
      if (fit) {
        // The lowest load address among fitting sections; the first that does not fit is kept
        // separately as the fallback base.
        matching = any_fits ? std::min(matching, o->load_address) : o->load_address;
        any_fits = true;
      } else {
        all_fit = false;
        if (!have_suggested) suggested = o->load_address, have_suggested = true;
      }
    }
    // One plan is enough. The sections stay unmarked, so a later header, such as PT_DYNAMIC, can
    // list them as well.
    if (all_fit) {
      for (size_t i = 0; i < work.size(); ++i) n->sections[i] = output_in(work[i], c_.dst);
      n->count = static_cast<uint32_t>(work.size());
      if (c_.paddr_known && !c_.zero_paddr && !n->includes_filehdr && !n->includes_phdrs &&
          matching != n->p_paddr)
        n->p_vaddr_offset = matching - p.p_paddr;
      append(n);
      return true;
    }

    n->p_paddr = any_fits ? matching : suggested;
    // Headers lie before the first section, so the base moves down by their size: 0x1094 less 52
    // and 96 gives 0x1000. If the address is too low for the file header, both marks are dropped.
    if (n->includes_filehdr) {
      if (n->p_paddr >= c_.eh.e_ehsize) {
        n->p_paddr -= c_.eh.e_ehsize;
      } else {
        n->includes_filehdr = 0;
        n->includes_phdrs = 0;
      }
    }
    if (n->includes_phdrs) {
      const uint32_t table = uint32_t{c_.eh.e_phnum} * c_.eh.e_phentsize;
      if (n->p_paddr >= table) {
        n->p_paddr -= table;
        // Remembered because the final number of segments, and so the table's size, is known only
        // after all headers are rewritten; run() makes the correction.
        header_node_ = n;
        estimate_ = c_.eh.e_phnum;
      } else {
        n->includes_phdrs = 0;
      }
    }
    return distribute(p, n, work);
  }

  // Worked in 64 bits and capped at the top of the 32-bit range, so 0xfffff800 with page 0x1000
  // gives 0xffffffff and not 0. The page must not be zero.
  static uint64_t align_up(uint64_t value, uint32_t page) {
    const uint64_t up = (value + page - 1) / page * page;
    return up > 0xffffffffull ? 0xffffffffull : up;
  }

  // Sweeps the remaining sections repeatedly. Each sweep fills one plan with those that fit in
  // order, and the rest wait for the next plan.
  bool distribute(const zem_elf_program_header &p, zem_elf_segment_plan *n,
                  const std::vector<zem_section_record *> &work) {
    std::vector<bool> taken(work.size(), false);
    size_t left = work.size();
    while (left != 0) {
      bool have_suggested = false;
      // Load address of the first section passed over in this sweep, which becomes the base of the
      // next plan.
      uint32_t suggested = 0;
      auto pass_over = [&](const zem_section_record *o) {
        if (!have_suggested) suggested = o->load_address, have_suggested = true;
      };
      for (size_t i = 0; i < work.size(); ++i) {
        if (taken[i]) continue;
        zem_section_record *o = output_in(work[i], c_.dst);
        if (!fits(work[i], o, n, p)) {
          pass_over(o);
          continue;
        }
        if (n->count == 0) {
          // The base was derived from the sections, so the first one placed must start exactly
          // behind the headers; anything else aborts.
          if (o->load_address != n->p_paddr + c_.header_bytes(n))
            _zem_internal_abort(kSource, __LINE__, "rewrite_elf_program_header");
        } else {
          const zem_section_record *v = n->sections[n->count - 1];
          // With page 0x1000 and an end of 0x1234, a section at 0x2000 stays, as both round to
          // 0x2000, while one at 0x3000 is passed over. So is one that starts before the end of
          // the last section placed.
          const uint64_t v_end = uint64_t{v->load_address} + v->size;
          // A whole empty page between two sections opens a new segment.
          const bool gap = page_ > 1 && align_up(v_end, page_) < align_up(o->load_address, page_);
          if (gap || o->load_address < v_end) {
            pass_over(o);
            continue;
          }
        }
        n->sections[n->count++] = o;
        taken[i] = true;
        // Marks the source section, which is what belongs() looks at, so later headers do not
        // place it again.
        work[i]->segment_mark = 1;
        --left;
      }
      if (n->count == 0) {
        // No section could be placed: another sweep would place none either.
        ZEM_ASSERT(kSource, false);
        return true;
      }
      append(n);
      if (left == 0) break;
      n = new_node(p, static_cast<uint32_t>(left));
      if (n == nullptr) return false;
      n->p_paddr = suggested;
      n->p_paddr_valid = c_.paddr_known;
    }
    return true;
  }

  Copy &c_;
  uint32_t page_;
  zem_elf_segment_plan *head_ = nullptr;
  // Points into the object itself until the first append, so a Rewrite must not be copied.
  zem_elf_segment_plan **tail_ = &head_;
  zem_elf_segment_plan *header_node_ = nullptr;
  uint32_t count_ = 0;
  uint32_t estimate_ = 0;
  bool load_has_phdrs_ = false;
};

}  // namespace

bool zem_elf_copy_header_private_data(zem_file *src, zem_file *dst) {
  if (!zem_elf_is_elf_handle(src) || !zem_elf_is_elf_handle(dst)) return true;
  zem_elf_file_data *sd = zem_elf_data(src);
  zem_elf_file_data *dd = zem_elf_data(dst);
  // A map that already exists is kept, and a source without program headers has none to offer.
  if (dd->output != nullptr && dd->output->segment_map == nullptr &&
      sd->program_headers != nullptr && sd->file_header.e_phnum != 0) {
    Copy c{src, dst, sd->file_header, sd->program_headers,
           (zem_elf_hooks_of(dst)->property_bits & ZEM_ELF_PROP_ZERO_PADDR) != 0, false};
    for (uint32_t i = 0; i < c.eh.e_phnum; ++i) c.paddr_known |= c.phdrs[i].p_paddr != 0;
    zem_elf_segment_plan *map = nullptr;
    if (unchanged(c)) {
      map = copy_map(c);
      // With at least one header a null map can only mean a failed allocation.
      if (map == nullptr) return false;
    } else {
      // The source's alignment is taken as page size only when both files share a target.
      if (src->target == dst->target) take_page_size(c);
      Rewrite rewrite(c);
      if (!rewrite.run(&map)) return false;
    }
    dd->output->segment_map = map;
  }
  zem_elf_remove_from_groups(src, nullptr);
  return true;
}

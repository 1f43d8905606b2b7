// The segment map of an ELF output: automatic mapping of sections to
// segments, the estimate of the program header table, and, when reading,
// pseudo-sections made from program headers.
#include <algorithm>
#include <new>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-notes.h"
#include "zem/elf/elf.h"

namespace {

bool is_loaded(const zem_section_record *s) { return (s->flags & ZEM_SEC_LOAD) != 0; }
bool is_tls(const zem_section_record *s) { return (s->flags & ZEM_SEC_THREAD_LOCAL) != 0; }
// TLS data with nothing to load, such as .tbss. It takes up no room in a PT_LOAD, so the mapper
// counts its size as zero there.
bool is_zero_fill_tls(const zem_section_record *s) { return is_tls(s) && !is_loaded(s); }
bool starts_with(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Gives null both when the name is missing and when the section exists but is not loaded, so
// callers need only one test.
zem_section_record *loaded_section_named(zem_file *output, const char *name) {
  zem_section_record *s = zem_find_section(output, name);
  return s != nullptr && is_loaded(s) ? s : nullptr;
}

// Rounds up to the next power of two: 0x1000 gives 12 and 0x1001 gives 13. Both 0 and 1 give 0.
// The shift is done in 64 bits so that values above 0x80000000 can reach 32.
uint32_t ceil_log2(uint32_t x) {
  uint32_t power = 0;
  while (power < 32 && (uint64_t{1} << power) < x) ++power;
  return power;
}

// Singly linked list with a tail pointer, so nodes keep the order in which they are appended. The
// tail starts out pointing at this object's own head, so hand the builder on by reference and do
// not copy it.
class map_builder {
 public:
  explicit map_builder(zem_file *output) : output_(output) {}
  zem_elf_segment_plan *head() const { return head_; }

  zem_elf_segment_plan *append(zem_elf_segment_plan *node) {
    // A null node is passed straight back and leaves the list alone. Callers can therefore wrap an
    // allocation in append and test one result.
    if (node == nullptr) return nullptr;
    *tail_ = node;
    tail_ = &node->next;
    return node;
  }
  zem_elf_segment_plan *append_new(uint32_t type, uint32_t count) {
    zem_elf_segment_plan *node = zem_elf_new_segment_plan(output_, count);
    if (node != nullptr) node->p_type = type;
    return append(node);
  }

 private:
  zem_file *output_;
  zem_elf_segment_plan *head_ = nullptr;
  zem_elf_segment_plan **tail_ = &head_;
};

// Whether section s starts a new PT_LOAD after `previous` (rules in order).
bool starts_new_segment(const zem_section_record *s, const zem_section_record *previous,
                        uint32_t last_size, uint32_t page, bool paged, bool writable) {
  if (previous == nullptr) return false;
  // A program header has one virtual and one physical start, so its sections must share the same
  // distance between the two. Text at 0x1000 for both, followed by data at address 0x2000 and load
  // address 0x8000, must split.
  if (previous->load_address - previous->address != s->load_address - s->address) return true;
  const uint64_t end64 = uint64_t{previous->load_address} + last_size;
  // Splits when the previous section would end past the 32-bit range or when s starts before that
  // end, since one segment cannot hold overlapping sections.
  if (end64 > 0xffffffffu || s->load_address < end64) return true;
  const uint32_t end = static_cast<uint32_t>(end64);
  const uint64_t up = (uint64_t{end} + page - 1) / page * page;
  // Held at the top of the range when rounding up to a page goes past 32 bits.
  const uint32_t a = up > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(up);
  const uint32_t b = a + page;
  // Splits when a whole unused page lies between the two. With a page of 0x1000 and an end of
  // 0x1234, a is 0x2000 and b is 0x3000, so a section at 0x3000 splits here and one at 0x2800 does
  // not. The first test is for a sum that wraps: 0xffffffff + 0x1000 gives 0xfff, below a previous
  // section near the top of memory.
  if (b > previous->load_address && b <= s->load_address) return true;
  // The mask works only when page is a power of two; a page of 1 keeps every address bit.
  const uint32_t page_mask = ~(page - 1);
  // Compares the page of the previous section's last byte, not of its end. An end of 0x2000 has
  // its last byte at 0x1fff, so a section starting at 0x2000 counts as being on another page.
  const bool different_pages = ((end - 1) & page_mask) != (s->load_address & page_mask);
  // A segment has its file bytes first and its zero fill last, so loaded data placed after zero
  // fill would force that fill into the file. In paged output this rule splits only if the two lie
  // on different pages.
  if (!is_loaded(previous) && !is_tls(previous) && (is_loaded(s) || is_tls(s)) &&
      (!paged || different_pages))
    return true;
  if (!paged) return false;
  // A read-only run ends at the first writable section that starts on another page. If they share
  // a page they stay together, as a page can have only one protection. Once the run is writable,
  // this rule no longer splits it.
  return !writable && (s->flags & ZEM_SEC_READONLY) == 0 && different_pages;
}

// Appends the PT_NOTE nodes: runs of 4-aligned notes that follow each other.
bool add_note_segments(map_builder &map, zem_file *output, uint32_t *tls_count,
                       zem_section_record **first_tls) {
  for (zem_section_record *s = output->first_section; s != nullptr;) {
    // TLS sections are counted on the same walk, because add_tls_segment needs both their number
    // and the first of them.
    if (is_tls(s)) {
      if ((*tls_count)++ == 0) *first_tls = s;
    }
    if (!(is_loaded(s) && starts_with(s->name, ".note"))) {
      s = s->next;
      continue;
    }
    uint32_t count = 1;
    zem_section_record *last = s;
    if (s->alignment_power == 2) {
      // The next note must start exactly where the last one ends, rounded up to 4. A note at 0x100
      // with size 0x1d ends at 0x11d, so its follower must be at 0x120. A note with another
      // alignment gets a node of its own.
      for (zem_section_record *n = last->next;
           n != nullptr && n->alignment_power == 2 && is_loaded(n) && starts_with(n->name, ".note") &&
           n->load_address == ((last->load_address + last->size + 3) & ~3u);
           n = last->next) {
        last = n;
        ++count;
        // The outer loop resumes after the run, so TLS sections inside it have to be counted here
        // or they would be missed.
        if (is_tls(n) && (*tls_count)++ == 0) *first_tls = n;
      }
    }
    zem_elf_segment_plan *node = map.append_new(ZEM_PT_NOTE, count);
    if (node == nullptr) return false;
    // The run was gathered by following next, so count steps from s visit exactly its members.
    zem_section_record *x = s;
    for (uint32_t i = 0; i < count; ++i, x = x->next) {
      ZEM_ASSERT("zem/elf", !is_tls(x));
      node->sections[i] = x;
    }
    node->count = count;
    s = last->next;
  }
  return true;
}

// Takes tls_count entries in a row from the section list, starting at the first TLS one. If a
// non-TLS section is among them, the TLS sections are not contiguous and one PT_TLS cannot cover
// them. With .tdata, .data, .tbss the count is 2, the entries taken are .tdata and .data, and the
// call fails.
bool add_tls_segment(map_builder &map, zem_file *output, uint32_t tls_count,
                     zem_section_record *first_tls) {
  zem_elf_segment_plan *node = map.append_new(ZEM_PT_TLS, tls_count);
  if (node == nullptr) return false;
  node->p_flags = ZEM_PF_R;
  node->p_flags_valid = 1;
  bool adjacent = true;
  zem_section_record *s = first_tls;
  for (uint32_t i = 0; i < tls_count && s != nullptr; ++i, s = s->next) {
    if (!is_tls(s)) adjacent = false;
    node->sections[i] = s;
  }
  node->count = tls_count;
  if (adjacent) return true;
  _zem_emit_message(zem_translate("%B: TLS sections are not adjacent:"), output);
  uint32_t listed = 0;
  // Lists everything from the first to the last TLS section, so the message shows which sections
  // stand in between.
  for (s = first_tls; s != nullptr && listed < tls_count; s = s->next) {
    if (is_tls(s)) {
      _zem_emit_message(zem_translate("\t    TLS: %A"), s);
      ++listed;
    } else {
      _zem_emit_message(zem_translate("\tnon-TLS: %A"), s);
    }
  }
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return false;
}

// The RELRO node is made when some PT_LOAD starts inside the RELRO range and
// holds loaded contents.
bool wants_relro(zem_elf_segment_plan *map, const zem_link_params *params) {
  for (zem_elf_segment_plan *m = map; m != nullptr; m = m->next) {
    // Empty nodes are skipped before sections[0] is read.
    if (m->p_type != ZEM_PT_LOAD || m->count == 0) continue;
    const uint32_t vma = m->sections[0]->address;
    // The range is half open: a segment starting at relro_start counts, one starting at relro_end
    // does not.
    if (vma < params->relro_start || vma >= params->relro_end) continue;
    for (uint32_t i = m->count; i-- > 0;) {
      constexpr uint32_t wanted = ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS;
      if ((m->sections[i]->flags & wanted) == wanted) return true;
    }
  }
  return false;
}

// Sorts the allocated sections by load address, cuts them into PT_LOAD runs, then adds the special
// segments. The order of the append calls becomes the order of the program headers. The map is
// stored in od only at the very end, so a failure on the way leaves od->segment_map null.
bool build_new_map(zem_file *output, zem_link_params *params, zem_elf_output_data *od) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  std::vector<zem_section_record *> sorted;
  uint32_t wrap_end = 0;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if ((s->flags & ZEM_SEC_ALLOC) == 0) continue;
    sorted.push_back(s);
    const uint32_t end = s->load_address + s->size;
    // A 32-bit sum below the start means that the section wraps past the top of memory. One at
    // 0xfffff000 with size 0x2000 gives a wrap_end of 0x1000, and the headers must not be placed
    // over that tail.
    if (end < s->load_address) wrap_end = end;
  }
  ZEM_ASSERT("zem/elf", sorted.size() <= output->section_count);
  std::stable_sort(sorted.begin(), sorted.end(), [](const zem_section_record *a,
                                                    const zem_section_record *b) {
    return zem_elf_compare_segment_sections(a, b) < 0;
  });

  map_builder map(output);
  bool headers_first = false;
  // ELF requires PT_PHDR and PT_INTERP to come before any PT_LOAD entry, so they are appended
  // first. PT_PHDR describes the header table in memory, so the first PT_LOAD is then asked to
  // include the headers.
  if (zem_section_record *interp = loaded_section_named(output, ".interp")) {
    zem_elf_segment_plan *phdr = map.append_new(ZEM_PT_PHDR, 0);
    zem_elf_segment_plan *node = map.append_new(ZEM_PT_INTERP, 1);
    if (phdr == nullptr || node == nullptr) return false;
    phdr->p_flags = ZEM_PF_R | ZEM_PF_X;
    phdr->p_flags_valid = 1;
    phdr->includes_phdrs = 1;
    node->sections[0] = interp;
    node->count = 1;
    headers_first = true;
  }
  // A page size of zero becomes 1, since the value is used as a divisor below.
  const uint32_t page = hooks->max_page_size != 0 ? hooks->max_page_size : 1;
  const bool paged = (output->file_flags & ZEM_F_PAGED) != 0;
  zem_section_record *dynamic = loaded_section_named(output, ".dynamic");

  if (!sorted.empty()) {
    // 0xffffffff marks a size that has not been worked out yet; only then is the estimate made.
    const uint32_t phdrs = od->program_header_size != 0xffffffffu
                               ? od->program_header_size
                               : get_program_header_size(output, params);
    const uint32_t header_size = zem_elf_layout_of(output)->ehdr_size + phdrs;
    if (paged) {
      const uint32_t first = sorted[0]->load_address;
      // The headers go in front of the first section if they fit on its page. With a page of
      // 0x1000 and headers of 0x134 bytes, a first section at 0x8048134 leaves room and one at
      // 0x8048100 does not. When the test fails, a true value set for .interp is kept.
      if (header_size <= first && first % page >= header_size % page &&
          first / page * page >= wrap_end)
        headers_first = true;
    } else {
      // Without paging the headers are kept out of the first PT_LOAD, even when .interp asked for
      // them.
      headers_first = false;
    }
  }

  const zem_section_record *previous = nullptr;
  uint32_t last_size = 0, run_start = 0;
  bool writable = false;
  const uint32_t n = static_cast<uint32_t>(sorted.size());
  for (uint32_t i = 0; i < n; ++i) {
    zem_section_record *s = sorted[i];
    bool new_segment = starts_new_segment(s, previous, last_size, page, paged, writable);
    // The callback is given the decision reached so far and its answer replaces it. It is not
    // asked about the first section, which has no predecessor.
    if (i > 0 && params != nullptr && params->callbacks != nullptr &&
        params->callbacks->on_segment_override != nullptr)
      new_segment = params->callbacks->on_segment_override(
          params, s, const_cast<zem_section_record *>(previous), new_segment);
    const bool read_only = (s->flags & ZEM_SEC_READONLY) != 0;
    if (!new_segment) {
      if (!read_only) writable = true;
    } else {
      // Closes the run from run_start up to but not including i; section i opens the next one. The
      // headers can belong only to the first PT_LOAD, so the flag is cleared afterwards.
      if (map.append(zem_elf_make_load_segment(output, sorted.data(), run_start, i,
                                               headers_first)) == nullptr)
        return false;
      writable = !read_only;
      run_start = i;
      headers_first = false;
    }
    // Zero-fill TLS counts as empty, so the section after it may start at the same address without
    // being taken for an overlap.
    last_size = is_zero_fill_tls(s) ? 0 : s->size;
    previous = s;
  }
  // The loop closes a run only when another begins, so the last one is still open here. A last run
  // made of a single zero-fill TLS section gets no PT_LOAD, as it needs no room in the image.
  if (n > 0 && !(run_start == n - 1 && is_zero_fill_tls(sorted[n - 1])) &&
      map.append(zem_elf_make_load_segment(output, sorted.data(), run_start, n, headers_first)) ==
          nullptr)
    return false;
  if (dynamic != nullptr && map.append(zem_elf_make_dynamic_segment(output, dynamic)) == nullptr)
    return false;

  uint32_t tls_count = 0;
  zem_section_record *first_tls = nullptr;
  if (!add_note_segments(map, output, &tls_count, &first_tls)) return false;
  if (tls_count > 0 && !add_tls_segment(map, output, tls_count, first_tls)) return false;
  if (od->eh_frame_hdr_section != nullptr) {
    // The input section may have no output section, or one that is not loaded; no segment is made
    // in either case.
    zem_section_record *hdr = od->eh_frame_hdr_section->output_section;
    if (hdr != nullptr && is_loaded(hdr)) {
      zem_elf_segment_plan *node = map.append_new(ZEM_PT_VOK_EH_FRAME, 1);
      if (node == nullptr) return false;
      node->sections[0] = hdr;
      node->count = 1;
    }
  }
  // The stack node holds no sections; it carries only permissions and, if given, an alignment and
  // a size. Zero stack_flags means no such header.
  if (od->stack_flags != 0) {
    zem_elf_segment_plan *node = map.append_new(ZEM_PT_VOK_STACK, 0);
    if (node == nullptr) return false;
    node->p_flags = od->stack_flags;
    node->p_flags_valid = 1;
    if (hooks->stack_alignment != 0) {
      node->p_align = hooks->stack_alignment;
      node->p_align_valid = 1;
    }
    if (params != nullptr && params->stack_size > 0) {
      node->p_size = static_cast<uint32_t>(params->stack_size);
      node->p_size_valid = 1;
    }
  }
  // Must come after the PT_LOAD nodes are in the list, because wants_relro searches them.
  if (params != nullptr && params->relro && wants_relro(map.head(), params) &&
      map.append_new(ZEM_PT_VOK_RELRO, 0) == nullptr)
    return false;
  od->segment_map = map.head();
  return true;
}

// Drops excluded sections (and unallocated ones from PT_LOAD nodes); a map
// built in this call also loses PT_LOAD nodes left empty.
void clean_map(zem_elf_output_data *od, bool built_here) {
  // Walks by the address of the link, so a node can be dropped without keeping track of its
  // predecessor.
  for (zem_elf_segment_plan **link = &od->segment_map; *link != nullptr;) {
    zem_elf_segment_plan *m = *link;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m->count; ++i) {
      zem_section_record *s = m->sections[i];
      if ((s->flags & ZEM_SEC_EXCLUDE) ||
          (m->p_type == ZEM_PT_LOAD && (s->flags & ZEM_SEC_ALLOC) == 0))
        continue;
      // Packs the kept sections to the front of the same array. kept never runs ahead of i, so no
      // entry is overwritten before it has been read.
      m->sections[kept++] = s;
    }
    m->count = kept;
    // An empty PT_LOAD that carries the program headers stays, since it still maps them. A map
    // that existed before the call keeps its empty nodes too.
    if (built_here && m->p_type == ZEM_PT_LOAD && kept == 0 && !m->includes_phdrs) {
      *link = m->next;
      continue;
    }
    link = &m->next;
  }
}

}  // namespace

// Returns a zeroed node from the output's pool, so it is not freed on its own and its unset fields
// and valid flags read as zero.
zem_elf_segment_plan *zem_elf_new_segment_plan(zem_file *output, uint32_t count) {
  // The struct already has room for one section pointer, so only count - 1 more are added. A count
  // of 3 adds two pointers; counts of 0 and 1 add none.
  const uint64_t size = sizeof(zem_elf_segment_plan) +
                        sizeof(zem_section_record *) * (count > 0 ? count - 1 : 0);
  return static_cast<zem_elf_segment_plan *>(zem_pool_zalloc(output, size));
}

// Places clone directly after section in each segment that lists section. The pointer array cannot
// grow in place, so a larger node replaces the old one: A, B, C with section B becomes A, B,
// clone, C. On a failed allocation, nodes already replaced stay replaced.
bool zem_elf_add_to_segments_of(zem_file *output, const zem_section_record *section,
                                 zem_section_record *clone) {
  zem_elf_output_data *od = zem_elf_data(output)->output;
  if (od == nullptr) return true;
  for (zem_elf_segment_plan **link = &od->segment_map; *link != nullptr; link = &(*link)->next) {
    zem_elf_segment_plan *m = *link;
    zem_section_record **end = m->sections + m->count;
    zem_section_record **at = std::find(m->sections, end, section);
    if (at == end) continue;
    zem_elf_segment_plan *grown = zem_elf_new_segment_plan(output, m->count + 1);
    if (grown == nullptr) return false;
    // Copies the fields before the array, including next, which keeps the rest of the list
    // attached when the new node is linked in.
    std::memcpy(grown, m, offsetof(zem_elf_segment_plan, sections));
    zem_section_record **out = std::copy(m->sections, at + 1, grown->sections);
    *out = clone;
    std::copy(at + 1, end, out + 1);
    grown->count = m->count + 1;
    *link = grown;
  }
  return true;
}

// Appends one explicitly described segment to the end of the map. Once the map has a node,
// zem_elf_build_segment_map makes no automatic one, so the recorded headers are used in the order
// of these calls.
bool zem_record_phdr(zem_file *handle, uint32_t type, bool flags_valid, uint32_t flags,
                     bool address_valid, uint32_t address, bool includes_file_header,
                     bool includes_program_headers, uint32_t count,
                     zem_section_record **sections) {
  // A handle that is not ELF or has no output data is not an error: nothing is recorded and the
  // call succeeds.
  if (!zem_elf_is_elf_handle(handle) || zem_elf_data(handle)->output == nullptr) return true;
  zem_elf_segment_plan *node = zem_elf_new_segment_plan(handle, count);
  if (node == nullptr) return false;
  node->p_type = type;
  node->p_flags = flags;
  node->p_flags_valid = flags_valid;
  node->p_paddr = address;
  node->p_paddr_valid = address_valid;
  node->includes_filehdr = includes_file_header;
  node->includes_phdrs = includes_program_headers;
  node->count = count;
  if (count > 0) std::copy(sections, sections + count, node->sections);
  zem_elf_segment_plan **link = &zem_elf_data(handle)->output->segment_map;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return true;
}

// An unknown type gives a null pointer, which is different from the text "NULL" returned for
// ZEM_PT_NULL.
const char *zem_elf_segment_type_name(uint32_t type) {
  switch (type) {
    case ZEM_PT_NULL: return "NULL";
    case ZEM_PT_LOAD: return "LOAD";
    case ZEM_PT_DYNAMIC: return "DYNAMIC";
    case ZEM_PT_INTERP: return "INTERP";
    case ZEM_PT_NOTE: return "NOTE";
    case ZEM_PT_SHLIB: return "SHLIB";
    case ZEM_PT_PHDR: return "PHDR";
    case ZEM_PT_TLS: return "TLS";
    case ZEM_PT_VOK_EH_FRAME: return "EH_FRAME";
    case ZEM_PT_VOK_STACK: return "STACK";
    case ZEM_PT_VOK_RELRO: return "RELRO";
    default: return nullptr;
  }
}

// Allocated space with neither loading nor contents, as in .bss, takes no file bytes and becomes
// NOBITS. Either of those two flags is enough for PROGBITS.
uint32_t zem_elf_default_section_type(uint32_t flags) {
  return (flags & ZEM_SEC_ALLOC) && !(flags & (ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS))
             ? ZEM_SHT_NOBITS
             : ZEM_SHT_PROGBITS;
}

// Sort order for building segments: load address, then address, then the tie-breaks below. Returns
// a negative, zero or positive value.
int zem_elf_compare_segment_sections(const zem_section_record *a, const zem_section_record *b) {
  if (a->load_address != b->load_address) return a->load_address < b->load_address ? -1 : 1;
  if (a->address != b->address) return a->address < b->address ? -1 : 1;
  const bool a_room = is_loaded(a) || is_tls(a), b_room = is_loaded(b) || is_tls(b);
  // At equal addresses, plain zero fill goes after loaded and TLS sections, so that file contents
  // come first in the segment.
  if (a_room != b_room) return a_room ? -1 : 1;
  if (!a_room && a->target_index != b->target_index)
    return a->target_index < b->target_index ? -1 : 1;
  const uint32_t a_size = is_loaded(a) ? a->size : 0, b_size = is_loaded(b) ? b->size : 0;
  // Smaller sections go first, so an empty one sharing an address with a larger one is not placed
  // after it and taken for an overlap. Sections that are not loaded count as size 0.
  if (a_size != b_size) return a_size < b_size ? -1 : 1;
  return a->target_index < b->target_index ? -1 : a->target_index > b->target_index ? 1 : 0;
}

// Estimates the table size in bytes before the segments exist, because the headers' size decides
// whether they fit before the first section. The count must follow the kinds of node build_new_map
// can append.
uint32_t get_program_header_size(zem_file *output, zem_link_params *params) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const zem_elf_output_data *od = zem_elf_data(output)->output;
  // Starts from two PT_LOAD entries, plus PT_PHDR and PT_INTERP when .interp is loaded. Adding
  // .dynamic and stack flags to that gives 4 + 1 + 1 = 6 headers.
  int64_t count = loaded_section_named(output, ".interp") != nullptr ? 4 : 2;
  if (zem_find_section(output, ".dynamic") != nullptr) ++count;
  if (params != nullptr && params->relro) ++count;
  if (od != nullptr && od->eh_frame_hdr_section != nullptr) ++count;
  if (od != nullptr && od->stack_flags != 0) ++count;
  bool tls = false;
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    if (is_tls(s)) tls = true;
    if (!(is_loaded(s) && starts_with(s->name, ".note"))) continue;
    ++count;
    if (s->alignment_power != 2) continue;
    // Successive 4-aligned notes are counted as one PT_NOTE. The walk moves s itself, so TLS has
    // to be checked here as well.
    while (s->next != nullptr && is_loaded(s->next) && s->next->alignment_power == 2 &&
           starts_with(s->next->name, ".note")) {
      s = s->next;
      if (is_tls(s)) tls = true;
    }
  }
  if (tls) ++count;
  if (hooks->extra_program_headers != nullptr) {
    // The hook returns how many more headers the target needs; -1 means failure and stops the
    // program.
    const int extra = hooks->extra_program_headers(output, params);
    if (extra == -1) ZEM_ABORT("zem/elf", "get_program_header_size");
    count += extra;
  }
  return static_cast<uint32_t>(count * zem_elf_layout_of(output)->phdr_size);
}

// Takes the sections in the half-open range from first to end. The file and program headers are
// included only if the range starts at the first sorted section, whatever the caller passes for
// headers.
zem_elf_segment_plan *zem_elf_make_load_segment(zem_file *output, zem_section_record **sections,
                                                uint32_t first, uint32_t end, bool headers) {
  zem_elf_segment_plan *node = zem_elf_new_segment_plan(output, end - first);
  if (node == nullptr) return nullptr;
  node->p_type = ZEM_PT_LOAD;
  std::copy(sections + first, sections + end, node->sections);
  node->count = end - first;
  if (first == 0 && headers) {
    node->includes_filehdr = 1;
    node->includes_phdrs = 1;
  }
  return node;
}

zem_elf_segment_plan *zem_elf_make_dynamic_segment(zem_file *output, zem_section_record *dynamic) {
  zem_elf_segment_plan *node = zem_elf_new_segment_plan(output, 1);
  if (node == nullptr) return nullptr;
  node->p_type = ZEM_PT_DYNAMIC;
  node->sections[0] = dynamic;
  node->count = 1;
  return node;
}

// Keeps a map that is already there or builds one, cleans it, lets the target adjust it, then sets
// the header table size. params may be null.
bool zem_elf_build_segment_map(zem_file *output, zem_link_params *params) {
  zem_elf_output_data *od = zem_elf_data(output)->output;
  // Has to be noted before the automatic map is built, since afterwards the two cases look the
  // same.
  if (params != nullptr) params->segment_map_supplied = od->segment_map != nullptr;
  bool built_here = false;
  if (od->segment_map == nullptr && output->first_section != nullptr) {
    // The section vector can throw when memory runs out; here that becomes the library's error
    // code and a false return.
    try {
      if (!build_new_map(output, params, od)) return false;
    } catch (const std::bad_alloc &) {
      zem_set_error(ZEM_ERR_NO_MEMORY);
      return false;
    }
    built_here = true;
  }
  clean_map(od, built_here);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  if (hooks->adjust_segment_map != nullptr && !hooks->adjust_segment_map(output, params))
    return false;
  // Counted after the target's hook, which may have changed the list. The exact size replaces the
  // unset marker or an earlier value.
  uint32_t nodes = 0;
  for (zem_elf_segment_plan *m = od->segment_map; m != nullptr; m = m->next) ++nodes;
  od->program_header_size = nodes * zem_elf_layout_of(output)->phdr_size;
  return true;
}

// Relies on program_headers having the same order as the segment map, entry for entry. A section
// in several segments gives the first match: in a map built here, .dynamic is normally found in
// its PT_LOAD, which comes before PT_DYNAMIC.
zem_elf_program_header *zem_elf_segment_of_section(zem_file *handle,
                                                   const zem_section_record *section) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (data == nullptr || data->output == nullptr || data->program_headers == nullptr)
    return nullptr;
  uint32_t i = 0;
  for (zem_elf_segment_plan *m = data->output->segment_map; m != nullptr; m = m->next, ++i)
    for (uint32_t k = 0; k < m->count; ++k)
      if (m->sections[k] == section) return &data->program_headers[i];
  return nullptr;
}

namespace {

// Hands the notes of a PT_NOTE segment to the note parser.
bool read_segment_notes(zem_file *input, const zem_elf_program_header &header) {
  // Checked against the file before a buffer of that size is taken.
  if (!zem_range_in_file(input, header.p_offset, header.p_filesz)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  if (zem_set_position(input, header.p_offset, SEEK_SET) != 0) return false;
  // One byte more than the notes need, added in 64 bits so that a size of 0xffffffff does not wrap
  // to zero. The extra byte is set to zero below, after the notes.
  std::unique_ptr<uint8_t, decltype(&free)> buffer(
      static_cast<uint8_t *>(malloc(uint64_t{header.p_filesz} + 1)), free);
  if (buffer == nullptr) {
    zem_set_error(ZEM_ERR_NO_MEMORY);
    return false;
  }
  if (zem_read_bytes(buffer.get(), header.p_filesz, input) != header.p_filesz) return false;
  buffer.get()[header.p_filesz] = 0;
  return zem_elf_parse_notes(input, buffer.get(), header.p_filesz, header.p_offset);
}

}  // namespace

// Picks a name stem from the segment type and makes the sections from it. Types without a case,
// PT_TLS among them, go to the target's hook; with no hook they are accepted and produce no
// section.
bool zem_elf_program_header_to_sections(zem_file *input, zem_elf_program_header *header,
                                        int index) {
  const char *kind;
  switch (header->p_type) {
    case ZEM_PT_NULL: kind = "null"; break;
    case ZEM_PT_LOAD: kind = "load"; break;
    case ZEM_PT_DYNAMIC: kind = "dynamic"; break;
    case ZEM_PT_INTERP: kind = "interp"; break;
    case ZEM_PT_NOTE: kind = "note"; break;
    case ZEM_PT_SHLIB: kind = "shlib"; break;
    case ZEM_PT_PHDR: kind = "phdr"; break;
    case ZEM_PT_VOK_EH_FRAME: kind = "eh_frame_hdr"; break;
    case ZEM_PT_VOK_STACK: kind = "stack"; break;
    case ZEM_PT_VOK_RELRO: kind = "relro"; break;
    default: {
      const zem_elf_target_hooks *hooks = zem_elf_hooks_of(input);
      if (hooks->section_from_program_header == nullptr) return true;
      return hooks->section_from_program_header(input, header, index, "proc");
    }
  }
  return zem_elf_sections_from_program_header(input, header, index, kind);
}

// Makes one section for the bytes in the file and one for memory beyond them. With index 2,
// p_vaddr 0x1000, p_filesz 0x100 and p_memsz 0x300, a PT_LOAD gives load2a at 0x1000 with size
// 0x100 and load2b at 0x1100 with size 0x200. If only one part exists, its name has no letter.
bool zem_elf_sections_from_program_header(zem_file *input, zem_elf_program_header *header,
                                          int index, const char *kind) {
  const uint32_t file_size = header->p_filesz, mem_size = header->p_memsz;
  if (file_size == 0 && mem_size == 0) return true;
  const bool both = file_size > 0 && mem_size > file_size;
  const bool load = header->p_type == ZEM_PT_LOAD;
  auto make = [&](const char *suffix) -> zem_section_record * {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s%d%s", kind, index, both ? suffix : "");
    const size_t length = strlen(buffer) + 1;
    // The name is copied to the input's pool because the stack buffer is gone once this lambda
    // returns.
    auto *name = static_cast<char *>(zem_pool_alloc(input, length));
    if (name == nullptr) return nullptr;
    memcpy(name, buffer, length);
    return zem_add_section(input, name);
  };
  if (file_size > 0) {
    zem_section_record *s = make("a");
    if (s == nullptr) return false;
    s->address = header->p_vaddr;
    s->load_address = header->p_paddr;
    s->size = file_size;
    s->file_position = header->p_offset;
    s->alignment_power = ceil_log2(header->p_align);
    s->flags |= ZEM_SEC_HAS_CONTENTS;
    // Only PT_LOAD contents take up memory of their own; the other types are marked as having
    // contents but not as allocated.
    if (load) {
      s->flags |= ZEM_SEC_ALLOC | ZEM_SEC_LOAD;
      if (header->p_flags & ZEM_PF_X) s->flags |= ZEM_SEC_CODE;
    }
    if ((header->p_flags & ZEM_PF_W) == 0) s->flags |= ZEM_SEC_READONLY;
  }
  if (mem_size > file_size) {
    zem_section_record *s = make("b");
    if (s == nullptr) return false;
    const uint32_t start = header->p_vaddr + file_size;
    s->address = start;
    s->load_address = header->p_paddr + file_size;
    s->size = mem_size - file_size;
    // Widened before the addition, so an offset near 4 GB does not wrap.
    s->file_position = int64_t{header->p_offset} + file_size;
    // The lowest set bit of the start is the largest power of two dividing it. The second part
    // seldom starts on the segment's alignment: 0x1100 gives 0x100, so with a p_align of 0x1000
    // the power is 8, not 12.
    const uint32_t divides = start != 0 ? (start & (~start + 1)) : header->p_align;
    s->alignment_power = ceil_log2(std::min(header->p_align, divides));
    if (load) {
      s->flags |= ZEM_SEC_ALLOC;
      if (header->p_flags & ZEM_PF_X) s->flags |= ZEM_SEC_CODE;
      // In a core file, memory beyond the file size was not dumped, which does not mean that it
      // was zero. The size of 0 keeps it from being read as zero fill.
      if (input->kind == ZEM_KIND_CORE) s->size = 0;
    }
    if ((header->p_flags & ZEM_PF_W) == 0) s->flags |= ZEM_SEC_READONLY;
  }
  if (header->p_type == ZEM_PT_NOTE && file_size > 0) return read_segment_notes(input, *header);
  return true;
}

// Finds the section that a relocation section applies to by cutting the prefix from its name:
// .rela.text of type RELA gives .text. Null means that it is not a relocation section, that its
// name lacks the prefix, or that no such section exists.
zem_section_record *zem_elf_reloc_target_section(zem_file *handle, zem_section_record *section) {
  if (section == nullptr) return nullptr;
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (extra == nullptr) return nullptr;
  const char *name;
  if (extra->header.sh_type == ZEM_SHT_REL && starts_with(section->name, ".rel"))
    name = section->name + 4;
  else if (extra->header.sh_type == ZEM_SHT_RELA && starts_with(section->name, ".rela"))
    name = section->name + 5;
  else
    return nullptr;
  // On targets with this property bit, relocations named for .plt apply to the table of addresses
  // it jumps through, so .got.plt is returned, or .got if there is none.
  if ((zem_elf_hooks_of(handle)->property_bits & (1u << 9)) && strcmp(name, ".plt") == 0) {
    if (zem_section_record *got_plt = zem_find_section(handle, ".got.plt")) return got_plt;
    return zem_find_section(handle, ".got");
  }
  return zem_find_section(handle, name);
}

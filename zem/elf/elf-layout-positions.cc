// File positions of an ELF output: the relocatable layout, and for
// executables and shared objects the program headers built from the segment
// map, with every section placed so that file offset and address agree
// modulo its segment's alignment.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf.h"

namespace {

// Assigns file offsets by one of two routes. A relocatable output gets its sections one after
// another behind the file header. An executable, shared object or core file goes through the
// segment map: one running offset in `segment_state` passes from node to node as the sections of
// load segments are placed and program headers filled, then the remaining sections follow and the
// headers that depend on them are completed. Both routes leave in `next_file_position` where free
// space begins, and set -1 as the offset of tables that are placed later. Section headers must
// already be numbered.
constexpr uint32_t prop_page_gap = 1u << 23;

// (a - off) modulo n, in unsigned 64-bit arithmetic; 0 for n = 0.
uint64_t bias(uint64_t a, int64_t off, uint64_t n) {
  // The distance from `off` to the next offset congruent to `a`: for 0x2f10, 0x1234 and 0x1000 it
  // is 0xcdc, and 0x1234 + 0xcdc = 0x1f10. With `a` below `off` the subtraction wraps, which still
  // gives the right result when `n` is a power of two.
  return n == 0 ? 0 : (a - static_cast<uint64_t>(off)) % n;
}

// Division lets `n` be other than a power of two: 13 with 8 gives 16. A 32-bit offset whose
// rounding leaves 32 bits stops at 0xffffffff.
uint64_t align_up(uint64_t x, uint64_t n) {
  if (n <= 1) return x;
  const uint64_t r = (x + n - 1) / n * n;
  return r > 0xffffffffu && x <= 0xffffffffu ? 0xffffffffu : r;
}

bool is_nobits(const zem_elf_section_header &h) { return h.sh_type == ZEM_SHT_NOBITS; }
// Zero-fill TLS data takes no address space in a load segment; its size counts in the TLS segment.
bool zero_fill_tls(const zem_elf_section_header &h) {
  return (h.sh_flags & ZEM_SHF_TLS) && is_nobits(h);
}

zem_elf_section_header &header_of(zem_section_record *s) { return zem_elf_section_data(s)->header; }

// The symbol and string tables, placed only after the layout.
bool is_deferred_table(const zem_elf_file_data *d, const zem_elf_section_header *h) {
  if (h == &d->symtab_header || h == &d->strtab_header || h == &d->section_names_header)
    return true;
  for (const zem_elf_shndx_section *x = d->shndx_sections; x != nullptr; x = x->next)
    if (h == &x->header) return true;
  return false;
}

bool placed_later(const zem_elf_file_data *d, const zem_elf_section_header *h) {
  const zem_section_record *s = h->made_section;
  // A compressed section's final size is not known until its contents are compressed, so it can't
  // be given a place yet. A relocation header with a section behind it is placed like the others.
  return ((h->sh_type == ZEM_SHT_REL || h->sh_type == ZEM_SHT_RELA) && s == nullptr) ||
         (s != nullptr && (s->flags & ZEM_SEC_COMPRESS_ON_OUTPUT)) || is_deferred_table(d, h);
}

void relocatable_layout(zem_elf_file_data *d) {
  // There are no program headers here, so sections begin right behind the file header.
  int64_t off = d->file_header.e_ehsize;
  for (uint32_t i = 1; i < d->section_count; ++i) {
    zem_elf_section_header *h = d->section_headers[i];
    if (placed_later(d, h))
      h->sh_offset = -1;
    else
      off = zem_elf_set_section_file_offset(h, off, true);
  }
  d->output->next_file_position = off;
}

void print_type_name(uint32_t type) {
  if (const char *name = zem_elf_segment_type_name(type))
    fprintf(stderr, "%s", name);
  else if (type >= 0x70000000 && type <= 0x7fffffff)
    fprintf(stderr, "LOPROC+%7.7x", type - 0x70000000);
  else if (type >= 0x60000000 && type <= 0x6fffffff)
    fprintf(stderr, "LOOS+%7.7x", type - 0x60000000);
  else
    fprintf(stderr, "%8.8x", type);
}

// Checks that each section of a PT_LOAD lies in it; complains otherwise.
void check_load_segment(zem_file *output, zem_elf_segment_plan *m,
                        const zem_elf_program_header *p, uint32_t j) {
  // Overlays share an address: when two neighbours of nonzero size start at the same one, the
  // address test is dropped for the whole segment.
  bool check_address = true;
  for (uint32_t i = 1; i < m->count; ++i) {
    const zem_elf_section_header &a = header_of(m->sections[i - 1]);
    const zem_elf_section_header &b = header_of(m->sections[i]);
    if (m->sections[i - 1]->address == m->sections[i]->address && a.sh_size != 0 &&
        b.sh_size != 0 && !zero_fill_tls(a) && !zero_fill_tls(b))
      check_address = false;
  }
  for (uint32_t i = 0; i < m->count; ++i) {
    zem_section_record *s = m->sections[i];
    const zem_elf_section_header &h = header_of(s);
    if (zem_elf_section_in_segment(&h, p, check_address) || zero_fill_tls(h)) continue;
    _zem_emit_message(zem_translate("%B: section `%A' can't be allocated in segment %d"), output,
                      s, static_cast<int>(j));
    fflush(stdout);
    print_type_name(p->p_type);
    fprintf(stderr, ":");
    for (uint32_t k = 0; k < m->count; ++k) fprintf(stderr, " %s", m->sections[k]->name);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
}

// Writes `count` zero bytes at `off`, a bounded block at a time.
bool write_zeros(zem_file *output, int64_t off, uint32_t count) {
  if (zem_set_position(output, off, SEEK_SET) != 0) return false;
  // 0x18000 zeros go out as 0x10000 and 0x8000 from one buffer.
  constexpr uint32_t block = 0x10000;
  auto *zeros = static_cast<uint8_t *>(zem_heap_zalloc(std::min(count, block)));
  if (zeros == nullptr && count != 0) return false;
  bool ok = true;
  for (uint32_t left = count; ok && left > 0;) {
    const uint32_t n = std::min(left, block);
    ok = zem_write_bytes(zeros, n, output) == n;
    left -= n;
  }
  free(zeros);
  return ok;
}

// What the nodes of the map share while they are laid out in turn. `off` is the file offset
// reached so far, and `header_pad` the room kept free behind the program headers; `page` changes
// for later nodes too when a load node brings its own alignment.
struct segment_state {
  zem_file *output;
  zem_elf_file_data *d;
  const zem_elf_class_layout *layout;
  bool paged;
  bool core;
  uint32_t page;
  uint32_t load_count = 0;
  uint32_t nodes = 0;
  uint32_t header_pad = 0;
  int64_t off = 0;
};

// One program header from one node of the map.
bool lay_out_node(segment_state &st, zem_elf_segment_plan *m, zem_elf_program_header *p,
                  uint32_t j) {
  zem_file *output = st.output;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  // In a core file the first section of a note segment stands for the whole, so its place at the
  // front must not be lost to sorting.
  const bool core_note = st.core && m->p_type == ZEM_PT_NOTE;
  if (m->count > 1 && !core_note)
    std::stable_sort(m->sections, m->sections + m->count,
                     [](const zem_section_record *a, const zem_section_record *b) {
                       return zem_elf_compare_segment_sections(a, b) < 0;
                     });
  p->p_type = m->p_type;
  p->p_flags = m->p_flags;
  // Rests on the sort above: the section that now comes first gives the segment its start.
  p->p_vaddr = m->count == 0 ? 0 : m->sections[0]->address - m->p_vaddr_offset;
  p->p_paddr = m->p_paddr_valid ? m->p_paddr
               : m->count == 0  ? 0
                                : m->sections[0]->load_address - m->p_vaddr_offset;
  if (m->p_type == ZEM_PT_LOAD && st.paged) {
    if (m->p_align_valid) st.page = m->p_align;
    p->p_align = st.page;
    ++st.load_count;
  } else {
    // Zero is a start from which the section loop below raises the alignment to the strictest
    // section's.
    p->p_align = m->p_align_valid ? m->p_align
                 : m->count == 0  ? 1u << st.layout->log2_file_align
                                  : 0;
  }
  // A loader reads the dynamic entries from the start of the segment, so `.dynamic` has to come
  // first.
  if (m->p_type == ZEM_PT_DYNAMIC && m->count > 1 &&
      strcmp(m->sections[0]->name, ".dynamic") != 0) {
    _zem_emit_message(
        zem_translate("%B: The first section in the PT_DYNAMIC segment is not the .dynamic section"),
        output);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  if (m->p_type == ZEM_PT_NOTE)
    for (uint32_t i = 0; i < m->count; ++i) header_of(m->sections[i]).sh_type = ZEM_SHT_NOTE;

  bool empty_in_file = false;
  uint64_t file_adjust = 0;
  if (m->p_type == ZEM_PT_LOAD && m->count > 0) {
    uint32_t max_power = 0;
    empty_in_file = true;
    for (uint32_t i = 0; i < m->count; ++i) {
      zem_section_record *s = m->sections[i];
      max_power = std::max(max_power, s->alignment_power);
      if ((s->flags & (ZEM_SEC_LOAD | ZEM_SEC_HAS_CONTENTS)) == 0)
        header_of(s).sh_type = ZEM_SHT_NOBITS;
      if (!is_nobits(header_of(s))) empty_in_file = false;
    }
    const uint64_t align = m->p_align_valid
                               ? p->p_align
                               : std::max<uint64_t>(st.page, uint64_t{1} << std::min(max_power, 63u));
    // File offset and address must agree modulo the alignment for the segment to be mapped:
    // address 0x2f10 moves an offset of 0x1234 up to 0x1f10 with 0x1000.
    uint64_t adjust = bias(p->p_vaddr, st.off, align);
    // With this hook bit, a later load segment that would begin in the file page where the last
    // one ended moves one page on: 0x1f10 shares page 1 with 0x1234, so the segment begins at
    // 0x2f10.
    if (st.load_count > 1 && (hooks->property_bits & prop_page_gap) && st.off % st.page != 0 &&
        (st.off + static_cast<int64_t>(adjust)) / st.page == st.off / st.page)
      adjust += st.page;
    st.off += static_cast<int64_t>(adjust);
    // A segment with no file bytes borrows the adjustment for its own offset and returns it after
    // the loop, so the next segment does not skip that room in the file.
    if (empty_in_file) file_adjust = adjust;
  }
  p->p_offset = p->p_filesz = p->p_memsz = 0;
  const uint32_t ehdr = st.layout->ehdr_size;
  if (m->includes_filehdr) {
    if (!m->p_flags_valid) p->p_flags |= ZEM_PF_R;
    p->p_filesz = p->p_memsz = ehdr;
    if (m->count > 0) {
      // The headers lie `st.off` bytes before the first section in memory as in the file, so an
      // address below that leaves no room for them. With 0x8048100 and an offset of 0x100 the
      // segment starts at 0x8048000.
      if (p->p_vaddr < static_cast<uint64_t>(st.off) ||
          (!m->p_paddr_valid && p->p_paddr < static_cast<uint64_t>(st.off))) {
        _zem_emit_message(zem_translate("%B: Not enough room for program headers, try linking with -N"),
                          output);
        zem_set_error(ZEM_ERR_BAD_VALUE);
        return false;
      }
      p->p_vaddr -= static_cast<uint32_t>(st.off);
      if (!m->p_paddr_valid) p->p_paddr -= static_cast<uint32_t>(st.off);
    }
  }
  if (m->includes_phdrs) {
    if (!m->p_flags_valid) p->p_flags |= ZEM_PF_R;
    if (!m->includes_filehdr) {
      p->p_offset = ehdr;
      if (m->count > 0) {
        // Wraps as unsigned and comes right in the sum: 0x34 - 0x100 added to 0x8048100 gives
        // 0x8048034.
        const uint32_t delta = ehdr - static_cast<uint32_t>(st.off);
        p->p_vaddr += delta;
        if (!m->p_paddr_valid) p->p_paddr += delta;
      }
    }
    const uint32_t table = st.nodes * st.layout->phdr_size + (m->count > 0 ? st.header_pad : 0);
    p->p_filesz += table;
    p->p_memsz += table;
  }
  if (m->p_type == ZEM_PT_LOAD || core_note) {
    if (!m->includes_filehdr && !m->includes_phdrs) {
      p->p_offset = static_cast<uint32_t>(st.off);
    } else {
      // Stretches the segment over the gap between the headers and the first section: headers of
      // 0x74 bytes and an offset of 0x100 add 0x8c.
      const uint32_t d = static_cast<uint32_t>(st.off - (int64_t{p->p_offset} + p->p_filesz));
      p->p_memsz += d;
      if (!empty_in_file) p->p_filesz += d;
    }
  }

  for (uint32_t i = 0; i < m->count; ++i) {
    zem_section_record *s = m->sections[i];
    zem_elf_section_header &h = header_of(s);
    const uint64_t a = uint64_t{1} << std::min(s->alignment_power, 63u);
    const bool alloc = (h.sh_flags & ZEM_SHF_ALLOC) != 0, tls = (h.sh_flags & ZEM_SHF_TLS) != 0;
    if ((p->p_type == ZEM_PT_LOAD || p->p_type == ZEM_PT_TLS) &&
        (!is_nobits(h) || (alloc && (!tls || p->p_type == ZEM_PT_TLS)))) {
      // The load address reached so far; what separates it from the section's own is padding
      // inside the segment.
      const uint32_t end = p->p_paddr + p->p_memsz;
      uint32_t adjust = s->load_address - end;
      // A section that lies below that end would overlap what is already placed, so its load
      // address is moved up.
      if (adjust != 0 && (s->load_address < end || end < p->p_paddr)) {
        _zem_emit_message(zem_translate("%B: section %A lma %#lx adjusted to %#lx"), output, s,
                          static_cast<unsigned long>(s->load_address),
                          static_cast<unsigned long>(end));
        s->load_address = end;
        adjust = 0;
      }
      p->p_memsz += adjust;
      if (!is_nobits(h)) {
        if (uint64_t{p->p_filesz} + adjust < p->p_memsz) {
          // Zero-fill sections came before this one: their bytes become real.
          if (!write_zeros(output, st.off, p->p_memsz - p->p_filesz)) return false;
          // The padding grows to cover the zeros just written: with 0x300 bytes in memory and
          // 0x200 in the file, 0x100 are written and the file size catches up.
          adjust = p->p_memsz - p->p_filesz;
        }
        st.off += adjust;
        p->p_filesz += adjust;
      }
    }
    if (core_note) {
      if (i == 0) {
        s->file_position = h.sh_offset = st.off;
        st.off += h.sh_size;
        p->p_filesz = h.sh_size;
        p->p_memsz = 0;
        p->p_align = 1;
      } else {
        // Later sections of the segment are emptied, since the first one's place and size describe
        // the whole note.
        s->file_position = 0;
        s->size = 0;
        s->flags = 0;
        continue;
      }
    } else if (p->p_type == ZEM_PT_LOAD) {
      // Zero-fill sections also get the current offset, but do not move it.
      s->file_position = h.sh_offset = st.off;
      if (!is_nobits(h)) {
        st.off += h.sh_size;
        p->p_filesz += h.sh_size;
        if (alloc) p->p_memsz += h.sh_size;
      } else if (alloc && !tls) {
        p->p_memsz += h.sh_size;
      }
    } else {
      // Sizes are summed here without moving the offset: the bytes are placed by a load segment or
      // by the later pass.
      if (!is_nobits(h)) {
        p->p_filesz += h.sh_size;
        if (alloc) p->p_memsz += h.sh_size;
      } else {
        if (tls && h.sh_offset == 0)
          s->file_position = h.sh_offset =
              st.off + static_cast<int64_t>(bias(h.sh_addr, st.off, a));
        if (alloc && (p->p_type == ZEM_PT_TLS || !tls)) p->p_memsz += h.sh_size;
      }
    }
    if (p->p_align < a && !m->p_align_valid && !(p->p_type == ZEM_PT_LOAD && st.paged))
      p->p_align = static_cast<uint32_t>(a);
    if (!m->p_flags_valid) {
      p->p_flags |= ZEM_PF_R;
      if (h.sh_flags & ZEM_SHF_EXECINSTR) p->p_flags |= ZEM_PF_X;
      if (h.sh_flags & ZEM_SHF_WRITE) p->p_flags |= ZEM_PF_W;
    }
  }
  st.off -= static_cast<int64_t>(file_adjust);
  if (p->p_type == ZEM_PT_LOAD && !st.core) check_load_segment(output, m, p, j);
  return true;
}

// Defines __ehdr_start at the file header when the link asks for it.
void define_ehdr_start(zem_link_params *params, zem_elf_segment_plan *map,
                       zem_elf_segment_plan *header_segment, uint32_t filehdr_vaddr) {
  if (params->hash == nullptr) return;
  zem_link_hash_entry *e = zem_link_hash_lookup(params->hash, "__ehdr_start", false, false, true);
  if (e == nullptr || !(e->type == ZEM_LINK_NEW || e->type == ZEM_LINK_UNDEFINED ||
                        e->type == ZEM_LINK_UNDEFWEAK || e->type == ZEM_LINK_COMMON))
    return;
  // The symbol is defined relative to a section when there is one: a header at 0x8048000 and a
  // section at 0x8048100 give a value of -0x100, which adds back to the header's address. With no
  // section in the map it is absolute.
  zem_section_record *s = nullptr;
  if (header_segment->count > 0) {
    s = header_segment->sections[0];
  } else {
    for (zem_elf_segment_plan *m = map; m != nullptr && s == nullptr; m = m->next)
      if (m->count > 0) s = m->sections[0];
  }
  e->type = ZEM_LINK_DEFINED;
  if (s != nullptr) {
    e->def_section = s;
    e->def_value = filehdr_vaddr - s->address;
  } else {
    e->def_section = &zem_abs_section;
    e->def_value = filehdr_vaddr;
  }
}

bool place_non_load_sections(zem_file *output, zem_link_params *params, segment_state &st) {
  zem_elf_file_data *d = st.d;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  int64_t off = d->output->next_file_position;
  for (uint32_t i = 1; i < d->section_count; ++i) {
    zem_elf_section_header *h = d->section_headers[i];
    zem_section_record *s = h->made_section;
    // A nonzero file position means that the section was placed with its segment; zero-fill
    // sections without contents need no place.
    if (s != nullptr && (s->file_position != 0 || (is_nobits(*h) && h->contents == nullptr))) {
      ZEM_ASSERT("zem/elf", h->sh_offset == s->file_position);
    } else if (h->sh_flags & ZEM_SHF_ALLOC) {
      if (h->sh_size != 0)
        _zem_emit_message(zem_translate("%B: warning: allocated section `%s' not in segment"),
                          output, s != nullptr ? s->name : "*unknown*");
      // An allocated section outside the segments still gets an offset that agrees with its
      // address, modulo the page when the output is paged and the section is not empty.
      off += static_cast<int64_t>(st.paged && h->sh_size != 0
                                      ? bias(h->sh_addr, off, hooks->max_page_size)
                                      : bias(h->sh_addr, off, h->sh_addralign));
      off = zem_elf_set_section_file_offset(h, off, false);
    } else if (placed_later(d, h)) {
      h->sh_offset = -1;
    } else {
      off = zem_elf_set_section_file_offset(h, off, true);
    }
  }

  // Completion of the program headers.
  zem_elf_program_header *phdrs = d->program_headers;
  zem_elf_segment_plan *map = d->output->segment_map;
  uint32_t filehdr_vaddr = 0, filehdr_paddr = 0;
  uint32_t phdrs_vaddr = hooks->max_page_size + st.layout->ehdr_size, phdrs_paddr = 0;
  zem_elf_segment_plan *header_segment = nullptr;
  {
    // The first load segment with both headers settles the addresses and ends the search; one with
    // just one of them is noted and the search goes on.
    uint32_t j = 0;
    for (zem_elf_segment_plan *m = map; m != nullptr; m = m->next, ++j) {
      const zem_elf_program_header &p = phdrs[j];
      if (p.p_type != ZEM_PT_LOAD) continue;
      if (m->includes_filehdr) {
        filehdr_vaddr = p.p_vaddr;
        filehdr_paddr = p.p_paddr;
        if (m->includes_phdrs) {
          phdrs_vaddr = p.p_vaddr + st.layout->ehdr_size;
          phdrs_paddr = p.p_paddr + st.layout->ehdr_size;
          header_segment = m;
          break;
        }
      } else if (m->includes_phdrs) {
        phdrs_vaddr = p.p_vaddr;
        phdrs_paddr = p.p_paddr;
      }
    }
  }
  if (params != nullptr && header_segment != nullptr)
    define_ehdr_start(params, map, header_segment, filehdr_vaddr);

  uint32_t j = 0;
  for (zem_elf_segment_plan *m = map; m != nullptr; m = m->next, ++j) {
    zem_elf_program_header &p = phdrs[j];
    if (p.p_type == ZEM_PT_VOK_RELRO) {
      const zem_elf_program_header *load = nullptr;
      uint32_t k = 0;
      // In a link the segment is the first load whose start lies below the end of the relro range
      // and whose first section begins at or above its start. Without a link the load address
      // identifies it.
      for (zem_elf_segment_plan *l = map; l != nullptr && load == nullptr; l = l->next, ++k) {
        const zem_elf_program_header &q = phdrs[k];
        if (q.p_type != ZEM_PT_LOAD) continue;
        if (params != nullptr) {
          if (q.p_vaddr < params->relro_end && l->count > 0 &&
              l->sections[0]->address >= params->relro_start)
            load = &q;
        } else if (q.p_paddr == p.p_paddr) {
          load = &q;
        }
      }
      if (params != nullptr) ZEM_ASSERT("zem/elf", load != nullptr);
      if (load == nullptr) {
        // An all-zero header has type 0, PT_NULL, which loaders ignore, so the table keeps its
        // length.
        p = {};
        continue;
      }
      p.p_vaddr = load->p_vaddr;
      p.p_paddr = load->p_paddr;
      p.p_offset = load->p_offset;
      if (params != nullptr) {
        // Runs to the end of the relro range: 0x3000 with a load at 0x2f10 gives 0xf0.
        p.p_filesz = p.p_memsz = params->relro_end - load->p_vaddr;
      } else {
        if (!m->p_size_valid) ZEM_ABORT("zem/elf", "assign_file_positions_for_non_load_sections");
        p.p_filesz = p.p_memsz = m->p_size;
      }
      if (!m->p_align_valid) p.p_align = 1;
      if (!m->p_flags_valid) p.p_flags = ZEM_PF_R;
    } else if (p.p_type == ZEM_PT_VOK_STACK) {
      if (m->p_size_valid) p.p_memsz = m->p_size;
    } else if (m->count == 0) {
      if (m->includes_filehdr) {
        p.p_vaddr = filehdr_vaddr;
        if (!m->p_paddr_valid) p.p_paddr = filehdr_paddr;
      } else if (m->includes_phdrs) {
        p.p_vaddr = phdrs_vaddr;
        if (!m->p_paddr_valid) p.p_paddr = phdrs_paddr;
      }
    } else if (p.p_type == ZEM_PT_LOAD || (st.core && p.p_type == ZEM_PT_NOTE)) {
      // Laid out with its sections.
    } else if (p.p_type == ZEM_PT_PHDR) {
      m->count = 0;
    } else {
      if (m->includes_filehdr || m->includes_phdrs) {
        _zem_emit_message(
            zem_translate("%B: error: non-load segment %d includes file header and/or program header"),
            output, static_cast<int>(j));
        return false;
      }
      // The placing above must be done, as `file_position` is read here. The last section with
      // file contents sets the size: one at 0x240 of 0x10 bytes in a segment at 0x200 gives 0x50,
      // and zero-fill sections behind it are left out.
      const zem_section_record *first = m->sections[0];
      p.p_offset = static_cast<uint32_t>(first->file_position);
      p.p_filesz = 0;
      for (uint32_t i = m->count; i-- > 0;) {
        const zem_section_record *s = m->sections[i];
        const zem_elf_section_header &h = zem_elf_section_data(s)->header;
        if (is_nobits(h)) continue;
        p.p_filesz = static_cast<uint32_t>(s->file_position + h.sh_size - p.p_offset);
        break;
      }
    }
  }
  d->output->next_file_position = off;
  return true;
}

bool segment_layout(zem_file *output, zem_link_params *params, zem_elf_file_data *d) {
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  zem_elf_output_data *od = d->output;
  // A link has to come with its map already built.
  if (params == nullptr && !zem_elf_build_segment_map(output, nullptr)) return false;

  segment_state st{output, d, layout, (output->file_flags & ZEM_F_PAGED) != 0,
                   output->kind == ZEM_KIND_CORE, 1};
  if (st.paged) st.page = hooks->max_page_size != 0 ? hooks->max_page_size : 1;
  uint32_t pad = 0;
  for (zem_elf_segment_plan *m = od->segment_map; m != nullptr; m = m->next) {
    ++st.nodes;
    if (m->header_size != 0) pad = m->header_size;
  }
  zem_elf_file_header &fh = d->file_header;
  fh.e_phoff = st.nodes > 0 ? layout->ehdr_size : 0;
  fh.e_phentsize = st.nodes > 0 ? layout->phdr_size : 0;
  fh.e_phnum = st.nodes;
  const uint32_t needed = st.nodes * layout->phdr_size;
  // All ones means that no size was reserved yet. A reservation made earlier must hold at least
  // the headers now needed; spare slots stay zeroed, as PT_NULL, and are written too.
  if (od->program_header_size == 0xffffffffu)
    od->program_header_size = needed;
  else
    ZEM_ASSERT("zem/elf", od->program_header_size >= needed);
  if (st.nodes == 0) {
    od->next_file_position = layout->ehdr_size;
    return place_non_load_sections(output, params, st);
  }
  ZEM_ASSERT("zem/elf", od->program_header_size % layout->phdr_size == 0);
  const uint32_t slots = std::max(od->program_header_size / layout->phdr_size, st.nodes);
  d->program_headers = static_cast<zem_elf_program_header *>(
      zem_pool_zalloc_array(output, slots, sizeof(zem_elf_program_header)));
  if (d->program_headers == nullptr) return false;
  st.off = layout->ehdr_size + int64_t{st.nodes} * layout->phdr_size;
  // With 0x74 bytes of headers and a `header_size` of 0x100, sections start at 0x100 and 0x8c is
  // kept as padding; a smaller `header_size` has no effect.
  if (pad >= st.off) {
    pad -= static_cast<uint32_t>(st.off);
    st.off += pad;
  } else {
    pad = 0;
  }
  st.header_pad = pad;
  uint32_t j = 0;
  for (zem_elf_segment_plan *m = od->segment_map; m != nullptr; m = m->next, ++j)
    if (!lay_out_node(st, m, &d->program_headers[j], j)) return false;
  // A segment without bytes in the file keeps the offset its address asks
  // for, which may lie past everything laid out so far: what follows starts
  // there, so that the file reaches every header's offset.
  int64_t end = st.off;
  for (uint32_t k = 0; k < j; ++k) {
    const zem_elf_program_header &p = d->program_headers[k];
    if (p.p_type == ZEM_PT_LOAD) end = std::max(end, int64_t{p.p_offset} + p.p_filesz);
  }
  od->next_file_position = end;
  if (!place_non_load_sections(output, params, st)) return false;

  if (hooks->reserved_44 != nullptr && !hooks->reserved_44(output, params)) return false;
  const zem_elf_program_header *phdrs = d->program_headers;
  if (params != nullptr && params->output_kind == ZEM_OUTPUT_PIE) {
    bool any_load = false;
    uint32_t lowest = 0xffffffffu;
    for (uint32_t i = 0; i < st.nodes; ++i)
      if (phdrs[i].p_type == ZEM_PT_LOAD) {
        any_load = true;
        lowest = std::min(lowest, phdrs[i].p_vaddr);
      }
    // A PIE whose lowest load address is not 0, or that has no load segment, is marked ET_EXEC.
    if (!any_load || lowest != 0) fh.e_type = ZEM_ET_EXEC;
  }
  const uint32_t count = od->program_header_size / layout->phdr_size;
  // PHDR must lie inside the load segment after it, as the loader finds the table through memory;
  // the sums are 64-bit so that they can't wrap.
  if (count > 1 && phdrs[0].p_type == ZEM_PT_PHDR && phdrs[1].p_type == ZEM_PT_LOAD &&
      (phdrs[0].p_vaddr < phdrs[1].p_vaddr ||
       uint64_t{phdrs[0].p_vaddr} + phdrs[0].p_memsz >
           uint64_t{phdrs[1].p_vaddr} + phdrs[1].p_memsz)) {
    _zem_emit_message(zem_translate("%B: error: PHDR segment not covered by LOAD segment"), output);
    return false;
  }
  if (count == 0) return true;
  return zem_set_position(output, layout->ehdr_size, SEEK_SET) == 0 &&
         layout->write_program_headers(output, phdrs, count) == 0;
}

}  // namespace

int64_t zem_elf_set_section_file_offset(zem_elf_section_header *header, int64_t offset,
                                        bool align) {
  // Offset 13 with alignment 8 and size 5 is placed at 16 and returns 21; a zero-fill section
  // returns 16.
  if (align && header->sh_addralign > 1)
    offset = static_cast<int64_t>(align_up(static_cast<uint64_t>(offset), header->sh_addralign));
  header->sh_offset = offset;
  if (header->made_section != nullptr) header->made_section->file_position = offset;
  return header->sh_type == ZEM_SHT_NOBITS ? offset : offset + header->sh_size;
}

bool zem_elf_section_in_segment(const zem_elf_section_header *h, const zem_elf_program_header *p,
                                bool check_address) {
  const uint32_t t = p->p_type;
  const bool tls = (h->sh_flags & ZEM_SHF_TLS) != 0, alloc = (h->sh_flags & ZEM_SHF_ALLOC) != 0;
  const bool nobits = h->sh_type == ZEM_SHT_NOBITS;
  // TLS sections fit TLS, relro and load segments; other sections fit neither TLS nor PHDR.
  if (tls ? !(t == ZEM_PT_TLS || t == ZEM_PT_VOK_RELRO || t == ZEM_PT_LOAD)
          : (t == ZEM_PT_TLS || t == ZEM_PT_PHDR))
    return false;
  if (!alloc && (t == ZEM_PT_LOAD || t == ZEM_PT_DYNAMIC || t == ZEM_PT_VOK_EH_FRAME ||
                 t == ZEM_PT_VOK_STACK || t == ZEM_PT_VOK_RELRO))
    return false;
  const int64_t offset = h->sh_offset;
  // The start is compared first, so the difference is not negative when the end is tested.
  if (!nobits && !(p->p_offset <= offset &&
                   static_cast<uint64_t>(offset - p->p_offset) + h->sh_size <= p->p_filesz))
    return false;
  if (check_address && alloc) {
    const uint32_t size = tls && nobits && t != ZEM_PT_TLS ? 0 : h->sh_size;
    if (!(p->p_vaddr <= h->sh_addr &&
          uint64_t{h->sh_addr - p->p_vaddr} + size <= p->p_memsz))
      return false;
  }
  // An empty section at either edge of the dynamic segment does not count as part of it; it must
  // lie strictly inside.
  if (t == ZEM_PT_DYNAMIC && h->sh_size == 0 && p->p_memsz != 0) {
    if (!(nobits || (p->p_offset < offset && offset - p->p_offset < p->p_filesz))) return false;
    if (alloc && !(p->p_vaddr < h->sh_addr && h->sh_addr - p->p_vaddr < p->p_memsz)) return false;
  }
  return true;
}

bool _zem_elf_assign_file_positions(zem_file *output, zem_link_params *params) {
  zem_elf_file_data *d = zem_elf_data(output);
  // A core file takes the segment route even with neither flag set.
  if ((output->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) == 0 &&
      output->kind != ZEM_KIND_CORE) {
    relocatable_layout(d);
    return true;
  }
  return segment_layout(output, params, d);
}

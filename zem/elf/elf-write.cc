// Writing an ELF file when its output handle is closed: relocation sections,
// the sections whose place was deferred (compressed ones among them),
// `.shstrtab`, contents held in headers, the file header and the section
// header table; and the private-data copies between handles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

// Finishes an ELF output file: relocations are produced first, then the sections still without a
// place are compressed, named and placed, and the section name table follows once no more names
// can come. Its end fixes the position of the section header table, and only then are names turned
// into offsets and held contents written. These steps share the output's file position and name
// table; a missing name table also tells that the file was written already. The other functions
// fix up section groups and carry section and symbol data between handles.
constexpr uint32_t no_name = static_cast<uint32_t>(-1);

char *pool_concat(zem_file *handle, const char *a, const char *b) {
  const size_t la = strlen(a), lb = strlen(b);
  auto *s = static_cast<char *>(zem_pool_alloc(handle, la + lb + 1));
  if (s == nullptr) return nullptr;
  memcpy(s, a, la);
  memcpy(s + la, b, lb + 1);
  return s;
}

// Compresses a deferred section's collected contents and gives its header
// (and its relocation headers) their final names.
bool compress_deferred(zem_file *output, zem_elf_section_header *h, zem_section_record *s) {
  zem_elf_output_data *od = zem_elf_data(output)->output;
  // The buffer is detached from the header first, so a failure below cannot leave the header
  // pointing at freed memory.
  uint8_t *collected = h->contents;
  h->contents = nullptr;
  // An empty section has nothing to compress; one that received no bytes
  // compresses as zeros.
  if (s->size != 0) {
    if (collected == nullptr) collected = static_cast<uint8_t *>(zem_heap_zalloc(s->size));
    if (collected == nullptr) return false;
    if (!zem_compress_output_section(output, s, collected)) {
      free(collected);
      return false;
    }
  }
  // The `.z` name is what marks compressed data that has no ELF compression header, so
  // `.debug_info` becomes `.zdebug_info` before the name is entered below.
  if (s->compress_status == ZEM_COMPRESS_IN_MEMORY &&
      zem_compression_header_size(output, s) == 0 &&
      (output->file_flags & ZEM_F_COMPRESS_ELF_HEADER) == 0) {
    char *renamed = zem_elf_debug_to_zdebug_name(output, s->name);
    if (renamed == nullptr) return false;
    zem_change_section_name(output, s, renamed);
  }
  // The header builder must have left the name open; one entered earlier would no longer fit after
  // the rename above.
  if (h->sh_name != no_name) ZEM_ABORT("zem/elf", "_zem_elf_assign_file_positions_for_non_load");
  h->sh_name = zem_elf_strtab_insert(od->section_names, s->name, false);
  if (h->sh_name == no_name) return false;
  zem_elf_section_extra *x = zem_elf_section_data(s);
  if (x->rel.header != nullptr &&
      !zem_elf_set_reloc_header_name(output, x->rel.header, s->name, false))
    return false;
  if (x->rela.header != nullptr &&
      !zem_elf_set_reloc_header_name(output, x->rela.header, s->name, true))
    return false;
  // Compression may have changed the size, and place_deferred needs the new value to place this
  // section and the next.
  h->sh_size = s->size;
  if (s->compress_status == ZEM_COMPRESS_NONE && s->contents != nullptr) {
    // Not worth compressing: the collected heap buffer came back; keep a
    // pool copy so that it is released with the handle.
    auto *kept = static_cast<uint8_t *>(zem_pool_alloc(output, s->size));
    if (kept == nullptr) return false;
    memcpy(kept, s->contents, s->size);
    free(s->contents);
    s->contents = kept;
  }
  h->contents = s->contents;
  s->contents = nullptr;
  return true;
}

// Places the headers whose offset was left at -1 by the layout.
bool place_deferred(zem_file *output, int64_t *off) {
  zem_elf_file_data *d = zem_elf_data(output);
  // Placement goes in header order, each section starting from the offset the one before it
  // returned, so a compressed section's size has to be final before the next one is placed.
  for (uint32_t i = 1; i < d->section_count; ++i) {
    zem_elf_section_header *h = d->section_headers[i];
    if (h->sh_offset != -1) continue;
    zem_section_record *s = h->made_section;
    if (h->sh_type == ZEM_SHT_REL || h->sh_type == ZEM_SHT_RELA) {
      *off = zem_elf_set_section_file_offset(h, *off, true);
    } else if (s != nullptr && (s->flags & ZEM_SEC_COMPRESS_ON_OUTPUT)) {
      if (!compress_deferred(output, h, s)) return false;
      *off = zem_elf_set_section_file_offset(h, *off, h->sh_addralign >= 2);
    }
  }
  return true;
}

}  // namespace

// Drops the first two characters: `.zdebug_line` gives `.debug_line`. A name shorter than two
// characters gives `.`.
char *zem_elf_zdebug_to_debug_name(zem_file *handle, const char *name) {
  return pool_concat(handle, ".", strlen(name) >= 2 ? name + 2 : "");
}

// `.debug_line` gives `.zdebug_line`; an empty name gives `.z`.
char *zem_elf_debug_to_zdebug_name(zem_file *handle, const char *name) {
  return pool_concat(handle, ".z", name[0] != '\0' ? name + 1 : "");
}

// Meant for sections with one form of relocations: returns the header that exists, or null when
// neither does. Having both reports an assertion and answers with the rel header.
zem_elf_section_header *zem_elf_single_reloc_header(zem_section_record *section) {
  zem_elf_section_extra *x = zem_elf_section_data(section);
  if (x->rel.header == nullptr) return x->rela.header;
  if (x->rela.header == nullptr) return x->rel.header;
  _zem_report_assertion("zem/elf", __LINE__);
  return x->rel.header;
}

bool zem_elf_write_object(zem_file *output) {
  if (!output->output_has_begun && !zem_elf_lay_out_output_file(output, nullptr)) return false;
  zem_elf_file_data *d = zem_elf_data(output);
  zem_elf_output_data *od = d->output;
  if (od->section_names == nullptr) {  // written already
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);

  bool failed = false;
  for (zem_section_record *s = output->first_section; s != nullptr && !failed; s = s->next)
    layout->write_section_relocs(output, s, &failed);
  if (failed) return false;

  int64_t off = od->next_file_position;
  if (!place_deferred(output, &off)) return false;
  // Merging needs the full set of names, so it comes after place_deferred, which still adds some.
  // The length is taken afterwards because `.text` can share the tail of `.rela.text`.
  zem_elf_strtab_merge_suffixes(od->section_names);
  zem_elf_section_header &shstrtab = d->section_names_header;
  shstrtab.sh_size = zem_elf_strtab_length(od->section_names);
  off = zem_elf_set_section_file_offset(&shstrtab, off, true);

  const uint64_t file_align = uint64_t{1} << layout->log2_file_align;
  // Rounds up to the file alignment: with 4, an end at 0x1235 puts the header table at 0x1238. Ten
  // headers of 40 bytes then move the file position to 0x13c8.
  d->file_header.e_shoff =
      static_cast<uint32_t>((static_cast<uint64_t>(off) + file_align - 1) & ~(file_align - 1));
  od->next_file_position =
      int64_t{d->file_header.e_shoff} + int64_t{d->file_header.e_shnum} * d->file_header.e_shentsize;

  for (uint32_t i = 1; i < d->section_count; ++i) {
    zem_elf_section_header *h = d->section_headers[i];
    // Until now sh_name was an index into the name table; this replaces it with the offset in the
    // written table, so it may run only once per header.
    h->sh_name = zem_elf_strtab_take_offset(od->section_names, h->sh_name);
    if (hooks->before_write_hook != nullptr) hooks->before_write_hook(output, h);
    // Headers without contents in memory are skipped; zem_elf_set_section_contents writes the
    // bytes of sections already placed straight to the file.
    if (h->contents != nullptr &&
        (zem_set_position(output, h->sh_offset, SEEK_SET) != 0 ||
         zem_write_bytes(h->contents, h->sh_size, output) != int64_t{h->sh_size}))
      return false;
  }
  if (zem_set_position(output, shstrtab.sh_offset, SEEK_SET) != 0 ||
      !zem_elf_strtab_write(output, od->section_names))
    return false;
  // The names are in the file now; the table is not needed any more.
  zem_elf_strtab_destroy(od->section_names);
  od->section_names = nullptr;
  if (hooks->finish_write != nullptr) hooks->finish_write(output, od->made_by_linker);
  if (!layout->write_headers(output)) return false;
  // Comes last, so that the writer finds contents and headers already in the file.
  return od->build_id_writer != nullptr ? od->build_id_writer(output) : true;
}

bool zem_elf_write_core(zem_file *output) { return zem_elf_write_object(output); }

// Adjusts section groups after sections were sent to the output section `removed`, or dropped,
// which a null `removed` stands for. A surviving group shrinks by its lost members, while members
// that outlive their group stop being marked as such. The member list may be circular, so the walk
// ends at its start or at a null link.
bool zem_elf_remove_from_groups(zem_file *handle, zem_section_record *removed) {
  for (zem_section_record *g = handle->first_section; g != nullptr; g = g->next) {
    zem_elf_section_extra *gx = zem_elf_section_data(g);
    if (gx == nullptr || gx->header.sh_type != ZEM_SHT_GROUP || gx->next_in_group == nullptr)
      continue;
    uint32_t removed_bytes = 0;
    zem_section_record *first = gx->next_in_group;
    for (zem_section_record *m = first; m != nullptr;) {
      zem_elf_section_extra *mx = zem_elf_section_data(m);
      if (m->output_section == removed && g->output_section != removed) {
        // Each member takes one 4-byte index in the group's contents.
        removed_bytes += 4;
      } else if (g->output_section == removed && m->output_section != removed &&
                 m->output_section != nullptr) {
        zem_elf_section_extra *ox = zem_elf_section_data(m->output_section);
        if (ox != nullptr) {
          ox->header.sh_flags &= ~ZEM_SHF_GROUP;
          ox->group.name = nullptr;
        }
      }
      m = mx->next_in_group;
      if (m == first) break;
    }
    if (removed_bytes == 0) continue;
    if (removed != nullptr) {
      // The size is counted anew from the first recorded one, so repeated calls do not subtract
      // twice: 16 bytes with one member gone give 12, and a later call that finds two gone gives
      // 8.
      if (g->size_before_relax == 0) g->size_before_relax = g->size;
      g->size = g->size_before_relax - removed_bytes;
    } else if (g->output_section != nullptr) {
      g->output_section->size -= removed_bytes;
    }
  }
  return true;
}

bool zem_elf_init_section_private_data(zem_file *input, zem_section_record *in_section,
                                       zem_file *output, zem_section_record *out_section,
                                       zem_link_params *params) {
  if (!zem_elf_is_elf_handle(input) || !zem_elf_is_elf_handle(output)) return true;
  zem_elf_section_extra *in = zem_elf_section_data(in_section);
  zem_elf_section_extra *out = zem_elf_section_data(out_section);
  ZEM_ASSERT("zem/elf", out != nullptr);
  if (in == nullptr || out == nullptr) return true;
  // Null params mean a copy, which follows the same rules as a relocatable link.
  const bool final_link = params != nullptr && params->output_kind != ZEM_OUTPUT_RELOCATABLE;
  constexpr uint32_t link_only = ZEM_SEC_LINK_ONCE | ZEM_SEC_LINK_DUPLICATES | ZEM_SEC_RELOC;
  // The input's type is taken only if the output has none and the section flags agree; a final
  // link tolerates differences in the link-once, duplicate and relocation flags.
  if (out->header.sh_type == ZEM_SHT_NULL &&
      (in_section->flags == out_section->flags ||
       (final_link && ((in_section->flags ^ out_section->flags) & ~link_only) == 0)))
    out->header.sh_type = in->header.sh_type;
  out->header.sh_flags |= in->header.sh_flags & 0xfff00000u;
  if (!final_link) {
    const bool linker_group =
        in->group_section != nullptr && (in->group_section->flags & ZEM_SEC_LINKER_CREATED);
    // Groups made by the linker are not passed on; for other members the flag, the list link and
    // the group data are copied together.
    if (!linker_group) {
      out->header.sh_flags |= in->header.sh_flags & ZEM_SHF_GROUP;
      out->next_in_group = in->next_in_group;
      out->group = in->group;
    }
    if ((input->file_flags & ZEM_F_DECOMPRESS) == 0)
      out->header.sh_flags |= in->header.sh_flags & ZEM_SHF_COMPRESSED;
  }
  if (in->header.sh_flags & ZEM_SHF_LINK_ORDER) {
    out->header.sh_flags |= ZEM_SHF_LINK_ORDER;
    out->linked_to = in->linked_to;
  }
  out_section->use_rela = in_section->use_rela;
  return true;
}

bool zem_elf_copy_section_private_data(zem_file *input, zem_section_record *in_section,
                                       zem_file *output, zem_section_record *out_section) {
  if (!zem_elf_is_elf_handle(input) || !zem_elf_is_elf_handle(output)) return true;
  zem_elf_section_extra *in = zem_elf_section_data(in_section);
  zem_elf_section_extra *out = zem_elf_section_data(out_section);
  if (in == nullptr || out == nullptr) return true;
  out->header.sh_entsize = in->header.sh_entsize;
  // For the version sections this is the record count that the header builder later checks against
  // the file data.
  switch (in->header.sh_type) {
    case ZEM_SHT_SYMTAB:
    case ZEM_SHT_DYNSYM:
    case ZEM_SHT_VERDEF:
    case ZEM_SHT_VERNEED: out->header.sh_info = in->header.sh_info; break;
    default: break;
  }
  if (!zem_elf_init_section_private_data(input, in_section, output, out_section, nullptr))
    return false;
  // A copy made within one output is a piece split off the section: it lies
  // in the original's place, so it belongs to the original's segments.
  return input != output || zem_elf_add_to_segments_of(output, in_section, out_section);
}

// A symbol in the absolute section may have an st_shndx that names one of the input's tables.
// Section numbers can differ in the output, so such a number is replaced by a fixed code for the
// table's role, while other values pass unchanged. Non-ELF handles or owners make this a
// successful no-op.
bool zem_elf_copy_symbol_private_data(zem_file *input, zem_symbol_record *in_symbol,
                                      zem_file *output, zem_symbol_record *out_symbol) {
  if (!zem_elf_is_elf_handle(input) || !zem_elf_is_elf_handle(output) ||
      in_symbol->owner == nullptr || out_symbol->owner == nullptr ||
      !zem_elf_is_elf_handle(in_symbol->owner) || !zem_elf_is_elf_handle(out_symbol->owner))
    return true;
  auto *in = reinterpret_cast<zem_elf_symbol *>(in_symbol);
  auto *out = reinterpret_cast<zem_elf_symbol *>(out_symbol);
  const uint32_t raw = in->raw.st_shndx;
  // Leaving on 0 also keeps a table index of 0 from matching below.
  if (raw == 0 || !zem_is_abs_section(in_symbol->section)) return true;
  const zem_elf_file_data *d = zem_elf_data(input);
  uint32_t code = raw;
  if (raw == d->symtab_index)
    code = 0xffffff40;
  else if (raw == d->dynsym_index)
    code = 0xffffff41;
  else if (d->output != nullptr && raw == d->output->strtab_index)
    code = 0xffffff42;
  else if (d->output != nullptr && raw == d->output->section_names_index)
    code = 0xffffff43;
  else
    for (const zem_elf_shndx_section *x = d->shndx_sections; x != nullptr; x = x->next)
      if (raw == x->index) code = 0xffffff44;
  out->raw.st_shndx = code;
  return true;
}

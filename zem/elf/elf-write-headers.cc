// Output section headers: the ELF header of every output section and of its
// relocation sections, writing section contents into the laid-out file, the
// size of the file headers, and copying ELF file data between handles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem/core/compress.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/link_params.h"
#include "zem/elf/elf-compression.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-attrs.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

// Turns output sections into ELF section headers, takes in their bytes, and completes headers in a
// copy. The builder derives name, type, flags and entry size from the section, adds relocation
// headers and lets the target hook adjust the result; a state shared by the calls stops the work
// after a failure. Names go into the output's string table, which zem_elf_write_object destroys,
// so naming must be finished before then. A section to be compressed in a link carries -1 as its
// name and collects its contents in memory until elf-write.cc names and places it.
zem_elf_strtab *section_names(zem_file *output) {
  return zem_elf_data(output)->output->section_names;
}

// The name a section takes when a copy renames it between the compressed
// and plain forms; the section's own name otherwise.
bool choose_name(zem_file *output, zem_section_record *section, zem_link_params *params,
                 bool *delay) {
  const char *name = section->name;
  if (params != nullptr) {
    // In a link nothing is renamed yet: a debugging section such as `.debug_info`, with 'd' at
    // index 1 and '_' at index 6, is only marked. Its final name depends on the outcome of
    // compress_deferred, so delay tells the caller to leave the name open.
    if ((params->compress_debug & 1) && (section->flags & ZEM_SEC_DEBUGGING) &&
        strlen(name) > 6 && name[1] == 'd' && name[6] == '_') {
      section->flags |= ZEM_SEC_COMPRESS_ON_OUTPUT;
      *delay = true;
    }
    return true;
  }
  if ((section->flags & ZEM_SEC_RENAME) == 0) return true;
  char *renamed = nullptr;
  // Both flags call for the plain name, so `.zdebug_line` becomes `.debug_line`; without them,
  // only a section compressed in memory takes the `.z` form. A failed allocation makes the
  // function return false.
  if (output->file_flags & (ZEM_F_DECOMPRESS | ZEM_F_COMPRESS_ELF_HEADER)) {
    if (name[0] != '\0' && name[1] == 'z') {
      renamed = zem_elf_zdebug_to_debug_name(output, name);
      if (renamed == nullptr) return false;
    }
  } else if (section->compress_status == ZEM_COMPRESS_IN_MEMORY) {
    renamed = zem_elf_debug_to_zdebug_name(output, name);
    if (renamed == nullptr) return false;
  }
  if (renamed != nullptr) zem_change_section_name(output, section, renamed);
  return true;
}

// Looks up sh_entsize for the header's type, falling back on the value already there. For the
// version sections it also fills h.sh_info, so it is more than a lookup.
uint32_t entry_size_of_type(const zem_elf_class_layout *layout, uint32_t hook_bits,
                            zem_elf_section_header &h, const zem_elf_file_data *d) {
  switch (h.sh_type) {
    case ZEM_SHT_INIT_ARRAY:
    case ZEM_SHT_FINI_ARRAY:
    case ZEM_SHT_PREINIT_ARRAY: return layout->arch_size / 8;
    case ZEM_SHT_HASH: return layout->hash_entry_size;
    case ZEM_SHT_DYNSYM: return layout->sym_size;
    case ZEM_SHT_DYNAMIC: return layout->dyn_size;
    case ZEM_SHT_RELA:
      return (hook_bits & ZEM_ELF_PROP_RELA_ALLOWED) ? layout->rela_size : h.sh_entsize;
    case ZEM_SHT_REL:
      return (hook_bits & ZEM_ELF_PROP_REL_ALLOWED) ? layout->rel_size : h.sh_entsize;
    case ZEM_SHT_GROUP: return 4;
    case ZEM_SHT_VOK_HASH: return layout->elf_class == 2 ? 0 : 4;
    case ZEM_SHT_VERSYM: return 2;
    case ZEM_SHT_VERDEF:
    case ZEM_SHT_VERNEED: {
      const uint32_t count = h.sh_type == ZEM_SHT_VERDEF ? d->verdef_count : d->verneed_count;
      // sh_info is the number of version records. A copy may have brought it from the input
      // already; then the count kept in the file data must agree or be 0.
      if (h.sh_info == 0)
        h.sh_info = count;
      else
        ZEM_ASSERT("zem/elf", count == 0 || h.sh_info == count);
      return 0;
    }
    default: return h.sh_entsize;
  }
}

// The end of a section's last link order (the extent of an empty .tbss).
uint32_t end_of_link_orders(const zem_section_record *section) {
  const auto *last = static_cast<const zem_link_order *>(section->map_tail);
  return last != nullptr ? last->offset + last->size : 0;
}

// Makes two headers when a relocatable or relocation-keeping link has counted entries of both
// forms. Outside such a link, or with both counts 0, only the form chosen by use_rela is made,
// whatever its count. A header that exists already is kept.
void make_reloc_headers(zem_file *output, zem_section_record *section, zem_link_params *params,
                        bool delay, zem_elf_fake_state *state) {
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  const bool keep_both = params != nullptr &&
                         (params->output_kind == ZEM_OUTPUT_RELOCATABLE || params->emit_relocs) &&
                         (extra->rel.count != 0 || extra->rela.count != 0);
  auto make = [&](zem_elf_reloc_data &data, bool rela) {
    if (data.header == nullptr &&
        !zem_elf_init_reloc_header(output, &data, section->name, rela, delay))
      state->failed = true;
  };
  if (keep_both) {
    if (extra->rel.count != 0) make(extra->rel, false);
    if (extra->rela.count != 0) make(extra->rela, true);
  } else {
    make(section->use_rela ? extra->rela : extra->rel, section->use_rela);
  }
}

// Output header O takes its sh_link and sh_info from input header I.
uint32_t output_index_of(zem_file *input, zem_file *output, uint32_t n) {
  const zem_elf_file_data *in = zem_elf_data(input), *out = zem_elf_data(output);
  const zem_elf_section_header *j = in->section_headers[n];
  // SHF_INFO_LINK is left out of the comparison because copy_special_fields adds it to an output
  // header only once sh_info has been resolved.
  auto matches = [j](const zem_elf_section_header *o) {
    return o != nullptr && o->sh_type == j->sh_type &&
           (o->sh_flags & ~ZEM_SHF_INFO_LINK) == (j->sh_flags & ~ZEM_SHF_INFO_LINK) &&
           o->sh_addralign == j->sh_addralign && o->sh_size == j->sh_size &&
           o->sh_entsize == j->sh_entsize;
  };
  // The same number is tried first, which settles the choice when several headers look alike;
  // after that the lowest match wins. Index 0 is the null section, so 0 can stand for no match.
  if (n < out->section_count && matches(out->section_headers[n])) return n;
  for (uint32_t i = 1; i < out->section_count; ++i)
    if (matches(out->section_headers[i])) return i;
  return 0;
}

// Fills sh_link and sh_info of o from i, translating input section numbers into output ones. True
// ends the caller's search for a source header; false lets it try another one.
bool copy_special_fields(zem_file *input, zem_file *output, const zem_elf_section_header *i,
                         zem_elf_section_header *o, uint32_t o_index) {
  // A NOBITS header takes the input numbers untranslated, only where its own field is still 0, and
  // counts as settled even if nothing was copied.
  if (o->sh_type == ZEM_SHT_NOBITS) {
    if (o->sh_link == 0) o->sh_link = i->sh_link;
    if (o->sh_info == 0) o->sh_info = i->sh_info;
    return true;
  }
  const zem_elf_file_data *in = zem_elf_data(input);
  const uint32_t old_link = o->sh_link, old_info = o->sh_info;
  if (i->sh_link != 0) {
    if (i->sh_link >= in->section_count) {
      _zem_emit_message(zem_translate("%B: Invalid sh_link field (%d) in section number %d"),
                        input, static_cast<int>(i->sh_link), static_cast<int>(o_index));
      return false;
    }
    if (const uint32_t found = output_index_of(input, output, i->sh_link))
      o->sh_link = found;
    else
      _zem_emit_message(zem_translate("%B: Failed to find link section for section %d"), output,
                        static_cast<int>(o_index));
  }
  if (i->sh_info != 0) {
    // sh_info is a section number only under SHF_INFO_LINK. With the flag, 5 becomes 4 if the
    // matching output header is number 4; without it, 5 is a plain value and is copied as it
    // stands.
    uint32_t found = i->sh_info;
    if (i->sh_flags & ZEM_SHF_INFO_LINK) {
      found = i->sh_info < in->section_count ? output_index_of(input, output, i->sh_info) : 0;
      if (found != 0) o->sh_flags |= ZEM_SHF_INFO_LINK;
    }
    if (found != 0)
      o->sh_info = found;
    else
      _zem_emit_message(zem_translate("%B: Failed to find info section for section %d"), output,
                        static_cast<int>(o_index));
  }
  return o->sh_link != old_link || o->sh_info != old_info;
}

}  // namespace

// For `.text` this stores `.rela.text` or `.rel.text`. sh_name receives an index into the string
// table builder, not a file offset; zem_elf_write_object converts it later.
bool zem_elf_set_reloc_header_name(zem_file *output, zem_elf_section_header *header,
                                   const char *name, bool rela) {
  const char *prefix = rela ? ".rela" : ".rel";
  const size_t length = strlen(prefix) + strlen(name) + 1;
  auto *full = static_cast<char *>(zem_pool_alloc(output, length));
  if (full == nullptr) return false;
  snprintf(full, length, "%s%s", prefix, name);
  header->sh_name = zem_elf_strtab_insert(section_names(output), full, false);
  return header->sh_name != static_cast<uint32_t>(-1);
}

// Hangs a zeroed header on reloc, which must not have one yet. With delay_name the name stays -1
// until compress_deferred has settled the section's own name and sets both.
bool zem_elf_init_reloc_header(zem_file *output, zem_elf_reloc_data *reloc, const char *name,
                               bool rela, bool delay_name) {
  ZEM_ASSERT("zem/elf", reloc->header == nullptr);
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  auto *h = static_cast<zem_elf_section_header *>(
      zem_pool_zalloc(output, sizeof(zem_elf_section_header)));
  if (h == nullptr) return false;
  reloc->header = h;
  if (delay_name)
    h->sh_name = static_cast<uint32_t>(-1);
  else if (!zem_elf_set_reloc_header_name(output, h, name, rela))
    return false;
  h->sh_type = rela ? ZEM_SHT_RELA : ZEM_SHT_REL;
  h->sh_entsize = rela ? layout->rela_size : layout->rel_size;
  h->sh_addralign = 1u << layout->log2_file_align;
  return true;
}

// Errors are reported only through state->failed, and once it is set later calls return at once,
// so a walk over the sections can run to its end. sh_type and sh_flags are inputs as well as
// results: values left there by the private-data copy are built upon.
void zem_elf_fake_section_header(zem_file *output, zem_section_record *section,
                                 zem_elf_fake_state *state) {
  if (state->failed) return;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  zem_elf_section_header &h = extra->header;

  bool delay = false;
  if (!choose_name(output, section, state->params, &delay)) {
    state->failed = true;
    return;
  }
  if (!delay) {
    h.sh_name = zem_elf_strtab_insert(section_names(output), section->name, false);
    if (h.sh_name == static_cast<uint32_t>(-1)) {
      state->failed = true;
      return;
    }
  } else {
    h.sh_name = static_cast<uint32_t>(-1);
  }
  const uint32_t flags = section->flags;
  h.sh_addr = (flags & ZEM_SEC_ALLOC) || section->address_fixed ? section->address : 0;
  h.sh_offset = 0;
  h.sh_size = section->size;
  h.sh_link = 0;
  // The largest accepted power is 30, giving an alignment of 0x40000000; the check also keeps the
  // shift below within 32 bits.
  if (section->alignment_power >= 31) {
    _zem_emit_message(zem_translate("%B: error: Alignment power %d of section `%A' is too big"),
                      output, section, static_cast<int>(section->alignment_power));
    state->failed = true;
    return;
  }
  h.sh_addralign = 1u << section->alignment_power;
  h.made_section = section;
  h.contents = nullptr;

  const uint32_t default_type = (flags & ZEM_SEC_GROUP)
                                    ? static_cast<uint32_t>(ZEM_SHT_GROUP)
                                    : zem_elf_default_section_type(flags);
  // A type set earlier wins over the one the flags suggest. The exception is an allocated NOBITS
  // section whose flags now ask for PROGBITS: NOBITS takes no space in the file, so its contents
  // would have no place there.
  if (h.sh_type == ZEM_SHT_NULL) {
    h.sh_type = default_type;
  } else if (h.sh_type == ZEM_SHT_NOBITS && default_type == ZEM_SHT_PROGBITS &&
             (flags & ZEM_SEC_ALLOC)) {
    _zem_emit_message(zem_translate("warning: section `%A' type changed to PROGBITS"), section);
    h.sh_type = ZEM_SHT_PROGBITS;
  }
  h.sh_entsize = entry_size_of_type(layout, hooks->property_bits, h, zem_elf_data(output));

  if (flags & ZEM_SEC_ALLOC) h.sh_flags |= ZEM_SHF_ALLOC;
  if ((flags & ZEM_SEC_READONLY) == 0) h.sh_flags |= ZEM_SHF_WRITE;
  if (flags & ZEM_SEC_CODE) h.sh_flags |= ZEM_SHF_EXECINSTR;
  if (flags & ZEM_SEC_MERGE) {
    h.sh_flags |= ZEM_SHF_MERGE;
    h.sh_entsize = section->entry_size;
  }
  if (flags & ZEM_SEC_STRINGS) h.sh_flags |= ZEM_SHF_STRINGS;
  // Membership is read from the group name, which zem_elf_remove_from_groups clears when a group
  // is dropped. The group section itself is not marked.
  if ((flags & ZEM_SEC_GROUP) == 0 && extra->group.name != nullptr) h.sh_flags |= ZEM_SHF_GROUP;
  if (flags & ZEM_SEC_THREAD_LOCAL) {
    h.sh_flags |= ZEM_SHF_TLS;
    // An empty thread-local section may still stand for memory, as `.tbss` does. Its extent then
    // comes from the link orders, and NOBITS keeps that size from claiming file space.
    if (section->size == 0 && (flags & ZEM_SEC_HAS_CONTENTS) == 0) {
      h.sh_size = end_of_link_orders(section);
      if (h.sh_size != 0) h.sh_type = ZEM_SHT_NOBITS;
    }
  }
  if ((flags & (ZEM_SEC_EXCLUDE | ZEM_SEC_GROUP)) == ZEM_SEC_EXCLUDE)
    h.sh_flags |= ZEM_SHF_EXCLUDE;

  if (flags & ZEM_SEC_RELOC) make_reloc_headers(output, section, state->params, delay, state);
  // The hook may change the type, but a non-empty section that was NOBITS before the call is set
  // back to NOBITS afterwards.
  const uint32_t type_before_hook = h.sh_type;
  if (hooks->fake_section_header != nullptr && !hooks->fake_section_header(output, &h, section))
    state->failed = true;
  if (type_before_hook == ZEM_SHT_NOBITS && section->size != 0) h.sh_type = ZEM_SHT_NOBITS;
}

// The target hook sees the standard answer and may replace it, so a section without a reserved
// index raises the error only if the hook has no index for it either.
uint32_t zem_elf_special_section_index(zem_file *handle, zem_section_record *section) {
  uint32_t index = ZEM_SHN_BAD;
  if (zem_is_abs_section(section))
    index = ZEM_SHN_ABS;
  else if (section->flags & ZEM_SEC_IS_COMMON)
    index = ZEM_SHN_COMMON;
  else if (zem_is_und_section(section))
    index = ZEM_SHN_UNDEF;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (hooks->section_index_hook != nullptr) {
    int answer = static_cast<int>(index);
    if (hooks->section_index_hook(handle, section, &answer)) index = static_cast<uint32_t>(answer);
  }
  if (index == ZEM_SHN_BAD) zem_set_error(ZEM_ERR_NONREPRESENTABLE_SECTION);
  return index;
}

bool zem_elf_set_section_contents(zem_file *output, zem_section_record *section,
                                  const void *bytes, int64_t offset, uint64_t count) {
  // The first write fixes the file layout, even with a count of 0, because sh_offset has no
  // meaning before that.
  if (!output->output_has_begun && !zem_elf_lay_out_output_file(output, nullptr)) return false;
  if (count == 0) return true;
  zem_elf_section_header &h = zem_elf_section_data(section)->header;
  // -1 means that the place is not known until the compressed size is. The piece must lie inside
  // the section: with sh_size 100, offset 96 and count 4 pass, while count 5 aborts.
  if (h.sh_offset == -1) {
    // A section to be compressed collects its bytes in memory first.
    if (offset < 0 || uint64_t(offset) + count > h.sh_size ||
        (section->flags & ZEM_SEC_COMPRESS_ON_OUTPUT) == 0)
      ZEM_ABORT("zem/elf", "_zem_elf_set_section_contents");
    uint8_t *collected = zem_elf_collected_contents(h);
    if (collected == nullptr) return false;
    memcpy(collected + offset, bytes, count);
    return true;
  }
  return zem_set_position(output, h.sh_offset + offset, SEEK_SET) == 0 &&
         zem_write_bytes(bytes, static_cast<int64_t>(count), output) ==
             static_cast<int64_t>(count);
}

int zem_elf_headers_size(zem_file *output, zem_link_params *params) {
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  // Without link parameters, a file that is neither executable nor dynamic counts as relocatable,
  // and its size covers the file header alone.
  const bool relocatable = params != nullptr
                               ? params->output_kind == ZEM_OUTPUT_RELOCATABLE
                               : (output->file_flags & (ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC)) == 0;
  if (relocatable) return layout->ehdr_size;
  zem_elf_output_data *od = zem_elf_data(output)->output;
  // 0xffffffff marks a size not worked out yet. The first result is kept, so segments planned
  // later are not counted here: three segments, a 52-byte file header and 32-byte program headers
  // give 52 + 96 = 148.
  if (od->program_header_size == 0xffffffffu) {
    uint32_t size = 0;
    for (zem_elf_segment_plan *m = od->segment_map; m != nullptr; m = m->next)
      size += layout->phdr_size;
    if (size == 0) size = get_program_header_size(output, params);
    od->program_header_size = size;
  }
  return static_cast<int>(layout->ehdr_size + od->program_header_size);
}

bool zem_elf_copy_private_file_data(zem_file *input, zem_file *output) {
  if (!zem_elf_is_elf_handle(input) || !zem_elf_is_elf_handle(output)) return true;
  zem_elf_file_data *in = zem_elf_data(input), *out = zem_elf_data(output);
  // e_flags already set on the output are kept, so a later input cannot replace those of an
  // earlier one.
  if (out->output != nullptr && !out->output->flags_set) {
    out->file_header.e_flags = in->file_header.e_flags;
    out->output->flags_set = true;
  }
  out->gp_value = in->gp_value;
  out->file_header.e_ident[ZEM_EI_OSABI] = in->file_header.e_ident[ZEM_EI_OSABI];
  if (in->file_header.e_ident[ZEM_EI_ABIVERSION] != 0)
    out->file_header.e_ident[ZEM_EI_ABIVERSION] = in->file_header.e_ident[ZEM_EI_ABIVERSION];
  _zem_elf_copy_obj_attributes(input, output);
  if (in->section_headers == nullptr || out->section_headers == nullptr) return true;

  for (uint32_t k = 1; k < out->section_count; ++k) {
    zem_elf_section_header *o = out->section_headers[k];
    // Only NOBITS and the types from SHT_LOOS up are completed, and only while they have a size
    // and sh_link or sh_info is still 0.
    if (o == nullptr || (o->sh_type < ZEM_SHT_LOOS && o->sh_type != ZEM_SHT_NOBITS) ||
        o->sh_size == 0 || (o->sh_info != 0 && o->sh_link != 0))
      continue;
    bool done = false;
    // Looks for the input section that was mapped to this output section. Only the first one found
    // is tried; if it yields nothing, the search below goes by likeness.
    for (uint32_t n = 1; n < in->section_count && !done; ++n) {
      const zem_elf_section_header *i = in->section_headers[n];
      if (i == nullptr || i->made_section == nullptr || o->made_section == nullptr ||
          i->made_section->output_section != o->made_section)
        continue;
      done = copy_special_fields(input, output, i, o, k);
      break;
    }
    for (uint32_t n = 1; n < in->section_count && !done; ++n) {
      const zem_elf_section_header *i = in->section_headers[n];
      if (i == nullptr) continue;
      // A NOBITS output header accepts an input of any type. The last condition passes over inputs
      // whose two fields equal the output's, as they have nothing to add.
      if ((o->sh_type == ZEM_SHT_NOBITS || i->sh_type == o->sh_type) &&
          (i->sh_flags & ~ZEM_SHF_INFO_LINK) == (o->sh_flags & ~ZEM_SHF_INFO_LINK) &&
          i->sh_addralign == o->sh_addralign && i->sh_entsize == o->sh_entsize &&
          i->sh_size == o->sh_size && i->sh_addr == o->sh_addr &&
          (i->sh_info != o->sh_info || i->sh_link != o->sh_link))
        done = copy_special_fields(input, output, i, o, k);
    }
  }
  return true;
}

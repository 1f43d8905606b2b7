// The layout pass of an ELF output: the file header, the section-name table,
// the numbering of sections and their relocation sections, the links between
// section headers, then the symbol table (without a link) and the file
// positions.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-strtab.h"
#include "zem/elf/elf-write.h"
#include "zem/elf/elf.h"

namespace {

// Turns an output's section list into a numbered ELF header table and then has file positions
// assigned. The entry point makes the headers, zeroes the name counts, numbers sections while
// counting the names in use again, and fills the links in a second walk, since a link may point to
// a section numbered later. Indices live in the ELF data of the sections and the file, where the
// later steps read them, so the steps can't change places. `output_has_begun`, set at the end,
// turns later calls into a no-op.
constexpr uint32_t no_name = static_cast<uint32_t>(-1);

zem_elf_section_header &header_of(zem_section_record *s) {
  return zem_elf_section_data(s)->header;
}

// In a link the symbol count alone decides. Without one, an object that has relocations and is
// neither executable nor dynamic gets a table even with no symbols, because its relocation headers
// need a table to link to.
bool symbol_table_wanted(const zem_file *output, const zem_link_params *params) {
  constexpr uint32_t kinds = ZEM_F_HAS_RELOCS | ZEM_F_EXECUTABLE | ZEM_F_DYNAMIC;
  return output->symbol_count != 0 ||
         (params == nullptr && (output->file_flags & kinds) == ZEM_F_HAS_RELOCS);
}

void fill_file_header(zem_file *output) {
  const zem_elf_class_layout *layout = zem_elf_layout_of(output);
  zem_elf_file_header &fh = zem_elf_data(output)->file_header;
  fh.e_ident[0] = 0x7f;
  fh.e_ident[1] = 'E';
  fh.e_ident[2] = 'L';
  fh.e_ident[3] = 'F';
  fh.e_ident[ZEM_EI_CLASS] = layout->elf_class;
  fh.e_ident[ZEM_EI_DATA] = output->target->data_byte_order == ZEM_ENDIAN_BIG ? 2 : 1;
  fh.e_ident[ZEM_EI_VERSION] = layout->elf_version;
  // Dynamic is tested first, so an output with both flags becomes ET_DYN; the position pass may
  // still turn a PIE into ET_EXEC.
  if (output->file_flags & ZEM_F_DYNAMIC)
    fh.e_type = ZEM_ET_DYN;
  else if (output->file_flags & ZEM_F_EXECUTABLE)
    fh.e_type = ZEM_ET_EXEC;
  else if (output->kind == ZEM_KIND_CORE)
    fh.e_type = ZEM_ET_CORE;
  else
    fh.e_type = ZEM_ET_REL;
  const bool no_arch = output->machine == nullptr || output->machine->architecture == 0;
  fh.e_machine = no_arch ? 0 : static_cast<uint16_t>(zem_elf_hooks_of(output)->machine_code);
  fh.e_version = layout->elf_version;
  fh.e_entry = output->start_address;
  // Filled in by the position pass once the segments are counted; a relocatable output keeps the
  // zeros.
  fh.e_phoff = fh.e_phentsize = fh.e_phnum = 0;
  fh.e_ehsize = layout->ehdr_size;
  fh.e_shentsize = layout->shdr_size;
}

uint32_t index_of_named(zem_file *output, const char *name, uint32_t fallback) {
  zem_section_record *s = zem_find_section(output, name);
  return s != nullptr ? static_cast<uint32_t>(zem_elf_section_data(s)->index) : fallback;
}

bool link_order_section(zem_file *output, zem_link_params *params, zem_section_record *section,
                        zem_elf_section_header &h) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  zem_section_record *linked = zem_elf_section_data(section)->linked_to;
  if (linked == nullptr) {
    if (hooks->link_order_error != nullptr)
      hooks->link_order_error(zem_translate("%B: warning: sh_link not set for section `%A'"),
                              output, section);
    return true;
  }
  zem_section_record *out = linked->output_section;
  if (params == nullptr) {
    // Without a link, a missing output section means that the linked-to section was not carried
    // over, and the header would have nothing to point to.
    if (out == nullptr) {
      _zem_emit_message(
          zem_translate("%B: sh_link of section `%A' points to removed section `%A' of `%B'"),
          output, section, linked, linked->owner);
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
  } else if (!zem_is_abs_section(linked) && out != nullptr && zem_is_abs_section(out)) {
    // Merged sections and address-only sections carry no ELF data of their own.
    if (linked->info_type == ZEM_INFO_MERGED || linked->info_type == ZEM_INFO_JUST_SYMS)
      return true;
    _zem_emit_message(
        zem_translate("%B: sh_link of section `%A' points to discarded section `%A' of `%B'"),
        output, section, linked, linked->owner);
    // The message above is given even when a kept copy exists; with one, that copy's output
    // section is used and the layout goes on.
    zem_section_record *kept = linked->kept_section;
    if (kept == nullptr) {
      zem_set_error(ZEM_ERR_BAD_VALUE);
      return false;
    }
    out = kept->output_section;
  }
  if (out == nullptr || zem_elf_section_data(out) == nullptr) {
    ZEM_ASSERT("zem/elf", out != nullptr);
    return true;
  }
  h.sh_link = static_cast<uint32_t>(zem_elf_section_data(out)->index);
  return true;
}

bool ends_with(const char *s, const char *suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

void link_by_type(zem_file *output, zem_section_record *section, zem_elf_section_header &h) {
  const zem_elf_file_data *d = zem_elf_data(output);
  const uint32_t own = static_cast<uint32_t>(zem_elf_section_data(section)->index);
  switch (h.sh_type) {
    case ZEM_SHT_STRTAB: {
      const char *name = section->name;
      // Pairs a string table with the section it serves by name: `.stab.indexstr` loses `str` and
      // `.stab.index` receives the link. The link is set on the other section, not on `section`.
      if (strncmp(name, ".stab", 5) != 0 || !ends_with(name, "str")) break;
      const size_t length = strlen(name) - 3;
      char stab[256];
      // A stem of 255 characters is the longest that fits with its terminator; a longer one gets
      // no link.
      if (length >= sizeof stab) break;
      memcpy(stab, name, length);
      stab[length] = '\0';
      if (zem_section_record *s = zem_find_section(output, stab)) {
        zem_elf_section_header &sh = header_of(s);
        sh.sh_link = own;
        // With `arch_size` 32 an entry is 4 + 2 * 32 / 8 = 12 bytes. A size already set is kept.
        if (sh.sh_entsize == 0) sh.sh_entsize = 4 + 2 * zem_elf_layout_of(output)->arch_size / 8;
      }
      break;
    }
    case ZEM_SHT_DYNAMIC:
    case ZEM_SHT_DYNSYM:
    case ZEM_SHT_VERDEF:
    case ZEM_SHT_VERNEED: h.sh_link = index_of_named(output, ".dynstr", h.sh_link); break;
    case ZEM_SHT_HASH:
    case ZEM_SHT_VOK_HASH:
    case ZEM_SHT_VERSYM: h.sh_link = index_of_named(output, ".dynsym", h.sh_link); break;
    case ZEM_SHT_REL:
    case ZEM_SHT_RELA: {
      // Relocation sections that stand in the section list themselves link to the dynamic symbols.
      // The relocation headers attached to a section are not seen here: `link_headers` ties them
      // to the symbol table.
      h.sh_link = index_of_named(output, ".dynsym", h.sh_link);
      const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
      if (hooks->reloc_target_section == nullptr) break;
      if (zem_section_record *target = hooks->reloc_target_section(output, section)) {
        h.sh_info = static_cast<uint32_t>(zem_elf_section_data(target)->index);
        // Marks `sh_info` as a section index.
        h.sh_flags |= ZEM_SHF_INFO_LINK;
      }
      break;
    }
    case ZEM_SHT_VOK_LIBLIST:
      h.sh_link = index_of_named(output, (h.sh_flags & ZEM_SHF_ALLOC) ? ".dynstr" : ".vok.libstr",
                                 h.sh_link);
      break;
    case ZEM_SHT_GROUP: h.sh_link = d->symtab_index; break;
    default: break;
  }
}

// Index 0 is the null header, so numbering begins at 1. For `.text` with one relocation header and
// `.data`, with a symbol table wanted: `.text` 1, its relocations 2, `.data` 3, `.symtab` 4,
// `.strtab` 5, `.shstrtab` 6, and a count of 7.
bool number_sections(zem_file *output, zem_link_params *params, bool want_symtab) {
  zem_elf_file_data *d = zem_elf_data(output);
  zem_elf_output_data *od = d->output;
  zem_elf_strtab *names = od->section_names;
  uint32_t next = 1;
  // Groups are numbered ahead of everything else, as ELF wants a group's header before those of
  // its members.
  if (params == nullptr || params->output_kind == ZEM_OUTPUT_RELOCATABLE) {
    uint64_t relocs = 0;
    for (zem_section_record *s = output->first_section, *n; s != nullptr; s = n) {
      // Taken first, because unlinking `s` may change its `next`.
      n = s->next;
      relocs += s->reloc_count;
      if (header_of(s).sh_type != ZEM_SHT_GROUP) continue;
      if (s->flags & ZEM_SEC_LINKER_CREATED) {
        // Linker-made group sections are not written.
        zem_unlink_section(output, s);
        --output->section_count;
      } else {
        zem_elf_section_data(s)->index = static_cast<int>(next++);
      }
    }
    if (relocs == 0) output->file_flags &= ~ZEM_F_HAS_RELOCS;
  }
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    zem_elf_section_extra *x = zem_elf_section_data(s);
    if (x->header.sh_type != ZEM_SHT_GROUP) x->index = static_cast<int>(next++);
    s->target_index = x->index;
    if (x->header.sh_name != no_name) zem_elf_strtab_ref(names, x->header.sh_name);
    for (zem_elf_reloc_data *r : {&x->rel, &x->rela}) {
      // Zero stands for no relocation header; `link_headers` skips on it.
      r->index = 0;
      if (r->header == nullptr) continue;
      r->index = static_cast<int>(next++);
      if (r->header->sh_name != no_name) zem_elf_strtab_ref(names, r->header->sh_name);
    }
  }
  if (want_symtab) {
    d->symtab_index = next++;
    zem_elf_strtab_ref(names, d->symtab_header.sh_name);
    // Section indices from 0xff00 up are reserved in 16-bit fields. With `next` at 0xfefe, the two
    // tables to come take 0xfefe and 0xfeff and the count is 0xff00, which still fits. From 0xfeff
    // on an extended index table is added, giving a count of at least 0xff02, so the test for more
    // than 0xff00 below agrees with this one.
    if (next > 0xfefe) {
      ZEM_ASSERT("zem/elf", d->shndx_sections == nullptr);
      auto *x = static_cast<zem_elf_shndx_section *>(
          zem_pool_zalloc(output, sizeof(zem_elf_shndx_section)));
      if (x == nullptr) return false;
      x->index = next++;
      x->header.sh_name = zem_elf_strtab_insert(names, ".symtab_shndx", false);
      if (x->header.sh_name == no_name) return false;
      d->shndx_sections = x;
    }
    od->strtab_index = next++;
    zem_elf_strtab_ref(names, d->strtab_header.sh_name);
  }
  od->section_names_index = next++;
  zem_elf_strtab_ref(names, d->section_names_header.sh_name);
  d->file_header.e_shstrndx = od->section_names_index;
  if (next >= 0xffffff00u) {
    _zem_emit_message(zem_translate("%B: too many sections: %u"), output, next);
    return false;
  }
  d->section_count = d->file_header.e_shnum = next;
  auto **table = static_cast<zem_elf_section_header **>(
      zem_pool_zalloc_array(output, next, sizeof(zem_elf_section_header *)));
  if (table == nullptr) return false;
  table[0] = static_cast<zem_elf_section_header *>(
      zem_pool_zalloc(output, sizeof(zem_elf_section_header)));
  if (table[0] == nullptr) {
    // The table is given back and `section_headers` is left as it was, so a half-built table does
    // not stay behind.
    zem_pool_release(output, table);
    return false;
  }
  d->section_headers = table;
  table[od->section_names_index] = &d->section_names_header;
  if (want_symtab) {
    table[d->symtab_index] = &d->symtab_header;
    if (next > 0xff00) {
      ZEM_ASSERT("zem/elf", d->shndx_sections != nullptr);
      if (d->shndx_sections != nullptr) {
        table[d->shndx_sections->index] = &d->shndx_sections->header;
        d->shndx_sections->header.sh_link = d->symtab_index;
      }
    }
    table[od->strtab_index] = &d->strtab_header;
    d->symtab_header.sh_link = od->strtab_index;
  }
  return true;
}

bool link_headers(zem_file *output, zem_link_params *params) {
  zem_elf_file_data *d = zem_elf_data(output);
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next) {
    zem_elf_section_extra *x = zem_elf_section_data(s);
    zem_elf_section_header &h = x->header;
    // Index 0 would overwrite the null header.
    if (x->index != 0) d->section_headers[x->index] = &h;
    for (zem_elf_reloc_data *r : {&x->rel, &x->rela}) {
      if (r->index == 0) continue;
      d->section_headers[r->index] = r->header;
      r->header->sh_link = d->symtab_index;
      r->header->sh_info = static_cast<uint32_t>(x->index);
      r->header->sh_flags |= ZEM_SHF_INFO_LINK;
    }
    if ((h.sh_flags & ZEM_SHF_LINK_ORDER) && !link_order_section(output, params, s, h))
      return false;
    link_by_type(output, s, h);
  }
  return true;
}

void finish_section_names_header(zem_file *output) {
  zem_elf_section_header &h = zem_elf_data(output)->section_names_header;
  h.sh_type = ZEM_SHT_STRTAB;
  h.sh_flags = zem_elf_hooks_of(output)->word_112;
  h.sh_addr = 0;
  h.sh_entsize = 0;
  h.sh_link = 0;
  h.sh_info = 0;
  h.sh_addralign = 1;
}

}  // namespace

// A section of another file, or one without a number yet, falls to the special indices; 0 counts
// as no number.
uint32_t zem_elf_section_index_of(zem_file *handle, zem_section_record *section) {
  const zem_elf_section_extra *x =
      section->owner == handle ? zem_elf_section_data(section) : nullptr;
  if (x != nullptr && x->index != 0) return static_cast<uint32_t>(x->index);
  return zem_elf_special_section_index(handle, section);
}

bool zem_elf_lay_out_output_file(zem_file *output, zem_link_params *params) {
  if (output->output_has_begun) return true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(output);
  zem_elf_file_data *d = zem_elf_data(output);
  if (d == nullptr || d->output == nullptr) {
    zem_set_error(ZEM_ERR_INVALID_OPERATION);
    return false;
  }
  zem_elf_output_data *od = d->output;
  if (hooks->begin_write != nullptr && !hooks->begin_write(output, params)) return false;
  if (od->section_names == nullptr) {
    od->section_names = zem_elf_strtab_create();
    if (od->section_names == nullptr) return false;
  }
  fill_file_header(output);
  zem_elf_strtab *names = od->section_names;
  d->symtab_header.sh_name = zem_elf_strtab_insert(names, ".symtab", false);
  d->strtab_header.sh_name = zem_elf_strtab_insert(names, ".strtab", false);
  d->section_names_header.sh_name = zem_elf_strtab_insert(names, ".shstrtab", false);
  if (d->symtab_header.sh_name == no_name || d->strtab_header.sh_name == no_name ||
      d->section_names_header.sh_name == no_name)
    return false;
  if (hooks->final_header_fixups != nullptr) hooks->final_header_fixups(output, params);

  // Failure is gathered in the state and tested after the loop, so the walk covers the whole list
  // even after one section fails.
  zem_elf_fake_state state{params, false};
  for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
    zem_elf_fake_section_header(output, s, &state);
  if (state.failed) return false;
  // Drops the counts that came from entering the names. `number_sections` takes new ones for the
  // headers that get an index, so a name entered in vain, such as `.symtab` when no table is
  // wanted, stays at zero.
  zem_elf_strtab_zero_refs(names);

  const bool want_symtab = symbol_table_wanted(output, params);
  if (!number_sections(output, params, want_symtab) || !link_headers(output, params))
    return false;

  zem_elf_strtab *symbol_names = nullptr;
  // In a link the table is numbered here but its contents are not built in this function.
  const bool build_symtab = params == nullptr && want_symtab;
  if (build_symtab &&
      (!_zem_elf_map_symbols(output) || !_zem_elf_build_symbol_table(output, &symbol_names)))
    return false;
  // Group contents hold section indices, so they wait for the numbering.
  if (params == nullptr) {
    bool failed = false;
    for (zem_section_record *s = output->first_section; s != nullptr; s = s->next)
      zem_elf_set_group_contents(output, s, &failed);
    if (failed) {
      zem_elf_strtab_destroy(symbol_names);
      return false;
    }
  }
  finish_section_names_header(output);
  if (!_zem_elf_assign_file_positions(output, params)) {
    zem_elf_strtab_destroy(symbol_names);
    return false;
  }
  // The position pass set the offsets of the symbol and string tables to -1; this step follows it
  // to place them.
  if (build_symtab && !_zem_elf_place_symbol_table(output, symbol_names)) return false;
  output->output_has_begun = 1;
  return true;
}

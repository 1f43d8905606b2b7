// Sections from section headers: every header of an input becomes either a
// section record or one of the tables kept in the file data (symbol and
// string tables, extended-index tables, relocation tables, version tables).
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-known-copies.h"
#include "zem/elf/elf.h"

namespace {

// Guard against cyclic sh_link chains: the nesting depth of header
// processing and, from depth 4 on, a per-index in-progress flag.
struct LoopGuard {
  // Number of live NestingLevel objects on this thread. It counts across handles, so it returns to
  // 0 only when the outermost header call ends.
  unsigned depth = 0;
  // One byte per section header of owner, allocated from owner's pool and therefore valid no
  // longer than that pool. Null until a call at depth 4 or deeper needs it.
  uint8_t *in_progress = nullptr;
  const zem_file *owner = nullptr;
};
// One per thread: a worker may recognise an input ahead of the main thread.
thread_local LoopGuard loop_guard;

// One level of nesting while it lives. A worker's recognition given up
// beneath it unwinds through it: the guard it leaves to the thread's next
// handle is back at rest, with no flags in a pool freed since.
class NestingLevel {
 public:
  // Expects the caller to have set the index's flag already when flagged is true; the constructor
  // only raises the depth, while the destructor undoes both.
  NestingLevel(const zem_file *handle, uint32_t index, bool flagged)
      : handle_(handle), index_(index), flagged_(flagged) {
    ++loop_guard.depth;
  }
  ~NestingLevel() {
    LoopGuard &guard = loop_guard;
    --guard.depth;
    // If headers of another handle were processed further in, the guard may now hold that handle's
    // array. The owner test keeps index_ from being written into an array sized for a different
    // file.
    if (flagged_ && guard.owner == handle_) guard.in_progress[index_] = 0;
    if (guard.depth == 0) {
      guard.in_progress = nullptr;
      guard.owner = nullptr;
    }
  }
  // A copy would run the destructor a second time and lower the depth twice for one level.
  NestingLevel(const NestingLevel &) = delete;
  NestingLevel &operator=(const NestingLevel &) = delete;

 private:
  const zem_file *handle_;
  uint32_t index_;
  bool flagged_;
};

bool is_symbol_table(const zem_elf_section_header *h) {
  return h->sh_type == ZEM_SHT_SYMTAB || h->sh_type == ZEM_SHT_DYNSYM;
}

// Copies header N into a record held by the file data and points entry N at it.
void redirect(zem_elf_file_data *data, uint32_t index, zem_elf_section_header *copy) {
  *copy = *data->section_headers[index];
  // The copy is filled before the entry is switched. A header pointer fetched earlier still refers
  // to the old record, so callers go on with the copy, not with their h.
  data->section_headers[index] = copy;
}

// The usual way to a section record. Callers that need the new section afterwards read it from the
// header's made_section.
bool plain(zem_file *handle, zem_elf_section_header *h, const char *name, uint32_t index) {
  return zem_elf_create_input_section(handle, h, name, index);
}

bool process_symbol_table(zem_file *handle, uint32_t index, const char *name, bool dynamic) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  uint32_t &table_index = dynamic ? data->dynsym_index : data->symtab_index;
  // Relocation and string tables process the symbol table they depend on, so the same header can
  // arrive here again; the second visit changes nothing.
  if (table_index == index) return true;
  if (h->sh_entsize != zem_elf_layout_of(handle)->sym_size) return false;
  // sh_info may not exceed the number of entries: 48 bytes of 16-byte entries hold 3 symbols, so 3
  // passes and 4 is refused. An empty table with a nonzero sh_info is accepted with the value
  // cleared, but is not recorded as the file's symbol table.
  if (h->sh_size / h->sh_entsize < h->sh_info) {
    if (h->sh_size != 0) return false;
    h->sh_info = 0;
    return true;
  }
  // The first table stays in use. Returning true lets the rest of the input be processed despite
  // the extra one.
  if (table_index != 0) {
    _zem_emit_message(
        dynamic ? zem_translate("%B: warning: multiple dynamic symbol tables detected - ignoring "
                                "the table in section %u")
                : zem_translate("%B: warning: multiple symbol tables detected - ignoring the "
                                "table in section %u"),
        handle, index);
    return true;
  }
  table_index = index;
  zem_elf_section_header *copy = dynamic ? &data->dynsym_header : &data->symtab_header;
  redirect(data, index, copy);
  handle->file_flags |= ZEM_F_HAS_SYMBOLS;
  // A dynamic symbol table also becomes a section. The static one does so only when it is
  // allocated and the file is a dynamic object.
  if (dynamic) return plain(handle, copy, name, index);
  if ((copy->sh_flags & ZEM_SHF_ALLOC) && (handle->file_flags & ZEM_F_DYNAMIC) &&
      !plain(handle, copy, name, index))
    return false;

  for (const zem_elf_shndx_section *s = data->shndx_sections; s != nullptr; s = s->next)
    if (s->header.sh_link == index) return true;
  const uint32_t count = data->section_count;
  // Looks for the extended-index table that links here, starting just after the symbol table and
  // wrapping round. With 6 headers and index 4 the order is 5, 1, 2, 3; header 0 is skipped.
  for (uint32_t step = 1; step < count; ++step) {
    const uint32_t i = (index + step) % count;
    if (i == 0) continue;
    const zem_elf_section_header *other = data->section_headers[i];
    if (other->sh_type == ZEM_SHT_SYMTAB_SHNDX && other->sh_link == index)
      return zem_elf_section_from_header(handle, i);
  }
  return true;
}

bool process_string_table(zem_file *handle, uint32_t index, const char *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  if (h->made_section != nullptr) return true;
  // Tested before the symbol tables' links, so a table that serves both as section names and as
  // symbol names is kept as the section-name table and gets no section record here.
  if (index == data->file_header.e_shstrndx) {
    redirect(data, index, &data->section_names_header);
    return true;
  }
  auto link_of = [&](uint32_t table) { return data->section_headers[table]->sh_link; };
  if (data->symtab_index != 0 && link_of(data->symtab_index) == index) {
    redirect(data, index, &data->strtab_header);
    return true;
  }
  if (data->dynsym_index != 0 && link_of(data->dynsym_index) == index) {
    redirect(data, index, &data->dynstr_header);
    return plain(handle, &data->dynstr_header, name, index);
  }
  // With a symbol table still unrecorded, this string table may belong to one that has a later
  // header. Headers linking here are therefore processed first, and the recorded indexes then show
  // whether one of them was the static or the dynamic symbol table. A table that links to itself
  // is refused.
  if ((data->symtab_index == 0 || data->dynsym_index == 0) && data->section_count >= 2) {
    for (uint32_t i = 1; i < data->section_count; ++i) {
      if (data->section_headers[i]->sh_link != index) continue;
      if (i == index) return false;
      if (!zem_elf_section_from_header(handle, i)) return false;
      if (data->symtab_index == i) {
        redirect(data, index, &data->strtab_header);
        return true;
      }
      if (data->dynsym_index == i) {
        redirect(data, index, &data->dynstr_header);
        return plain(handle, &data->dynstr_header, name, index);
      }
    }
  }
  // Fetched from the table again, not taken from h, because the nested calls above can repoint
  // header entries.
  return plain(handle, data->section_headers[index], name, index);
}

bool process_relocations(zem_file *handle, uint32_t index, const char *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
  const bool rela = h->sh_type == ZEM_SHT_RELA;
  if (h->sh_entsize != (rela ? layout->rela_size : layout->rel_size)) return false;
  const uint32_t count = data->section_count;
  // Must come before sh_link is used as an index below. The table is not lost: it is kept as an
  // ordinary section.
  if (h->sh_link >= count) {
    _zem_emit_message(zem_translate("%B: invalid link %lu for reloc section %s (index %u)"),
                      handle, static_cast<unsigned long>(h->sh_link), name, index);
    return plain(handle, h, name, index);
  }
  // In a relocatable input a link to something other than a symbol table is replaced if the file
  // has exactly one. With sh_link 0 and header 5 the only symbol table, the link becomes 5; with
  // both a static and a dynamic table the choice is unclear and the link stays.
  if (!(handle->file_flags & (ZEM_F_DYNAMIC | ZEM_F_EXECUTABLE)) &&
      !is_symbol_table(data->section_headers[h->sh_link])) {
    uint32_t found = 0;
    unsigned tables = 0;
    for (uint32_t i = 1; i < count; ++i)
      if (is_symbol_table(data->section_headers[i])) {
        found = i;
        ++tables;
      }
    if (tables == 1) h->sh_link = found;
  }
  // Processing the linked table first sets symtab_index, which the next test compares against. In
  // the other order, relocations placed before their symbol table would be taken for an ordinary
  // section.
  if (is_symbol_table(data->section_headers[h->sh_link]) &&
      !zem_elf_section_from_header(handle, h->sh_link))
    return false;
  // Only relocations that use the static symbol table and apply to a real, non-relocation section
  // are attached to that section. The others, such as those linked to the dynamic symbol table,
  // become sections themselves.
  if (h->sh_link != data->symtab_index || h->sh_link == 0 || h->sh_info == 0 ||
      h->sh_info >= count || data->section_headers[h->sh_info]->sh_type == ZEM_SHT_REL ||
      data->section_headers[h->sh_info]->sh_type == ZEM_SHT_RELA)
    return plain(handle, h, name, index);

  if (!zem_elf_section_from_header(handle, h->sh_info)) return false;
  zem_section_record *target = zem_elf_section_at_index(handle, h->sh_info);
  if (target == nullptr) return false;
  zem_elf_section_extra *extra = zem_elf_section_data(target);
  zem_elf_reloc_data &reloc_data = rela ? extra->rela : extra->rel;
  // A section takes at most one REL and one RELA table; a second of the same kind fails the input.
  if (reloc_data.header != nullptr) return false;
  // The header table lives as long as the file data: the entry itself
  // serves as the relocation header.
  reloc_data.header = h;
  const uint32_t entries = h->sh_entsize != 0 ? h->sh_size / h->sh_entsize : 0;
  // Added, not assigned, since a section may have both kinds: 3 REL and 2 RELA entries give 5.
  target->reloc_count += entries;
  target->flags |= ZEM_SEC_RELOC;
  target->relocations = nullptr;
  target->reloc_file_position = h->sh_offset;
  if (h->sh_size != 0 && rela) target->use_rela = 1;
  handle->file_flags |= ZEM_F_HAS_RELOCS;
  return true;
}

bool process_dynamic(zem_file *handle, uint32_t index, const char *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  if (!plain(handle, h, name, index)) return false;
  if (data->section_headers[h->sh_link]->sh_type == ZEM_SHT_STRTAB) return true;
  // The link does not name a string table, so the one used by the dynamic symbol table is taken:
  // from the recorded table if there is one, else from the first such header. It stays 0 if none
  // exists.
  uint32_t link = 0;
  if (data->dynsym_index != 0) {
    link = data->section_headers[data->dynsym_index]->sh_link;
  } else {
    for (uint32_t i = 1; i < data->section_count; ++i)
      if (data->section_headers[i]->sh_type == ZEM_SHT_DYNSYM) {
        link = data->section_headers[i]->sh_link;
        break;
      }
  }
  h->sh_link = link;
  // The section was made before the link was corrected and holds its own header, so both must be
  // updated.
  zem_elf_section_data(h->made_section)->header.sh_link = link;
  return true;
}

bool process_group(zem_file *handle, uint32_t index, const char *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  if (h->sh_size < 4 || h->sh_entsize != 4 || h->sh_size % 4 != 0) return false;
  if (!plain(handle, h, name, index)) return false;
  if (h->contents == nullptr) return true;
  const uint32_t cells = h->sh_size / 4;
  if (cells == 0) return false;
  zem_section_record *group = h->made_section;
  const auto *words = reinterpret_cast<const uint32_t *>(h->contents);
  if (words[0] & ZEM_GRP_COMDAT)
    group->flags = (group->flags & ~ZEM_SEC_LINK_DUPLICATES) | ZEM_SEC_LINK_ONCE;
  // Cell 0 holds the flags, so the walk goes from the last cell down to 1: 16 bytes are 4 cells,
  // tried as 3, 2, 1. It stops at the first member that has a section already chained into a
  // group, and the group section then points into that chain.
  for (uint32_t cell = cells - 1; cell >= 1; --cell) {
    const zem_elf_section_header *member = data->section_headers[words[cell]];
    zem_section_record *section = member->made_section;
    if (section != nullptr && zem_elf_section_data(section)->next_in_group != nullptr) {
      zem_elf_section_data(group)->next_in_group = section;
      break;
    }
  }
  return true;
}

bool process_shndx(zem_file *handle, uint32_t index) {
  zem_elf_file_data *data = zem_elf_data(handle);
  // A repeated visit must not add a second record. The list built here is also what
  // process_symbol_table searches before it scans the headers.
  for (const zem_elf_shndx_section *s = data->shndx_sections; s != nullptr; s = s->next)
    if (s->index == index) return true;
  auto *entry = static_cast<zem_elf_shndx_section *>(
      zem_pool_zalloc(handle, sizeof(zem_elf_shndx_section)));
  if (entry == nullptr) return false;
  entry->header = *data->section_headers[index];
  entry->index = index;
  entry->next = data->shndx_sections;
  data->shndx_sections = entry;
  data->section_headers[index] = &entry->header;
  return true;
}

bool process_other(zem_file *handle, uint32_t index, const char *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  // The target gets the first say. When it declines, the type ranges are tested from the highest
  // down, so each test needs only a lower bound. Unallocated application types and OS types
  // without the nonconforming flag are kept as sections; everything else is reported and fails.
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (hooks->section_from_header != nullptr && hooks->section_from_header(handle, h, name, index))
    return true;
  const uint32_t type = h->sh_type;
  const char *message;
  if (type >= ZEM_SHT_LOUSER) {
    if (!(h->sh_flags & ZEM_SHF_ALLOC)) return plain(handle, h, name, index);
    message = "%B: don't know how to handle allocated, application specific section `%s' [0x%8x]";
  } else if (type >= ZEM_SHT_LOPROC) {
    message = "%B: don't know how to handle processor specific section `%s' [0x%8x]";
  } else if (type >= ZEM_SHT_LOOS) {
    if (!(h->sh_flags & ZEM_SHF_OS_NONCONFORMING)) return plain(handle, h, name, index);
    message = "%B: don't know how to handle OS specific section `%s' [0x%8x]";
  } else {
    message = "%B: don't know how to handle section `%s' [0x%8x]";
  }
  _zem_emit_message(zem_translate(message), handle, name, type);
  return false;
}

bool process_header(zem_file *handle, uint32_t index) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_header *h = data->section_headers[index];
  const char *name =
      h->sh_name == 0 ? "" : zem_elf_string_or_empty(handle, data->file_header.e_shstrndx,
                                                     h->sh_name);
  // A name that cannot be read fails the header, whatever its type. Name offset 0 counts as an
  // empty name and passes.
  if (name == nullptr) return false;

  const uint32_t type = h->sh_type;
  switch (type) {
    case ZEM_SHT_NULL:
    case ZEM_SHT_SHLIB:
      return true;
    case ZEM_SHT_SYMTAB:
      return process_symbol_table(handle, index, name, false);
    case ZEM_SHT_DYNSYM:
      return process_symbol_table(handle, index, name, true);
    case ZEM_SHT_STRTAB:
      return process_string_table(handle, index, name);
    case ZEM_SHT_RELA:
    case ZEM_SHT_REL:
      return process_relocations(handle, index, name);
    case ZEM_SHT_PROGBITS:
    case ZEM_SHT_HASH:
    case ZEM_SHT_NOTE:
    case ZEM_SHT_NOBITS:
    case ZEM_SHT_INIT_ARRAY:
    case ZEM_SHT_FINI_ARRAY:
    case ZEM_SHT_PREINIT_ARRAY:
    case ZEM_SHT_VOK_HASH:
    case ZEM_SHT_VOK_LIBLIST:
      return plain(handle, h, name, index);
    case ZEM_SHT_DYNAMIC:
      return process_dynamic(handle, index, name);
    case ZEM_SHT_GROUP:
      return process_group(handle, index, name);
    case ZEM_SHT_SYMTAB_SHNDX:
      return process_shndx(handle, index);
    default:
      break;
  }
  if (type == ZEM_SHT_VERDEF || type == ZEM_SHT_VERNEED || type == ZEM_SHT_VERSYM) {
    zem_elf_section_header *copy;
    if (type == ZEM_SHT_VERDEF) {
      data->verdef_index = index;
      copy = &data->verdef_header;
    } else if (type == ZEM_SHT_VERNEED) {
      data->verneed_index = index;
      copy = &data->verneed_header;
    } else {
      if (h->sh_entsize != 2) return false;
      data->versym_index = index;
      copy = &data->versym_header;
    }
    *copy = *h;
    if (!plain(handle, h, name, index)) return false;
    // The copy was taken before the section existed, so its section pointer is filled in now.
    // Unlike with redirect, the table entry still points at the original header.
    copy->made_section = h->made_section;
    return true;
  }
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  if (type == ZEM_SHT_OBJ_ATTRIBUTES || type == hooks->attr_section_type) {
    if (!plain(handle, h, name, index)) return false;
    _zem_elf_parse_attributes(handle, h);
    return true;
  }
  return process_other(handle, index, name);
}

}  // namespace

bool zem_elf_section_from_header(zem_file *handle, uint32_t index) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (index >= data->section_count) return false;
  if (zem_elf_pass_known_copy(handle, index)) return true;
  LoopGuard &guard = loop_guard;
  bool flagged = false;
  // Shallow nesting needs no array. If headers 1 and 2 require each other, the calls at depths 0
  // to 3 pass unflagged, depth 4 flags 1, depth 5 flags 2, and depth 6 finds 1 flagged and fails.
  if (guard.depth >= 4) {
    if (guard.owner != handle || guard.in_progress == nullptr) {
      guard.in_progress = static_cast<uint8_t *>(zem_pool_zalloc(handle, data->section_count));
      guard.owner = guard.in_progress != nullptr ? handle : nullptr;
      if (guard.in_progress == nullptr) return false;
    }
    if (guard.in_progress[index]) {
      _zem_emit_message(zem_translate("%B: warning: loop in section dependencies detected"),
                        handle);
      return false;
    }
    guard.in_progress[index] = 1;
    flagged = true;
  }
  // Created only after the checks, so a refused call neither changes the depth nor clears the flag
  // that an outer call set for the same index.
  const NestingLevel level(handle, index, flagged);
  return process_header(handle, index);
}

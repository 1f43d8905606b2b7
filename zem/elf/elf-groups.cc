// Section groups and linked sections: the rings of group members of an
// input, the links of SHF_LINK_ORDER sections, and the contents of output
// group sections.
#include "zem/elf/elf.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/heap.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-services.h"

namespace {

bool valid_group_header(const zem_elf_section_header *h) {
  return h->sh_type == ZEM_SHT_GROUP && h->sh_size >= 8 && h->sh_entsize == 4 &&
         h->sh_size % 4 == 0;
}

// Makes the member list read into `cells` host-order cells held by its
// header: cell 0 the flag word, the others member header indexes (0 when
// invalid).
void take_member_list(zem_file *handle, zem_elf_section_header *h, uint32_t *cells) {
  zem_elf_file_data *data = zem_elf_data(handle);
  const uint32_t count = h->sh_size / 4;
  for (uint32_t i = count - 1; i >= 1; --i) {
    uint32_t index = handle->target->read_header_u32(&cells[i]);
    if (index >= data->section_count) {
      _zem_emit_message(zem_translate("%B: invalid SHT_GROUP entry"), handle);
      index = 0;
    }
    cells[i] = index;
  }
  cells[0] = handle->target->read_header_u32(&cells[0]);
  h->contents = reinterpret_cast<uint8_t *>(cells);
  if (h->made_section != nullptr && (cells[0] & ZEM_GRP_COMDAT))
    h->made_section->flags =
        (h->made_section->flags & ~ZEM_SEC_LINK_DUPLICATES) | ZEM_SEC_LINK_ONCE;
}

// Reads one group's member list on its own.
bool load_group_contents(zem_file *handle, zem_elf_section_header *h) {
  // The list must lie within the file before it is allocated.
  auto *cells = zem_range_in_file(handle, h->sh_offset, h->sh_size)
                    ? static_cast<uint32_t *>(zem_pool_zalloc(handle, h->sh_size))
                    : nullptr;
  if (cells == nullptr) {
    _zem_emit_message(zem_translate("%B: corrupt size field in group section header: 0x%lx"),
                      handle, static_cast<unsigned long>(h->sh_size));
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return false;
  }
  if (zem_set_position(handle, h->sh_offset, SEEK_SET) != 0 ||
      zem_read_bytes(cells, h->sh_size, handle) != h->sh_size) {
    _zem_emit_message(zem_translate("%B: invalid size field in group section header: 0x%lx"),
                      handle, static_cast<unsigned long>(h->sh_size));
    zem_set_error(ZEM_ERR_BAD_VALUE);
    zem_pool_release(handle, cells);
    return false;
  }
  take_member_list(handle, h, cells);
  return true;
}

// The member lists still to be read, in one read when they lie in the file
// as assemblers lay them out: in header order, each after the one before,
// aligned alike, with little between them. Null, the error state as it was,
// when they do not or the read fails: each list is then read on its own,
// with the messages of its own read.
uint8_t *read_member_lists_together(zem_file *handle, int64_t *start) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  int64_t first = -1;
  int64_t end = 0;
  int64_t listed = 0;
  for (uint32_t i = 1; i < data->section_count; ++i) {
    const zem_elf_section_header *h = data->section_headers[i];
    if (!valid_group_header(h) || h->contents != nullptr) continue;
    if (first < 0)
      first = h->sh_offset;
    else if (h->sh_offset < end || (h->sh_offset - first) % 4 != 0)
      return nullptr;
    end = h->sh_offset + h->sh_size;
    listed += h->sh_size;
  }
  const int64_t span = end - first;
  if (first < 0 || span > 2 * listed || !zem_range_in_file(handle, first, span))
    return nullptr;
  const zem_error_code error = zem_current_error();
  auto *bytes = static_cast<uint8_t *>(zem_pool_alloc(handle, span));
  if (bytes != nullptr && (zem_set_position(handle, first, SEEK_SET) != 0 ||
                           zem_read_bytes(bytes, span, handle) != span)) {
    zem_pool_release(handle, bytes);
    bytes = nullptr;
  }
  if (bytes == nullptr) zem_set_error(error);
  *start = first;
  return bytes;
}

const uint32_t *cells_of(const zem_elf_section_header *group) {
  return reinterpret_cast<const uint32_t *>(group->contents);
}

bool load_groups(zem_file *handle) {
  zem_elf_file_data *data = zem_elf_data(handle);
  data->group_of_section = nullptr;
  uint32_t valid = 0;
  for (uint32_t i = 1; i < data->section_count; ++i)
    if (valid_group_header(data->section_headers[i])) ++valid;
  if (valid == 0) {
    data->group_count = -1;
    return true;
  }
  auto **groups = static_cast<zem_elf_section_header **>(
      zem_pool_zalloc_array(handle, valid, sizeof(zem_elf_section_header *)));
  if (groups == nullptr) return false;
  int64_t lists_start = 0;
  uint8_t *lists = read_member_lists_together(handle, &lists_start);
  uint32_t kept = 0;
  for (uint32_t i = 1; i < data->section_count; ++i) {
    zem_elf_section_header *h = data->section_headers[i];
    if (!valid_group_header(h)) continue;
    if (h->contents == nullptr) {
      if (lists != nullptr)
        take_member_list(handle, h,
                         reinterpret_cast<uint32_t *>(lists + (h->sh_offset - lists_start)));
      else if (!load_group_contents(handle, h))
        continue;
    }
    groups[kept++] = h;
  }
  if (kept == 0) {
    data->group_headers = nullptr;
    data->group_count = -1;
    _zem_emit_message(zem_translate("%B: no valid group sections found"), handle);
    zem_set_error(ZEM_ERR_BAD_VALUE);
    return true;
  }
  data->group_headers = groups;
  data->group_count = static_cast<int32_t>(kept);
  // Which group lists each section, so that placing a member does not search
  // every group (objects with templates have hundreds of groups).
  auto *first = static_cast<int32_t *>(
      zem_pool_alloc_array(handle, data->section_count, sizeof(int32_t)));
  if (first != nullptr) {
    std::fill_n(first, data->section_count, -1);
    for (uint32_t g = kept; g-- > 0;) {
      const uint32_t *cells = cells_of(groups[g]);
      for (uint32_t c = groups[g]->sh_size / 4; c-- > 1;)
        if (cells[c] != 0) first[cells[c]] = static_cast<int32_t>(g);
    }
  }
  data->group_of_section = first;
  return true;
}

// While an input is recognised, the naming symbols of its groups (one per
// group, hundreds in objects with templates) come from one read of its
// symbol table instead of one read each. Only the file form of the table is
// kept, and only until the recognition ends.
struct SignatureSymbols {
  unsigned scopes = 0;  // open recognition scopes; none: no copy is kept
  const zem_file *owner = nullptr;
  const zem_elf_section_header *symtab = nullptr;
  uint8_t *bytes = nullptr;  // null when the table could not be read whole

  void forget() {
    free(bytes);
    bytes = nullptr;
    owner = nullptr;
    symtab = nullptr;
  }

  // The table's bytes, read on the first need. Tables with extended section
  // indexes are left to the reader of single symbols, and so is a table
  // that cannot be read whole; the error state is then left as it was.
  const uint8_t *table_of(zem_file *handle, const zem_elf_section_header *table) {
    if (scopes == 0 || zem_elf_data(handle)->shndx_sections != nullptr) return nullptr;
    if (owner == handle && symtab == table) return bytes;
    forget();
    owner = handle;
    symtab = table;
    if (table->sh_size == 0 || !zem_range_in_file(handle, table->sh_offset, table->sh_size))
      return nullptr;
    const zem_error_code error = zem_current_error();
    bytes = static_cast<uint8_t *>(zem_heap_alloc(table->sh_size));
    if (bytes != nullptr &&
        (zem_set_position(handle, table->sh_offset, SEEK_SET) != 0 ||
         zem_read_bytes(bytes, table->sh_size, handle) != table->sh_size)) {
      free(bytes);
      bytes = nullptr;
    }
    if (bytes == nullptr) zem_set_error(error);
    return bytes;
  }
};
// One per thread: a worker may recognise an input ahead of the main thread.
thread_local SignatureSymbols signature_symbols;

// Symbol number `index` of `symtab`, as zem_elf_get_elf_syms gives it.
bool read_signature_symbol(zem_file *handle, const zem_elf_section_header *symtab,
                           uint32_t index, zem_elf_raw_symbol *symbol) {
  const zem_elf_class_layout *layout = zem_elf_layout_of(handle);
  const uint8_t *table = signature_symbols.table_of(handle, symtab);
  if (table != nullptr && (uint64_t{index} + 1) * layout->sym_size <= symtab->sh_size &&
      layout->swap_symbol_in(handle, table + uint64_t{index} * layout->sym_size, nullptr, symbol))
    return true;
  // Everything else, failures and their messages included, as for any read.
  return zem_elf_get_elf_syms(handle, symtab, 1, index, symbol, nullptr, nullptr) != nullptr;
}

// The name of a group: the name of the symbol its header names.
const char *group_signature(zem_file *handle, const zem_elf_section_header *group) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (group->sh_link >= data->section_count) return nullptr;
  if (data->section_headers[group->sh_link]->sh_type != ZEM_SHT_SYMTAB) return nullptr;
  if (!zem_elf_section_from_header(handle, group->sh_link)) return nullptr;
  const zem_elf_section_header *symtab = data->section_headers[group->sh_link];
  zem_elf_raw_symbol symbol;
  if (symtab->sh_entsize == 0 || group->sh_info >= symtab->sh_size / symtab->sh_entsize)
    return nullptr;
  if (!read_signature_symbol(handle, symtab, group->sh_info, &symbol)) return nullptr;
  return zem_elf_name_of_symbol(handle, symtab, &symbol, nullptr);
}

// The output symbol index of a group whose naming symbol is global: the link
// symbol of the input group's sh_info, indirections followed. (u32)-1 when
// the input does not lead to one.
uint32_t global_signature_index(const zem_section_record *group) {
  const zem_section_record *member = zem_elf_section_data(group)->next_in_group;
  const zem_section_record *input_group =
      member != nullptr ? zem_elf_section_data(member)->group_section : nullptr;
  if (input_group == nullptr || !zem_elf_is_elf_handle(input_group->owner))
    return static_cast<uint32_t>(-1);
  const zem_elf_file_data *data = zem_elf_data(input_group->owner);
  uint32_t symbol = zem_elf_section_data(input_group)->header.sh_info;
  const uint32_t first_global = data->bad_symtab ? 0 : data->symtab_header.sh_info;
  const uint32_t count = data->symtab_header.sh_size / 16;
  if (data->symbol_links == nullptr || symbol < first_global || symbol >= count)
    return static_cast<uint32_t>(-1);
  symbol -= first_global;
  zem_link_hash_entry *entry = data->symbol_links[symbol];
  while (entry != nullptr &&
         (entry->type == ZEM_LINK_INDIRECT || entry->type == ZEM_LINK_WARNING))
    entry = entry->link;
  if (entry == nullptr || zem_elf_upper.output_symbol_index == nullptr)
    return static_cast<uint32_t>(-1);
  return static_cast<uint32_t>(zem_elf_upper.output_symbol_index(entry));
}

}  // namespace

zem_elf_recognition_scope::zem_elf_recognition_scope() { ++signature_symbols.scopes; }

zem_elf_recognition_scope::~zem_elf_recognition_scope() {
  if (--signature_symbols.scopes == 0) signature_symbols.forget();
}

bool _zem_elf_read_group_members(zem_file *handle, zem_elf_section_header *group) {
  return load_group_contents(handle, group);
}

bool _zem_elf_load_groups(zem_file *handle) {
  return zem_elf_data(handle)->group_count != 0 || load_groups(handle);
}

const char *_zem_elf_group_signature(zem_file *handle, const zem_elf_section_header *group) {
  return group_signature(handle, group);
}

bool _zem_elf_place_group_member(zem_file *handle, zem_section_record *section,
                                 zem_elf_section_header *header) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_section_extra *extra = zem_elf_section_data(section);
  if (!_zem_elf_load_groups(handle)) return false;
  // The section's own entry of the header table finds its group at once (a
  // section is made from one header); other callers search the groups.
  const int32_t index = extra->index;
  const bool indexed = data->group_of_section != nullptr && index > 0 &&
                       static_cast<uint32_t>(index) < data->section_count &&
                       data->section_headers[index] == header;
  const int32_t from = indexed ? data->group_of_section[index] : 0;
  const int32_t to = indexed ? from + 1 : data->group_count;
  for (int32_t g = from; g >= 0 && g < to; ++g) {
    zem_elf_section_header *group = data->group_headers[g];
    const uint32_t *cells = cells_of(group);
    if (cells == nullptr) continue;  // a group left unmade
    const uint32_t count = group->sh_size / 4;
    bool listed = indexed;
    for (uint32_t c = 1; c < count && !listed; ++c)
      listed = data->section_headers[cells[c]] == header ||
               (cells[c] != 0 && data->section_headers[cells[c]]->made_section == section);
    if (!listed) continue;

    zem_section_record *ring_member = nullptr;
    for (uint32_t c = 1; c < count && ring_member == nullptr; ++c) {
      zem_section_record *member = data->section_headers[cells[c]]->made_section;
      if (member != nullptr && member != section &&
          zem_elf_section_data(member)->next_in_group != nullptr)
        ring_member = member;
    }
    if (ring_member != nullptr) {
      zem_elf_section_extra *other = zem_elf_section_data(ring_member);
      extra->group.name = other->group.name;
      extra->next_in_group = other->next_in_group;
      other->next_in_group = section;
    } else {
      const char *name = group_signature(handle, group);
      if (name == nullptr) return false;
      extra->group.name = name;
      extra->next_in_group = section;
    }
    if (group->made_section != nullptr)
      zem_elf_section_data(group->made_section)->next_in_group = section;
    break;
  }
  if (extra->group.name == nullptr) {
    _zem_emit_message(zem_translate("%B: no group info for section %A"), handle, section);
    return false;
  }
  return true;
}

bool zem_elf_in_section_group(zem_file *, zem_section_record *section) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  return extra != nullptr && extra->next_in_group != nullptr;
}

const char *zem_elf_section_group_name(zem_file *, const zem_section_record *section) {
  const auto *extra = static_cast<const zem_elf_section_extra *>(section->format_section_data);
  if (extra == nullptr || extra->next_in_group == nullptr || (section->flags & ZEM_SEC_GROUP))
    return nullptr;
  return extra->group.name;
}

bool zem_elf_prepare_sections(zem_file *handle) {
  zem_elf_file_data *data = zem_elf_data(handle);
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  bool result = true;
  for (zem_section_record *s = handle->first_section; s != nullptr; s = s->next) {
    zem_elf_section_extra *extra = zem_elf_section_data(s);
    const zem_elf_section_header &h = extra->header;
    if (h.sh_flags & ZEM_SHF_LINK_ORDER) {
      if (h.sh_link == 0) {
        hooks->link_order_error(zem_translate("%B: warning: sh_link not set for section `%A'"),
                                handle, s);
        continue;
      }
      zem_section_record *linked = zem_elf_section_at_index(handle, h.sh_link);
      extra->linked_to = linked;
      if (linked == nullptr) {
        _zem_emit_message(zem_translate("%B: sh_link [%d] in section `%A' is incorrect"),
                          s->owner, s, static_cast<int>(h.sh_link));
        result = false;
      }
    } else if (h.sh_type == ZEM_SHT_GROUP && extra->next_in_group == nullptr) {
      _zem_emit_message(zem_translate("%B: SHT_GROUP section [index %d] has no SHF_GROUP sections"),
                        handle, extra->index);
      result = false;
    }
  }
  if (data->group_count <= 0) return result;

  std::vector<bool> listed(data->section_count, false);

  for (int32_t g = 0; g < data->group_count; ++g) {
    const zem_elf_section_header *group = data->group_headers[g];
    if (group != nullptr && group->made_section != nullptr &&
        group->made_section == data->known_copies_stand_in)
      continue;  // left unmade with its members
    if (group == nullptr || group->made_section == nullptr || group->contents == nullptr) {
      _zem_emit_message(zem_translate("%B: section group entry number %u is corrupt"), handle,
                        static_cast<unsigned>(g));
      result = false;
      continue;
    }
    const uint32_t *cells = cells_of(group);
    for (uint32_t c = 1; c < group->sh_size / 4; ++c) {
      const zem_elf_section_header *member = data->section_headers[cells[c]];
      // A group listed as a member, a section listed twice (by two groups or
      // by one), or one that does not say it is in a group would be counted
      // wrongly when groups are written again.
      const bool again = cells[c] != 0 && listed[cells[c]];
      if (cells[c] != 0) listed[cells[c]] = true;
      if (member->sh_type == ZEM_SHT_GROUP || again ||
          (member->made_section != nullptr && (member->sh_flags & ZEM_SHF_GROUP) == 0)) {
        _zem_emit_message(zem_translate("%B: section group entry number %u is corrupt"), handle,
                          static_cast<unsigned>(g));
        result = false;
        continue;
      }
      if (member->made_section != nullptr) {
        zem_elf_section_data(member->made_section)->group_section = group->made_section;
      } else if (member->sh_type == ZEM_SHT_REL || member->sh_type == ZEM_SHT_RELA) {
        group->made_section->size -= 4;
      } else {
        const char *name = zem_elf_string_or_empty(handle, data->file_header.e_shstrndx,
                                                   member->sh_name);
        _zem_emit_message(zem_translate("%B: unknown [%d] section `%s' in group [%s]"), handle,
                          static_cast<int>(member->sh_type), name != nullptr ? name : "",
                          group->made_section->name);
        result = false;
      }
    }
  }
  return result;
}

void zem_elf_set_group_contents(zem_file *output, zem_section_record *group, bool *failed) {
  if (*failed || !(group->flags & ZEM_SEC_GROUP) || (group->flags & ZEM_SEC_LINKER_CREATED))
    return;
  zem_elf_section_extra *extra = zem_elf_section_data(group);
  zem_elf_section_header &h = extra->header;
  if (h.sh_info == 0) {
    const zem_symbol_record *symbol = extra->group.symbol;
    if (symbol != nullptr && symbol->user_data != nullptr) {
      h.sh_info = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(symbol->user_data));
    } else {
      zem_elf_output_data *out = zem_elf_data(output)->output;
      ZEM_ASSERT("zem/elf", out != nullptr && out->section_symbols != nullptr);
      if (out != nullptr && out->section_symbols != nullptr &&
          static_cast<int>(group->index) < out->section_symbol_count &&
          out->section_symbols[group->index] != nullptr)
        h.sh_info = static_cast<uint32_t>(
            reinterpret_cast<uintptr_t>(out->section_symbols[group->index]->user_data));
    }
  }

  if (h.sh_info == static_cast<uint32_t>(-2)) {
    h.sh_info = global_signature_index(group);
    if (h.sh_info == static_cast<uint32_t>(-1)) {
      _zem_report_assertion("zem/elf", __LINE__);
      *failed = true;
      return;
    }
  }

  if (group->size < 4) {
    *failed = true;
    return;
  }
  const bool as_themselves = group->contents != nullptr;
  if (!as_themselves) {
    group->contents = static_cast<uint8_t *>(zem_pool_zalloc(output, group->size ? group->size : 1));
    if (group->contents == nullptr) {
      *failed = true;
      return;
    }
    h.contents = group->contents;
  }

  // Members are written from the end backwards; each index is written only
  // when a whole cell is left for it before the flag word.
  uint32_t position = group->size;
  zem_section_record *first = extra->next_in_group;
  for (zem_section_record *m = first; m != nullptr;) {
    const zem_section_record *s = as_themselves ? m : m->output_section;
    if (s != nullptr && !zem_is_abs_section(s)) {
      if (position < 8) {
        // More members than the section has cells: refuse instead of
        // writing over the flag word or before the buffer.
        _zem_report_assertion("zem/elf", __LINE__);
        *failed = true;
        return;
      }
      position -= 4;
      output->target->write_header_32(
          static_cast<uint32_t>(zem_elf_section_data(s)->index), group->contents + position);
    }
    m = zem_elf_section_data(m)->next_in_group;
    if (m == first) break;
  }
  if (position != 4) ZEM_ABORT("zem/elf", "zem_elf_set_group_contents");
  output->target->write_header_32((group->flags & ZEM_SEC_LINK_ONCE) ? ZEM_GRP_COMDAT : 0,
                                  group->contents);
}

#include "zem/elf/elf-known-copies.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "zem/core/copies_ahead.h"
#include "zem/core/file.h"
#include "zem/core/recognition_ahead.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"

namespace {

constexpr uint32_t kUnplaced = UINT32_MAX;
constexpr uint32_t kStoredHeaderSize = 40;
constexpr uint32_t kContentsFlags = ZEM_SHF_WRITE | ZEM_SHF_ALLOC | ZEM_SHF_EXECINSTR |
                                    ZEM_SHF_MERGE | ZEM_SHF_STRINGS | ZEM_SHF_GROUP;

bool is_relocations(const zem_elf_section_header *h) {
  return h->sh_type == ZEM_SHT_REL || h->sh_type == ZEM_SHT_RELA;
}

const char *name_of(zem_file *handle, const zem_elf_section_header *h) {
  return zem_elf_string_or_empty(handle, zem_elf_data(handle)->file_header.e_shstrndx,
                                 h->sh_name);
}

// Sections that some step of a link looks for by name in every input,
// discarded copies among them, or that recognition takes note of.
bool looked_for_by_name(const char *name) {
  for (const std::string_view prefix :
       {".vok.", ".note", ".eh_frame", ".ctors", ".dtors", ".got", ".plt", ".PPC"})
    if (std::strncmp(name, prefix.data(), prefix.size()) == 0) return true;
  return false;
}

// The groups of one input that may be left unmade, by the header indexes
// of their members (-1: no such group).
class copies_plan {
 public:
  copies_plan(zem_file *handle, zem_copies_ahead_scope *scope)
      : handle_(handle),
        data_(zem_elf_data(handle)),
        scope_(scope),
        group_of_(data_->section_count, -1),
        signatures_(data_->group_count, nullptr) {}

  // Each COMDAT group whose signature an earlier input met, and whose
  // members only hold contents, becomes a candidate; the others are met.
  bool choose_candidates() {
    for (int32_t g = 0; g < data_->group_count; ++g) {
      const zem_elf_section_header *group = data_->group_headers[g];
      const auto *cells = reinterpret_cast<const uint32_t *>(group->contents);
      if (cells == nullptr || (cells[0] & ZEM_GRP_COMDAT) == 0) continue;
      const char *signature = _zem_elf_group_signature(handle_, group);
      if (signature == nullptr) return false;
      signatures_[g] = signature;
      if (!contents_only(g, cells, group->sh_size / 4) || !scope_->met_before(signature)) {
        scope_->meet(signature);
        continue;
      }
      for (uint32_t c = 1; c < group->sh_size / 4; ++c) group_of_[cells[c]] = g;
    }
    return true;
  }

  // Drops the candidates that something outside them leads into: a
  // relocation section or a linked-order section of another section, or a
  // relocation of a section that stays against a symbol local to them (a
  // reference that the link reports, by the copy's name). The relocations
  // of the unwind tables are left out: the entries for discarded code go.
  // False when a table cannot be read ahead.
  bool drop_entered() {
    const uint32_t first_global = data_->symtab_header.sh_info;
    std::vector<zem_elf_raw_symbol> locals(first_global);
    if (first_global != 0 &&
        zem_elf_get_elf_syms(handle_, &data_->symtab_header, first_global, 0, locals.data(),
                             nullptr, nullptr) == nullptr)
      return false;
    for (bool dropped = true; dropped;) {
      dropped = false;
      for (uint32_t i = 1; i < data_->section_count; ++i) {
        if (group_of_[i] >= 0) continue;
        const zem_elf_section_header *h = data_->section_headers[i];
        if (is_relocations(h) && h->sh_info < data_->section_count && group_of_[h->sh_info] >= 0)
          dropped |= drop(group_of_[h->sh_info]);
        if ((h->sh_flags & ZEM_SHF_LINK_ORDER) && h->sh_link < data_->section_count &&
            group_of_[h->sh_link] >= 0)
          dropped |= drop(group_of_[h->sh_link]);
        if (is_relocations(h)) {
          bool read = true;
          dropped |= drop_referenced(h, locals, &read);
          if (!read) return false;
        }
      }
    }
    return true;
  }

  bool any() const {
    return std::any_of(group_of_.begin(), group_of_.end(), [](int32_t g) { return g >= 0; });
  }

  // Takes the memory that leaving the candidates needs, before anything of
  // the file changes.
  bool reserve() {
    read_ = data_->section_headers[0];
    left_behind_.assign(data_->section_count, false);
    for (uint32_t i = 1; i < data_->section_count; ++i)
      if (group_of_[i] >= 0) left_behind_[i] = true;
    for (uint32_t i = 1; i < data_->section_count; ++i)
      if (group_of_[i] >= 0) left_behind_[group_header_index(group_of_[i])] = true;
    for (uint32_t i = 1; i < data_->section_count; ++i) {
      if (left_behind_[i])
        ++left_count_;
      else if (inside_read(data_->section_headers[i]))
        ++staying_;
    }
    copies_ = static_cast<zem_elf_known_copy *>(
        zem_pool_alloc_array(handle_, left_count_, sizeof(zem_elf_known_copy)));
    left_ = static_cast<zem_elf_section_header *>(
        zem_pool_zalloc(handle_, sizeof(zem_elf_section_header)));
    staying_headers_ = static_cast<zem_elf_section_header *>(
        zem_pool_alloc_array(handle_, staying_ + 1, sizeof(zem_elf_section_header)));
    return copies_ != nullptr && left_ != nullptr && staying_headers_ != nullptr;
  }

  // Notes the candidates' members and groups, and gives up their headers
  // for one that leads to `stand_in`: they would hold most of the file's
  // header table, and each comes back from the file if made.
  void leave(zem_section_record *stand_in) {
    left_->made_section = stand_in;
    std::vector<int32_t> group_at(data_->section_count, -1);
    for (int32_t g = 0; g < data_->group_count; ++g)
      if (inside_read(data_->group_headers[g])) group_at[group_header_index(g)] = g;
    uint32_t next = 0;
    for (uint32_t i = 1; i < data_->section_count; ++i) {
      if (!left_behind_[i]) continue;
      const zem_elf_section_header *h = data_->section_headers[i];
      if (group_of_[i] < 0) {
        copies_[next++] = {i, ZEM_ELF_KNOWN_GROUP, static_cast<uint32_t>(group_at[i])};
        scope_->rely_on(signatures_[group_at[i]]);
        continue;
      }
      // The relocations would have been taken as the member's.
      if (is_relocations(h)) handle_->file_flags |= ZEM_F_HAS_RELOCS;
      copies_[next++] = {i, is_relocations(h) ? h->sh_info : i, kUnplaced};
    }
    compact_headers();
    data_->known_copies = copies_;
    data_->known_copy_count = left_count_;
    data_->known_copies_stand_in = stand_in;
  }

 private:
  bool inside_read(const zem_elf_section_header *h) const {
    return h >= read_ && h < read_ + data_->section_count;
  }

  uint32_t group_header_index(int32_t g) const {
    return static_cast<uint32_t>(data_->group_headers[g] - read_);
  }

  // Moves the headers that stay into a table of their own and points the
  // others' entries at the one left; the table read whole is freed.
  void compact_headers() {
    const uint32_t count = data_->section_count;
    std::vector<zem_elf_section_header *> moved(count, left_);
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
      zem_elf_section_header *&entry = data_->section_headers[i];
      if (left_behind_[i]) {
        entry = left_;
      } else if (inside_read(entry)) {
        staying_headers_[next] = *entry;
        moved[entry - read_] = &staying_headers_[next++];
        entry = moved[entry - read_];
      }
    }
    for (int32_t g = 0; g < data_->group_count; ++g)
      if (inside_read(data_->group_headers[g]))
        data_->group_headers[g] = moved[data_->group_headers[g] - read_];
    zem_pool_free_large(handle_, read_);
  }

  // Members listed by this group alone: sections of contents that nothing
  // looks for by name, with their relocations, as the relocation reader
  // takes them.
  bool contents_only(int32_t g, const uint32_t *cells, uint32_t count) const {
    const zem_elf_class_layout *layout = zem_elf_layout_of(handle_);
    bool contents = false;
    for (uint32_t c = 1; c < count; ++c) {
      const uint32_t index = cells[c];
      if (index == 0 || index >= data_->section_count || data_->group_of_section[index] != g)
        return false;
      const zem_elf_section_header *h = data_->section_headers[index];
      if (h->made_section != nullptr) return false;
      if (is_relocations(h)) {
        const uint32_t entry = h->sh_type == ZEM_SHT_RELA ? layout->rela_size : layout->rel_size;
        if (h->sh_entsize != entry || data_->symtab_index == 0 ||
            h->sh_link != data_->symtab_index || h->sh_info == 0 ||
            h->sh_info >= data_->section_count || data_->group_of_section[h->sh_info] != g ||
            is_relocations(data_->section_headers[h->sh_info]))
          return false;
        continue;
      }
      switch (h->sh_type) {
        case ZEM_SHT_PROGBITS:
        case ZEM_SHT_NOBITS:
        case ZEM_SHT_INIT_ARRAY:
        case ZEM_SHT_FINI_ARRAY:
          break;
        default:
          return false;
      }
      if ((h->sh_flags & ~kContentsFlags) != 0 || (h->sh_flags & ZEM_SHF_ALLOC) == 0)
        return false;
      const char *name = name_of(handle_, h);
      if (name == nullptr || looked_for_by_name(name)) return false;
      contents = true;
    }
    return contents;
  }

  bool drop(int32_t g) {
    bool dropped = false;
    for (int32_t &of : group_of_)
      if (of == g) {
        of = -1;
        dropped = true;
      }
    return dropped;
  }

  // The relocations at `h`, when they apply to a section that stays and
  // may report references into discarded sections.
  bool drop_referenced(const zem_elf_section_header *h, const std::vector<zem_elf_raw_symbol> &locals,
                       bool *read) {
    if (h->sh_link != data_->symtab_index || h->sh_info == 0 ||
        h->sh_info >= data_->section_count || h->sh_entsize == 0 || h->sh_size == 0)
      return false;
    const char *target = name_of(handle_, data_->section_headers[h->sh_info]);
    if (target == nullptr || std::strcmp(target, ".eh_frame") == 0 ||
        std::strcmp(target, ".yav_except_table") == 0)
      return false;
    const uint8_t *bytes = zem_recognition_window(handle_, h->sh_offset, h->sh_size);
    if (bytes == nullptr) {
      *read = false;
      return false;
    }
    const uint32_t count = h->sh_size / h->sh_entsize;
    std::vector<zem_elf_reloc_record> relocs(count);
    zem_elf32_swap_reloc_table_in(handle_, bytes, h->sh_entsize, count, relocs.data());
    bool dropped = false;
    for (const zem_elf_reloc_record &r : relocs) {
      const uint32_t symbol = zem_elf_r_sym(r.r_info);
      if (symbol == 0 || symbol >= locals.size()) continue;
      const uint32_t shndx = locals[symbol].st_shndx;
      if (shndx < data_->section_count && group_of_[shndx] >= 0) dropped |= drop(group_of_[shndx]);
    }
    return dropped;
  }

  zem_file *handle_;
  zem_elf_file_data *data_;
  zem_copies_ahead_scope *scope_;
  std::vector<int32_t> group_of_;
  std::vector<const char *> signatures_;
  zem_elf_section_header *read_ = nullptr;  // the header table read whole
  std::vector<bool> left_behind_;  // by header index: members and their groups
  uint32_t left_count_ = 0;
  uint32_t staying_ = 0;
  zem_elf_known_copy *copies_ = nullptr;
  zem_elf_section_header *left_ = nullptr;
  zem_elf_section_header *staying_headers_ = nullptr;
};

// Whether the input holds debugging information: its relocations into
// discarded copies look for the kept member by the copy's name and size.
bool has_debugging_sections(zem_file *handle) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  for (uint32_t i = 1; i < data->section_count; ++i) {
    const zem_elf_section_header *h = data->section_headers[i];
    if (h->sh_flags & ZEM_SHF_ALLOC) continue;
    const char *name = name_of(handle, h);
    if (name == nullptr || zem_elf_is_debug_section_name(name)) return true;
  }
  return false;
}

bool has_group_headers(const zem_elf_file_data *data) {
  for (uint32_t i = 1; i < data->section_count; ++i)
    if (data->section_headers[i]->sh_type == ZEM_SHT_GROUP) return true;
  return false;
}

// The file's section header table as stored: where the file's mapping
// holds it, else read into `buffer`, the file's position left as it was
// (the headers are asked for in the midst of other reads). Null when it
// cannot be read.
const uint8_t *stored_headers(zem_file *handle, std::vector<uint8_t> *buffer) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  const uint64_t size = uint64_t{kStoredHeaderSize} * data->section_count;
  const int64_t at = data->file_header.e_shoff;
  if (const uint8_t *mapped = zem_mapped_bytes(handle, at, size)) return mapped;
  buffer->resize(size);
  const auto position = static_cast<int64_t>(handle->position);
  const bool read = zem_set_position(handle, at, SEEK_SET) == 0 &&
                    zem_read_bytes(buffer->data(), static_cast<int64_t>(size), handle) ==
                        static_cast<int64_t>(size);
  zem_set_position(handle, position, SEEK_SET);
  return read ? buffer->data() : nullptr;
}

zem_elf_known_copy *find_copy(zem_elf_file_data *data, uint32_t header_index) {
  zem_elf_known_copy *end = data->known_copies + data->known_copy_count;
  zem_elf_known_copy *at = std::lower_bound(
      data->known_copies, end, header_index,
      [](const zem_elf_known_copy &c, uint32_t index) { return c.header_index < index; });
  return at != end && at->header_index == header_index ? at : nullptr;
}

}  // namespace

void zem_elf_leave_known_copies(zem_file *handle) {
  zem_copies_ahead_scope *scope = zem_copies_ahead_scope::current();
  if (scope == nullptr) return;
  zem_elf_file_data *data = zem_elf_data(handle);
  if (data->file_header.e_type != ZEM_ET_REL || zem_elf_hooks_of(handle)->machine_code == 0 ||
      data->shndx_sections != nullptr || !has_group_headers(data) ||
      has_debugging_sections(handle) || !_zem_elf_load_groups(handle) || data->group_count <= 0 ||
      data->group_of_section == nullptr)
    return;
  copies_plan plan(handle, scope);
  if (!plan.choose_candidates() || !plan.any() || data->bad_symtab || !plan.drop_entered() ||
      !plan.any())
    return;
  if (!plan.reserve()) return;
  zem_section_record *stand_in = zem_add_duplicate_section_with_flags(handle, "", ZEM_SEC_EXCLUDE);
  if (stand_in == nullptr) return;
  stand_in->output_section = &zem_abs_section;
  plan.leave(stand_in);
}

bool zem_elf_pass_known_copy(zem_file *handle, uint32_t index) {
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_section_record *stand_in = data->known_copies_stand_in;
  if (stand_in == nullptr || data->section_headers[index]->made_section != stand_in) return false;
  // A relocation section has the section it applies to made first.
  const zem_elf_known_copy *copy = find_copy(data, index);
  if (copy != nullptr && copy->section != ZEM_ELF_KNOWN_GROUP)
    if (zem_elf_known_copy *section = find_copy(data, copy->section); section->place == kUnplaced)
      section->place = handle->section_count++;
  return true;
}

uint32_t zem_elf_known_copy_count(const zem_file *handle) {
  const zem_elf_file_data *data = zem_elf_is_elf_handle(handle) ? zem_elf_data(handle) : nullptr;
  if (data == nullptr || data->known_copies_stand_in == nullptr) return 0;
  return static_cast<uint32_t>(std::count_if(
      data->known_copies, data->known_copies + data->known_copy_count,
      [](const zem_elf_known_copy &c) { return c.section == c.header_index; }));
}

bool zem_elf_known_copy_name(zem_file *handle, uint32_t index, uint32_t *name) {
  zem_elf_file_data *data = zem_elf_data(handle);
  if (data->known_copies_stand_in == nullptr || find_copy(data, index) == nullptr) return false;
  std::vector<uint8_t> buffer;
  const uint8_t *headers = stored_headers(handle, &buffer);
  if (headers == nullptr) return false;
  *name = handle->target->read_header_u32(headers + uint64_t{kStoredHeaderSize} * index);
  return true;
}

bool zem_elf_make_known_copies(zem_file *handle, std::vector<zem_section_record *> *made) {
  if (zem_elf_known_copy_count(handle) == 0) return true;
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_section_record *stand_in = data->known_copies_stand_in;
  std::vector<zem_elf_known_copy> copies(data->known_copies,
                                         data->known_copies + data->known_copy_count);
  // The headers come back from the file, and the groups' member lists.
  std::vector<uint8_t> buffer;
  const uint8_t *stored = stored_headers(handle, &buffer);
  auto *headers = static_cast<zem_elf_section_header *>(
      zem_pool_zalloc_array(handle, copies.size(), sizeof(zem_elf_section_header)));
  if (stored == nullptr || headers == nullptr) return false;
  std::vector<zem_elf_known_copy> sections;
  std::vector<uint32_t> groups, relocations;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const zem_elf_known_copy &copy = copies[i];
    zem_elf32_swap_section_header_in(handle, stored + uint64_t{kStoredHeaderSize} * copy.header_index,
                                     &headers[i]);
    data->section_headers[copy.header_index] = &headers[i];
    if (copy.section == ZEM_ELF_KNOWN_GROUP) {
      if (!_zem_elf_read_group_members(handle, &headers[i])) return false;
      data->group_headers[copy.place] = &headers[i];
      groups.push_back(copy.header_index);
    } else if (copy.section == copy.header_index) {
      sections.push_back(copy);
    } else {
      relocations.push_back(copy.header_index);
    }
  }
  std::sort(sections.begin(), sections.end(),
            [](const zem_elf_known_copy &a, const zem_elf_known_copy &b) { return a.place < b.place; });
  data->known_copy_count = 0;
  bool made_all = true;
  for (const zem_elf_known_copy &copy : sections) {
    if (!zem_elf_section_from_header(handle, copy.header_index)) {
      made_all = false;
      continue;
    }
    zem_section_record *s = data->section_headers[copy.header_index]->made_section;
    if (s == nullptr) continue;
    zem_unlink_section(handle, s);
    --handle->section_count;
    s->index = copy.place;
    s->output_section = &zem_abs_section;
    made->push_back(s);
  }
  for (const uint32_t r : relocations)
    if (!zem_elf_section_from_header(handle, r)) made_all = false;
  // A symbol naming a group still finds it discarded.
  for (const uint32_t g : groups) data->section_headers[g]->made_section = stand_in;
  // Symbols read already lead to the sections now made.
  for (uint32_t i = 0; handle->symbols != nullptr && i < handle->symbol_count; ++i) {
    auto *symbol = reinterpret_cast<zem_elf_symbol *>(handle->symbols[i]);
    if (symbol == nullptr || symbol->symbol.section != stand_in) continue;
    if (zem_section_record *s = zem_elf_section_at_index(handle, symbol->raw.st_shndx))
      symbol->symbol.section = s;
  }
  return made_all;
}

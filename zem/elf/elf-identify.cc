// Recognition of ELF32 relocatable objects, executables and shared objects:
// the identify slot of every ELF format record. It reads the file header,
// every section and program header (checking each offset and count against
// the file before following it) and makes the handle's sections.
#include <algorithm>
#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/hash.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf-known-copies.h"
#include "zem/elf/elf.h"

namespace {

constexpr uint32_t kMaxSectionHeaders = 0x4924924;
constexpr uint32_t kMaxProgramHeaders = 0x7ffffff;

const zem_target_record *wrong_format() {
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return nullptr;
}

// A short read: the I/O layer's error stands ("File truncated" for a file
// that simply ends), a failed read without one becomes "File truncated".
bool read_failed() {
  if (zem_current_error() == ZEM_ERR_WRONG_FORMAT || zem_current_error() == ZEM_ERR_NONE)
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
  return false;
}

bool read_exact(zem_file *handle, void *buffer, int64_t count) {
  return zem_read_bytes(buffer, count, handle) == count || read_failed();
}

bool machine_accepted(const zem_elf_target_hooks *hooks, uint16_t machine) {
  if (machine == hooks->machine_code) return true;
  if (hooks->alt_machine_code != 0 && machine == hooks->alt_machine_code) return true;
  if (hooks->alt_machine_code_2 != 0 && machine == hooks->alt_machine_code_2) return true;
  return hooks->machine_code == 0;
}

// Reads and checks the section headers from index 1 on.
bool read_section_headers(zem_file *handle, zem_elf_file_data *data,
                          const zem_elf_section_header &first, uint32_t count,
                          const zem_elf_target_hooks *hooks) {
  // Left unzeroed: each header is filled whole as it is read, and a table
  // read only in part fails the recognition, which drops it.
  auto *headers = static_cast<zem_elf_section_header *>(
      zem_pool_alloc_array(handle, count, sizeof(zem_elf_section_header)));
  auto **pointers = static_cast<zem_elf_section_header **>(
      zem_pool_alloc_array(handle, count, sizeof(zem_elf_section_header *)));
  if (headers == nullptr || pointers == nullptr) return false;
  data->section_headers = pointers;
  data->section_count = count;
  headers[0] = first;
  for (uint32_t i = 0; i < count; ++i) pointers[i] = &headers[i];

  // The headers are read in blocks, many in one read; a short read still
  // ends the walk only at the first header it did not complete.
  constexpr uint32_t kBlock = 256;
  uint8_t external[kBlock * 40];
  uint32_t available = 0, used = 0;
  bool short_read = false;
  for (uint32_t i = 1; i < count; ++i) {
    if (used == available) {
      if (short_read) return read_failed();
      const uint32_t wanted = std::min(kBlock, count - i);
      const int64_t got = zem_read_bytes(external, int64_t{wanted} * 40, handle);
      available = got > 0 ? static_cast<uint32_t>(got / 40) : 0;
      used = 0;
      short_read = got != int64_t{wanted} * 40;
      if (available == 0) return read_failed();
    }
    zem_elf_section_header &h = headers[i];
    zem_elf32_swap_section_header_in(handle, external + 40 * used++, &h);
    if (h.sh_link >= count) return wrong_format();
    if (((h.sh_flags & ZEM_SHF_INFO_LINK) || h.sh_type == ZEM_SHT_REL ||
         h.sh_type == ZEM_SHT_RELA) &&
        h.sh_info >= count)
      return wrong_format();
    if (h.sh_size != 0 && (h.sh_flags & ZEM_SHF_ALLOC) && h.sh_type != ZEM_SHT_NOBITS &&
        hooks->min_page_size != 0 &&
        (static_cast<int64_t>(h.sh_addr) - h.sh_offset) % hooks->min_page_size != 0)
      handle->file_flags &= ~ZEM_F_PAGED;
  }
  return true;
}

bool read_program_headers(zem_file *handle, zem_elf_file_data *data) {
  const zem_elf_file_header &eh = data->file_header;
  if (eh.e_phnum == 0) {
    data->program_headers = nullptr;
    return true;
  }
  if (eh.e_phnum > kMaxProgramHeaders) return wrong_format();
  // Checked against the file before the table is allocated.
  if (!zem_range_in_file(handle, eh.e_phoff, uint64_t{eh.e_phnum} * 32)) {
    zem_set_error(ZEM_ERR_FILE_TRUNCATED);
    return false;
  }
  auto *table = static_cast<zem_elf_program_header *>(
      zem_pool_alloc_array(handle, eh.e_phnum, sizeof(zem_elf_program_header)));
  if (table == nullptr) return false;
  data->program_headers = table;
  if (zem_set_position(handle, eh.e_phoff, SEEK_SET) != 0) return false;
  uint8_t external[32];
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    if (!read_exact(handle, external, sizeof(external))) return false;
    zem_elf32_swap_program_header_in(handle, external, &table[i]);
  }
  return true;
}

void mark_debug_relocations(zem_elf_file_data *data) {
  for (uint32_t i = 1; i < data->section_count; ++i) {
    const zem_elf_section_header *h = data->section_headers[i];
    if ((h->sh_type != ZEM_SHT_REL && h->sh_type != ZEM_SHT_RELA) || h->sh_info == 0) continue;
    if (h->made_section == nullptr || h->sh_info >= data->section_count) continue;
    const zem_section_record *target = data->section_headers[h->sh_info]->made_section;
    if (target != nullptr && (target->flags & ZEM_SEC_DEBUGGING))
      h->made_section->flags |= ZEM_SEC_DEBUGGING;
  }
}

}  // namespace

const zem_target_record *zem_elf32_identify_object(zem_file *handle) {
  const zem_target_record *target = handle->target;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);

  uint8_t external[52];
  if (zem_read_bytes(external, sizeof(external), handle) != sizeof(external)) {
    if (zem_current_error() == ZEM_ERR_SYSTEM_CALL) return nullptr;
    return wrong_format();
  }
  if (memcmp(external, "\177ELF", 4) != 0 || external[ZEM_EI_VERSION] != 1 ||
      external[ZEM_EI_CLASS] != 1)
    return wrong_format();
  const uint8_t encoding = external[ZEM_EI_DATA];
  if ((encoding == 1 && target->header_byte_order != ZEM_ENDIAN_LITTLE) ||
      (encoding == 2 && target->header_byte_order != ZEM_ENDIAN_BIG) ||
      (encoding != 1 && encoding != 2))
    return wrong_format();

  if (!target->prepare_object(handle)) return nullptr;
  zem_elf_file_data *data = zem_elf_data(handle);
  zem_elf_file_header &eh = data->file_header;
  zem_elf32_swap_file_header_in(handle, external, &eh);

  if (eh.e_type == ZEM_ET_CORE) return wrong_format();
  if (eh.e_shoff == 0 && eh.e_type == ZEM_ET_REL) return wrong_format();
  if (eh.e_shnum != 0 && (eh.e_shentsize != 40 || eh.e_shoff == 0)) return wrong_format();
  if (hooks->size_info->arch_size != 32) return wrong_format();
  if (!machine_accepted(hooks, eh.e_machine)) return wrong_format();

  if (eh.e_type == ZEM_ET_EXEC) handle->file_flags |= ZEM_F_EXECUTABLE;
  if (eh.e_type == ZEM_ET_DYN) handle->file_flags |= ZEM_F_DYNAMIC;
  if (eh.e_phnum != 0) handle->file_flags |= ZEM_F_PAGED;

  if (!_zem_generic_set_arch_and_machine(handle, hooks->arch, 0)) {
    if (hooks->machine_code != 0) return nullptr;
    // The generic records go on; a later refusal must still read as one.
    zem_set_error(ZEM_ERR_WRONG_FORMAT);
  }
  if (hooks->machine_code != 0 && hooks->os_abi != 0 && eh.e_ident[ZEM_EI_OSABI] != hooks->os_abi)
    return wrong_format();

  zem_elf_section_header first{};
  if (eh.e_shoff != 0) {
    uint8_t shdr[40];
    if (zem_set_position(handle, eh.e_shoff, SEEK_SET) != 0 || !read_exact(handle, shdr, 40))
      return nullptr;
    zem_elf32_swap_section_header_in(handle, shdr, &first);
    if (eh.e_shnum == 0) {
      eh.e_shnum = first.sh_size;
      if (eh.e_shnum == 0 || eh.e_shnum >= 0xffffff00u) return wrong_format();
    }
    if (eh.e_shstrndx == ZEM_SHN_FILE_XINDEX) eh.e_shstrndx = first.sh_link;
    if (eh.e_phnum == 0xffff && first.sh_info != 0) eh.e_phnum = first.sh_info;
    if (eh.e_shnum != 1) {
      if (eh.e_shnum > kMaxSectionHeaders) return wrong_format();
      const uint64_t last = uint64_t{eh.e_shoff} + 40ull * (eh.e_shnum - 1);
      if (last > 0xffffffffull) return wrong_format();
      // The whole table must lie within the file before it is allocated.
      if (!zem_range_in_file(handle, eh.e_shoff, 40ull * eh.e_shnum)) {
        zem_set_error(ZEM_ERR_FILE_TRUNCATED);
        return nullptr;
      }
      if (zem_set_position(handle, static_cast<int64_t>(last), SEEK_SET) != 0 ||
          !read_exact(handle, shdr, 40) ||
          zem_set_position(handle, int64_t{eh.e_shoff} + 40, SEEK_SET) != 0)
        return nullptr;
    }
  }

  if (eh.e_shnum == 0) {
    if (eh.e_shstrndx != 0) return wrong_format();
  } else {
    if (eh.e_shnum > kMaxSectionHeaders) return wrong_format();
    if (!read_section_headers(handle, data, first, eh.e_shnum, hooks)) return nullptr;
    if (eh.e_shstrndx >= data->section_count) {
      _zem_emit_message(zem_translate("warning: %s has a corrupt string table index - ignoring"),
                        handle->file_name);
      eh.e_shstrndx = 0;
    }
  }

  if (!read_program_headers(handle, data)) return nullptr;

  if (eh.e_shstrndx != 0 && eh.e_shoff != 0) {
    const zem_elf_recognition_scope scope;
    // Most headers become sections: the name table grows once, not step by step.
    zem_hash_table_reserve(&handle->section_table, data->section_count);
    zem_elf_leave_known_copies(handle);
    for (uint32_t i = 1; i < data->section_count; ++i)
      if (!zem_elf_section_from_header(handle, i)) return nullptr;
    if (!zem_elf_prepare_sections(handle)) return wrong_format();
  }

  if (hooks->object_accepted != nullptr && !hooks->object_accepted(handle)) return wrong_format();
  zem_set_entry_address(handle, eh.e_entry);
  mark_debug_relocations(data);
  return target;
}

// The ELF format's per-file and per-section data: allocation of the records
// that the readers fill and the writers extend, and the ELF part of making a
// new section.
#include "zem/elf/elf.h"

#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/elf/elf-known-sections.h"

const zem_elf_target_hooks *zem_elf_hooks_of(const zem_file *handle) {
  return static_cast<const zem_elf_target_hooks *>(handle->target->backend_data);
}

bool zem_elf_is_elf_handle(const zem_file *handle) {
  return handle != nullptr && handle->target->flavour == ZEM_FLAVOUR_ELF &&
         handle->format_data != nullptr && handle->kind != ZEM_KIND_ARCHIVE;
}

bool zem_elf_allocate_obj_data(zem_file *handle, uint64_t size, uint32_t backend_id) {
  ZEM_ASSERT("zem/elf", size >= sizeof(zem_elf_file_data));
  auto *data = static_cast<zem_elf_file_data *>(zem_pool_zalloc(handle, size));
  if (data == nullptr) return false;
  handle->format_data = data;
  data->backend_id = backend_id;
  if (handle->direction != ZEM_DIR_READ) {
    auto *output = static_cast<zem_elf_output_data *>(
        zem_pool_zalloc(handle, sizeof(zem_elf_output_data)));
    if (output == nullptr) return false;
    output->program_header_size = static_cast<uint32_t>(-1);
    data->output = output;
  }
  return true;
}

bool zem_elf_make_obj_data(zem_file *handle) {
  return zem_elf_allocate_obj_data(handle, sizeof(zem_elf_file_data),
                                   zem_elf_hooks_of(handle)->format_id);
}

bool zem_elf_make_core_data(zem_file *handle) {
  if (!handle->target->prepare_object(handle)) return false;
  auto *core = static_cast<zem_elf_core_data *>(zem_pool_zalloc(handle, sizeof(zem_elf_core_data)));
  if (core == nullptr) return false;
  zem_elf_data(handle)->core = core;
  return true;
}

bool zem_elf_on_new_section(zem_file *handle, zem_section_record *section) {
  if (section->format_section_data == nullptr) {
    void *extra = zem_pool_zalloc(handle, sizeof(zem_elf_section_extra));
    if (extra == nullptr) return false;
    section->format_section_data = extra;
  }
  if (std::strncmp(section->name, ".eh_frame_entry", 15) == 0)
    if (zem_elf_file_data *data = zem_elf_data(handle)) data->has_eh_frame_entry = true;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  section->use_rela = (hooks->property_bits & ZEM_ELF_PROP_RELA_DEFAULT) != 0;
  if ((handle->direction != ZEM_DIR_READ || (section->flags & ZEM_SEC_LINKER_CREATED)) &&
      hooks->special_section_of != nullptr) {
    const zem_elf_special_section_row *row = hooks->special_section_of(handle, section);
    if (row != nullptr &&
        (section->flags == 0 || (section->flags & ZEM_SEC_LINKER_CREATED) ||
         row->type == ZEM_SHT_INIT_ARRAY || row->type == ZEM_SHT_FINI_ARRAY)) {
      zem_elf_section_header &header = zem_elf_section_data(section)->header;
      header.sh_type = row->type;
      header.sh_flags = row->attributes;
    }
  }
  // The section symbols of what a link reads are never asked for: the
  // symbols of an input's table are records of their own, and relocations
  // name those. Left out, they spare a record per input section, hundreds
  // of thousands in a link of many small C++ objects.
  if (handle->direction == ZEM_DIR_READ && (section->flags & ZEM_SEC_LINKER_CREATED) == 0) {
    section->symbol_slot = &section->symbol;
    return true;
  }
  return _zem_generic_attach_section_symbol(handle, section);
}

zem_section_record *zem_elf_section_at_index(const zem_file *handle, uint32_t index) {
  const zem_elf_file_data *data = zem_elf_data(handle);
  if (data == nullptr || index >= data->section_count || data->section_headers == nullptr)
    return nullptr;
  return data->section_headers[index]->made_section;
}

// Values kept in the ELF data of a handle that the library's generic
// interface reads and writes: the small-data size limit and base, the
// address sign-extension flag and the alternative machine codes.
#include "zem/elf/elf-private-values.h"

#include <cstring>
#include <string_view>

#include "zem/core/errors.h"
#include "zem/elf/elf.h"

namespace {

constexpr const char *kSource = "zem/zem";

// The ELF data of an object handle of the ELF flavour, or null.
zem_elf_file_data *object_elf_data(const zem_file *handle) {
  if (handle == nullptr || handle->kind != ZEM_KIND_OBJECT || !zem_elf_is_elf_handle(handle))
    return nullptr;
  return zem_elf_data(handle);
}

}  // namespace

uint32_t zem_small_data_size_of(const zem_file *handle) {
  const zem_elf_file_data *data = object_elf_data(handle);
  return data == nullptr ? 0 : data->gp_size;
}

void zem_set_small_data_size(zem_file *handle, uint32_t size) {
  if (zem_elf_file_data *data = object_elf_data(handle)) data->gp_size = size;
}

uint32_t zem_gp_value_of(const zem_file *handle) {
  const zem_elf_file_data *data = object_elf_data(handle);
  return data == nullptr ? 0 : data->gp_value;
}

void _zem_set_gp_value(zem_file *handle, uint32_t value) {
  if (handle == nullptr) _zem_internal_abort(kSource, __LINE__, "_zem_set_gp_value");
  if (zem_elf_file_data *data = object_elf_data(handle)) data->gp_value = value;
}

int zem_sign_extends_addresses(const zem_file *handle) {
  if (handle->target->flavour == ZEM_FLAVOUR_ELF)
    return (zem_elf_hooks_of(handle)->property_bits & ZEM_ELF_PROP_SIGN_EXTEND) != 0 ? 1 : 0;
  const std::string_view name = handle->target->name;
  if (name.starts_with("coff-go32") || name.starts_with("mach-o")) return 1;
  for (std::string_view known : {"pe-i386", "pei-i386", "pe-x86-64", "pei-x86-64",
                                 "pe-arm-wince-little", "pei-arm-wince-little", "aixcoff-rs6000"})
    if (name == known) return 1;
  zem_set_error(ZEM_ERR_WRONG_FORMAT);
  return -1;
}

bool zem_use_alternative_machine_code(zem_file *handle, int alternative) {
  if (!zem_elf_is_elf_handle(handle)) return false;
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  uint32_t code = 0;
  switch (alternative) {
    case 0: code = hooks->machine_code; break;
    case 1: code = hooks->alt_machine_code; break;
    case 2: code = hooks->alt_machine_code_2; break;
    default: return false;
  }
  if (code == 0) return false;
  zem_elf_data(handle)->file_header.e_machine = static_cast<uint16_t>(code);
  return true;
}

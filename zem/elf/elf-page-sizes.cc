// Page sizes of the ELF targets, which the command line can change: the
// layout reads them from the target's hooks record.
#include "zem/core/target.h"
#include "zem/elf/elf.h"

namespace {

// The writable hooks record of an ELF target; none for other flavours. The
// records behind ELF targets are defined without const for this.
zem_elf_target_hooks *page_size_hooks(const zem_target_record *target) {
  if (target == nullptr || target->flavour != ZEM_FLAVOUR_ELF || target->backend_data == nullptr)
    return nullptr;
  return const_cast<zem_elf_target_hooks *>(
      static_cast<const zem_elf_target_hooks *>(target->backend_data));
}

// Stores a page size in the target found by name and in every target on its
// opposite-endian ring.
const zem_target_record *set_page_size(const char *name, uint32_t size,
                                       uint32_t zem_elf_target_hooks::*field) {
  const zem_target_record *found = zem_resolve_target(name, nullptr);
  if (found == nullptr) return nullptr;
  const zem_target_record *target = found;
  do {
    if (zem_elf_target_hooks *hooks = page_size_hooks(target)) hooks->*field = size;
    target = target->opposite_endian_target;
  } while (target != nullptr && target != found);
  return found;
}

uint32_t page_size(const char *name, uint32_t zem_elf_target_hooks::*field) {
  const zem_elf_target_hooks *hooks = page_size_hooks(zem_resolve_target(name, nullptr));
  return hooks != nullptr ? hooks->*field : 0;
}

}  // namespace

uint32_t zem_max_page_size_for_target(const char *name) {
  return page_size(name, &zem_elf_target_hooks::max_page_size);
}

uint32_t zem_common_page_size_for_target(const char *name) {
  return page_size(name, &zem_elf_target_hooks::common_page_size);
}

const zem_target_record *zem_set_max_page_size_for_target(const char *name, uint32_t size) {
  return set_page_size(name, size, &zem_elf_target_hooks::max_page_size);
}

const zem_target_record *zem_set_common_page_size_for_target(const char *name, uint32_t size) {
  return set_page_size(name, size, &zem_elf_target_hooks::common_page_size);
}

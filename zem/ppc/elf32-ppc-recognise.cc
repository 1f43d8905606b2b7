// What happens once a file is recognised as a PowerPC ELF file: its per-file
// data gets the PowerPC extension, and its machine variant is chosen from
// its VLE code sections or from the processing units its APUinfo note names.
#include <vector>

#include "zem/core/archures.h"
#include "zem/core/section.h"
#include "zem/core/zemio.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

// High half-words of APUinfo records: the processing units.
constexpr uint32_t kApuSpe = 0x100, kApuSpeFloatScalar = 0x101, kApuSpeFloatVector = 0x102;
constexpr uint32_t kApuVle = 0x104;

// The first record of the family after `from` with machine `machine`.
const zem_machine_record *later_record(const zem_machine_record *from, uint32_t machine) {
  for (const zem_machine_record *record = from->next; record != nullptr; record = record->next)
    if (record->machine == machine) return record;
  return nullptr;
}

void select_machine(zem_file *handle, uint32_t machine) {
  if (const zem_machine_record *record = later_record(zem_arch_record_of(handle), machine))
    zem_attach_arch_record(handle, record);
}

bool has_vle_section(const zem_file *handle) {
  for (const zem_section_record *section = handle->first_section; section != nullptr;
       section = section->next) {
    const zem_elf_section_extra *extra = zem_elf_section_data(section);
    if (extra != nullptr && (extra->header.sh_flags & SHF_PPC_VLE)) return true;
  }
  return false;
}

// The machine the records of the file's APUinfo note select, or 0.
int32_t apuinfo_machine_of(zem_file *handle) {
  zem_section_record *section = zem_find_section(handle, kApuinfoSectionName);
  // A size from a corrupt header is not believed beyond the file's end.
  if (section == nullptr || section->size < 8 ||
      !zem_range_in_file(handle, section->file_position, section->size))
    return 0;
  std::vector<uint8_t> contents(section->size);
  if (!zem_read_section_contents(handle, section, contents.data(), 0, contents.size())) return 0;
  const zem_target_record *target = handle->target;
  const uint64_t end = uint64_t{target->read_data_u32(contents.data() + 4)} + 20;
  std::vector<uint32_t> records;
  for (uint64_t offset = 20; offset < end && offset + 4 <= contents.size(); offset += 4)
    records.push_back(target->read_data_u32(contents.data() + offset));
  return ppc_apuinfo_machine(records.data(), static_cast<uint32_t>(records.size()));
}

}  // namespace

bool ppc_elf_prepare_object(zem_file *handle) {
  return zem_elf_allocate_obj_data(handle, sizeof(ppc_elf_file_data), ZEM_ELF_POWERPC_ID);
}

int32_t ppc_apuinfo_machine(const uint32_t *records, uint32_t count) {
  int32_t machine = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t unit = records[i] >> 16;
    if (unit == 0x41 || unit == 0x42) {
      if (machine == 0) machine = ZEM_MACH_PPC_83;
    } else if (unit == 0x40 || unit == 0x43) {
      if (machine == ZEM_MACH_PPC_83) machine = ZEM_MACH_PPC_5001;
    } else if (unit == kApuSpe || unit == kApuSpeFloatScalar || unit == kApuSpeFloatVector) {
      if (machine != ZEM_MACH_PPC_VLE) machine = ZEM_MACH_PPC_E500;
    } else if (unit == kApuVle) {
      machine = ZEM_MACH_PPC_VLE;
    } else {
      machine = -1;
    }
  }
  return machine;
}

bool ppc_elf_set_arch(zem_file *handle) {
  const zem_machine_record *record = zem_arch_record_of(handle);
  if (record->bits_per_word == 32 && handle->target->header_byte_order == ZEM_ENDIAN_BIG &&
      has_vle_section(handle)) {
    select_machine(handle, ZEM_MACH_PPC_VLE);
    return true;
  }
  const int32_t machine = apuinfo_machine_of(handle);
  if (machine > 0) select_machine(handle, static_cast<uint32_t>(machine));
  return true;
}

bool ppc_elf_object_accepted(zem_file *handle) {
  if (!zem_arch_record_of(handle)->is_default) return true;
  return ppc_elf_set_arch(handle);
}

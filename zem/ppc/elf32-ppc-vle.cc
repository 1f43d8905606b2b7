// VLE and classic code never share a loadable segment: a segment whose code
// sections change between the two encodings is split where they change, so
// that each program header can say which encoding its code uses.
#include <algorithm>

#include "zem/core/section.h"
#include "zem/elf/elf-layout.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr uint32_t kLoadSegment = 1;

// Only code sections are asked: the header's bit, or the section flag when
// the header is not built yet.
bool is_vle_code(const zem_section_record *section) {
  const zem_elf_section_extra *extra = zem_elf_section_data(section);
  return (section->flags & ZEM_SEC_PPC_VLE) != 0 ||
         (extra != nullptr && (extra->header.sh_flags & SHF_PPC_VLE) != 0);
}

uint32_t section_flags(const zem_section_record *section) {
  uint32_t flags = ZEM_PF_R;
  if (!(section->flags & ZEM_SEC_READONLY)) flags |= ZEM_PF_W;
  if (section->flags & ZEM_SEC_CODE) flags |= ZEM_PF_X | (is_vle_code(section) ? PF_PPC_VLE : 0);
  return flags;
}

// A zeroed loadable segment holding the sections of `from` from `first` on.
zem_elf_segment_plan *split_off(zem_file *output, zem_elf_segment_plan *from, uint32_t first) {
  const uint32_t count = from->count - first;
  auto *plan = static_cast<zem_elf_segment_plan *>(zem_pool_zalloc(
      output, sizeof(zem_elf_segment_plan) + (count - 1) * sizeof(zem_section_record *)));
  if (plan == nullptr) return nullptr;
  plan->p_type = kLoadSegment;
  plan->count = count;
  std::copy(from->sections + first, from->sections + from->count, plan->sections);
  return plan;
}

}  // namespace

bool ppc_elf_adjust_segment_map(zem_file *output, zem_link_params *) {
  const zem_elf_file_data *data = zem_elf_data(output);
  if (data == nullptr || data->output == nullptr) return true;
  for (zem_elf_segment_plan *segment = data->output->segment_map; segment != nullptr;
       segment = segment->next) {
    if (segment->p_type != kLoadSegment || segment->count == 0) continue;

    // The flags up to and with the first code section set the encoding.
    uint32_t flags = ZEM_PF_R;
    uint32_t i = 0;
    while (i < segment->count) {
      const zem_section_record *section = segment->sections[i++];
      flags |= section_flags(section);
      if (section->flags & ZEM_SEC_CODE) break;
    }

    uint32_t split = 0;
    for (; i < segment->count; ++i) {
      const zem_section_record *section = segment->sections[i];
      if ((section->flags & ZEM_SEC_CODE) && is_vle_code(section) != ((flags & PF_PPC_VLE) != 0)) {
        split = i;
        break;
      }
      flags |= section_flags(section);
    }

    if (split == 0) {
      if (!segment->p_flags_valid) {
        segment->p_flags = flags;
        segment->p_flags_valid = 1;
      }
      continue;
    }
    zem_elf_segment_plan *rest = split_off(output, segment, split);
    if (rest == nullptr) return false;
    segment->p_flags = flags;
    segment->p_flags_valid = 1;
    segment->count = split;
    segment->p_size_valid = 0;
    rest->next = segment->next;
    segment->next = rest;
  }
  return true;
}

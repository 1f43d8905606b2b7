// The unwind description of the glink stubs: one CIE and one FDE in a
// linker-made `.eh_frame` section, so that debuggers and the C++ unwinder
// can step through a call that goes through the PLT. The section joins the
// output `.eh_frame` like any input, is edited with it (its CIE may merge
// with an input's), and is written through the `.eh_frame` writer so that
// its initial location is relative to where the FDE ends up.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/section.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-linktable.h"
#include "zem/ppc/elf32-ppc-plt.h"

namespace {

constexpr const char *kSource = "zem/elf32-ppc";
constexpr uint32_t kInitialLocation = 28;

// Length 16 (written in the output's byte order), CIE id 0, version 1, "zR", code alignment 4, data alignment
// -4, return address register 65, one byte of augmentation data: FDE
// pointers PC-relative signed 4-byte; DW_CFA_def_cfa r1, 0.
constexpr uint8_t kCie[20] = {0, 0, 0, 16, 0, 0, 0, 0, 1, 'z', 'R', 0, 4, 0x7c, 65, 1, 0x1b,
                              0x0c, 1, 0};

bool discarded(const zem_section_record *s) {
  return s->output_section == nullptr || zem_is_abs_section(s->output_section) ||
         zem_elf_section_is_discarded(s);
}

// Whether some input section other than the linker's own brings unwind
// data to the output section that would hold the glink description.
bool output_has_unwind_data(const zem_link_params *params, const zem_section_record *eh) {
  for (zem_file *input = params->input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table))
    for (const zem_section_record *s = input->first_section; s != nullptr; s = s->next)
      if (s != eh && s->output_section == eh->output_section && s->size != 0 &&
          (s->flags & ZEM_SEC_LINKER_CREATED) == 0)
        return true;
  return false;
}

}  // namespace

void ppc_size_glink_eh_frame(ppc_elf_link_table *table, zem_link_params *params) {
  zem_section_record *eh = table->glink_eh_frame;
  if (eh == nullptr || table->glink == nullptr || table->glink->size == 0 || discarded(eh) ||
      !output_has_unwind_data(params, eh))
    return;
  eh->size = 40;
  if (ppc_is_pic_output(params)) eh->size = table->glink->size - 56 < 256 ? 44 : 48;
}

void ppc_fill_glink_eh_frame(ppc_elf_link_table *table, zem_link_params *params, bool big) {
  zem_section_record *eh = table->glink_eh_frame;
  if (eh == nullptr || eh->size == 0 || eh->contents == nullptr || discarded(eh)) return;
  uint8_t *p = eh->contents;
  memcpy(p, kCie, sizeof kCie);
  ppc_put_word(p, 16, big);  // the CIE's length in the output's byte order
  ppc_put_word(p + 20, eh->size - 24, big);  // FDE length
  ppc_put_word(p + 24, 24, big);             // back to the CIE
  ppc_put_word(p + kInitialLocation, 0, big);
  const uint32_t glink_size = table->glink->size;
  ppc_put_word(p + 32, glink_size, big);
  p[36] = 0;  // augmentation data length
  uint32_t at = 37;
  if (ppc_is_pic_output(params)) {
    // The resolver keeps the return address in r0 from its second word
    // until four words later.
    const uint32_t advance = glink_size / 4 - 14;
    if (glink_size - 56 < 256) {
      p[at++] = static_cast<uint8_t>(0x40 | advance);
    } else if (advance < 0x100) {
      p[at++] = 0x02;
      p[at++] = static_cast<uint8_t>(advance);
    } else if (advance < 0x10000) {
      p[at++] = 0x03;
      if (big) {
        p[at++] = static_cast<uint8_t>(advance >> 8);
        p[at++] = static_cast<uint8_t>(advance);
      } else {
        p[at++] = static_cast<uint8_t>(advance);
        p[at++] = static_cast<uint8_t>(advance >> 8);
      }
    } else {
      p[at++] = 0x04;
      ppc_put_word(p + at, advance, big);
      at += 4;
    }
    const uint8_t rest[] = {0x09, 65, 0, 0x44, 0x06, 65};  // register, advance 4, restore
    memcpy(p + at, rest, sizeof rest);
    at += sizeof rest;
  }
  // The remaining bytes up to the size are DW_CFA_nop padding.
  ZEM_ASSERT(kSource, at <= eh->size && eh->size - at < 4);
}

bool ppc_finish_glink_eh_frame(zem_file *output, ppc_elf_link_table *table,
                               zem_link_params *params, bool big) {
  zem_section_record *eh = table->glink_eh_frame;
  if (eh == nullptr || eh->size == 0 || eh->contents == nullptr || discarded(eh) ||
      table->glink == nullptr)
    return true;
  // Relative to the field's place before editing; the writer moves it.
  const uint32_t location =
      ppc_output_address(table->glink) - (ppc_output_address(eh) + kInitialLocation);
  ppc_put_word(eh->contents + kInitialLocation, location, big);
  if (eh->info_type == ZEM_INFO_EH_FRAME)
    return _zem_elf_write_section_eh_frame(output, params, eh, eh->contents);
  return true;
}

// The PowerPC section hooks: the machine's section-header flags and types in
// and out, its special section names, the script keyword of VLE code, the
// sections whose discarded references are let be, and the program headers
// the small-data sections add.
#include <cstring>

#include "zem/core/section.h"
#include "zem/elf/elf-known-sections.h"
#include "zem/ppc/elf32-ppc.h"

namespace {

constexpr uint32_t kProgBits = 1;
constexpr uint32_t kNote = 7;
constexpr uint32_t kNoBits = 8;
constexpr uint32_t kWrite = 1, kAlloc = 2, kExec = 4;

// clang-format off
constexpr zem_elf_special_section_row kPpcSpecialSections[] = {
    {".plt", 4, 0, kNoBits, kAlloc | kExec},
    {".sbss", 5, -2, kNoBits, kAlloc | kWrite},
    {".sbss2", 6, -2, kProgBits, kAlloc},
    {".sdata", 6, -2, kProgBits, kAlloc | kWrite},
    {".sdata2", 7, -2, kProgBits, kAlloc},
    {".tags", 5, 0, SHT_ORDERED, kAlloc},
    {kApuinfoSectionName, 16, 0, kNote, 0},
    {".PPC.EMB.sbss0", 14, 0, kProgBits, kAlloc},
    {".PPC.EMB.sdata0", 15, 0, kProgBits, kAlloc},
    {nullptr, 0, 0, 0, 0},
};
// clang-format on

// A ".plt" with contents on disk (an old-style PLT of an input) holds data,
// not code.
constexpr zem_elf_special_section_row kLoadedPlt = {".plt", 4, 0, kProgBits, kAlloc};

bool allocated_output_section(zem_file *output, const char *name) {
  const zem_section_record *section = zem_find_section(output, name);
  return section != nullptr && (section->flags & ZEM_SEC_ALLOC) != 0;
}

// The ELF linker's rule for every other section: debugging sections only
// pretend, the unwind tables neither complain nor pretend, the rest do both.
// (Until the ELF linker's own policy function exists, it is spelled here.)
unsigned generic_discarded_policy(const zem_section_record *section) {
  constexpr unsigned kComplain = 1, kPretend = 2;
  if (section->flags & ZEM_SEC_DEBUGGING) return kPretend;
  const char *name = section->name != nullptr ? section->name : "";
  if (strcmp(name, ".eh_frame") == 0 || strcmp(name, ".yav_except_table") == 0) return 0;
  return kComplain | kPretend;
}

}  // namespace

bool ppc_elf_section_from_header(zem_file *handle, zem_elf_section_header *header, const char *name,
                                 uint32_t index) {
  if (!zem_elf_create_input_section(handle, header, name, index)) return false;
  zem_section_record *section = header->made_section;
  if (section == nullptr) return true;
  uint32_t flags = section->flags;
  if (header->sh_flags & SHF_EXCLUDE) flags |= ZEM_SEC_EXCLUDE;
  if (header->sh_type == SHT_ORDERED) flags |= ZEM_SEC_SORT_ENTRIES;
  return zem_assign_section_flags(handle, section, flags);
}

bool ppc_elf_section_flags_from_header(uint32_t *flags, const zem_elf_section_header *header) {
  if (header->sh_flags & SHF_PPC_VLE) *flags |= ZEM_SEC_PPC_VLE;
  return true;
}

const zem_elf_special_section_row *ppc_elf_special_section_of(zem_file *handle,
                                                              zem_section_record *section) {
  if (section->name == nullptr) return nullptr;
  const zem_elf_special_section_row *row =
      zem_elf_scan_special_sections(section->name, kPpcSpecialSections, section->use_rela);
  if (row == &kPpcSpecialSections[0] && (section->flags & ZEM_SEC_LOAD)) return &kLoadedPlt;
  if (row != nullptr) return row;
  return zem_elf_find_special_section(handle, section);
}

bool ppc_elf_fake_section_header(zem_file *, zem_elf_section_header *header,
                                 zem_section_record *section) {
  if (section->flags & ZEM_SEC_SORT_ENTRIES) header->sh_type = SHT_ORDERED;
  if ((section->flags & (ZEM_SEC_CODE | ZEM_SEC_PPC_VLE)) == (ZEM_SEC_CODE | ZEM_SEC_PPC_VLE))
    header->sh_flags |= SHF_PPC_VLE;
  return true;
}

uint32_t ppc_elf_section_flag_keyword(const char *keyword) {
  return strcmp(keyword, "SHF_PPC_VLE") == 0 ? SHF_PPC_VLE : 0;
}

unsigned ppc_elf_discarded_action(zem_section_record *section) {
  // References from the fix-up and small-GOT tables of discarded code are
  // expected: neither complain nor pretend.
  const char *name = section->name != nullptr ? section->name : "";
  if (strcmp(name, ".fixup") == 0 || strcmp(name, ".got2") == 0) return 0;
  return generic_discarded_policy(section);
}

int ppc_elf_extra_program_headers(zem_file *output, zem_link_params *) {
  return (allocated_output_section(output, ".sbss2") ? 1 : 0) +
         (allocated_output_section(output, ".PPC.EMB.sbss0") ? 1 : 0);
}

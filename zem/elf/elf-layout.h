// Laying out an ELF output: the segment map that decides which sections each
// program header covers, the numbering of sections and their headers' links,
// and the file positions of sections and program headers. The layout pass
// `zem_elf_lay_out_output_file` runs once per output.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_section_record;
struct zem_link_params;
struct zem_elf_program_header;
struct zem_elf_section_header;

// Segment types beyond the classic ones.
enum : uint32_t {
  ZEM_PT_VOK_EH_FRAME = 0x6474e550,
  ZEM_PT_VOK_STACK = 0x6474e551,
  ZEM_PT_VOK_RELRO = 0x6474e552,
};
// Segment flags.
enum : uint32_t { ZEM_PF_X = 1, ZEM_PF_W = 2, ZEM_PF_R = 4 };

// One node of the segment map: one program header and the output sections
// it covers, in address order. Allocated from the output's pool with room
// for `count` (at least one) section pointers.
struct zem_elf_segment_plan {
  zem_elf_segment_plan *next;
  uint32_t p_type;
  uint32_t p_flags;
  uint32_t p_paddr;
  uint32_t p_vaddr_offset;
  uint32_t p_align;
  uint32_t p_size;
  uint32_t header_size;
  unsigned p_flags_valid : 1;
  unsigned p_paddr_valid : 1;
  unsigned p_align_valid : 1;
  unsigned p_size_valid : 1;
  unsigned includes_filehdr : 1;
  unsigned includes_phdrs : 1;
  uint32_t count;
  zem_section_record *sections[1];
};

// A zero-filled node with room for `count` section pointers; null on failure.
zem_elf_segment_plan *zem_elf_new_segment_plan(zem_file *output, uint32_t count);

// Puts `clone`, a section split off `section` within the output, into every
// segment of the output's map that holds `section`, so that the split
// pieces stay where the whole section was; false on allocation failure.
bool zem_elf_add_to_segments_of(zem_file *output, const zem_section_record *section,
                                zem_section_record *clone);

// Appends a program header asked for by the script's PHDRS to the output's
// segment map: type, flags, physical address, header marks and sections.
// Does nothing (true) for handles that are not ELF; false on allocation failure.
bool zem_record_phdr(zem_file *handle, uint32_t type, bool flags_valid, uint32_t flags,
                     bool address_valid, uint32_t address, bool includes_file_header,
                     bool includes_program_headers, uint32_t count,
                     zem_section_record **sections);

// Segment map (automatic mapping, estimates, pseudo-sections when reading).
bool zem_elf_build_segment_map(zem_file *output, zem_link_params *params);
uint32_t get_program_header_size(zem_file *output, zem_link_params *params);
const char *zem_elf_segment_type_name(uint32_t type);
int zem_elf_compare_segment_sections(const zem_section_record *a, const zem_section_record *b);
zem_elf_segment_plan *zem_elf_make_load_segment(zem_file *output, zem_section_record **sections,
                                                uint32_t first, uint32_t end, bool headers);
zem_elf_segment_plan *zem_elf_make_dynamic_segment(zem_file *output, zem_section_record *dynamic);
zem_elf_program_header *zem_elf_segment_of_section(zem_file *handle,
                                                   const zem_section_record *section);
bool zem_elf_program_header_to_sections(zem_file *input, zem_elf_program_header *header,
                                        int index);
bool zem_elf_sections_from_program_header(zem_file *input, zem_elf_program_header *header,
                                          int index, const char *kind);
uint32_t zem_elf_default_section_type(uint32_t flags);
zem_section_record *zem_elf_reloc_target_section(zem_file *handle, zem_section_record *section);

// File positions and program headers.
int64_t zem_elf_set_section_file_offset(zem_elf_section_header *header, int64_t offset,
                                        bool align);
// Whether the section of header `h` lies in the segment `p`.
bool zem_elf_section_in_segment(const zem_elf_section_header *h, const zem_elf_program_header *p,
                                bool check_address);
bool _zem_elf_assign_file_positions(zem_file *output, zem_link_params *params);

// Numbering and the whole layout pass.
bool zem_elf_lay_out_output_file(zem_file *output, zem_link_params *params);
uint32_t zem_elf_section_index_of(zem_file *handle, zem_section_record *section);

// Editing of `.eh_frame` sections (dropping FDEs of discarded code, merging
// equal CIEs, trimming padding, making pointers PC-relative) and the
// `.eh_frame_hdr` binary-search table built from the kept FDEs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "zem/elf/elfcode.h"

struct zem_file;
struct zem_section_record;
struct zem_link_params;
struct zem_elf_reloc_walk;
struct zem_elf_link_table;
class elf_eh_frame_parse_ahead;

// ---- pointer encodings and call-frame instructions ----

inline constexpr uint8_t ELF_EH_PE_OMIT = 0xff;
inline constexpr uint8_t ELF_EH_PE_ABSPTR = 0x00;
inline constexpr uint8_t ELF_EH_PE_PCREL = 0x10;
inline constexpr uint8_t ELF_EH_PE_TEXTREL = 0x20;
inline constexpr uint8_t ELF_EH_PE_DATAREL = 0x30;
inline constexpr uint8_t ELF_EH_PE_ALIGNED = 0x50;
inline constexpr uint8_t ELF_EH_PE_SIGNED = 0x08;

// Bytes of a pointer in `encoding`; 0 for an omitted or unsupported one.
unsigned elf_eh_encoding_width(uint8_t encoding, unsigned address_size);
// The encoding with an absolute address-size pointer turned PC-relative.
uint8_t elf_make_pc_relative(uint8_t encoding, unsigned address_size);
// Reads an unsigned (or signed) LEB128 at *p below `end`; false past the end.
bool elf_read_uleb128(const uint8_t **p, const uint8_t *end, uint32_t *value);
bool elf_read_sleb128(const uint8_t **p, const uint8_t *end, int32_t *value);
// Skips one call-frame instruction; false for an unknown one or past `end`.
bool elf_skip_cfa_op(const uint8_t **p, const uint8_t *end, unsigned encoded_ptr_width);
// The end of the last instruction that is not a nop, or null on a bad
// instruction; `set_loc_count` counts the DW_CFA_set_loc instructions.
const uint8_t *elf_skip_non_nops(const uint8_t *p, const uint8_t *end, unsigned encoded_ptr_width,
                                 uint32_t *set_loc_count);
// Values of 2, 4 or 8 bytes in the given byte order; other widths read 0.
uint64_t elf_read_eh_value(const uint8_t *p, unsigned width, bool is_signed, bool big_endian);
void elf_write_eh_value(uint8_t *p, uint64_t value, unsigned width, bool big_endian);

// ---- parsed sections ----

struct elf_eh_entry;

struct elf_cie_record {
  uint32_t length = 0;
  uint32_t hash = 0;
  uint8_t version = 0;
  bool local_personality = false;
  char augmentation[20] = {};
  uint32_t code_align = 0;
  int32_t data_align = 0;
  uint32_t ra_column = 0;
  uint32_t augmentation_size = 0;
  bool has_personality = false;
  uint32_t personality_reloc = 0;   // index of the relocation naming the personality
  uint32_t personality_symbol = 0;  // the symbol index of that relocation
  uint64_t personality_key = 0;     // the link symbol, or {file id, local index}
  elf_eh_entry *entry = nullptr;
  uint8_t personality_encoding = ELF_EH_PE_OMIT;
  uint8_t lsda_encoding = ELF_EH_PE_OMIT;
  uint8_t fde_encoding = ELF_EH_PE_OMIT;
  bool can_make_lsda_relative = false;
  const zem_section_record *output_section = nullptr;
  // All initial instructions: two CIEs merge only when every one is equal.
  std::vector<uint8_t> initial_instructions;
};

// One per CIE, FDE and terminator of every parsed input: a link of many
// small inputs holds hundreds of thousands, so the record stays small.
struct elf_eh_entry {
  // FDE: its CIE (null: dropped) and the next FDE of the same code section.
  elf_eh_entry *cie = nullptr;
  elf_eh_entry *next_fde = nullptr;
  // CIE: the full record while unmerged, the CIE it merged with, or, once
  // kept, the section that holds it.
  elf_cie_record *full = nullptr;
  elf_eh_entry *merged_with = nullptr;
  zem_section_record *section = nullptr;
  // Both. Offsets of DW_CFA_set_loc operands from the initial location;
  // null when there are none, as in nearly every entry.
  std::unique_ptr<std::vector<uint32_t>> set_loc;
  uint32_t reloc_index = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t new_offset = 0;
  uint32_t lsda_offset = 0;
  uint8_t fde_encoding = ELF_EH_PE_OMIT;
  uint8_t lsda_encoding = ELF_EH_PE_OMIT;
  bool is_cie = false;
  bool removed = true;
  bool add_augmentation_size = false;
  bool make_relative = false;
  // CIE.
  uint8_t personality_offset = 0;
  bool make_lsda_relative = false;
  bool make_personality_relative = false;
  bool personality_relative = false;
  bool add_fde_encoding = false;
  bool merged = false;

  std::span<const uint32_t> set_loc_operands() const {
    return set_loc != nullptr ? std::span<const uint32_t>(*set_loc) : std::span<const uint32_t>();
  }
  bool is_terminator() const { return size == 4; }
};
static_assert(sizeof(elf_eh_entry) <= 80);

struct elf_eh_frame_section_info {
  std::vector<elf_eh_entry> entries;                  // in section order; freed once written
  std::vector<std::unique_ptr<elf_cie_record>> cies;  // freed after merging
  uint32_t zero_range_fdes = 0;                       // dropped for a zero range
  bool written = false;                               // in the output, entries freed
};

// What the parser needs to know about the section and the link.
struct elf_eh_parse_env {
  bool big_endian = true;
  unsigned address_size = 4;
  bool pic = false;
  bool relocatable = false;
  bool can_make_relative = true;
  bool linker_made = false;                      // made by the linker, without relocations
  const zem_elf_reloc_record *relocs = nullptr;  // sorted by offset
  uint32_t reloc_count = 0;
};

// The settings the link parses an input section with (no relocations).
elf_eh_parse_env elf_eh_parse_env_of(zem_file *file, zem_link_params *params,
                                     const zem_section_record *section);

// Parses `size` bytes; null when the section is malformed.
std::unique_ptr<elf_eh_frame_section_info> elf_parse_eh_frame_bytes(const uint8_t *contents,
                                                                    uint32_t size,
                                                                    const elf_eh_parse_env &env);

// Output bytes of an entry, padded to `alignment`.
uint32_t elf_output_entry_size(const elf_eh_entry &entry, unsigned alignment);
// Bytes inserted into an entry before its first relocated field.
uint32_t elf_entry_extra_bytes(const elf_eh_entry &entry);

// ---- the link-wide state ----

struct elf_eh_frame_hdr_entry {
  uint32_t initial_location;
  uint32_t range;
  uint32_t fde_address;
};

uint32_t elf_cie_compute_hash(elf_cie_record &cie);
bool elf_cie_equal(const elf_cie_record &a, const elf_cie_record &b);

struct elf_eh_frame_hdr_state {
  // Distinct CIEs by hash; each maps to the kept CIE entry.
  std::unordered_multimap<uint32_t, std::unique_ptr<elf_cie_record>> cie_table;
  uint32_t fde_count = 0;
  bool table_wanted = false;
  bool have_fde_array = false;
  std::vector<elf_eh_frame_hdr_entry> fde_array;
  uint32_t encoding_warnings = 0;
  // The last `.eh_frame` input of each output section, which alone keeps
  // its zero terminator.
  std::unordered_map<const zem_section_record *, zem_section_record *> last_input;
  bool last_input_known = false;
  // The compact form: the recorded `.eh_frame_entry` sections.
  bool compact = false;
  std::vector<zem_section_record *> entry_sections;
  // The parsed `.eh_frame` sections, whose edit data points here: they live
  // as long as the state.
  std::vector<std::unique_ptr<elf_eh_frame_section_info>> section_infos;
  // The sections parsed on workers while the output is laid out.
  std::shared_ptr<elf_eh_frame_parse_ahead> parse_ahead;
};

// The state of the link, created on first use. Writing the header at the
// end of the final link is its last use and releases it; a link table freed
// without a final link must release it too.
elf_eh_frame_hdr_state *elf_eh_state(zem_link_params *params);
void elf_eh_release_state(zem_elf_link_table *table);

// A CIE entry of section `s` settled for the output: kept or merged with an
// equal CIE seen before that is placed before it in the output. The
// record's personality and output-section identity must be filled in.
elf_eh_entry *elf_merge_cie(elf_eh_frame_hdr_state *state, elf_eh_entry *cie,
                            zem_section_record *s);

// The discard pass over a parsed section: `deleted` tells whether the FDE at
// the entry's initial location describes removed code. Returns whether the
// section's size changed.
struct elf_eh_discard_env {
  bool pic = false;
  bool last_in_output = false;
  bool linker_made = false;
  bool big_endian = true;
  unsigned address_size = 4;
  const uint8_t *contents = nullptr;  // needed only for linker-made sections
};

// Offset mapping of an edited section: the new offset, or -1 (removed) or
// -2 (written PC-relative, needs no run-time relocation).
int64_t elf_eh_frame_map_offset(const elf_eh_frame_section_info &info, uint32_t size_before,
                                uint32_t size, uint32_t offset);

// Builds the output bytes of an edited section from its relocated input
// bytes `in`; `out` receives `out_size` bytes. `output_address` is the
// address of the section in the output; FDE records go to `table` when it is
// not null. False when the entries do not fit or end misaligned.
struct elf_eh_write_env {
  bool big_endian = true;
  unsigned address_size = 4;
  bool relocatable = false;
  uint32_t output_address = 0;  // of the input section in the output
  uint32_t output_offset = 0;   // within its output section
  uint32_t got_address = 0;
};
bool elf_eh_rewrite_section(elf_eh_frame_section_info &info, const uint8_t *in, uint32_t size,
                            const elf_eh_write_env &env, std::vector<elf_eh_frame_hdr_entry> *table,
                            uint32_t out_size, std::vector<uint8_t> *out);
// Assigns the new offsets of the kept entries; returns the new size.
uint32_t elf_eh_assign_offsets(elf_eh_frame_section_info &info, unsigned address_size);

// ---- the linker's interface ----

void _zem_elf_parse_eh_frame(zem_file *file, zem_link_params *params, zem_section_record *section,
                             zem_elf_reloc_walk *walk);
bool _zem_elf_discard_section_eh_frame(zem_file *file, zem_link_params *params,
                                       zem_section_record *section,
                                       bool (*deleted)(uint32_t offset, zem_elf_reloc_walk *walk),
                                       zem_elf_reloc_walk *walk);
bool _zem_elf_write_section_eh_frame(zem_file *output, zem_link_params *params,
                                     zem_section_record *section, uint8_t *contents);
int64_t _zem_elf_eh_frame_section_offset(zem_file *output, zem_link_params *params,
                                         zem_section_record *section, uint32_t offset);
unsigned _zem_elf_eh_frame_address_size(zem_file *file, zem_section_record *section);
bool _zem_elf_eh_can_make_relative();
elf_eh_frame_section_info *elf_eh_frame_info_of(const zem_section_record *section);
// The section that a relocation's symbol (by index) lies in, or null.
zem_section_record *elf_eh_symbol_section(zem_elf_reloc_walk *walk, uint32_t index);

// ---- .eh_frame_hdr ----

bool elf_cmp_eh_frame_hdr_entries(const elf_eh_frame_hdr_entry &a, const elf_eh_frame_hdr_entry &b);
// Builds the DWARF header and table; `bytes` receives size bytes. False
// (with "Bad value") when FDEs overlap; the bytes are still built.
bool elf_build_dwarf_eh_frame_hdr(std::vector<elf_eh_frame_hdr_entry> *entries, bool with_table,
                                  uint8_t frame_encoding, uint32_t frame_pointer,
                                  uint32_t table_base, bool big_endian, uint32_t size,
                                  std::vector<uint8_t> *bytes, bool *overlap);
bool _zem_elf_has_eh_frame(zem_link_params *params);
bool _zem_elf_size_eh_frame_hdr(zem_file *output, zem_link_params *params);
bool _zem_elf_write_eh_frame_hdr(zem_file *output, zem_link_params *params);
uint8_t _zem_elf_encode_eh_address(zem_file *file, zem_link_params *params, zem_section_record *s,
                                   uint32_t offset, zem_section_record *location_section,
                                   uint32_t location_offset, uint32_t *value);
bool _zem_elf_maybe_strip_eh_frame_hdr(zem_link_params *params);

// ---- the compact form ----

bool _zem_elf_has_eh_frame_entry(zem_link_params *params);
int elf_cmp_eh_frame_entry_text(const zem_section_record *a, const zem_section_record *b);
bool _zem_elf_parse_eh_frame_entry(zem_link_params *params, zem_section_record *entry,
                                   zem_elf_reloc_walk *walk);
bool _zem_elf_end_eh_frame_entry_parsing(zem_link_params *params);
bool _zem_elf_fixup_eh_frame_hdr(zem_link_params *params);
bool _zem_elf_write_section_eh_frame_entry(zem_file *output, zem_link_params *params,
                                           zem_section_record *entry, uint8_t *contents);
bool elf_write_compact_eh_frame_hdr(zem_file *output, zem_link_params *params,
                                    zem_section_record *hdr);

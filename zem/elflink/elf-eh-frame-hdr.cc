// The `.eh_frame_hdr` section: whether it stays, its size, and its header
// with the binary-search table over the kept FDEs.
#include <algorithm>

#include "zem/core/errors.h"
#include "zem/core/link_params.h"
#include "zem/core/linker.h"
#include "zem/core/section.h"
#include "zem/core/symbols.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink.h"

namespace {

// Decides whether `.eh_frame_hdr` stays, computes its size and writes it, in either the DWARF or
// the compact form. The strip step drops a header with nothing to describe, or defines its symbol
// and asks for a search table. Sizing depends on the FDE count left by the discard pass, and
// writing depends on the FDE array filled while the `.eh_frame` sections are written. Problems
// with the FDEs can withdraw the table in between, leaving a header without one. Writing the
// header also releases the shared state, so it has to be the last step.
constexpr unsigned kHeaderDwarf = 1;
constexpr unsigned kHeaderCompact = 2;
constexpr uint8_t kVisibilityHidden = 2;

// A section of 8 bytes or less has no room for more than a length and an id, so it does not
// justify a header.
bool any_input_mapped_to(zem_link_params *params, const zem_section_record *out) {
  for (zem_file *in = params->input_files; in != nullptr;
       in = static_cast<zem_file *>(in->link_next_or_table))
    for (zem_section_record *s = in->first_section; s != nullptr; s = s->next)
      if (s->output_section == out && s->size > 8) return true;
  return false;
}

}  // namespace

// Ties are ordered by range so that an empty FDE precedes a longer one at the same address; the
// other way round, the overlap check would report them.
bool elf_cmp_eh_frame_hdr_entries(const elf_eh_frame_hdr_entry &a,
                                  const elf_eh_frame_hdr_entry &b) {
  if (a.initial_location != b.initial_location) return a.initial_location < b.initial_location;
  return a.range < b.range;
}

// Fills `bytes` even when it returns false, so the caller can still write the section. A false
// return means that two FDEs overlap.
bool elf_build_dwarf_eh_frame_hdr(std::vector<elf_eh_frame_hdr_entry> *entries, bool with_table,
                                  uint8_t frame_encoding, uint32_t frame_pointer,
                                  uint32_t table_base, bool big_endian, uint32_t size,
                                  std::vector<uint8_t> *bytes, bool *overlap) {
  // Zeros fill whatever the sized section holds beyond the built bytes.
  bytes->assign(std::max<uint32_t>(size, 8), 0);
  uint8_t *b = bytes->data();
  *overlap = false;
  const uint32_t count = with_table ? static_cast<uint32_t>(entries->size()) : 0;
  // The table needs 12 bytes plus 8 per FDE, so 36 for three. If the section was sized smaller the
  // table is left out; the 64-bit product keeps a large count from wrapping.
  if (with_table && size < 12 + 8 * uint64_t{count}) with_table = false;
  b[0] = 1;
  b[1] = frame_encoding;
  b[2] = with_table ? 0x03 : 0xff;
  b[3] = with_table ? 0x3b : 0xff;
  elf_write_eh_value(b + 4, frame_pointer, 4, big_endian);
  if (!with_table) return true;
  elf_write_eh_value(b + 8, count, 4, big_endian);
  // Readers search the table by bisection, so it must be sorted by address, and the overlap test
  // below relies on neighbours being adjacent.
  std::sort(entries->begin(), entries->end(), elf_cmp_eh_frame_hdr_entries);
  for (uint32_t i = 0; i < count; ++i) {
    const elf_eh_frame_hdr_entry &e = (*entries)[i];
    elf_write_eh_value(b + 12 + 8 * i, e.initial_location - table_base, 4, big_endian);
    elf_write_eh_value(b + 16 + 8 * i, e.fde_address - table_base, 4, big_endian);
    if (i > 0) {
      const elf_eh_frame_hdr_entry &prev = (*entries)[i - 1];
      // After an FDE at 0x1000 with range 0x20, one at 0x1010 overlaps and one at 0x1020 does not.
      if (e.initial_location < prev.initial_location + prev.range) *overlap = true;
    }
  }
  return !*overlap;
}

bool _zem_elf_has_eh_frame(zem_link_params *params) {
  const zem_section_record *out = zem_find_section(params->output, ".eh_frame");
  return out != nullptr && any_input_mapped_to(params, out);
}

// Has to run before the inputs are parsed: a parse failure clears `table_wanted`, and running this
// afterwards would set it again.
bool _zem_elf_maybe_strip_eh_frame_hdr(zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || table->eh_frame_info.hdr_section == nullptr) return true;
  zem_section_record *hdr = table->eh_frame_info.hdr_section;
  const bool keep =
      hdr->output_section != nullptr && !zem_is_abs_section(hdr->output_section) &&
      (params->eh_frame_hdr_kind == kHeaderDwarf     ? _zem_elf_has_eh_frame(params)
       : params->eh_frame_hdr_kind == kHeaderCompact ? _zem_elf_has_eh_frame_entry(params)
                                                     : false);
  if (!keep) {
    hdr->flags |= ZEM_SEC_EXCLUDE;
    // With the pointer cleared, the later sizing and writing steps find no header and leave it
    // alone.
    table->eh_frame_info.hdr_section = nullptr;
    return true;
  }
  zem_link_hash_entry *entry = nullptr;
  if (!_zem_generic_link_add_one_symbol(params, hdr->owner, "__VOK_EH_FRAME_HDR", ZEM_SYM_LOCAL,
                                        hdr, 0, nullptr, false, false, &entry))
    return false;
  zem_elf_link_symbol *h = zem_elf_sym(entry);
  h->defined_by_object = 1;
  // Only the two visibility bits are replaced; the other bits of `st_other` are kept.
  h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | kVisibilityHidden);
  zem_elf_call_make_local(params->output, params, h, true);
  if (params->eh_frame_hdr_kind == kHeaderDwarf)
    if (elf_eh_frame_hdr_state *state = elf_eh_state(params)) state->table_wanted = true;
  return true;
}

// Stores the distance from the field to its target and returns the matching encoding, a signed
// 4-byte pc-relative value. A target at 0x3000 seen from offset 4 of a section at 0x2000 gives
// 0xffc.
uint8_t _zem_elf_encode_eh_address(zem_file *, zem_link_params *, zem_section_record *s,
                                   uint32_t offset, zem_section_record *location_section,
                                   uint32_t location_offset, uint32_t *value) {
  const uint32_t base =
      location_section->output_section != nullptr ? location_section->output_section->address : 0;
  *value = s->address + offset - (base + location_section->output_offset + location_offset);
  return 0x1b;
}

// Must follow the discard pass, which counts the kept FDEs. Returns false when there is no header
// to size.
bool _zem_elf_size_eh_frame_hdr(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr) return false;
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  const bool compact = params->eh_frame_hdr_kind == kHeaderCompact;
  // CIE merging is over by now, so the table's record copies can be freed.
  if (!compact) state->cie_table.clear();
  zem_section_record *hdr = table->eh_frame_info.hdr_section;
  if (hdr == nullptr) return false;
  hdr->size = 8;
  // A 4-byte count and 8 bytes per FDE: three FDEs give 8 + 4 + 24 = 36, the size that the builder
  // checks for.
  if (!compact && state->table_wanted) hdr->size += 4 + 8 * state->fde_count;
  if (zem_elf_file_data *data = zem_elf_data(output); data != nullptr && data->output != nullptr)
    data->output->eh_frame_hdr_section = hdr;
  return true;
}

namespace {

bool write_eh_frame_hdr(zem_file *output, zem_link_params *params) {
  zem_elf_link_table *table = zem_elf_table(params);
  if (table == nullptr || params->eh_frame_hdr_kind == 0) return true;
  zem_section_record *hdr = table->eh_frame_info.hdr_section;
  if (hdr == nullptr) return true;
  if (params->eh_frame_hdr_kind == kHeaderCompact)
    return elf_write_compact_eh_frame_hdr(output, params, hdr);
  elf_eh_frame_hdr_state *state = elf_eh_state(params);
  zem_section_record *frame = zem_find_section(output, ".eh_frame");
  if (frame == nullptr || hdr->output_section == nullptr) return false;
  // The table is emitted only when every FDE counted by the discard pass was also recorded during
  // writing; a partial table would make lookups miss functions.
  const bool with_table =
      state->have_fde_array && state->fde_array.size() == state->fde_count && state->table_wanted;
  uint32_t pointer = 0;
  // The pointer to `.eh_frame` is stored at offset 4 of the header, so its distance is measured
  // from there.
  const uint8_t encoding = _zem_elf_encode_eh_address(output, params, frame, 0, hdr, 4, &pointer);
  std::vector<uint8_t> bytes;
  bool overlap = false;
  const bool ok = elf_build_dwarf_eh_frame_hdr(
      &state->fde_array, with_table, encoding, pointer, hdr->output_section->address,
      output->target->data_byte_order == ZEM_ENDIAN_BIG, hdr->size, &bytes, &overlap);
  if (overlap) {
    params->callbacks->on_error_message(
        zem_translate("%P: .eh_frame_hdr refers to overlapping FDEs.\n"));
    zem_set_error(ZEM_ERR_BAD_VALUE);
  }
  // The bytes are written even after an overlap was reported; the failure still reaches the caller
  // through `ok`.
  const bool written = zem_write_section_contents(output, hdr->output_section, bytes.data(),
                                                  hdr->output_offset, hdr->size);
  return ok && written;
}

}  // namespace

// The state is released whether or not writing succeeded, including when there was no header to
// write.
bool _zem_elf_write_eh_frame_hdr(zem_file *output, zem_link_params *params) {
  const bool ok = write_eh_frame_hdr(output, params);
  elf_eh_release_state(zem_elf_table(params));
  return ok;
}
